// The agent's control channel (demand::Channel) against a real HTTPS server (tests/fixtures/sse_server.py)
// whose certificate is signed by a test authority that this process trusts through SSL_CERT_FILE. DemandE2E
// runs each channel on a loop of its own on the test's thread (blocking_channel.hpp), ChannelE2E many on one
// loop thread as the supervisor does. The URL stays https://127.0.0.1/...; the client's "connect to" seam
// sends port 443 to the server's port.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "blocking_channel.hpp"
#include "demand/channel.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"
#include "support/sse_server.hpp"

namespace tarvix::demand {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port that accepts connections into its backlog and never answers: a TLS handshake to it
// waits for ever.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DemandE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TrustGoodCA(); }

  // A channel to https://127.0.0.1<path>, recording calls.
  Channel::Options Recording(const std::string& path) {
    Channel::Options opts;
    opts.url = "https://127.0.0.1" + path;
    opts.on_want = [this](bool v) {
      std::lock_guard l(mu_);
      wants_.push_back(v);
      late_calls_ += stopped_.load();
    };
    opts.on_error = [this](const base::Error& e) {
      std::lock_guard l(mu_);
      errors_.push_back(e);
      late_calls_ += stopped_.load();
    };
    return opts;
  }
  // Connections to port 443 go to `port` instead.
  static ClientOptions Via(int port) {
    return {.connect_to = {fmt::format("127.0.0.1:443:127.0.0.1:{}", port)}};
  }
  std::vector<bool> Wants() {
    std::lock_guard l(mu_);
    return wants_;
  }
  std::vector<base::Error> Errors() {
    std::lock_guard l(mu_);
    return errors_;
  }
  // The stages a stop must end at once, each with the test that it has been reached: the TLS
  // handshake with a silent port, then kStopRoutes on `server`.
  static constexpr const char* kStopRoutes = R"({"/sse/idle": {"body": "data: start\n", "end": "hold"},
                                                 "/sse/hang": {"end": "hang"}})";
  struct Stage {
    std::string name, path;
    int port;
    std::function<bool()> reached;
  };
  std::vector<Stage> StopStages(test::SseServer& server, const SilentPort& silent) {
    return {
        {"TLS handshake", "/sse/k", silent.Port(), [] { return true; }},
        {"waiting for the answer", "/sse/hang", server.Port(),
         [&server] { return server.Requests().find("/sse/hang") != std::string::npos; }},
        {"idle stream", "/sse/idle", server.Port(), [this] { return !Wants().empty(); }},
        {"back-off wait", "/sse/missing", server.Port(), [this] { return !Errors().empty(); }},
    };
  }
  // Starts the record of calls afresh, for the next case of a table.
  void ForgetCalls() {
    std::lock_guard l(mu_);
    stopped_ = false;
    wants_.clear();
    errors_.clear();
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::mutex mu_;
  std::vector<bool> wants_;
  std::vector<base::Error> errors_;
  std::atomic<bool> stopped_{false};
  int late_calls_ = 0;
};

TEST_F(DemandE2E, DataLinesSayStartAndStop) {
  test::SseServer server(
      R"({"/sse/k": {"body": "data: start\n\ndata: STOP\r\ndata:   Start  \r\r\nevent: start\ndata: starting\n)"
      R"(Data: start\n: ping\nid: 7\n\ndata: start\ndata: start\ndata: start\ndata: stop"}})");
  ASSERT_TRUE(server.Started());
  base::Error err = blocking::ListenOnce(Recording("/sse/k"), Via(server.Port()));
  EXPECT_FALSE(err) << err.Text();  // the server closed the stream cleanly
  EXPECT_EQ(Wants(), (std::vector<bool>{true, false, true, true, true, true, false}));
  EXPECT_EQ(server.Requests(), "/sse/k accept=text/event-stream cache-control=no-cache\n");
}

TEST_F(DemandE2E, AnswersOtherThanAnEventStreamAreCodedErrors) {
  std::string html = "\n   <!DOCTYPE html><html><body>" + std::string(5000, 'x') + "</body></html>\n";
  test::SseServer server(fmt::format(
      R"({{"/unavailable": {{"type": "application/json", "body": "{{\"error\":\"manage_unavailable\"}}"}},
          "/refused": {{"type": "application/json", "body": "{{\"error\":\"stream_offline\"}}"}},
          "/html": {{"type": "text/html; charset=utf-8", "body": "{}"}},
          "/notype": {{"type": null, "body": "data: start\n"}},
          "/loop": {{"status": 302, "type": null, "location": "/loop"}},
          "/drop": {{"body": "data: start\n", "end": "drop"}},
          "/long": {{"body": "data: start\ndata: {}\ndata: stop\n"}}}})",
      "\\n   <!DOCTYPE html><html><body>" + std::string(5000, 'x') + "</body></html>\\n",
      std::string(70000, 'y')));
  ASSERT_TRUE(server.Started());
  struct Case {
    std::string path, code, text;
  };
  const Case cases[] = {
      {"/unavailable", "demand.unavailable",
       "the service does not manage this broadcast — enable RTMP Push for the camera"},
      {"/refused", "demand.connect_failed", "the control channel refused the connection: stream_offline"},
      {"/html", "demand.connect_failed",
       "the control channel answered with an unexpected format: " + html.substr(4, 4092)},
      {"/notype", "demand.connect_failed",
       "the control channel answered with an unexpected format: data: start"},
      {"/missing", "demand.connect_failed", "cannot reach the control channel: HTTP 404"},
      {"/loop", "demand.connect_failed", "cannot reach the control channel: Maximum (10) redirects followed"},
      {"/drop", "demand.connect_failed",
       "the control channel connection dropped: transfer closed with 100000 bytes remaining to read"},
      {"/long", "demand.connect_failed",
       "the control channel connection dropped: a line of the event stream exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Error err = blocking::ListenOnce(Recording(c.path), Via(server.Port()));
    ASSERT_TRUE(faults::Of(err)) << err.Text();
    EXPECT_EQ(faults::Of(err)->Code(), c.code);
    EXPECT_EQ(err.Text(), c.text);
  }
  // Only the event streams' data lines before the failure counted.
  EXPECT_EQ(Wants(), (std::vector<bool>{true, true}));
  // A redirect loop stops after the tenth redirect.
  std::string log = server.Requests();
  std::size_t loops = 0;
  for (std::size_t at = 0; (at = log.find("/loop ", at)) != std::string::npos; ++at) ++loops;
  EXPECT_EQ(loops, 11u);
}

TEST_F(DemandE2E, RedirectsAreFollowed) {
  test::SseServer server(R"({"/sse/old": {"status": 307, "type": null, "location": "/sse/new"},
                             "/sse/new": {"body": "data: start\n"}})");
  ASSERT_TRUE(server.Started());
  base::Error err = blocking::ListenOnce(Recording("/sse/old"), Via(server.Port()));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Wants(), (std::vector<bool>{true}));
  EXPECT_NE(server.Requests().find("/sse/new accept=text/event-stream"), std::string::npos)
      << server.Requests();
}

TEST_F(DemandE2E, CleanEndsAreReconnectedAfterTheBackoffSequenceWithoutErrors) {
  test::SseServer server(R"({"/sse/k": {"body": "data: start\n"}})");
  ASSERT_TRUE(server.Started());
  Channel::Options opts = Recording("/sse/k");
  std::vector<int> attempts;
  std::stop_source stop;
  opts.backoff = [&](int attempt) {
    attempts.push_back(attempt);
    return 1ms;
  };
  auto on_want = opts.on_want;
  opts.on_want = [&](bool v) {
    on_want(v);
    if (Wants().size() == 5) stop.request_stop();
  };
  blocking::RunChannel(stop.get_token(), std::move(opts), Via(server.Port()));
  EXPECT_EQ(Wants(), std::vector<bool>(5, true));
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(Errors().empty()) << Errors().front().Text();
}

TEST_F(DemandE2E, FailuresAreReportedAndTheBackoffStartsOverAfterALongConnection) {
  test::SseServer server(R"({})");
  ASSERT_TRUE(server.Started());
  struct Case {
    std::chrono::seconds connection_lasts;
    std::vector<int> attempts;
  };
  for (const Case& c : {Case{59s, {0, 1, 2, 3}}, Case{61s, {0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.connection_lasts.count());
    errors_.clear();
    Channel::Options opts = Recording("/sse/gone");
    // Every reading of the clock moves it on; the channel reads it once before and once after a
    // connection.
    Clock::time_point now{};
    opts.now = [&] { return now += c.connection_lasts; };
    std::vector<int> attempts;
    std::stop_source stop;
    opts.backoff = [&](int attempt) {
      attempts.push_back(attempt);
      if (attempts.size() == 4) stop.request_stop();
      return 0ns;
    };
    blocking::RunChannel(stop.get_token(), std::move(opts), Via(server.Port()));
    EXPECT_EQ(attempts, c.attempts);
    ASSERT_EQ(Errors().size(), 4u);
    for (const auto& e : Errors()) EXPECT_EQ(e.Text(), "cannot reach the control channel: HTTP 404");
  }
}

TEST_F(DemandE2E, AnUntrustedServerCertificateFailsVerification) {
  test::SseServer server(R"({"/sse/k": {"body": "data: start\n"}})", "other");
  ASSERT_TRUE(server.Started());
  base::Error err = blocking::ListenOnce(Recording("/sse/k"), Via(server.Port()));
  EXPECT_TRUE(faults::IsKind(err, faults::DemandConnectFailed()));
  EXPECT_EQ(
      err.Text(),
      "cannot reach the control channel: SSL certificate problem: unable to get local issuer certificate");
  EXPECT_TRUE(Wants().empty());
}

TEST_F(DemandE2E, AStoppedTokenEndsEveryStageAtOnceAndNothingIsCalledAfterwards) {
  test::SseServer server(kStopRoutes);
  ASSERT_TRUE(server.Started());
  SilentPort silent;
  for (const auto& c : StopStages(server, silent)) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    Channel::Options opts = Recording(c.path);
    opts.backoff = [](int) { return std::chrono::nanoseconds(1h); };
    std::stop_source stop;
    std::atomic<Clock::time_point> returned{};
    std::jthread run([&] {
      blocking::RunChannel(stop.get_token(), std::move(opts), Via(c.port));
      returned = Clock::now();
    });
    ASSERT_TRUE(WaitUntil(c.reached));
    std::this_thread::sleep_for(c.name == "TLS handshake" ? 300ms : 50ms);  // settle into the wait
    stopped_ = true;
    auto stopped_at = Clock::now();
    stop.request_stop();
    run.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned.load() - stopped_at);
    EXPECT_LT(took, 100ms);
    EXPECT_EQ(late_calls_, 0);
    EXPECT_EQ(Errors().size(), c.name == "back-off wait" ? 1u : 0u);
  }
}

// The address derived from an RTMP target, reached with the channel's default client options and
// back-off on the real HTTPS port (when this process may bind it): no "connect to" seam. It runs
// in a network namespace of its own, where that port is free whatever the machine serves.
TEST_F(DemandE2E, TheChannelReachesTheDerivedAddressOnPort443) {
  testing::EnterOwnNetwork();  // else the machine's network, when 443 may be free
  test::SseServer server(R"({"/sse/key-443": {"body": "data: start\n", "end": "hold"}})", "good", 443);
  if (!server.Started()) GTEST_SKIP() << "port 443 cannot be bound here";
  auto url = ControlURL("rtmp://127.0.0.1:1935/live/key-443");
  ASSERT_TRUE(url.has_value());
  std::stop_source stop;
  std::atomic<int> starts = 0;
  std::jthread run([&] {
    blocking::RunChannel(stop.get_token(),
                         {.url = *url,
                          .on_want = [&](bool v) { starts += v; },
                          .on_error = [](const base::Error& e) { ADD_FAILURE() << e.Text(); },
                          .backoff = {},
                          .now = {}});
  });
  EXPECT_TRUE(WaitUntil([&] { return starts.load() == 1; }));
  stop.request_stop();
}

// The loop-driven channel: one io_context on a thread of its own with one multi handle, the
// channels made, stopped and destroyed on that thread as the supervisor does.
class ChannelE2E : public DemandE2E {
 protected:
  void TearDown() override { EXPECT_TRUE(CloseLoop()); }

  void OpenLoop(int port) {
    ran_out_ = std::promise<void>();
    loop_.restart();
    work_.emplace(loop_.get_executor());
    multi_ = std::make_unique<Multi>(
        loop_, ClientOptions{.connect_to = {fmt::format("127.0.0.1:443:127.0.0.1:{}", port)}});
    loop_thread_ = std::jthread([this] {
      loop_.run();
      ran_out_.set_value();
    });
  }
  // Destroys the multi handle on the loop and lets the loop run out of work: true when it did
  // within 5 s, so that no wait of a connection outlived its channel.
  bool CloseLoop() {
    if (!loop_thread_.joinable()) return true;
    auto out = ran_out_.get_future();
    OnLoop([&] { multi_.reset(); });
    work_.reset();
    bool done = out.wait_for(5s) == std::future_status::ready;
    if (!done) loop_.stop();
    loop_thread_.join();
    return done;
  }
  // Runs fn on the loop's thread and waits for it.
  template <class Fn>
  void OnLoop(Fn fn) {
    std::promise<void> ran;
    boost::asio::post(loop_, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  std::unique_ptr<Channel> Open(Channel::Options opts) {
    std::unique_ptr<Channel> ch;
    OnLoop([&] { ch = std::make_unique<Channel>(*multi_, std::move(opts)); });
    return ch;
  }
  void Close(std::unique_ptr<Channel>& ch) {
    OnLoop([&] { ch.reset(); });
  }

  boost::asio::io_context loop_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<Multi> multi_;
  std::promise<void> ran_out_;
  std::jthread loop_thread_;
};

// Every kind of answer ends one connection of a channel on the shared loop with its wishes, in
// order, and its coded error (of its own kind) or none.
TEST_F(ChannelE2E, EachAnswerEndsAConnectionWithItsWishesAndError) {
  test::SseServer server(fmt::format(
      R"({{"/sse/k": {{"body": "data: start\n\ndata: STOP\r\ndata:   Start  \r\r\nevent: start\ndata: starting\n)"
      R"(Data: start\n: ping\nid: 7\n\ndata: start\ndata: stop\ndata: start\ndata: stop"}},
          "/sse/old": {{"status": 307, "type": null, "location": "/sse/k"}},
          "/unavailable": {{"type": "application/json", "body": "{{\"error\":\"manage_unavailable\"}}"}},
          "/refused": {{"type": "application/json", "body": "{{\"error\":\"stream_offline\"}}"}},
          "/html": {{"type": "text/html; charset=utf-8", "body": "{}"}},
          "/notype": {{"type": null, "body": "data: start\n"}},
          "/loop": {{"status": 302, "type": null, "location": "/loop"}},
          "/drop": {{"body": "data: start\ndata: stop\n", "end": "drop"}},
          "/long": {{"body": "data: start\ndata: {}\ndata: stop\n"}}}})",
      "<html>" + std::string(5000, 'x') + "</html>", std::string(70000, 'y')));
  ASSERT_TRUE(server.Started());
  OpenLoop(server.Port());
  // The stream's wishes, the last from a line without its line end.
  const std::vector<bool> stream = {true, false, true, true, false, true, false};
  struct Case {
    std::string path;
    std::vector<bool> wants;
    const base::Error* kind;  // null: no error
    std::string text;
  };
  const Case cases[] = {
      {"/sse/k", stream, nullptr, ""},
      {"/sse/old", stream, nullptr, ""},
      {"/unavailable",
       {},
       &faults::DemandUnavailable(),
       "the service does not manage this broadcast — enable RTMP Push for the camera"},
      {"/refused",
       {},
       &faults::DemandRefused(),
       "the control channel refused the connection: stream_offline"},
      {"/html",
       {},
       &faults::DemandBadFormat(),
       "the control channel answered with an unexpected format: <html>" + std::string(4090, 'x')},
      {"/notype",
       {},
       &faults::DemandBadFormat(),
       "the control channel answered with an unexpected format: data: start"},
      {"/missing", {}, &faults::DemandConnectFailed(), "cannot reach the control channel: HTTP 404"},
      {"/loop",
       {},
       &faults::DemandConnectFailed(),
       "cannot reach the control channel: Maximum (10) redirects followed"},
      {"/drop",
       {true, false},
       &faults::DemandDropped(),
       "the control channel connection dropped: transfer closed with 100000 bytes remaining to read"},
      {"/long",
       {true},
       &faults::DemandDropped(),
       "the control channel connection dropped: a line of the event stream exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    wants_.clear();
    errors_.clear();
    std::atomic<int> ended = 0;
    Channel::Options opts = Recording(c.path);
    opts.backoff = [&](int) {
      ++ended;
      return std::chrono::nanoseconds(1h);
    };
    auto ch = Open(std::move(opts));
    ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
    Close(ch);
    EXPECT_EQ(Wants(), c.wants);
    if (c.kind) {
      ASSERT_EQ(Errors().size(), 1u);
      EXPECT_TRUE(faults::IsKind(Errors()[0], *c.kind)) << Errors()[0].Text();
      EXPECT_EQ(Errors()[0].Text(), c.text);
    } else {
      EXPECT_TRUE(Errors().empty()) << Errors()[0].Text();
    }
  }
}

// The channel reconnects after every end with the back-off ladder, which starts over after a
// connection of a minute or more (the injected clock moves on at each reading).
TEST_F(ChannelE2E, ReconnectsWithTheBackoffLadder) {
  test::SseServer server(R"({"/drop": {"body": "data: start\n", "end": "drop"}})");
  ASSERT_TRUE(server.Started());
  OpenLoop(server.Port());
  struct Case {
    std::string path;
    std::chrono::seconds connection_lasts;
    std::vector<int> attempts;
    std::string error;
  };
  const Case cases[] = {
      {"/drop",
       0s,
       {0, 1, 2, 3},
       "the control channel connection dropped: transfer closed with 100000 bytes remaining to read"},
      {"/gone", 59s, {0, 1, 2, 3}, "cannot reach the control channel: HTTP 404"},
      {"/gone", 61s, {0, 0, 0, 0}, "cannot reach the control channel: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.connection_lasts.count()));
    wants_.clear();
    errors_.clear();
    std::vector<int> attempts;  // on the loop's thread, read under mu_
    Clock::time_point now{};
    Channel::Options opts = Recording(c.path);
    opts.now = [&] { return now += c.connection_lasts; };
    opts.backoff = [&](int attempt) {
      std::lock_guard l(mu_);
      attempts.push_back(attempt);
      return std::chrono::nanoseconds(1ms);
    };
    auto ch = Open(std::move(opts));
    ASSERT_TRUE(WaitUntil([&] { return Errors().size() >= 4; }));
    Close(ch);
    std::lock_guard l(mu_);
    ASSERT_GE(attempts.size(), 4u);
    EXPECT_EQ(std::vector<int>(attempts.begin(), attempts.begin() + 4), c.attempts);
    for (const auto& e : errors_) EXPECT_EQ(e.Text(), c.error);
    // Each connection to the dropping stream said "start" before it broke.
    EXPECT_EQ(wants_.size(), c.path == "/drop" ? errors_.size() : 0u);
  }
}

// Stop() on the loop ends the channel at every stage at once: nothing is called back after it,
// and the connection with all its waits is gone, so that the loop runs out of work.
TEST_F(ChannelE2E, StopEndsEveryStageAtOnceAndNothingIsCalledAfterwards) {
  test::SseServer server(kStopRoutes);
  ASSERT_TRUE(server.Started());
  SilentPort silent;
  for (const auto& c : StopStages(server, silent)) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    OpenLoop(c.port);
    Channel::Options opts = Recording(c.path);
    opts.backoff = [](int) { return std::chrono::nanoseconds(1h); };
    auto ch = Open(std::move(opts));
    ASSERT_TRUE(WaitUntil(c.reached));
    std::this_thread::sleep_for(c.name == "TLS handshake" ? 300ms : 50ms);  // settle into the wait
    stopped_ = true;
    auto stopped_at = Clock::now();
    OnLoop([&] { ch->Stop(); });
    EXPECT_LT(Clock::now() - stopped_at, 100ms);
    std::this_thread::sleep_for(50ms);  // time for a late call to show
    Close(ch);
    EXPECT_TRUE(CloseLoop());
    EXPECT_EQ(late_calls_, 0);
    EXPECT_EQ(Errors().size(), c.name == "back-off wait" ? 1u : 0u);
  }
}

// Many channels share the loop and the multi handle; each sees its own stream's wishes.
TEST_F(ChannelE2E, ManyChannelsOnOneLoopEachSeeTheirOwnEvents) {
  constexpr int kChannels = 50;
  std::string script = "{";
  for (int i = 0; i < kChannels; ++i) {
    script += fmt::format(R"({}"/sse/c{}": {{"body": "data: start\n{}", "end": "hold"}})", i ? "," : "", i,
                          i % 2 ? R"(data: stop\n)" : "");
  }
  test::SseServer server(script + "}");
  ASSERT_TRUE(server.Started());
  OpenLoop(server.Port());
  std::vector<std::vector<bool>> seen(kChannels);  // written on the loop, read under mu_
  std::vector<std::unique_ptr<Channel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    Channel::Options opts;
    opts.url = fmt::format("https://127.0.0.1/sse/c{}", i);
    opts.on_want = [this, &seen, i](bool v) {
      std::lock_guard l(mu_);
      seen[i].push_back(v);
    };
    opts.on_error = [](const base::Error& e) { ADD_FAILURE() << e.Text(); };
    channels.push_back(Open(std::move(opts)));
  }
  auto all_in = [&] {
    std::lock_guard l(mu_);
    for (int i = 0; i < kChannels; ++i) {
      if (seen[i].size() != (i % 2 ? 2u : 1u)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(all_in, 20s));
  OnLoop([&] { channels.clear(); });
  std::lock_guard l(mu_);
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_EQ(seen[i], i % 2 ? (std::vector<bool>{true, false}) : (std::vector<bool>{true})) << i;
  }
}

}  // namespace
}  // namespace tarvix::demand
