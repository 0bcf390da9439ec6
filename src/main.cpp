// tarvix: command selection, the usage text and the service-management messages.
#include <malloc.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace tarvix {
base::Error RunAgent(const std::string& config_path, const std::string& version);
}  // namespace tarvix

namespace {

constexpr const char* kVersion = TARVIX_VERSION;

// A failed write to stdout or stderr is dropped: there is nowhere left to report it.
using tarvix::base::WriteAll;

// In the journal, the line that ends the process is filed as an error.
std::string ErrorPrefix() {
  return tarvix::base::IsJournalStream(2)
             ? std::string(tarvix::base::JournalPriority(tarvix::base::Level::kError))
             : std::string();
}

std::string UsageText() {
  return fmt::format(
      "Tarvix {} — RTSP to RTMP relay.\n"
      "\n"
      "Usage:\n"
      "  tarvix [run]                      run the agent (this is how the service starts it)\n"
      "  tarvix service install             install the Windows service\n"
      "  tarvix service uninstall           remove the Windows service\n"
      "  tarvix service start|stop|status   control the Windows service\n"
      "  tarvix version                     print version\n"
      "\n"
      "Flags:\n"
      "  -config <path>   settings file (default {})\n",
      kVersion, tarvix::config::DefaultPath());
}

bool IsFlag(std::string_view arg) {
  return !arg.empty() && arg[0] == '-';
}

// The service command manages nothing on Linux; it says where to turn instead.
std::string ServiceMessage(std::string_view word) {
  if (word == "start" || word == "stop" || word == "status") {
    return "on Linux use: systemctl " + std::string(word) + " tarvix";
  }
  if (word == "install" || word == "uninstall") {
    return "on Linux the service is installed and removed by install.sh from the package";
  }
  return "the service command is Windows-only";
}

// Parses the options: "-config PATH", "-config=PATH", with one or two minus signs; "--" or the
// first word that is no option ends them. Returns an exit code when the parser itself ends the
// program (a bad option, -h).
std::optional<int> ParseOptions(const std::vector<std::string>& args, std::string& config_path) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      WriteAll(2, "bad flag syntax: " + s + "\n" + UsageText());
      return 2;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) {
          WriteAll(2, "flag needs an argument: -config\n" + UsageText());
          return 2;
        }
        value = args[++i];
      }
      config_path = *value;
      continue;
    }
    if (name == "help" || name == "h") {
      WriteAll(2, UsageText());
      return 0;
    }
    WriteAll(2, "flag provided but not defined: -" + name + "\n" + UsageText());
    return 2;
  }
  return std::nullopt;
}

int MainImpl(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "run";
  if (!args.empty() && !IsFlag(args.front())) {
    command = args.front();
    args.erase(args.begin());
  }
  std::string word;
  if (command == "service" && !args.empty() && !IsFlag(args.front())) {
    word = args.front();
    args.erase(args.begin());
  }
  std::string config_path = tarvix::config::DefaultPath();
  if (auto code = ParseOptions(args, config_path)) return *code;

  tarvix::base::Error err;
  if (command == "run") {
    err = tarvix::RunAgent(config_path, kVersion);
  } else if (command == "service") {
    err = tarvix::base::Error::Plain(ServiceMessage(word));
  } else if (command == "version") {
    WriteAll(1, std::string(kVersion) + "\n");
  } else if (command == "help") {
    WriteAll(2, UsageText());
  } else {
    WriteAll(2, "unknown command " + tarvix::base::Quote(command) + "\n\n" + UsageText());
    return 2;
  }
  if (err) {
    WriteAll(2, ErrorPrefix() + "error: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: glibc would give each thread that allocates under contention an
  // arena of its own, whose freed memory the others cannot reuse. Two keep the loop and the HTTP
  // thread apart and save about 1.5 MB at 1000 relays.
  ::mallopt(M_ARENA_MAX, 2);
  try {
    return MainImpl(argc, argv);
  } catch (const tarvix::base::Fatal& f) {
    // Only the randomness source and missing panel files end the process this way.
    WriteAll(2, ErrorPrefix() + "panic: " + f.what + "\n");
    return 2;
  }
}
