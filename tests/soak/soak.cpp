// The chaos soak: the built agent relays real cameras to a real ingest while a seeded random
// schedule injects faults one after another, and a watcher checks the invariants every two
// seconds. Ends by itself after SOAK_MINUTES (10), prints every event with its time, then a table
// of faults, recoveries, resources and time on air; exit status 1 on any violation, with the seed
// that replays the schedule (SOAK_SEED). SOAK_FAULTS=WORD,... draws only the faults whose names
// hold one of the words; SOAK_AGENT_LOG=FILE keeps the agent's log there. Needs root: it runs in
// network and mount namespaces of its own (the control channel's port 443 is free there, the
// test authorities are trusted there only, the settings live on a small tmpfs that a fault fills).
//
//   SOAK_MINUTES=3 SOAK_SEED=42 build/tests/soak/tarvix_soak
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include "soak/rig.hpp"
#include "support/poll.hpp"

namespace tarvix::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// How long a relay may take to be on air again once what broke it is back, by its parts: the
// longest back-off, the camera probe (ffprobe's 10 s time-out), the agent's window for ffmpeg's
// first progress, and slack for a machine busy with other work.
constexpr auto kBackoffMax = 30s;
constexpr auto kProbeWindow = 12s;
constexpr auto kFirstProgressWindow = 30s;
constexpr auto kIngestStallWindow = 15s;
constexpr auto kAgentStart = 10s;
constexpr auto kSlack = 15s;
constexpr auto kRelayBound = kBackoffMax + kProbeWindow + kFirstProgressWindow + kSlack;
// After an agent restart every relay starts afresh: no back-off to wait for.
constexpr auto kRestartBound = kAgentStart + kProbeWindow + kFirstProgressWindow + kSlack;
// A hung ingest is noticed by the agent only after its stall window.
constexpr auto kFreezeBound = kIngestStallWindow + kRelayBound;
// How long the agent's status and the ingest's record may disagree about a relay: the stall
// window plus two polls.
constexpr auto kAgreeBound = kIngestStallWindow + 10s;
// The agent's resident memory may grow at most this much after warm-up.
constexpr long kMemoryDriftKb = 2048;
// Descriptors may differ a little between like quiet moments (a panel request in flight).
constexpr long kDescriptorDrift = 4;
constexpr auto kPoll = 2s;

// The rule's name in the agent: its key without the secret part.
std::string ShortName(const Relay& r) {
  return r.key.substr(0, r.key.find('-'));
}

// The kinds of line the agent may write under the soak's faults, after its date and time. Any
// other (an internal failure of a relay cycle, a refused control channel, a crash) is a fault.
const std::regex kExpectedLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
    R"((config: /.*|ffmpeg: /.*|on-demand rules: ffmpeg waits loaded for "start" \(/.*\)|)"
    R"(admin panel is available at http://127\.0\.0\.1:\d+|stopping the service|)"
    R"(service stopped|rule r-[0-9a-f]{6}: ()"
    R"(ffmpeg started \(pid \d+\)|on-demand control channel https://127\.0\.0\.1/sse/[^/]{4}…|)"
    R"(control channel says (start|stop)|ffmpeg stalled \(.*\), stopping it|)"
    R"((source did not answer in |ffmpeg stopped making progress|cannot read the source|)"
    R"(ffmpeg stopped with an error|the source stream ended|cannot reach the control channel|)"
    R"(the control channel connection dropped).*)))");

const std::regex kRuleLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d rule r-[0-9a-f]{6}: .*)");
// A failed probe's message, also when a later failure repeats it as the log's last line.
const std::regex kProbeFailure(R"((cannot read the source|source did not answer in ))");

// SIGINT or SIGTERM: the soak ends early, in order, stopping what it started.
std::atomic<bool> g_interrupted{false};

double Now(Clock::time_point t0) {
  return Seconds(Clock::now() - t0).count();
}

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string comm;
};

// The processes in the soak's network namespace: the machine may run other agents and ffmpegs.
std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(e.path() / "ns/net", gone) != own || gone) continue;
    std::string stat = testing::ReadFile(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcInfo p{std::atoi(name.c_str()), 0, stat[close + 2], stat.substr(open + 1, close - open - 1)};
    p.ppid = std::atoi(stat.c_str() + close + 4);
    out.push_back(p);
  }
  return out;
}

long StatusField(pid_t pid, const std::string& field) {
  std::string s = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = s.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + field.size() + 1);
}

long CountEntries(const std::string& dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The agent's figures at one moment.
struct Figures {
  double at = 0;
  long rss_kb = -1, fds = -1, threads = -1;
};

struct FaultRecord {
  std::string kind;
  double start = 0, end = 0;
  std::optional<double> recovery;  // seconds from the end of the fault to every relay on air
};

// What the agent and the ingest showed of one relay at the last poll.
struct Seen {
  bool agent_on = false;          // the agent's status says "running"
  std::optional<bool> ingest_on;  // the ingest received bytes since the poll before; unknown when frozen
  std::int64_t bytes = 0;
  std::optional<double> disagree_since;
  bool disagree_reported = false;
  int metrics_disagree = 0;  // polls in a row where /metrics and the status differ
};

// The rule ids that /metrics shows on air ("tarvix_relay_up{id=...} 1").
std::set<std::string> UpInMetrics(const std::string& page) {
  std::set<std::string> up;
  static const std::regex kUp(R"re(^tarvix_relay_up\{id="(r-[0-9a-f]{6})"[^}]*\} 1$)re");
  std::size_t at = 0;
  for (std::size_t nl; (nl = page.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::smatch m;
    const std::string line = page.substr(at, nl - at);
    if (std::regex_match(line, m, kUp)) up.insert(m[1]);
  }
  return up;
}

class Soak {
 public:
  Soak(Rig& rig, std::uint64_t seed, std::chrono::minutes length, std::vector<std::string> only)
      : rig_(rig), rng_(seed), length_(length), only_(std::move(only)), t0_(Clock::now()) {
    relays_ = RigRelays();
    for (const auto& r : relays_) {
      model_[r.key] = Model{.name = ShortName(r), .want = true};
      seen_[r.key] = Seen{};
    }
    camera_up_.assign(rig_.cameras.size(), true);
  }

  int Run();

 private:
  struct Model {
    std::string name;
    bool paused = false;
    bool want = true;  // what the control channel last said (on-demand rules)
  };

  void Note(const std::string& text) {
    std::lock_guard lock(out_mu_);
    std::printf("[%7.1fs] %s\n", Now(t0_), text.c_str());
    std::fflush(stdout);
  }
  void Violation(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      violations_.push_back(fmt::format("{:.1f}s {}", Now(t0_), text));
    }
    Note("VIOLATION: " + text);
  }
  bool TimeLeft() const { return Clock::now() < t0_ + length_ && !g_interrupted; }
  // Sleeps in short steps; false when the soak's time ran out first.
  bool Pause(Seconds d) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    while (Clock::now() < end) {
      if (!TimeLeft()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Whether the relay should be on air now: the agent runs, the rule is not paused, its camera,
  // ingest (not frozen) and TLS front are up, and the control channel wants it. The report's
  // "possible" time on air is the time this held. Caller holds mu_.
  bool ExpectedLocked(const Relay& r) const {
    const Model& m = model_.at(r.key);
    if (r.camera < 0 || m.paused || !agent_up_ || !ingest_up_ || ingest_frozen_ ||
        !camera_up_[static_cast<std::size_t>(r.camera)]) {
      return false;
    }
    if (r.tls && !front_up_) return false;
    return !r.on_demand || m.want;
  }
  // Every relay that should be on air is, by the agent's status and by the ingest's record, at a
  // poll that began after `since`.
  bool AllOnAir(Clock::time_point since) const {
    std::lock_guard lock(mu_);
    if (last_poll_ < since) return false;
    for (const auto& r : relays_) {
      const Seen& s = seen_.at(r.key);
      if (ExpectedLocked(r) && !(s.agent_on && s.ingest_on.value_or(false))) return false;
    }
    return true;
  }
  // Waits until every relay that should be is on air, at most `bound`; records the time taken.
  void Recover(FaultRecord& f, Clock::duration bound);

  std::string RuleBody(const Relay& r, const std::string& name) const {
    return fmt::format(R"({{"name":"{}","source":"{}","target":"{}","transcode_hevc":{},"on_demand":{}}})",
                       name, rig_.Source(r), rig_.Target(r), r.transcode ? "true" : "false",
                       r.on_demand ? "true" : "false");
  }
  bool CreateRules();
  bool StartAgent();
  // The settings file against every change the agent acknowledged.
  void CheckSettingsKept(const std::string& when);

  // The watcher: one poll of the agent, the ingest, the settings file, the process table and
  // the log.
  void Watch();
  void PollOnce();
  void CheckProcesses(pid_t agent);
  void CheckLog();
  // The history's last state change against the status, for rules whose state held still.
  void CheckHistory(const std::map<std::string, std::string>& states);
  std::map<std::string, std::string> States();

  // The faults, each one small function; the schedule picks them at random.
  void KillFfmpeg(FaultRecord& f);
  void FreezeIngest(FaultRecord& f);
  void RestartIngest(FaultRecord& f);
  void RestartFront(FaultRecord& f);
  void RestartCamera(FaultRecord& f);
  void SwitchCodec(FaultRecord& f);
  void CameraDuringIngestHang(FaultRecord& f);
  void ControlChannel(FaultRecord& f);
  void FillDisk(FaultRecord& f);
  void KillAgent(FaultRecord& f);
  void TerminateAgent(FaultRecord& f);
  void BurstOfRequests(FaultRecord& f);
  void IdleConnections(FaultRecord& f);
  void EditRules(FaultRecord& f);
  void KillAgentDuringSave(FaultRecord& f);
  // Stops the agent with `sig` (while `meanwhile` runs, when given) and starts it again, as
  // systemd would.
  void RestartAgent(FaultRecord& f, int sig, const std::function<void()>& meanwhile = {});
  // After a rename the agent was killed during: the file decides whether it happened.
  void AdoptStoredName();

  void Report();

  Rig& rig_;
  std::mt19937_64 rng_;
  std::chrono::minutes length_;
  std::vector<std::string> only_;  // the words of SOAK_FAULTS
  Clock::time_point t0_;
  std::vector<Relay> relays_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Model> model_;
  std::map<std::string, std::string> scratch_;  // id -> name of rules the editing client added
  struct Saving {
    std::string key, before, after;
  };
  std::optional<Saving> saving_;  // a rename the agent was killed during, not answered yet
  std::map<std::string, Seen> seen_;
  std::vector<bool> camera_up_;
  bool ingest_up_ = true, front_up_ = true, agent_up_ = false, ingest_frozen_ = false;
  bool in_fault_ = false;  // a fault is under way: no quiet moment to measure the agent at
  Clock::time_point last_poll_;
  std::vector<std::string> violations_;
  std::vector<FaultRecord> faults_;
  double on_air_s_ = 0, possible_s_ = 0;
  std::map<std::string, std::pair<double, double>> on_air_by_relay_;
  // Per run of the agent: its start, its figures after warm-up and its latest ones.
  struct AgentRun {
    pid_t pid = -1;
    double started = 0;
    std::optional<Figures> warm, last;
    long max_rss_kb = 0;
    // Descriptors and threads at the first quiet moment after warm-up with the same relays on air:
    // each relay's ffmpeg holds descriptors of the agent, so only like moments compare.
    std::map<std::string, Figures> quiet;
  };
  std::vector<AgentRun> runs_;
  std::map<pid_t, int> orphans_seen_, zombies_seen_;
  std::size_t log_checked_ = 0;
  bool continuation_ok_ = false;
  int continuation_lines_ = 0;  // lines of the log without date and time: the rest of a message
  long polls_ = 0;

  std::mutex out_mu_;
  std::atomic<bool> stop_watch_{false};
  Clock::duration warmup_{};
};

bool Soak::StartAgent() {
  std::string why;
  if (!rig_.agent->Start(&why)) {
    Violation("the agent did not come up: " + why);
    return false;
  }
  std::lock_guard lock(mu_);
  agent_up_ = true;
  AgentRun run;
  run.pid = rig_.agent->Pid();
  run.started = Now(t0_);
  runs_.push_back(run);
  return true;
}

bool Soak::CreateRules() {
  for (auto& r : relays_) {
    Answer a = rig_.agent->Call("POST", "/api/rules", RuleBody(r, ShortName(r)));
    auto v = a.Json();
    if (a.status != 200 || !v.is_object() || !v.as_object().contains("id")) {
      Note(fmt::format("cannot create rule {}: {} {}", r.key, a.status, a.body));
      return false;
    }
    r.id = std::string(v.at("id").as_string());
    if (r.on_demand) rig_.Say(r, "start");
  }
  return true;
}

void Soak::CheckSettingsKept(const std::string& when) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(testing::ReadFile(rig_.SettingsPath()), ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("rules") || !doc.at("rules").is_array()) {
    Violation("settings file unreadable " + when);
    return;
  }
  std::map<std::string, const boost::json::object*> stored;
  for (const auto& r : doc.at("rules").as_array()) {
    if (r.is_object() && r.as_object().contains("id"))
      stored[std::string(r.at("id").as_string())] = &r.as_object();
  }
  std::lock_guard lock(mu_);
  auto text = [](const boost::json::object& o, const char* k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  for (const auto& r : relays_) {
    auto it = stored.find(r.id);
    if (it == stored.end()) {
      Violation(fmt::format("rule {} lost from the settings {}", r.key, when));
      continue;
    }
    const Model& m = model_.at(r.key);
    const auto* enabled = it->second->if_contains("enabled");
    const bool paused = enabled && enabled->is_bool() && !enabled->as_bool();
    if (text(*it->second, "name") != m.name || paused != m.paused) {
      Violation(fmt::format("rule {} {}: stored name \"{}\" paused {}, acknowledged \"{}\" paused {}", r.key,
                            when, text(*it->second, "name"), paused, m.name, m.paused));
    }
  }
  std::size_t extra = stored.size() - relays_.size();
  for (const auto& [id, name] : scratch_) {
    if (!stored.contains(id)) Violation(fmt::format("added rule {} ({}) lost {}", id, name, when));
  }
  if (extra != scratch_.size()) {
    Violation(fmt::format("{} rules stored {}, {} acknowledged", stored.size(), when,
                          relays_.size() + scratch_.size()));
  }
}

void Soak::Recover(FaultRecord& f, Clock::duration bound) {
  f.end = Now(t0_);
  {
    std::lock_guard lock(mu_);
    in_fault_ = false;
  }
  const auto from = Clock::now();
  bool on = false;
  while (!(on = AllOnAir(from)) && Clock::now() < from + bound && !g_interrupted) {
    std::this_thread::sleep_for(200ms);
  }
  if (!on && g_interrupted) return;
  if (on) {
    f.recovery = Seconds(Clock::now() - from).count();
    Note(fmt::format("{} ended; every relay on air again after {:.1f}s", f.kind, *f.recovery));
    return;
  }
  std::string missing;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : relays_) {
      const Seen& s = seen_.at(r.key);
      if (ExpectedLocked(r) && !(s.agent_on && s.ingest_on.value_or(false))) {
        missing += fmt::format(" {} (agent {}, ingest {})", r.key, s.agent_on ? "on air" : "off",
                               s.ingest_on ? (*s.ingest_on ? "receiving" : "nothing") : "unknown");
      }
    }
  }
  Violation(fmt::format("not on air {:.0f}s after {} ended:{}", Seconds(bound).count(), f.kind, missing));
}

// ---- the faults -------------------------------------------------------------------------------

void Soak::KillFfmpeg(FaultRecord& f) {
  std::vector<const Relay*> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : relays_) {
      if (ExpectedLocked(r)) candidates.push_back(&r);
    }
  }
  if (candidates.empty()) return Recover(f, kRelayBound);
  const Relay& r = *candidates[Pick(candidates.size())];
  const pid_t agent = rig_.agent->Pid();
  for (const auto& p : Processes()) {
    if (p.ppid != agent || p.comm != "ffmpeg") continue;
    std::string cmd = testing::ReadFile("/proc/" + std::to_string(p.pid) + "/cmdline");
    if (cmd.find("/live/" + r.key + '\0') == std::string::npos) continue;
    ::kill(p.pid, SIGKILL);
    Note(fmt::format("kill -9 ffmpeg of {} (pid {})", r.key, p.pid));
  }
  Recover(f, kRelayBound);
}

void Soak::FreezeIngest(FaultRecord& f) {
  const double d = Uniform(2, 25);
  Note(fmt::format("ingest SIGSTOP for {:.1f}s", d));
  {
    std::lock_guard lock(mu_);
    ingest_frozen_ = true;
  }
  rig_.ingest.Freeze();
  Pause(Seconds(d));
  rig_.ingest.Thaw();
  {
    std::lock_guard lock(mu_);
    ingest_frozen_ = false;
  }
  Note("ingest SIGCONT");
  Recover(f, kFreezeBound);
}

void Soak::RestartIngest(FaultRecord& f) {
  const double d = Uniform(1, 20);
  Note(fmt::format("ingest stopped for {:.1f}s", d));
  {
    std::lock_guard lock(mu_);
    ingest_up_ = false;
  }
  rig_.ingest.Stop();
  Pause(Seconds(d));
  if (!rig_.ingest.Start()) Violation("the ingest did not start again: " + rig_.ingest.Log());
  {
    std::lock_guard lock(mu_);
    ingest_up_ = true;
  }
  Note("ingest started");
  Recover(f, kRelayBound);
}

void Soak::RestartFront(FaultRecord& f) {
  const double d = Uniform(1, 15);
  Note(fmt::format("RTMPS front stopped for {:.1f}s", d));
  {
    std::lock_guard lock(mu_);
    front_up_ = false;
  }
  rig_.front.Stop();
  Pause(Seconds(d));
  if (!rig_.front.Start()) Violation("the RTMPS front did not start again: " + rig_.front.Log());
  {
    std::lock_guard lock(mu_);
    front_up_ = true;
  }
  Note("RTMPS front started");
  Recover(f, kRelayBound);
}

void Soak::RestartCamera(FaultRecord& f) {
  const std::size_t c = Pick(rig_.cameras.size());
  const double d = Uniform(1, 20);
  Note(fmt::format("camera {} killed for {:.1f}s", c, d));
  {
    std::lock_guard lock(mu_);
    camera_up_[c] = false;
  }
  rig_.cameras[c]->Kill();
  Pause(Seconds(d));
  if (!rig_.cameras[c]->Restart()) Violation("the camera did not start again: " + rig_.cameras[c]->Log());
  {
    std::lock_guard lock(mu_);
    camera_up_[c] = true;
  }
  Note(fmt::format("camera {} started", c));
  Recover(f, kRelayBound);
}

void Soak::CameraDuringIngestHang(FaultRecord& f) {
  const std::size_t c = Pick(rig_.cameras.size());
  const double d = Uniform(3, 20);
  Note(fmt::format("ingest SIGSTOP, camera {} killed, for {:.1f}s", c, d));
  {
    std::lock_guard lock(mu_);
    ingest_frozen_ = true;
    camera_up_[c] = false;
  }
  rig_.ingest.Freeze();
  Pause(Seconds(Uniform(0, d / 2)));
  rig_.cameras[c]->Kill();
  Pause(Seconds(d / 2));
  if (!rig_.cameras[c]->Restart()) Violation("the camera did not start again: " + rig_.cameras[c]->Log());
  rig_.ingest.Thaw();
  {
    std::lock_guard lock(mu_);
    ingest_frozen_ = false;
    camera_up_[c] = true;
  }
  Note(fmt::format("camera {} started, ingest SIGCONT", c));
  Recover(f, kFreezeBound);
}

void Soak::SwitchCodec(FaultRecord& f) {
  // Clients already served keep H.264; the relay meets H.265 at its next start, so end its run.
  Note("camera 1 switches /switch to H.265");
  if (!rig_.cameras[1]->SwitchCodec()) Violation("the camera did not switch its codec");
  const pid_t agent = rig_.agent->Pid();
  for (const auto& p : Processes()) {
    if (p.ppid == agent && p.comm == "ffmpeg" &&
        testing::ReadFile("/proc/" + std::to_string(p.pid) + "/cmdline").find("/live/switch") !=
            std::string::npos) {
      ::kill(p.pid, SIGKILL);
    }
  }
  Recover(f, kRelayBound);
}

void Soak::ControlChannel(FaultRecord& f) {
  std::vector<Relay*> od;
  for (auto& r : relays_) {
    if (r.on_demand) od.push_back(&r);
  }
  Relay& r = *od[Pick(od.size())];
  const std::size_t what = Pick(3);
  if (what == 2) {
    Note("control channel of " + r.key + " drops its connections");
    if (!rig_.DropChannel(r)) Violation("the control server did not take the drop");
  } else {
    // Either word from a channel that says start, but a stopped relay is mostly started again, so
    // that on-demand relays spend most of the soak on air.
    bool want = true;
    if (what == 0) {
      std::lock_guard lock(mu_);
      want = !model_[r.key].want;
    }
    Note("control channel of " + r.key + " says " + (want ? "start" : "stop"));
    if (!rig_.Say(r, want ? "start" : "stop")) Violation("the control server did not take the event");
    std::lock_guard lock(mu_);
    model_[r.key].want = want;
  }
  Recover(f, kRelayBound);
}

void Soak::FillDisk(FaultRecord& f) {
  const double d = Uniform(3, 15);
  Note(fmt::format("settings disk full for {:.1f}s while the API writes", d));
  if (!rig_.settings_disk->Fill()) Violation("the settings disk did not fill up");
  Relay& r = relays_[Pick(relays_.size())];
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = model_[r.key].name + "+";
  }
  Answer a = rig_.agent->Call("PUT", "/api/rules/" + r.id, RuleBody(r, name));
  Note(fmt::format("rename of {} on a full disk: {} {}", r.key, a.status, a.body));
  if (a.status == 200) {
    std::lock_guard lock(mu_);
    model_[r.key].name = name;
  } else {
    // Refused: the rule list must not show the change either.
    auto rules = rig_.agent->Call("GET", "/api/rules").Json();
    if (rules.is_array()) {
      for (const auto& v : rules.as_array()) {
        if (v.at("id") == r.id.c_str() && v.at("name") == name.c_str()) {
          Violation("a rename refused for a full disk shows in the rule list");
        }
      }
    }
  }
  Pause(Seconds(d));
  std::filesystem::remove(rig_.settings_disk->Path() / "filler");
  Note("settings disk has room again");
  CheckSettingsKept("after the disk was full");
  Recover(f, kRelayBound);
}

void Soak::RestartAgent(FaultRecord& f, int sig, const std::function<void()>& meanwhile) {
  const pid_t old = rig_.agent->Pid();
  {
    std::lock_guard lock(mu_);
    agent_up_ = false;
  }
  std::thread racing;
  if (meanwhile) {
    racing = std::thread(meanwhile);
    std::this_thread::sleep_for(Seconds(Uniform(0, 0.02)));
  }
  auto code = rig_.agent->Stop(sig, 40s);
  if (racing.joinable()) racing.join();
  Note(fmt::format("agent {} ({}): exit {}", sig == SIGKILL ? "kill -9" : "SIGTERM", old,
                   code ? std::to_string(*code) : std::string("none in 40s")));
  if (sig == SIGTERM && code != 0) Violation("the agent did not end cleanly on SIGTERM within 40s");
  // systemd's restart delay
  Pause(Seconds(Uniform(0.5, 3)));
  for (const auto& p : Processes()) {
    if ((p.comm == "ffmpeg" || p.comm == "ffprobe") && p.state != 'Z') {
      Violation(fmt::format("{} {} still runs after its agent ended", p.comm, p.pid));
    }
  }
  if (meanwhile) AdoptStoredName();
  CheckSettingsKept("after the agent ended");
  if (!StartAgent()) return;
  Note(fmt::format("agent restarted ({})", rig_.agent->Pid()));
  Recover(f, kRestartBound);
}

void Soak::KillAgent(FaultRecord& f) {
  RestartAgent(f, SIGKILL);
}

void Soak::TerminateAgent(FaultRecord& f) {
  RestartAgent(f, SIGTERM);
}

void Soak::KillAgentDuringSave(FaultRecord& f) {
  Relay& r = relays_[Pick(relays_.size())];
  std::string name = fmt::format("{} saved {}", ShortName(r), Pick(1000));
  {
    std::lock_guard lock(mu_);
    saving_ = Saving{r.key, model_[r.key].name, name};
  }
  Note(fmt::format("agent kill -9 while it saves the rename of {} to \"{}\"", r.key, name));
  RestartAgent(f, SIGKILL, [this, &r, name] {
    Answer a = rig_.agent->Call("PUT", "/api/rules/" + r.id, RuleBody(r, name));
    Note(fmt::format("the rename was answered {}", a.status));
    if (a.status == 200) {
      std::lock_guard lock(mu_);
      model_[r.key].name = name;
      saving_.reset();
    }
  });
}

void Soak::AdoptStoredName() {
  std::lock_guard lock(mu_);
  if (!saving_) return;
  const Saving s = *saving_;
  saving_.reset();
  // Not acknowledged: the file may hold the rule as it was or as renamed, nothing else.
  boost::system::error_code ec;
  auto doc = boost::json::parse(testing::ReadFile(rig_.SettingsPath()), ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("rules")) return;  // CheckSettingsKept tells
  const std::string id =
      std::find_if(relays_.begin(), relays_.end(), [&](const Relay& x) { return x.key == s.key; })->id;
  for (const auto& v : doc.at("rules").as_array()) {
    if (v.at("id") != id.c_str()) continue;
    const std::string stored(v.at("name").as_string());
    if (stored == s.after) model_[s.key].name = s.after;
    Note(fmt::format("the unanswered rename is {} the file", stored == s.after ? "in" : "not in"));
  }
}

void Soak::BurstOfRequests(FaultRecord& f) {
  Note("a burst of 500 API requests");
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 125; ++i) {
        Answer a = rig_.agent->Call("GET", "/api/rules");
        (a.status == 200 ? ok : a.status == 503 ? busy : other)++;
      }
    });
  }
  for (auto& s : senders) s.join();
  Note(fmt::format("burst answered: {} ok, {} busy, {} other", ok.load(), busy.load(), other.load()));
  if (other > 0)
    Violation(fmt::format("{} of 500 burst requests got neither an answer nor \"busy\"", other.load()));
  Recover(f, kRelayBound);
}

void Soak::IdleConnections(FaultRecord& f) {
  const double d = Uniform(3, 15);
  Note(fmt::format("200 idle connections for {:.1f}s", d));
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = testing::ConnectLoopback(rig_.agent->Port());
    if (fd >= 0) fds.push_back(fd);
  }
  Pause(Seconds(d / 2));
  Answer a = rig_.agent->Call("GET", "/api/rules");
  if (a.status != 200)
    Violation(fmt::format("the panel did not answer beside 200 idle connections: {}", a.status));
  Pause(Seconds(d / 2));
  for (int fd : fds) ::close(fd);
  Note(fmt::format("{} idle connections closed", fds.size()));
  Recover(f, kRelayBound);
}

void Soak::EditRules(FaultRecord& f) {
  std::vector<std::string> paused;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : relays_) {
      if (model_[r.key].paused) paused.push_back(r.key);
    }
  }
  const std::size_t what = paused.empty() ? Pick(4) : Pick(5);
  Relay* r = &relays_[Pick(relays_.size())];
  if (what == 4) {
    r = &*std::find_if(relays_.begin(), relays_.end(),
                       [&](const Relay& x) { return x.key == paused[Pick(paused.size())]; });
  }
  if (what == 0 || what == 4) {
    const bool pause = what == 0;
    Answer a = rig_.agent->Call("POST", "/api/rules/" + r->id + (pause ? "/stop" : "/start"));
    Note(fmt::format("API {} {}: {}", pause ? "pause" : "resume", r->key, a.status));
    if (a.status == 200) {
      std::lock_guard lock(mu_);
      model_[r->key].paused = pause;
    }
  } else if (what == 1) {
    std::string name = fmt::format("{} {}", ShortName(*r), Pick(1000));
    Answer a = rig_.agent->Call("PUT", "/api/rules/" + r->id, RuleBody(*r, name));
    Note(fmt::format("API rename {} to \"{}\": {}", r->key, name, a.status));
    if (a.status == 200) {
      std::lock_guard lock(mu_);
      model_[r->key].name = name;
    }
  } else if (what == 2 || scratch_.empty()) {
    std::string name = fmt::format("scratch {}", Pick(1000));
    Answer a = rig_.agent->Call(
        "POST", "/api/rules",
        fmt::format(R"({{"name":"{}","source":"rtsp://127.0.0.1:{}/x","target":"{}","enabled":false}})", name,
                    rig_.mute.Port(), rig_.ingest.Url("scratch")));
    auto v = a.Json();
    Note(fmt::format("API add \"{}\": {}", name, a.status));
    if (a.status == 200 && v.is_object() && v.as_object().contains("id")) {
      std::lock_guard lock(mu_);
      scratch_[std::string(v.at("id").as_string())] = name;
    }
  } else {
    auto it = scratch_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(Pick(scratch_.size())));
    Answer a = rig_.agent->Call("DELETE", "/api/rules/" + it->first);
    Note(fmt::format("API delete \"{}\": {}", it->second, a.status));
    if (a.status == 200) {
      std::lock_guard lock(mu_);
      scratch_.erase(it);
    }
  }
  Recover(f, kRelayBound);
}

// ---- the watcher ------------------------------------------------------------------------------

void Soak::CheckProcesses(pid_t agent) {
  std::map<pid_t, int> orphans, zombies;
  for (const auto& p : Processes()) {
    const bool media = p.comm == "ffmpeg" || p.comm == "ffprobe";
    if (media && p.ppid == ::getpid()) {
      // An orphan came to the soak (its subreaper): reap it whatever its state.
      ::waitpid(p.pid, nullptr, WNOHANG);
    }
    if (media && p.state != 'Z' && p.ppid != agent) orphans[p.pid] = orphans_seen_[p.pid] + 1;
    if (p.state == 'Z' && p.ppid == agent && agent > 0) zombies[p.pid] = zombies_seen_[p.pid] + 1;
  }
  // Two polls in a row (two seconds or more) tell a leak from a process caught while it ends.
  for (const auto& [pid, n] : orphans) {
    if (n == 2) Violation(fmt::format("ffmpeg or ffprobe {} runs without its agent", pid));
  }
  for (const auto& [pid, n] : zombies) {
    if (n == 2) Violation(fmt::format("zombie {} left unreaped by the agent", pid));
  }
  orphans_seen_ = orphans;
  zombies_seen_ = zombies;
}

void Soak::CheckLog() {
  const std::string log = rig_.agent->Log();
  std::size_t at = log_checked_;
  for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = log.substr(at, nl - at);
    bool secret =
        line.find(kCameraPassword) != std::string::npos || line.find(kAdminPassword) != std::string::npos;
    for (const auto& r : relays_) {
      secret = secret || line.find(r.key) != std::string::npos;
    }
    if (secret) Violation("a secret in the agent's log: " + line);
    if (std::regex_match(line, kExpectedLine)) {
      // ffprobe's standard error is the detail of a failed probe, and it may run over lines,
      // each of them logged under its rule.
      continuation_ok_ = std::regex_search(line, kProbeFailure);
    } else if (continuation_ok_ && std::regex_match(line, kRuleLine)) {
      ++continuation_lines_;
    } else {
      Violation("an unexpected line in the agent's log: " + line);
    }
  }
  log_checked_ = at;
}

std::map<std::string, std::string> Soak::States() {
  std::map<std::string, std::string> states;
  auto rules = rig_.agent->Call("GET", "/api/rules").Json();
  if (!rules.is_array()) return states;
  for (const auto& v : rules.as_array()) {
    const auto* st = v.as_object().if_contains("status");
    if (st && st->is_object() && st->as_object().contains("state")) {
      states[std::string(v.at("id").as_string())] = std::string(st->at("state").as_string());
    }
  }
  return states;
}

void Soak::CheckHistory(const std::map<std::string, std::string>& before) {
  std::map<std::string, std::string> last_to;
  for (const auto& r : relays_) {
    auto history = rig_.agent->Call("GET", "/api/rules/" + r.id + "/history?window=1h").Json();
    if (!history.is_object() || !history.as_object().contains("events") || !history.at("events").is_array()) {
      continue;
    }
    const auto& events = history.at("events").as_array();
    // Each change starts where the one before ended.
    for (std::size_t i = 1; i < events.size(); ++i) {
      if (events[i].at("from") != events[i - 1].at("to")) {
        Violation(fmt::format("{}: the history goes from {} to a change from {}", r.key,
                              boost::json::serialize(events[i - 1].at("to")),
                              boost::json::serialize(events[i].at("from"))));
        break;
      }
    }
    if (!events.empty()) last_to[r.id] = std::string(events.back().at("to").as_string());
  }
  const std::map<std::string, std::string> after = States();
  for (const auto& r : relays_) {
    auto b = before.find(r.id), a = after.find(r.id);
    auto h = last_to.find(r.id);
    if (b == before.end() || a == after.end() || h == last_to.end() || b->second != a->second) continue;
    if (h->second != b->second) {
      Violation(fmt::format("{}: the status says {} but the history's last change went to {}", r.key,
                            b->second, h->second));
    }
  }
}

void Soak::PollOnce() {
  const auto started = Clock::now();
  const pid_t agent = rig_.agent->Running() ? rig_.agent->Pid() : -1;
  std::map<std::string, std::string> states;
  std::optional<std::set<std::string>> up;
  if (agent > 0) {
    // As a browser tab of the panel polls it.
    states = States();
    Answer metrics = rig_.agent->Call("GET", "/metrics");
    if (metrics.status == 200) up = UpInMetrics(metrics.body);
    if (++polls_ % 10 == 0) CheckHistory(states);
  }
  bool frozen;
  {
    std::lock_guard lock(mu_);
    frozen = ingest_frozen_;
  }
  const auto streams = frozen ? std::map<std::string, testing::RtmpIngest::Stream>{} : rig_.ingest.Streams();

  // The settings file must be whole whenever it is read.
  std::error_code ec;
  if (std::filesystem::exists(rig_.SettingsPath(), ec)) {
    boost::system::error_code jec;
    boost::json::parse(testing::ReadFile(rig_.SettingsPath()), jec);
    if (jec) Violation("the settings file does not parse: " + jec.message());
  }
  CheckProcesses(agent);
  CheckLog();

  Figures fig{Now(t0_), agent > 0 ? StatusField(agent, "VmRSS") : -1,
              agent > 0 ? CountEntries("/proc/" + std::to_string(agent) + "/fd") : -1,
              agent > 0 ? StatusField(agent, "Threads") : -1};

  std::vector<std::string> found;
  {
    std::lock_guard lock(mu_);
    const double now = Now(t0_);
    const double dt = Seconds(started - (last_poll_ == Clock::time_point{} ? started : last_poll_)).count();
    bool all_on = true;
    for (const auto& r : relays_) {
      Seen& s = seen_[r.key];
      s.agent_on = states.contains(r.id) && states[r.id] == "running";
      auto it = streams.find(r.key);
      if (frozen) {
        s.ingest_on.reset();
      } else {
        const std::int64_t bytes = it == streams.end() ? 0 : it->second.bytes_in;
        s.ingest_on = it != streams.end() && (bytes > s.bytes || bytes < s.bytes || it->second.bw_in > 0);
        s.bytes = bytes;
      }
      const bool expected = ExpectedLocked(r);
      const bool on = s.agent_on && s.ingest_on.value_or(false);
      all_on = all_on && (!expected || on);
      if (expected) {
        possible_s_ += dt;
        on_air_by_relay_[r.key].second += dt;
        if (on) {
          on_air_s_ += dt;
          on_air_by_relay_[r.key].first += dt;
        }
      }
      if (r.camera < 0 && (s.agent_on || s.ingest_on.value_or(false))) {
        found.push_back(r.key + " is on air from a camera that never answers");
      }
      // /metrics says what the status says; a change between the two reads may part them once.
      if (up && states.contains(r.id)) {
        s.metrics_disagree = up->contains(r.id) != s.agent_on ? s.metrics_disagree + 1 : 0;
        if (s.metrics_disagree == 3) {
          found.push_back(fmt::format("{}: /metrics says {} for three polls, the status {}", r.key,
                                      up->contains(r.id) ? "up" : "not up", states[r.id]));
        }
      }
      // The agent's status and what the ingest received agree, within the stall window.
      if (s.ingest_on && *s.ingest_on != s.agent_on && agent > 0) {
        if (!s.disagree_since) s.disagree_since = now;
        if (now - *s.disagree_since > Seconds(kAgreeBound).count() && !s.disagree_reported) {
          s.disagree_reported = true;
          found.push_back(fmt::format(
              "{}: the agent says {} but the ingest {} for {:.0f}s", r.key, s.agent_on ? "on air" : "off air",
              *s.ingest_on ? "receives" : "receives nothing", now - *s.disagree_since));
        }
      } else {
        s.disagree_since.reset();
        s.disagree_reported = false;
      }
    }
    last_poll_ = started;

    // Resources of the current run, after warm-up and at quiet moments (no fault under way, every
    // relay on air).
    if (!runs_.empty() && runs_.back().pid == agent && agent > 0 && fig.rss_kb > 0) {
      AgentRun& run = runs_.back();
      run.max_rss_kb = std::max(run.max_rss_kb, fig.rss_kb);
      if (now - run.started >= Seconds(warmup_).count() && all_on && !in_fault_) {
        if (!run.warm) run.warm = fig;
        run.last = fig;
        std::string on_air;
        for (const auto& r : relays_) on_air += ExpectedLocked(r) ? '1' : '0';
        auto [like, first] = run.quiet.try_emplace(on_air, fig);
        if (!first && (fig.fds > like->second.fds + kDescriptorDrift || fig.threads > like->second.threads)) {
          found.push_back(
              fmt::format("agent descriptors {} and threads {} at a quiet moment, {} and {} at a like one "
                          "after warm-up",
                          fig.fds, fig.threads, like->second.fds, like->second.threads));
          like->second = fig;  // reported once per step
        }
      }
      if (run.warm && fig.rss_kb > run.warm->rss_kb + kMemoryDriftKb) {
        found.push_back(fmt::format("agent memory {} kB, {} kB above its level after warm-up", fig.rss_kb,
                                    fig.rss_kb - run.warm->rss_kb));
        run.warm->rss_kb = fig.rss_kb;  // reported once per step
      }
    }
  }
  for (const auto& v : found) Violation(v);
}

void Soak::Watch() {
  while (!stop_watch_) {
    const auto next = Clock::now() + kPoll;
    PollOnce();
    while (!stop_watch_ && Clock::now() < next) std::this_thread::sleep_for(50ms);
  }
}

// ---- the run and its report -------------------------------------------------------------------

int Soak::Run() {
  // The agent is restarted every few minutes by the faults: a short soak measures its memory
  // from a shorter warm-up.
  warmup_ = std::min<Clock::duration>(5min, std::chrono::duration_cast<Clock::duration>(length_) / 6);
  if (!StartAgent() || !CreateRules()) return 1;
  std::thread watcher([this] { Watch(); });

  FaultRecord first{"start", Now(t0_), 0, {}};
  Recover(first, kRestartBound + 30s);
  faults_.push_back(first);

  struct Kind {
    const char* name;
    int weight;
    void (Soak::*run)(FaultRecord&);
  };
  const std::vector<Kind> kinds = {
      {"kill -9 ffmpeg", 4, &Soak::KillFfmpeg},
      {"ingest SIGSTOP/SIGCONT", 2, &Soak::FreezeIngest},
      {"ingest stop/start", 2, &Soak::RestartIngest},
      {"RTMPS front stop/start", 1, &Soak::RestartFront},
      {"camera stop/start", 3, &Soak::RestartCamera},
      {"camera H.264 to H.265", 1, &Soak::SwitchCodec},
      {"camera stop while ingest hangs", 1, &Soak::CameraDuringIngestHang},
      {"control channel", 3, &Soak::ControlChannel},
      {"settings disk full", 1, &Soak::FillDisk},
      {"agent kill -9 + restart", 2, &Soak::KillAgent},
      {"agent SIGTERM + restart", 1, &Soak::TerminateAgent},
      {"agent kill -9 during a save", 1, &Soak::KillAgentDuringSave},
      {"burst of 500 requests", 1, &Soak::BurstOfRequests},
      {"200 idle connections", 1, &Soak::IdleConnections},
      {"API edit", 4, &Soak::EditRules},
  };
  std::vector<int> weights;
  for (const auto& k : kinds) {
    bool chosen = only_.empty();
    for (const auto& word : only_) chosen = chosen || std::string(k.name).find(word) != std::string::npos;
    weights.push_back(chosen ? k.weight : 0);
  }
  if (std::all_of(weights.begin(), weights.end(), [](int w) { return w == 0; })) {
    Note("SOAK_FAULTS names no fault");
    return 2;
  }
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  // Bounded: each round takes at least a second of the soak's fixed length.
  while (Pause(Seconds(Uniform(1, 10)))) {
    const Kind& k = kinds[pick(rng_)];
    FaultRecord f{k.name, Now(t0_), 0, {}};
    Note(std::string("fault: ") + k.name);
    {
      std::lock_guard lock(mu_);
      in_fault_ = true;
    }
    (this->*k.run)(f);
    std::lock_guard lock(mu_);
    faults_.push_back(f);
  }

  Note("time is up: SIGTERM to the agent");
  stop_watch_ = true;
  watcher.join();
  auto code = rig_.agent->Stop(SIGTERM, 40s);
  if (code != 0) Violation("the agent did not end cleanly on SIGTERM at the end");
  std::this_thread::sleep_for(500ms);
  CheckProcesses(-1);
  for (const auto& p : Processes()) {
    if ((p.comm == "ffmpeg" || p.comm == "ffprobe") && p.state != 'Z') {
      Violation(fmt::format("{} {} outlived the agent", p.comm, p.pid));
    }
  }
  CheckLog();
  CheckSettingsKept("at the end");
  Report();
  return violations_.empty() ? 0 : 1;
}

void Soak::Report() {
  std::lock_guard lock(mu_);
  std::printf("\n%-32s %6s %9s %8s %8s %8s\n", "fault", "count", "recovered", "p50 s", "p99 s", "max s");
  std::map<std::string, std::vector<const FaultRecord*>> by_kind;
  for (const auto& f : faults_) by_kind[f.kind].push_back(&f);
  for (const auto& [kind, list] : by_kind) {
    std::vector<double> r;
    for (const auto* f : list) {
      if (f->recovery) r.push_back(*f->recovery);
    }
    std::sort(r.begin(), r.end());
    auto q = [&](double p) {
      return r.empty() ? 0.0 : r[std::min(r.size() - 1, static_cast<std::size_t>(p * r.size()))];
    };
    std::printf("%-32s %6zu %9zu %8.1f %8.1f %8.1f\n", kind.c_str(), list.size(), r.size(), q(0.5), q(0.99),
                r.empty() ? 0.0 : r.back());
  }
  std::printf("\n%-10s %8s %12s %10s %10s %12s %10s\n", "agent run", "pid", "warm at s", "rss kB", "drift kB",
              "fds (drift)", "threads");
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const AgentRun& run = runs_[i];
    if (!run.warm) {
      std::printf("%-10zu %8d %12s (ended before warm-up; max rss %ld kB)\n", i + 1, run.pid, "-",
                  run.max_rss_kb);
      continue;
    }
    std::printf("%-10zu %8d %12.0f %10ld %10ld %7ld (%+ld) %6ld (%+ld)\n", i + 1, run.pid, run.warm->at,
                run.warm->rss_kb, run.max_rss_kb - run.warm->rss_kb, run.last->fds,
                run.last->fds - run.warm->fds, run.last->threads, run.last->threads - run.warm->threads);
  }
  std::printf("\n%-10s %10s %10s %8s\n", "relay", "on air s", "possible s", "share");
  for (const auto& [key, t] : on_air_by_relay_) {
    std::printf("%-10s %10.0f %10.0f %7.1f%%\n", key.c_str(), t.first, t.second,
                t.second > 0 ? 100 * t.first / t.second : 0.0);
  }
  std::printf("%-10s %10.0f %10.0f %7.1f%%\n", "all", on_air_s_, possible_s_,
              possible_s_ > 0 ? 100 * on_air_s_ / possible_s_ : 0.0);
  std::printf("\nlog lines that continue a failed probe's message: %d\n", continuation_lines_);
  std::printf("\ninvariant violations: %zu\n", violations_.size());
  for (const auto& v : violations_) std::printf("  %s\n", v.c_str());
  std::fflush(stdout);
}

// The soak's own namespaces: loopback only, a free port 443, mounts that vanish with it.
std::string Isolate() {
  if (std::string why = testing::EnterOwnNetwork(); !why.empty()) return why;
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  // Orphans come to the soak, which counts and reaps them instead of the system's init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno);
  return "";
}

}  // namespace
}  // namespace tarvix::soak

int main() {
  using namespace tarvix::soak;
  const char* minutes_env = std::getenv("SOAK_MINUTES");
  const char* seed_env = std::getenv("SOAK_SEED");
  const int minutes = minutes_env && *minutes_env ? std::atoi(minutes_env) : 10;
  const std::uint64_t seed =
      seed_env && *seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}() % 1000000;
  if (minutes < 1) {
    std::fprintf(stderr, "soak: SOAK_MINUTES must be a whole number of minutes, at least 1\n");
    return 2;
  }
  std::printf("soak: %d minutes, seed %llu (replay: SOAK_SEED=%llu SOAK_MINUTES=%d make soak)\n", minutes,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), minutes);
  std::fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_interrupted = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (std::string why = Isolate(); !why.empty()) {
    std::fprintf(stderr, "soak: needs root for its own namespaces: %s\n", why.c_str());
    return 2;
  }
  int rc = 1;
  {
    Rig rig;
    if (std::string fault = rig.Fault(); !fault.empty()) {
      std::fprintf(stderr, "soak: the rig did not start: %s\n", fault.c_str());
      return 2;
    }
    rig.agent = std::make_unique<Agent>(rig.SettingsPath(), tarvix::testing::FreePort());
    tarvix::testing::WriteFile(rig.SettingsPath(),
                               "{\"web\":{\"port\":" + std::to_string(rig.agent->Port()) + "}}\n");
    std::vector<std::string> only;
    if (const char* faults = std::getenv("SOAK_FAULTS")) {
      std::string list = faults;
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) only.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
    Soak soak(rig, seed, std::chrono::minutes(minutes), only);
    rc = soak.Run();
    if (const char* keep = std::getenv("SOAK_AGENT_LOG"); keep && *keep) {
      tarvix::testing::WriteFile(keep, rig.agent->Log());
    }
  }
  // An interrupted soak proves nothing, whatever it saw.
  if (g_interrupted && rc == 0) rc = 1;
  std::printf("soak: %s (seed %llu)\n",
              g_interrupted ? "interrupted"
              : rc == 0     ? "passed"
                            : "FAILED",
              static_cast<unsigned long long>(seed));
  return rc;
}
