// The manual page (packaging/tarvix.1) and `tarvix help` describe the same program: the page
// names the version, has an entry for every command of the usage text that says what the usage
// line says, and one for every flag with its default.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "support/support.hpp"

namespace tarvix::testing {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The text a roff line shows: macro arguments unquoted (the alternating-font macros join theirs
// without spaces), escapes for dashes and quotes resolved, font changes dropped.
std::string Plain(const std::string& line) {
  std::string text = line;
  if (!line.empty() && line[0] == '.') {
    std::istringstream in(line.substr(1));
    std::string macro;
    in >> macro;
    std::vector<std::string> args;
    std::string rest;
    std::getline(in, rest);
    for (std::size_t i = 0; i < rest.size();) {
      if (rest[i] == ' ') {
        ++i;
      } else if (rest[i] == '"') {
        auto end = rest.find('"', i + 1);
        args.push_back(rest.substr(i + 1, end - i - 1));
        i = end == std::string::npos ? rest.size() : end + 1;
      } else {
        auto end = rest.find(' ', i);
        args.push_back(rest.substr(i, end - i));
        i = end == std::string::npos ? rest.size() : end;
      }
    }
    bool alternating = macro.size() == 2 && macro != "TP" && macro != "PP" && macro != "SH" &&
                       macro != "TH" && macro != "RS" && macro != "RE" && macro != "br" && macro != "nf" &&
                       macro != "fi";
    text.clear();
    for (const auto& a : args) {
      if (!text.empty() && !alternating) text += ' ';
      text += a;
    }
  }
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\\-", "-"}, {"\\(dq", "\""}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to);
  }
  return text;
}

struct Page {
  std::string title;                           // the .TH line, plain
  std::map<std::string, std::string> entries;  // .TP tag -> its paragraph, plain, one line
};

Page ReadPage(const std::string& path) {
  Page page;
  std::istringstream in(ReadFile(path));
  std::string line, tag;
  bool want_tag = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".TH ")) page.title = Plain(line);
    if (line == ".TP") {
      want_tag = true;
      continue;
    }
    if (line.starts_with(".SH") || line.starts_with(".PP")) {
      tag.clear();
      continue;
    }
    if (want_tag) {
      tag = Plain(line);
      page.entries[tag];
      want_tag = false;
      continue;
    }
    if (!tag.empty()) page.entries[tag] += " " + Plain(line);
  }
  return page;
}

TEST(ManualPage, AgreesWithTheUsageText) {
  Page page = ReadPage(std::string(TARVIX_SOURCE_DIR) + "/packaging/tarvix.1");
  RunResult help = RunProgram({TarvixBinary(), "help"}, {{"TARVIX_CONFIG", ""}});
  ASSERT_EQ(help.exit_code, 0);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(help.err, m, std::regex("^Tarvix (\\S+) ")));
  EXPECT_NE(page.title.find(" tarvix " + m[1].str() + " "), std::string::npos) << page.title;

  static const std::regex kCommand("^  tarvix (\\S+(?: \\S+)?) {2,}(.+)$");
  static const std::regex kFlag("^  (-\\S+) <(\\S+)> {2,}(.+) \\(default (.+)\\)$");
  int commands = 0, flags = 0;
  std::istringstream lines(help.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kCommand)) {
      ++commands;
      std::string command = m[1].str() == "[run]" ? "run" : m[1].str();
      auto it = page.entries.find(command);
      ASSERT_NE(it, page.entries.end()) << "no entry for the command \"" << command << "\"";
      EXPECT_NE(Lower(it->second).find(Lower(m[2].str())), std::string::npos)
          << command << ": \"" << m[2] << "\" is not in \"" << it->second << "\"";
    } else if (std::regex_match(line, m, kFlag)) {
      ++flags;
      auto it = page.entries.find(m[1].str() + " " + m[2].str());
      ASSERT_NE(it, page.entries.end()) << "no entry for the flag " << m[1] << " " << m[2];
      EXPECT_NE(Lower(it->second).find(Lower(m[3].str())), std::string::npos) << it->second;
      EXPECT_NE(it->second.find(m[4].str()), std::string::npos) << it->second;
    }
  }
  // The patterns above must keep matching the usage text, or this test checks nothing.
  EXPECT_EQ(commands, 5);
  EXPECT_EQ(flags, 1);
}

}  // namespace
}  // namespace tarvix::testing
