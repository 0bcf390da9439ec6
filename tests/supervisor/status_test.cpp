// The rule status record, its JSON form, the per-rule log, ffmpeg's output readers feeding them
// and the exit description.
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "faults/faults.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "supervisor/relay_status.hpp"
#include "supervisor/run.hpp"

namespace tarvix::supervisor::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

config::Rule Rule(std::string id = "r-000001") {
  config::Rule r;
  r.id = std::move(id);
  r.name = "cam";
  r.source = "rtsp://cam:s3cret@127.0.0.1:8554/h264";
  r.target = "rtmp://127.0.0.1:19350/live/streamkey123";
  r.enabled = true;
  r.transport = "tcp";
  r.audio = "auto";
  return r;
}

struct Fixture : ::testing::Test {
  Fixture() {
    logf = [this](base::Level level, std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
      levels.push_back(level);
    };
  }
  std::vector<std::string> ProcessLog() {
    std::lock_guard lock(mu);
    return logged;
  }
  // Feeds `text` through a pipe into ffmpeg's progress reader, its lines into the status.
  void FeedProgress(RelayStatus& status, const std::string& text) {
    Feed(text, [&](int fd) {
      ReadProgress(fd,
                   [&](std::string_view key, std::string_view value) { status.NoteProgress(key, value); });
    });
  }
  // Feeds `text` through a pipe into ffmpeg's warnings reader, its lines into the rule's log.
  void FeedLog(RelayStatus& status, const std::string& text) {
    Feed(text, [&](int fd) { ReadLog(fd, [&](std::string_view line) { status.AppendLog(line); }); });
  }
  void Feed(const std::string& text, const std::function<void(int)>& reader) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::jthread writer([&] {
      std::size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::write(p[1], text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(p[1]);
    });
    reader(p[0]);
    ::close(p[0]);
  }
  base::LogFunc logf;
  std::mutex mu;
  std::vector<std::string> logged;
  std::vector<base::Level> levels;
};

using StatusTest = Fixture;

TEST_F(StatusTest, NewTaskJSON) {
  RelayStatus status(Rule().id, logf, Rule().target);
  Status st = status.Status();
  EXPECT_EQ(st.Json(), "{\"id\":\"r-000001\",\"state\":\"stopped\",\"since\":\"" +
                           base::FormatRfc3339(st.since) +
                           "\",\"started_at\":\"0001-01-01T00:00:00Z\",\"restarts\":0}");
  EXPECT_TRUE(status.LogSnapshot().empty());
}

TEST_F(StatusTest, StatusOfAnUnknownRuleShowsTheZeroTime) {
  // The rule list shows this for a rule the supervisor has not seen yet.
  Status st;
  st.id = "r-000002";
  EXPECT_EQ(st.Json(),
            "{\"id\":\"r-000002\",\"state\":\"stopped\",\"since\":\"0001-01-01T00:00:00Z\","
            "\"started_at\":\"0001-01-01T00:00:00Z\",\"restarts\":0}");
}

TEST_F(StatusTest, FullJSONKeepsKeyOrder) {
  Status st;
  st.id = "r-abcdef";
  st.state = State::kRunning;
  st.since = base::SysTime(std::chrono::seconds(1700000000));
  st.started_at = st.since;
  st.restarts = 3;
  st.last_error = "ffmpeg stopped with an error: exit 1";
  st.error_code = "stream.exited";
  st.error_detail = "exit 1";
  st.bitrate = "  95.1kbits/s";
  st.bytes = 123456;
  st.video = ffmpeg::VideoPlan::kCopy;
  st.audio = ffmpeg::AudioPlan::kAac;
  std::string t = base::FormatRfc3339(st.since);
  EXPECT_EQ(st.Json(),
            "{\"id\":\"r-abcdef\",\"state\":\"running\",\"since\":\"" + t + "\",\"started_at\":\"" + t +
                "\",\"restarts\":3,\"last_error\":\"ffmpeg stopped with an error: exit 1\","
                "\"last_error_code\":\"stream.exited\",\"last_error_detail\":\"exit 1\","
                "\"bitrate\":\"  95.1kbits/s\",\"bytes\":123456,\"video\":\"copy\",\"audio\":\"aac\"}");
}

// The kept encoding follows every kind of change, and is the status's own encoding.
TEST_F(StatusTest, KeptJsonFollowsEveryChange) {
  RelayStatus status(Rule().id, logf, Rule().target);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"state", [&] { status.SetState(State::kStarting); }},
      {"plans", [&] { status.SetPlans(ffmpeg::VideoPlan::kCopy, ffmpeg::AudioPlan::kAac); }},
      {"progress", [&] { status.NoteProgress("progress", "continue"); }},
      {"bytes", [&] { status.NoteProgress("total_size", "4096"); }},
      {"bitrate", [&] { status.NoteProgress("bitrate", "95.1kbits/s"); }},
      {"error", [&] { status.NoteError(faults::With(faults::DemandDropped(), "eof")); }},
      {"failure", [&] { status.Fail(faults::With(faults::StreamExited(), "exit 1")); }},
      {"run stats", [&] { status.ClearRunStats(); }},
      {"stopped", [&] { status.SetStopped(); }},
  };
  std::string before = status.Json();
  EXPECT_EQ(before, status.Status().Json());
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    const std::string now = status.Json();
    EXPECT_NE(now, before) << "a stale encoding was served";
    EXPECT_EQ(now, status.Status().Json());
    EXPECT_EQ(status.Json(), now);
    before = now;
  }
}

TEST_F(StatusTest, FailAndNoteError) {
  RelayStatus status(Rule().id, logf, Rule().target);
  auto since0 = status.Status().since;
  status.SetState(State::kStopped);
  EXPECT_EQ(status.Status().since, since0) << "same state keeps Since";

  // A coded error without detail is its message alone; an uncoded one has no code keys.
  status.Fail(faults::StreamSourceEnded());
  Status a = status.Status();
  EXPECT_EQ(a.state, State::kError);
  EXPECT_EQ(a.restarts, 1);
  EXPECT_EQ(a.last_error, "the source stream ended");
  EXPECT_EQ(a.error_code, "stream.source_ended");
  EXPECT_EQ(a.error_detail, "");

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  status.Fail(base::Wrap("probe", base::Error::Plain("boom")));
  Status b = status.Status();
  EXPECT_EQ(b.state, State::kError);
  EXPECT_GT(b.since, a.since) << "fail moves Since even in state error";
  EXPECT_EQ(b.restarts, 2);
  EXPECT_EQ(b.last_error, "probe: boom");
  EXPECT_EQ(b.error_code, "");
  EXPECT_THAT(b.Json(), Not(HasSubstr("last_error_code")));
  EXPECT_THAT(b.Json(), Not(HasSubstr("last_error_detail")));

  // noteError replaces the error fields and logs, nothing else.
  status.NoteError(base::Wrap("watch", faults::With(faults::DemandDropped(), "eof")));
  Status c = status.Status();
  EXPECT_EQ(c.state, State::kError);
  EXPECT_EQ(c.since, b.since);
  EXPECT_EQ(c.restarts, 2);
  EXPECT_EQ(c.last_error, "watch: the control channel connection dropped: eof");
  EXPECT_EQ(c.error_code, faults::Of(faults::DemandDropped())->Code());
  EXPECT_EQ(c.error_detail, "eof");

  auto log = status.LogSnapshot();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].substr(9), "the source stream ended");
  EXPECT_EQ(log[2].substr(9), "watch: the control channel connection dropped: eof");
  EXPECT_THAT(ProcessLog(),
              ElementsAre("rule r-000001: the source stream ended", "rule r-000001: probe: boom",
                          "rule r-000001: watch: the control channel connection dropped: eof"));
  // Failed attempts are errors, a control-channel trouble a warning: the journal's filters tell them apart.
  EXPECT_THAT(levels, ElementsAre(base::Level::kError, base::Level::kError, base::Level::kWarning));

  status.ClearRunStats();
  Status d = status.Status();
  EXPECT_EQ(d.last_error, "");
  EXPECT_EQ(d.error_code, "");
  EXPECT_EQ(d.restarts, 2);
  EXPECT_EQ(d.state, State::kError);
}

TEST_F(StatusTest, LogKeepsNewest200) {
  RelayStatus status(Rule().id, logf, Rule().target);
  for (int i = 0; i < 201; ++i) status.AppendLog("line " + std::to_string(i));
  auto log = status.LogSnapshot();
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().substr(9), "line 1");
  EXPECT_EQ(log.back().substr(9), "line 200");
  std::regex entry(R"(\d\d:\d\d:\d\d line \d+)");
  for (const auto& e : log) ASSERT_TRUE(std::regex_match(e, entry)) << e;
}

TEST_F(StatusTest, ProgressReader) {
  RelayStatus status(Rule().id, logf, Rule().target);
  status.Fail(faults::StreamSourceEnded());
  FeedProgress(status, "frame=1\r\ntotal_size=N/A\nbitrate=N/A\nno equals sign\n  total_size=2048  \n");
  Status a = status.Status();
  EXPECT_EQ(a.state, State::kError) << "no progress line yet";
  EXPECT_EQ(a.bytes, 2048);
  EXPECT_EQ(a.bitrate, "");

  FeedProgress(status, "bitrate= 95.1kbits/s\ntotal_size=12x\nbitrate=N/A\nprogress=end");
  Status b = status.Status();
  EXPECT_EQ(b.state, State::kRunning) << "a progress line of any value, also without a final LF";
  ASSERT_TRUE(b.started_at.has_value());
  EXPECT_EQ(*b.started_at, b.since);
  EXPECT_EQ(b.last_error, "");
  EXPECT_EQ(b.error_code, "");
  EXPECT_EQ(b.bytes, 2048) << "a value that does not parse is ignored";
  EXPECT_EQ(b.bitrate, " 95.1kbits/s") << "the value as written after \"=\"";
  EXPECT_EQ(b.restarts, 1);

  // Leading blanks after "=" stay when the line itself does not start or end with them.
  FeedProgress(status, "bitrate=  12.0kbits/s\nprogress=continue\n");
  EXPECT_EQ(status.Status().bitrate, "  12.0kbits/s");
  EXPECT_EQ(status.Status().since, b.since) << "already running: nothing changes";
}

TEST_F(StatusTest, LogReaderSkipsBlankAndOverlongLines) {
  RelayStatus status(Rule().id, logf, Rule().target);
  std::string long_line(200 * 1024, 'x');
  FeedLog(status,
          "  indented warning\r\n\n   \r\nfirst\n" + long_line + "\nafter the long one\r\r\nlast without LF");
  auto log = status.LogSnapshot();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].substr(9), "  indented warning");
  EXPECT_EQ(log[1].substr(9), "first");
  EXPECT_EQ(log[2].substr(9), "after the long one");
  EXPECT_EQ(log[3].substr(9), "last without LF");
  EXPECT_TRUE(ProcessLog().empty()) << "ffmpeg's lines go to the rule's log only";
}

TEST_F(StatusTest, DescribeExit) {
  RelayStatus status(Rule().id, logf, Rule().target);
  auto exited = [](bool signaled, int code) {
    base::ExitStatus st;
    st.signaled = signaled;
    if (signaled) {
      st.signal = code;
    } else {
      st.code = code;
    }
    return base::Error(std::make_shared<ExitError>(st));
  };
  struct Case {
    base::Error err;
    std::string log;  // appended first when not empty
    std::string text;
  } cases[] = {
      {exited(false, 1), "", "ffmpeg stopped with an error: exit 1"},
      {exited(true, 9), "", "ffmpeg stopped with an error: exit -1"},
      {exited(false, 1), "Connection refused", "ffmpeg stopped with an error: exit 1, Connection refused"},
      {exited(true, 9), "", "ffmpeg stopped with an error: exit -1, Connection refused"},
      {base::Error::Plain("pipe: too many open files"), "",
       "ffmpeg stopped with an error: pipe: too many open files, Connection refused"},
      {faults::With(faults::StreamSpawnFailed(), "fork/exec /x: no such file or directory"), "",
       "cannot start ffmpeg: fork/exec /x: no such file or directory"},
  };
  for (const auto& c : cases) {
    if (!c.log.empty()) status.AppendLog(c.log);
    base::Error got = DescribeExit(c.err, status.LastLogLine());
    EXPECT_EQ(got.Text(), c.text);
    EXPECT_TRUE(faults::Of(got)) << c.text;
  }
  EXPECT_TRUE(faults::Is(DescribeExit(exited(false, 2), status.LastLogLine()), faults::StreamExited()));
}

// Lines that Debian's ffmpeg 5.1 and ffprobe print when they fail on addresses with a user, a
// password and a stream key (captured against closed ports, unknown hosts and the test camera
// with a wrong password), and the addresses they were run with.
constexpr std::string_view kCamPassword = "S3cr3t-pw";
constexpr std::string_view kPubPassword = "Pub-pw77";
constexpr std::string_view kKey = "live_8f3k2Lq9ZxKey";

struct FailureLines {
  std::string source, target;
  bool probe;  // ffprobe's lines (the probe's failure) rather than ffmpeg's (the run's)
  std::string lines;
};

std::vector<FailureLines> RealFailureLines() {
  return {
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:1/stream1", "rtmp://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey",
       false,
       "[tcp @ 0x55b05b8be600] Connection to tcp://127.0.0.1:1?timeout=0 failed: Connection refused\n"
       "rtsp://cam:S3cr3t-pw@127.0.0.1:1/stream1: Connection refused\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:1/stream1", "rtmp://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey",
       true,
       "[tcp @ 0x559f1e7c6e80] Connection to tcp://127.0.0.1:1?timeout=0 failed: Connection refused\n"
       "rtsp://cam:S3cr3t-pw@127.0.0.1:1/stream1: Connection refused\n"},
      {"rtsps://cam:S3cr3t-pw@127.0.0.1:1/stream1",
       "rtmps://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey", false,
       "[tcp @ 0x55839869ec80] Connection to tcp://127.0.0.1:1?timeout=0 failed: Connection refused\n"
       "rtsps://cam:S3cr3t-pw@127.0.0.1:1/stream1: Connection refused\n"},
      {"rtsp://cam:S3cr3t-pw@no-such-host.invalid/stream1", "rtmp://127.0.0.1:1/live/live_8f3k2Lq9ZxKey",
       false,
       "[tcp @ 0x5580bbd12600] Failed to resolve hostname no-such-host.invalid: Name or service not known\n"
       "rtsp://cam:S3cr3t-pw@no-such-host.invalid/stream1: Input/output error\n"},
      {"rtsps://cam:S3cr3t-pw@no-such-host.invalid:322/s", "rtmp://127.0.0.1:1/live/live_8f3k2Lq9ZxKey", true,
       "[tcp @ 0x5642fb79c580] Failed to resolve hostname no-such-host.invalid: Name or service not known\n"
       "rtsps://cam:S3cr3t-pw@no-such-host.invalid:322/s: Input/output error\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264", "rtmp://127.0.0.1:1/live/live_8f3k2Lq9ZxKey", false,
       "[rtsp @ 0x561d1b255940] method DESCRIBE failed: 401 Unauthorized\n"
       "rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264: Server returned 401 Unauthorized (authorization "
       "failed)\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264", "rtmp://127.0.0.1:1/live/live_8f3k2Lq9ZxKey", true,
       "[rtsp @ 0x5562e7427240] method DESCRIBE failed: 401 Unauthorized\n"
       "rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264: Server returned 401 Unauthorized (authorization "
       "failed)\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264", "rtmp://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey",
       false,
       "[tcp @ 0x555ccd79ca00] Connection to tcp://127.0.0.1:1?tcp_nodelay=0 failed: Connection refused\n"
       "[rtmp @ 0x555ccd7a1d80] Cannot open connection tcp://127.0.0.1:1?tcp_nodelay=0\n"
       "rtmp://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey: Connection refused\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264",
       "rtmps://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey", false,
       "[tcp @ 0x5594fb91e400] Connection to tcp://127.0.0.1:1 failed: Connection refused\n"
       "[rtmps @ 0x5594fb920ac0] Cannot open connection tls://127.0.0.1:1\n"
       "rtmps://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey: Connection refused\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264", "rtmp://127.0.0.1:1/live/live_8f3k2Lq9ZxKey", false,
       "[tcp @ 0x55f91e9a1e00] Connection to tcp://127.0.0.1:1?tcp_nodelay=0 failed: Connection refused\n"
       "[rtmp @ 0x55f91e9a4ac0] Cannot open connection tcp://127.0.0.1:1?tcp_nodelay=0\n"
       "rtmp://127.0.0.1:1/live/live_8f3k2Lq9ZxKey: Connection refused\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264", "rtmps://no-such-host.invalid/live/live_8f3k2Lq9ZxKey",
       false,
       "[tcp @ 0x564fdbc05440] Failed to resolve hostname no-such-host.invalid: Name or service not known\n"
       "[rtmps @ 0x564fdbc07ac0] Cannot open connection tls://no-such-host.invalid:443\n"
       "rtmps://no-such-host.invalid/live/live_8f3k2Lq9ZxKey: Input/output error\n"},
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264",
       "rtmp://pub:Pub-pw77@no-such-host.invalid/live/live_8f3k2Lq9ZxKey", false,
       "[tcp @ 0x55ab149f3e00] Failed to resolve hostname no-such-host.invalid: Name or service not known\n"
       "[rtmp @ 0x55ab149f6ac0] Cannot open connection tcp://no-such-host.invalid:1935?tcp_nodelay=0\n"
       "rtmp://pub:Pub-pw77@no-such-host.invalid/live/live_8f3k2Lq9ZxKey: Input/output error\n"},
      // A key that holds an escaped "/", as ffmpeg repeats the address: escaped.
      {"rtsp://cam:S3cr3t-pw@127.0.0.1:18554/h264", "rtmp://[::1]:1/app/live_8f3k2Lq9ZxKey%2Fq9", false,
       "[tcp @ 0x5642a7d6de00] Connection to tcp://[::1]:1?tcp_nodelay=0 failed: Connection refused\n"
       "[rtmp @ 0x5642a7d70ac0] Cannot open connection tcp://[::1]:1?tcp_nodelay=0\n"
       "rtmp://[::1]:1/app/live_8f3k2Lq9ZxKey%2Fq9: Connection refused\n"},
  };
}

// Everything a relay shows after a failure: the status's error fields, the rule's log, the
// history's events and the process log.
std::vector<std::string> Shown(const RelayStatus& status, const std::vector<std::string>& process_log) {
  Status st = status.Status();
  std::vector<std::string> out = {st.last_error, st.error_detail, st.Json()};
  for (const auto& line : status.LogSnapshot()) out.push_back(line);
  for (const auto& e : status.History(Window::kHour).events) out.push_back(e.code + " " + e.detail);
  for (const auto& line : process_log) out.push_back(line);
  return out;
}

// Fed as a run and a probe feed them (the lines into the rule's log, then the failure), real
// ffmpeg and ffprobe lines leave no password and no stream key anywhere, and still say what
// went wrong where.
TEST_F(StatusTest, RealFailureLinesShowNoSecrets) {
  for (const FailureLines& c : RealFailureLines()) {
    SCOPED_TRACE(c.lines);
    {
      std::lock_guard lock(mu);
      logged.clear();
    }
    RelayStatus status("r-000001", logf, c.target);
    if (c.probe) {
      base::Collected got;
      got.err = c.lines;
      got.status.code = 1;
      status.Fail(ffmpeg::ProbeOutcome(got, false, std::chrono::seconds(15)).error);
    } else {
      FeedLog(status, c.lines);
      base::ExitStatus exit;
      exit.code = 1;
      status.Fail(DescribeExit(base::Error(std::make_shared<ExitError>(exit)), status.LastLogLine()));
    }
    const std::vector<std::string> shown = Shown(status, ProcessLog());
    for (const std::string& text : shown) {
      EXPECT_THAT(text, Not(HasSubstr(kCamPassword)));
      EXPECT_THAT(text, Not(HasSubstr(kPubPassword)));
      EXPECT_THAT(text, Not(HasSubstr(kKey.substr(4)))) << "only the key's first characters show";
    }
    const std::string detail = status.Status().error_detail;
    EXPECT_THAT(detail, ::testing::AnyOf(HasSubstr("xxxxx@"), HasSubstr("/live…")))
        << "the address still shows, masked";
    EXPECT_THAT(detail,
                ::testing::AnyOf(HasSubstr("refused"), HasSubstr("error"), HasSubstr("Unauthorized")));
    // The history keeps the detail, cut to its first 160 bytes.
    const std::string kept = status.History(Window::kHour).events.back().detail;
    EXPECT_EQ(kept, detail.size() <= 160 ? detail : detail.substr(0, 160) + "…");
  }
}

// A failure whose detail is a tool's stderr of several lines goes to the process log as several
// lines, each naming its relay, each masked; blank lines and line ends of CR LF leave nothing.
TEST_F(StatusTest, AFailureOfSeveralLinesLogsEachUnderTheRule) {
  RelayStatus status(Rule().id, logf, Rule().target);
  status.Fail(faults::With(faults::StreamProbeFailed(),
                           "[rtsp @ 0x55d0] method DESCRIBE failed: 401 Unauthorized\r\n\n"
                           "rtsp://cam:s3cret@127.0.0.1:8554/h264: Server returned 401 Unauthorized\n"));
  const auto logged = ProcessLog();
  ASSERT_EQ(logged.size(), 2u) << ::testing::PrintToString(logged);
  EXPECT_THAT(logged[0], ::testing::StartsWith("rule r-000001: "));
  EXPECT_THAT(logged[0], ::testing::EndsWith("method DESCRIBE failed: 401 Unauthorized"));
  EXPECT_EQ(logged[1],
            "rule r-000001: rtsp://cam:xxxxx@127.0.0.1:8554/h264: Server returned 401 Unauthorized");
  EXPECT_EQ(levels, std::vector<base::Level>(2, base::Level::kError));
}

TEST_F(StatusTest, MaskedTexts) {
  RelayStatus status(Rule().id, logf, Rule().target);
  status.Fail(faults::With(faults::StreamExited(),
                           "exit 1, rtsp://cam:s3cret@127.0.0.1:8554/h264: Connection refused"));
  status.Fail(
      faults::With(faults::StreamExited(), "exit 1, rtmp://127.0.0.1:19350/live/streamkey123: Broken pipe"));
  auto logged = ProcessLog();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0],
            "rule r-000001: ffmpeg stopped with an error: exit 1, "
            "rtsp://cam:xxxxx@127.0.0.1:8554/h264: Connection refused");
  EXPECT_EQ(
      logged[1],
      "rule r-000001: ffmpeg stopped with an error: exit 1, rtmp://127.0.0.1:19350/live/stre…: Broken pipe");
  EXPECT_EQ(status.Status().error_detail, "exit 1, rtmp://127.0.0.1:19350/live/stre…: Broken pipe");
  EXPECT_EQ(status.LogSnapshot()[0].substr(9),
            "ffmpeg stopped with an error: exit 1, rtsp://cam:xxxxx@127.0.0.1:8554/h264: Connection refused");

  // After a change of target the lines of the run being stopped may still carry the old key;
  // a key that only starts a longer path segment is no key.
  status.SetTarget("rtmp://127.0.0.1:19350/live/otherkey456");
  status.AppendLog("rtmp://127.0.0.1:19350/live/streamkey123: Broken pipe");
  status.AppendLog("rtmp://127.0.0.1:19350/live/otherkey456: Connection refused");
  status.AppendLog("rtmp://127.0.0.1:19350/live/otherkey4567 is another stream");
  auto log = status.LogSnapshot();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[2].substr(9), "rtmp://127.0.0.1:19350/live/stre…: Broken pipe");
  EXPECT_EQ(log[3].substr(9), "rtmp://127.0.0.1:19350/live/othe…: Connection refused");
  EXPECT_EQ(log[4].substr(9), "rtmp://127.0.0.1:19350/live/otherkey4567 is another stream");
}

TEST(Redact, Passwords) {
  struct {
    std::string in, out;
  } cases[] = {
      {"rtsp://cam:s3cret@10.0.0.2/x: refused", "rtsp://cam:xxxxx@10.0.0.2/x: refused"},
      {"no url here", "no url here"},
      {"rtsp://cam@host/x rtsp://host:554/x", "rtsp://cam@host/x rtsp://host:554/x"},
      {"a rtsp://u:p@ss@h/x and rtmps://v:w@i/y", "a rtsp://u:xxxxx@h/x and rtmps://v:xxxxx@i/y"},
      {"rtsp://u:pa/ss@h/x", "rtsp://u:xxxxx@h/x"},
      {"tcp://127.0.0.1:8599?timeout=1 failed", "tcp://127.0.0.1:8599?timeout=1 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::RedactPasswords(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvix::supervisor::detail
