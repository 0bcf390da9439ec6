// The admin API through Server::Handler(), with a real settings store in a temporary directory,
// a real auth manager and a real supervisor running a scripted ffmpeg/ffprobe pair.
#include "web/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "config/codec.hpp"
#include "faults/faults.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/poll.hpp"
#include "support/support.hpp"

namespace tarvix::web {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using SysClock = std::chrono::system_clock;

using testing::Eventually;

// ffprobe reports one H.264 video stream; ffmpeg says hello on standard error, then prints a
// progress block every 100 ms until it is told to stop.
const testing::FakeFFmpeg::Options kFake = [] {
  testing::FakeFFmpeg::Options o;
  o.tick = 100ms;
  o.progress = true;
  o.hello = "fake relay up\n";
  o.bitrate = "512.0kbits/s";
  return o;
}();

// A JSON string's text; any other value in its JSON form.
std::string Str(const bj::value& v) {
  return v.is_string() ? std::string(v.get_string()) : bj::serialize(v);
}

constexpr const char* kPassword = "the-password";

class WebTest : public ::testing::Test {
 protected:
  WebTest() {
    auto loaded = config::Load(dir_ / "config.json");
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    store_ = std::move(*loaded);
    auth_ = std::make_unique<auth::Manager>(*store_, [this] { return SysClock::time_point(now_.load()); });
    supervisor::Manager::Options options;
    options.bins = ffmpeg::Binaries{fake_.Path(), fake_.ProbePath()};
    options.logger = [](std::string_view) {};
    options.seams.probe = [this](std::stop_token token, const ffmpeg::Binaries& b, const config::Rule& rule) {
      return probe_(token, b, rule);
    };
    options.run.kill_grace = 2s;
    sup_ = std::make_unique<supervisor::Manager>(std::move(options));
    server_ = std::make_unique<Server>(*store_, *auth_, *sup_, "1.2.3", Reach::kLoopback);
    handler_ = server_->Handler();
  }
  ~WebTest() override { sup_->Shutdown(); }

  // A request as the panel sends it: to the panel's own address, with a JSON content type.
  http::Response Call(const std::string& method, const std::string& path, std::string body = "",
                      const std::string& cookie = "") {
    http::Headers headers = {{"Host", "127.0.0.1:8787"}, {"Content-Type", "application/json"}};
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return Send(method, path, std::move(body), std::move(headers));
  }
  // A request with exactly these headers, through `h` (the fixture's handler by default).
  http::Response Send(const std::string& method, const std::string& path, std::string body,
                      http::Headers headers, const http::Handler* h = nullptr, bool secure = false) {
    http::Request r;
    r.secure = secure;
    r.method = method;
    r.target = path;
    r.path = path.substr(0, path.find('?'));
    r.body = std::move(body);
    r.remote = "127.0.0.1:50000";
    r.headers = std::move(headers);
    http::Response res = (h ? *h : handler_)(r);
    // The body as a client gets it, with the pieces a reply shares.
    res.body = res.Text();
    res.pieces.clear();
    res.keep.clear();
    return res;
  }
  // With the session cookie of `token`.
  http::Response As(const std::string& token, const std::string& method, const std::string& path,
                    std::string body = "") {
    return Call(method, path, std::move(body), std::string(kSessionCookie) + "=" + token);
  }

  static std::string Header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (base::EqualFold(k, name)) return v;
    }
    return "";
  }
  static bj::value Json(const http::Response& r) {
    auto v = base::json::ParseExact(r.body);
    if (!v) ADD_FAILURE() << "not JSON: " << r.body;
    return v ? *v : bj::value();
  }
  static std::string Code(const http::Response& r) {
    bj::value v = Json(r);
    if (const bj::value* c = v.is_object() ? v.as_object().if_contains("code") : nullptr) {
      return std::string(c->as_string());
    }
    return "";
  }
  // The session token a reply set, or "".
  static std::string SessionToken(const http::Response& r) {
    std::smatch m;
    std::string sc = Header(r, "Set-Cookie");
    if (std::regex_search(sc, m, std::regex("^tarvix_session=([^;]*)"))) return m[1];
    return "";
  }

  std::string SetUpPassword() {
    auto r = Call("POST", "/api/setup", R"({"password":"the-password"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return SessionToken(r);
  }
  std::string Login(const std::string& pw = kPassword) {
    auto r = Call("POST", "/api/login", bj::serialize(bj::object{{"password", pw}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return SessionToken(r);
  }
  bj::array Rules(const std::string& token) {
    auto r = As(token, "GET", "/api/rules");
    EXPECT_EQ(r.status, 200) << r.body;
    bj::value v = Json(r);
    return v.is_array() ? v.as_array() : bj::array();
  }
  std::string CreateRule(const std::string& token, const std::string& body) {
    auto r = As(token, "POST", "/api/rules", body);
    EXPECT_EQ(r.status, 200) << r.body;
    bj::value v = Json(r);
    return v.is_object() && v.as_object().contains("id") ? std::string(v.at("id").as_string()) : "";
  }
  std::string State(const std::string& id) {
    auto st = sup_->Statuses();
    auto it = st.find(id);
    return it == st.end() ? "" : std::string(supervisor::StateName(it->second.state));
  }

  testing::TempDir dir_;
  testing::FakeFFmpeg fake_{kFake};
  std::unique_ptr<config::Store> store_;
  std::atomic<SysClock::duration> now_{SysClock::now().time_since_epoch()};
  std::unique_ptr<auth::Manager> auth_;
  // The supervisor's probe, by default the fake ffprobe run to its end through ffmpeg::Probe; a
  // test may replace it before it creates its first rule.
  supervisor::ProbeFunc probe_ = [](std::stop_token token, const ffmpeg::Binaries& b,
                                    const config::Rule& rule) {
    return ffmpeg::Probe(token, b, rule, supervisor::kProbeLimit);
  };
  std::unique_ptr<supervisor::Manager> sup_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

constexpr const char* kRuleBody =
    R"({"name":"Gate","source":"rtsp://cam.local/stream","target":"rtmp://ingest.local/live/key"})";

// ---- frame ---------------------------------------------------------------------------------

TEST_F(WebTest, GuardRefusesEveryProtectedRouteWithoutAValidSession) {
  std::string token = SetUpPassword();
  std::string revoked = Login();
  ASSERT_EQ(Call("POST", "/api/logout", "", "tarvix_session=" + revoked).status, 200);
  std::string forged = token;
  forged[0] = forged[0] == '9' ? '8' : '9';

  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/password"},
      {"GET", "/api/rules"},
      {"POST", "/api/rules"},
      {"PUT", "/api/rules/r-000000"},
      {"DELETE", "/api/rules/r-000000"},
      {"POST", "/api/rules/r-000000/start"},
      {"POST", "/api/rules/r-000000/stop"},
      {"GET", "/api/rules/r-000000/log"},
      {"GET", "/api/rules/r-000000/history?window=6h"},
      {"GET", "/api/settings"},
      {"PUT", "/api/settings"},
  };
  const std::pair<const char*, std::string> cookies[] = {
      {"none", ""},
      {"forged", "tarvix_session=" + forged},
      {"revoked", "tarvix_session=" + revoked},
      {"other name", "session=" + token},
      {"valid one second", "tarvix_session=" + forged + "; tarvix_session=" + token},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& [name, cookie] : cookies) {
      SCOPED_TRACE(std::string(method) + " " + path + " cookie " + name);
      auto r = Call(method, path, kRuleBody, cookie);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"code\":\"auth.required\",\"error\":\"authorization required\"}\n");
      EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
    }
  }
  EXPECT_TRUE(store_->Rules().empty()) << "a refused request must not do its work";
  // Only the first session cookie counts.
  EXPECT_EQ(Call("GET", "/api/settings", "", "tarvix_session=" + token + "; tarvix_session=" + forged).status,
            200);

  // Expired: twelve hours and a second later.
  EXPECT_EQ(As(token, "GET", "/api/settings").status, 200);
  now_ = now_.load() + 12h + 1s;
  EXPECT_EQ(As(token, "GET", "/api/settings").status, 401);
}

TEST_F(WebTest, StateReplyAndStaticFiles) {
  auto r = Call("GET", "/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"needs_setup\":true,\"authenticated\":false,\"version\":\"1.2.3\",\"lang\":\"en\"}\n");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");

  auto index = Call("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<"), std::string::npos);
  EXPECT_EQ(Header(index, "Cache-Control"), "") << "panel files carry no Cache-Control";
  EXPECT_EQ(Call("GET", "/index.html").status, 301);

  auto missing = Call("GET", "/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Header(missing, "Content-Type").rfind("text/plain", 0), 0u);

  auto wrong = Call("PUT", "/api/state");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(Header(wrong, "Allow"), "GET, HEAD");
}

TEST_F(WebTest, BodyLimitAndDecoding) {
  SetUpPassword();
  // {"password":"the-password"} padded with blanks inside the object to an exact size.
  auto padded = [](std::size_t size) {
    std::string head = R"({"password":"the-password")";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  auto at_limit = Call("POST", "/api/login", padded(65536));
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  EXPECT_FALSE(at_limit.close);

  auto over = Call("POST", "/api/login", padded(65537));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(
      over.body,
      "{\"code\":\"request.malformed\",\"error\":\"malformed request: http: request body too large\"}\n");
  EXPECT_TRUE(over.close);

  // A value that ends within the limit is read even when more follows; the rest is ignored.
  std::string trailing = R"({"password":"the-password"})" + std::string(65537 - 27, 'x');
  ASSERT_EQ(trailing.size(), 65537u);
  auto tr = Call("POST", "/api/login", trailing);
  EXPECT_EQ(tr.status, 200) << tr.body;
  EXPECT_TRUE(tr.close) << "the unread rest of the body cannot stay on the connection";

  struct Case {
    std::string name, body;
    int status;
  };
  const Case cases[] = {
      {"empty", "", 400},
      {"not JSON", "password=the-password", 400},
      {"cut short", R"({"password":"the-pa)", 400},
      {"wrong type", R"({"password":12345678})", 400},
      {"array", R"(["the-password"])", 400},
      {"case-insensitive key", R"({"PassWord":"the-password"})", 200},
      {"unknown key ignored", R"({"password":"the-password","remember":true})", 200},
      {"trailing data", R"({"password":"the-password"} {"password":"wrong"})", 200},
      {"null member", R"({"password":null})", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/login", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      bj::value v = Json(r);
      EXPECT_EQ(Code(r), "request.malformed");
      EXPECT_EQ(std::string(v.at("error").as_string()).rfind("malformed request: ", 0), 0u);
      EXPECT_FALSE(v.as_object().contains("detail"));
    }
  }
}

TEST_F(WebTest, BrokenChunkedBodyIsMalformed) {
  SetUpPassword();
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/api/login";
  r.body = R"({"password":"the-password"})";  // what arrived before the broken chunk
  r.body_error = "malformed chunked encoding";
  r.headers = {{"Host", "127.0.0.1:8787"}, {"Content-Type", "application/json"}};
  auto res = handler_(r);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\"code\":\"request.malformed\",\"error\":\"malformed request: malformed chunked encoding\"}\n");
  EXPECT_TRUE(res.close);
}

TEST_F(WebTest, BodiesReadBrokenTextAsReplacementCharacters) {
  std::string token = SetUpPassword();
  std::string id = CreateRule(token,
                              "{\"name\":\"\xc4\xe2\xee\xf0 \\ud800\",\"source\":\"rtsp://c/x\","
                              "\"target\":\"rtmp://h/a/k\"}");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(store_->Rule(id)->name, "\ufffd\ufffd\ufffd\ufffd \ufffd");
}

// ---- account -------------------------------------------------------------------------------

TEST_F(WebTest, SetupSetsTheSessionCookieOnce) {
  struct Case {
    std::string name, password, code, error;
  };
  const Case refused[] = {
      {"too short", "short", "auth.password_weak", "password is too short"},
      {"over 72 bytes", std::string(73, 'a'), "", "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/setup", bj::serialize(bj::object{{"password", c.password}}));
    EXPECT_EQ(r.status, 400);
    bj::value v = Json(r);
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Str(v.at("error")), c.error);
    if (c.code == "auth.password_weak") {
      EXPECT_EQ(Str(v.at("detail")), "8");
    }
    EXPECT_EQ(Header(r, "Set-Cookie"), "");
  }
  EXPECT_TRUE(auth_->NeedsSetup());

  auto r = Call("POST", "/api/setup", R"({"password":"the-password"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::string token = SessionToken(r);
  EXPECT_EQ(Header(r, "Set-Cookie"),
            "tarvix_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");

  EXPECT_EQ(As(token, "GET", "/api/state").body,
            "{\"needs_setup\":false,\"authenticated\":true,\"version\":\"1.2.3\",\"lang\":\"en\"}\n");
  EXPECT_EQ(Call("GET", "/api/state", "", "tarvix_session=x.y.z").body,
            "{\"needs_setup\":false,\"authenticated\":false,\"version\":\"1.2.3\",\"lang\":\"en\"}\n");

  std::string hash = store_->Get().auth.password_hash;
  auto again = Call("POST", "/api/setup", R"({"password":"another-password"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Code(again), "auth.password_set");
  EXPECT_EQ(store_->Get().auth.password_hash, hash);
}

TEST_F(WebTest, LoginLockoutAndLogout) {
  SetUpPassword();
  EXPECT_EQ(Code(Call("POST", "/api/login", R"({"password":""})")), "auth.password_wrong");
  for (int i = 0; i < 4; ++i) {
    auto r = Call("POST", "/api/login", R"({"password":"wrong-password"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Code(r), "auth.password_wrong");
  }
  auto locked = Call("POST", "/api/login", R"({"password":"the-password"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Code(locked), "auth.locked");
  EXPECT_EQ(Header(locked, "Set-Cookie"), "");
  now_ = now_.load() + 30s;
  std::string a = Login(), b = Login();

  auto out = Call("POST", "/api/logout", "", "tarvix_session=" + a);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(Header(out, "Set-Cookie"), "tarvix_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(As(a, "GET", "/api/rules").status, 401);
  EXPECT_EQ(As(b, "GET", "/api/rules").status, 200);

  auto anonymous = Call("POST", "/api/logout");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(Header(anonymous, "Set-Cookie"), "tarvix_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

// What the HTTP server is told about requests it queues: only a valid session is trusted; and
// its answer when it has no room is the coded error the panel translates.
TEST_F(WebTest, TrustedRequestsAndTheBusyReply) {
  std::string token = SetUpPassword();
  auto trusted = server_->Trusted();
  auto with = [&](std::string cookie) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/rules";
    if (!cookie.empty()) r.headers.emplace_back("Cookie", std::move(cookie));
    return trusted(r);
  };
  EXPECT_TRUE(with("tarvix_session=" + token));
  EXPECT_TRUE(with("other=1; tarvix_session=" + token));
  EXPECT_FALSE(with(""));
  EXPECT_FALSE(with("tarvix_session=" + token + "0"));
  EXPECT_FALSE(with("tarvix_session=junk"));
  ASSERT_EQ(Call("POST", "/api/logout", "", "tarvix_session=" + token).status, 200);
  EXPECT_FALSE(with("tarvix_session=" + token)) << "a revoked session";

  http::Response busy = BusyReply();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"code\":\"server.busy\",\"error\":\"the agent is busy, try again in a moment\"}\n");
  EXPECT_EQ(Header(busy, "Retry-After"), "1");
  EXPECT_EQ(Header(busy, "Content-Type"), "application/json; charset=utf-8");
}

// A wrong old password counts towards the lockout; while locked, the change is answered 429
// as a login is.
TEST_F(WebTest, WrongOldPasswordsLockLikeWrongLogins) {
  std::string mine = SetUpPassword();
  const std::string wrong = R"({"old_password":"nope-nope","new_password":"new-password"})";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(As(mine, "POST", "/api/password", wrong).status, 400) << i;
  auto locked =
      As(mine, "POST", "/api/password", R"({"old_password":"the-password","new_password":"new-password"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Code(locked), "auth.locked");
  EXPECT_EQ(Header(locked, "Set-Cookie"), "");
  EXPECT_EQ(Call("POST", "/api/login", R"({"password":"the-password"})").status, 429);
  EXPECT_EQ(As(mine, "GET", "/api/rules").status, 200);
}

TEST_F(WebTest, PasswordChangeKeepsThisBrowserOnly) {
  std::string mine = SetUpPassword();
  std::string other = Login();

  auto wrong =
      As(mine, "POST", "/api/password", R"({"old_password":"nope-nope","new_password":"new-password"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Code(wrong), "auth.password_wrong");
  auto weak = As(mine, "POST", "/api/password", R"({"old_password":"the-password","new_password":"short"})");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(Code(weak), "auth.password_weak");
  EXPECT_EQ(As(mine, "GET", "/api/rules").status, 200) << "a refused change keeps the session";

  auto ok =
      As(mine, "POST", "/api/password", R"({"old_password":"the-password","new_password":"new-password"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string renewed = SessionToken(ok);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(As(renewed, "GET", "/api/rules").status, 200);
  EXPECT_EQ(As(other, "GET", "/api/rules").status, 401);
  EXPECT_EQ(As(mine, "GET", "/api/rules").status, 401);
  EXPECT_EQ(Call("POST", "/api/login", R"({"password":"the-password"})").status, 401);
  Login("new-password");
}

// ---- rules ---------------------------------------------------------------------------------

TEST_F(WebTest, CreateListAndRun) {
  std::string t = SetUpPassword();
  EXPECT_EQ(As(t, "GET", "/api/rules").body, "[]\n");

  auto r = As(t, "POST", "/api/rules", kRuleBody);
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value v = Json(r);
  std::string id(v.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("r-[0-9a-f]{6}"))) << id;
  // The record as built from the request: defaults are filled only in the stored copy.
  EXPECT_EQ(r.body, "{\"id\":\"" + id +
                        "\",\"name\":\"Gate\",\"source\":\"rtsp://cam.local/stream\",\"target\":\"rtmp://"
                        "ingest.local/live/key\",\"enabled\":true,\"transport\":\"\",\"audio\":\"\","
                        "\"transcode_hevc\":false,\"on_demand\":false}\n");
  auto stored = store_->Rule(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->transport, "tcp");
  EXPECT_EQ(stored->audio, "auto");

  std::string off = CreateRule(t, R"({"name":"Yard","source":"rtsp://cam2/s","target":"rtmp://in/live/k2",)"
                                  R"("enabled":false,"transport":"udp","audio":"none"})");
  EXPECT_FALSE(store_->Rule(off)->enabled);

  ASSERT_TRUE(Eventually([&] {
    bj::array list = Rules(t);
    return list.size() == 2 && Str(list[0].at("status").at("state")) == "running" &&
           list[0].at("status").as_object().contains("bitrate");
  })) << As(t, "GET", "/api/rules").body;
  bj::array list = Rules(t);
  EXPECT_EQ(Str(list[0].at("id")), id);
  EXPECT_EQ(Str(list[0].at("status").at("id")), id);
  EXPECT_EQ(Str(list[1].at("id")), off);
  EXPECT_EQ(Str(list[1].at("transport")), "udp");
  EXPECT_EQ(Str(list[1].at("status").at("state")), "stopped");
  // Members in the rule's order, then the status.
  std::vector<std::string> keys;
  for (const auto& m : list[1].as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "source", "target", "enabled", "transport", "audio",
                                            "transcode_hevc", "on_demand", "status"}));

  // Log: ffmpeg's standard error for the running rule, null for one that never ran.
  ASSERT_TRUE(Eventually([&] {
    bj::value lines = Json(As(t, "GET", "/api/rules/" + id + "/log")).at("lines");
    return lines.is_array() && std::ranges::any_of(lines.as_array(), [](const bj::value& l) {
             return l.is_string() && std::string(l.as_string()).ends_with("fake relay up");
           });
  }));
  auto never = As(t, "GET", "/api/rules/" + off + "/log");
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body, "{\"lines\":null}\n");
}

TEST_F(WebTest, RuleFailures) {
  std::string t = SetUpPassword();
  std::string id = CreateRule(t, kRuleBody);

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code, detail;
  };
  const Case cases[] = {
      {"create with http source", "POST", "/api/rules",
       R"({"name":"A","source":"http://cam/s","target":"rtmp://in/live/k"})", 400, "rule.source_scheme",
       "http://cam/s"},
      {"create with bad transport", "POST", "/api/rules",
       R"({"name":"A","source":"rtsp://cam/s","target":"rtmp://in/live/k","transport":"sctp"})", 400,
       "rule.transport_unknown", "sctp"},
      {"create malformed", "POST", "/api/rules", R"({"name":1})", 400, "request.malformed", ""},
      {"create with enabled as text", "POST", "/api/rules", R"({"name":"A","enabled":"yes"})", 400,
       "request.malformed", ""},
      {"create with silent audio as text", "POST", "/api/rules", R"({"name":"A","silent_audio":"on"})", 400,
       "request.malformed", ""},
      {"update with slate as a number", "PUT", "/api/rules/" + id, R"({"name":"A","slate":1})", 400,
       "request.malformed", ""},
      {"update without name", "PUT", "/api/rules/" + id,
       R"({"source":"rtsp://cam/s","target":"rtmp://in/l/k"})", 400, "rule.name_empty", ""},
      {"update unknown", "PUT", "/api/rules/r-ffffff", kRuleBody, 404, "rule.not_found", ""},
      {"update unknown, malformed body first", "PUT", "/api/rules/r-ffffff", "{", 400, "request.malformed",
       ""},
      {"delete unknown", "DELETE", "/api/rules/r-ffffff", "", 404, "rule.not_found", ""},
      {"start unknown", "POST", "/api/rules/r-ffffff/start", "", 404, "rule.not_found", ""},
      {"stop unknown", "POST", "/api/rules/r-ffffff/stop", "", 404, "rule.not_found", ""},
      {"log unknown", "GET", "/api/rules/r-ffffff/log", "", 404, "rule.not_found", ""},
  };
  const auto before = store_->Rules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = As(t, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    bj::value v = Json(r);
    if (c.detail.empty()) {
      EXPECT_FALSE(v.as_object().contains("detail")) << r.body;
    } else {
      EXPECT_EQ(Str(v.at("detail")), c.detail);
    }
    EXPECT_EQ(store_->Rules(), before);
  }

  // A settings file that cannot be written: 400 with the file system's text and no code.
  std::filesystem::remove(dir_ / "config.json");
  std::filesystem::create_directory(dir_ / "config.json");
  testing::WriteFile(dir_ / "config.json/keep", "x");
  auto r = As(t, "POST", "/api/rules", kRuleBody);
  EXPECT_EQ(r.status, 400);
  bj::value v = Json(r);
  EXPECT_EQ(v.as_object().size(), 1u) << r.body;
  EXPECT_TRUE(v.as_object().contains("error"));
  EXPECT_EQ(store_->Rules(), before);
}

// The silent track and the slate go through the rule endpoints: stored, returned while on, and
// left out again (of the answer and of the file) once turned off.
TEST_F(WebTest, SilentAudioAndSlateSettings) {
  std::string t = SetUpPassword();
  std::string id = CreateRule(t, R"({"name":"Gate","source":"rtsp://cam.local/stream",)"
                                 R"("target":"rtmp://ingest.local/live/key","enabled":false,)"
                                 R"("silent_audio":true,"slate":true})");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(store_->Rule(id)->silent_audio);
  EXPECT_TRUE(store_->Rule(id)->slate);
  bj::array list = Rules(t);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("silent_audio"), bj::value(true));
  EXPECT_EQ(list[0].at("slate"), bj::value(true));
  EXPECT_NE(testing::ReadFile(dir_ / "config.json").find("\"slate\": true"), std::string::npos);

  auto r = As(t, "PUT", "/api/rules/" + id,
              R"({"name":"Gate","source":"rtsp://cam.local/stream","target":"rtmp://ingest.local/live/key",)"
              R"("silent_audio":false,"slate":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(store_->Rule(id)->silent_audio);
  EXPECT_FALSE(store_->Rule(id)->slate);
  EXPECT_FALSE(Rules(t)[0].as_object().contains("slate"));
  const std::string file = testing::ReadFile(dir_ / "config.json");
  EXPECT_EQ(file.find("silent_audio"), std::string::npos) << file;
  EXPECT_EQ(file.find("slate"), std::string::npos) << file;
}

// The rule list is each stored rule's members followed by its status, exactly as a JSON writer
// makes them, after every change of the settings too.
TEST_F(WebTest, RuleListFollowsEveryChange) {
  std::string t = SetUpPassword();
  auto expected = [&] {
    auto cfg = store_->Snapshot();
    auto statuses = sup_->Statuses();
    base::json::Writer j;
    j.BeginArray();
    for (const config::Rule& rule : cfg->rules) {
      j.BeginObject();
      config::WriteRule(j, rule);
      supervisor::Status st;
      st.id = rule.id;
      if (auto it = statuses.find(rule.id); it != statuses.end()) st = it->second;
      j.Key("status").Raw(st.Json());
      j.EndObject();
    }
    j.EndArray();
    return j.Take() + "\n";
  };
  auto settled = [&](std::string& body) {
    return Eventually([&] {
      body = As(t, "GET", "/api/rules").body;
      return body == expected();
    });
  };
  std::string a =
      CreateRule(t, R"({"name":"A","source":"rtsp://cam/a","target":"rtmp://in/live/a","enabled":false})");
  std::string b =
      CreateRule(t, R"({"name":"B","source":"rtsp://cam/b","target":"rtmp://in/live/b","enabled":false})");
  std::string before;
  ASSERT_TRUE(settled(before)) << before << "\nexpected " << expected();

  ASSERT_EQ(As(t, "PUT", "/api/rules/" + a,
               R"({"name":"Gate \"North\"\u2028\\ ü","source":"rtsp://cam/a2","target":"rtmp://in/live/a",)"
               R"("transport":"udp"})")
                .status,
            200);
  std::string renamed;
  ASSERT_TRUE(settled(renamed)) << renamed << "\nexpected " << expected();
  EXPECT_NE(renamed, before);
  EXPECT_NE(renamed.find(R"("name":"Gate \"North\")"), std::string::npos) << renamed;

  ASSERT_EQ(As(t, "DELETE", "/api/rules/" + b).status, 200);
  std::string c =
      CreateRule(t, R"({"name":"C","source":"rtsp://cam/c","target":"rtmp://in/live/c","enabled":false})");
  std::string after;
  ASSERT_TRUE(settled(after)) << after << "\nexpected " << expected();
  auto parsed = base::json::ParseExact(after);
  ASSERT_TRUE(parsed && parsed->is_array()) << after;
  const bj::array& list = parsed->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Str(list[0].at("id")), a);
  EXPECT_EQ(Str(list[1].at("id")), c);
  EXPECT_EQ(Str(list[1].at("status").at("id")), c);
}

TEST_F(WebTest, UpdateDeleteStartStop) {
  std::string t = SetUpPassword();
  std::string a = CreateRule(t, R"({"name":"A","source":"rtsp://cam/a","target":"rtmp://in/live/a"})");
  std::string b = CreateRule(t, R"({"name":"B","source":"rtsp://cam/b","target":"rtmp://in/live/b"})");
  std::string c = CreateRule(t, R"({"name":"C","source":"rtsp://cam/c","target":"rtmp://in/live/c"})");

  // Update without "enabled" keeps the flag; a member left out clears its field to the default.
  auto u = As(t, "PUT", "/api/rules/" + a,
              R"({"name":" A2 ","source":"rtsp://cam/a2","target":"rtmp://in/live/a","transport":"udp"})");
  EXPECT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.body, "{\"ok\":true}\n");
  auto ra = store_->Rule(a);
  EXPECT_EQ(ra->name, "A2");
  EXPECT_EQ(ra->transport, "udp");
  EXPECT_TRUE(ra->enabled);
  EXPECT_EQ(As(t, "PUT", "/api/rules/" + a,
               R"({"name":"A2","source":"rtsp://cam/a2","target":"rtmp://in/live/a","enabled":false})")
                .status,
            200);
  EXPECT_FALSE(store_->Rule(a)->enabled);
  EXPECT_EQ(store_->Rule(a)->transport, "tcp");
  EXPECT_TRUE(Eventually([&] { return State(a) == "stopped"; }));

  // Stop and start store the flag and move the relay.
  ASSERT_TRUE(Eventually([&] { return State(b) == "running"; }));
  EXPECT_EQ(As(t, "POST", "/api/rules/" + b + "/stop").status, 200);
  EXPECT_FALSE(store_->Rule(b)->enabled);
  EXPECT_TRUE(Eventually([&] { return State(b) == "stopped"; }));
  EXPECT_EQ(As(t, "POST", "/api/rules/" + b + "/stop").status, 200) << "stopping a stopped rule is accepted";
  EXPECT_EQ(As(t, "POST", "/api/rules/" + a + "/start").status, 200);
  EXPECT_TRUE(store_->Rule(a)->enabled);
  EXPECT_TRUE(Eventually([&] { return State(a) == "running"; }));

  // Deleting the middle one keeps the order of the others, on disk too, and the supervisor forgets it.
  EXPECT_EQ(As(t, "DELETE", "/api/rules/" + b).status, 200);
  auto reloaded = config::Load(dir_ / "config.json");
  ASSERT_TRUE(reloaded.has_value());
  auto on_disk = (*reloaded)->Rules();
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0].id, a);
  EXPECT_EQ(on_disk[1].id, c);
  EXPECT_TRUE(Eventually([&] { return !sup_->Statuses().contains(b); }));
  EXPECT_TRUE(on_disk[0].enabled) << "a started rule comes back enabled after a restart";
}

TEST_F(WebTest, ParallelCreatesAllLand) {
  std::string t = SetUpPassword();
  constexpr int kN = 20;
  std::vector<std::string> ids(kN);
  {
    // Disabled: the race is in the store and the supervisor's list, not in twenty probes forked at
    // once from twenty threads, which now and then leaves a child hung before its exec under
    // qemu's user-mode emulation (the arm64 run).
    std::vector<std::jthread> workers;
    for (int i = 0; i < kN; ++i) {
      workers.emplace_back([&, i] {
        auto r = As(t, "POST", "/api/rules",
                    fmt::format(R"({{"name":"cam {}","source":"rtsp://cam/{}","target":"rtmp://in/live/{}",)"
                                R"("enabled":false}})",
                                i, i, i));
        if (r.status == 200) ids[i] = std::string(Json(r).at("id").as_string());
      });
    }
  }
  std::set<std::string> want(ids.begin(), ids.end());
  want.erase("");
  ASSERT_EQ(want.size(), std::size_t(kN));

  auto reloaded = config::Load(dir_ / "config.json");
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
  std::set<std::string> on_disk;
  for (const auto& r : (*reloaded)->Rules()) on_disk.insert(r.id);
  EXPECT_EQ(on_disk, want);

  EXPECT_TRUE(Eventually([&] {
    std::set<std::string> known;
    for (const auto& [id, st] : sup_->Statuses()) known.insert(id);
    return known == want;
  }));
}

TEST_F(WebTest, CreateDrawsAnotherIdWhileTheDrawnOneIsTaken) {
  // Each identifier comes three times in a row: every create after the first meets a taken one.
  int draws = 0;
  server_->SetIDSource([&draws] { return fmt::format("r-{:06x}", draws++ / 3); });
  std::string t = SetUpPassword();
  constexpr int kN = 5;
  std::vector<http::Response> replies(kN);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kN; ++i) {
      workers.emplace_back([&, i] {
        replies[i] =
            As(t, "POST", "/api/rules",
               fmt::format(R"({{"name":"cam {}","source":"rtsp://cam/{}","target":"rtmp://in/live/{}",)"
                           R"("enabled":false}})",
                           i, i, i));
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) ids.insert(std::string(Json(r).at("id").as_string()));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"r-000000", "r-000001", "r-000002", "r-000003", "r-000004"}));
  std::set<std::string> stored;
  for (const auto& r : store_->Rules()) stored.insert(r.id);
  EXPECT_EQ(stored, ids);
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(WebTest, Settings) {
  std::string t = SetUpPassword();
  // What the admin server speaks comes with the settings; nothing here changes it.
  const std::string tls = R"(,"tls":{"mode":"off","active":"off","fingerprint":""})";
  EXPECT_EQ(As(t, "GET", "/api/settings").body,
            R"({"bind":"127.0.0.1","port":8787,"lang":"en")" + tls + "}\n");

  struct Case {
    std::string name, body;
    int status;
    std::string code, detail, after;  // after: the GET reply body when the change is accepted
  };
  const Case cases[] = {
      {"blanks around 0.0.0.0", R"({"bind":" 0.0.0.0 ","port":9000,"lang":"ru"})", 200, "", "",
       R"({"bind":"0.0.0.0","port":9000,"lang":"ru"})"},
      {"lang left out keeps it", R"({"bind":"127.0.0.1","port":9001})", 200, "", "",
       R"({"bind":"127.0.0.1","port":9001,"lang":"ru"})"},
      {"port left out is the default", R"({"bind":"127.0.0.1"})", 200, "", "",
       R"({"bind":"127.0.0.1","port":8787,"lang":"ru"})"},
      {"port and lang", R"({"bind":"127.0.0.1","port":9002,"lang":"en"})", 200, "", "",
       R"({"bind":"127.0.0.1","port":9002,"lang":"en"})"},
      {"port 0 is the default", R"({"bind":"127.0.0.1","port":0})", 200, "", "",
       R"({"bind":"127.0.0.1","port":8787,"lang":"en"})"},
      {"localhost", R"({"bind":"localhost","port":9003,"lang":"ru"})", 400, "web.bind_invalid", "", ""},
      {"IPv6 any", R"({"bind":"::","port":9003,"lang":"ru"})", 400, "web.bind_invalid", "", ""},
      {"bind left out", R"({"port":9003})", 400, "web.bind_invalid", "", ""},
      {"port 70000", R"({"bind":"127.0.0.1","port":70000})", 400, "web.port_range", "70000", ""},
      {"port -1", R"({"bind":"127.0.0.1","port":-1})", 400, "web.port_range", "-1", ""},
      {"port past int32", R"({"bind":"127.0.0.1","port":4294967296})", 400, "web.port_range", "4294967296",
       ""},
      {"unknown lang", R"({"bind":"127.0.0.1","port":9003,"lang":"de"})", 400, "config.lang_unknown", "de",
       ""},
      {"port as text", R"({"bind":"127.0.0.1","port":"9003"})", 400, "request.malformed", "", ""},
      {"port with a fraction", R"({"bind":"127.0.0.1","port":90.5})", 400, "request.malformed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = As(t, "GET", "/api/settings").body;
    auto r = As(t, "PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      EXPECT_EQ(As(t, "GET", "/api/settings").body, c.after.substr(0, c.after.size() - 1) + tls + "}\n");
    } else {
      bj::value v = Json(r);
      if (c.detail.empty()) {
        EXPECT_FALSE(v.as_object().contains("detail"));
      } else {
        EXPECT_EQ(Str(v.at("detail")), c.detail);
      }
      EXPECT_EQ(As(t, "GET", "/api/settings").body, before) << "a refused change changes nothing";
    }
  }
  EXPECT_EQ(Call("PUT", "/api/settings", R"({"bind":"0.0.0.0"})").status, 401);
  // The language shows in the open state reply at once.
  ASSERT_EQ(As(t, "PUT", "/api/settings", R"({"bind":"127.0.0.1","lang":"ru"})").status, 200);
  EXPECT_EQ(Str(Json(Call("GET", "/api/state")).at("lang")), "ru");
  auto reloaded = config::Load(dir_ / "config.json");
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ((*reloaded)->Get().lang, "ru");
}

// ---- who may drive the panel ---------------------------------------------------------------

TEST(HostPolicy, LoopbackHostNames) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"127.255.1.2:1", true},
      {"[::1]", true},
      {"[::1]:8787", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"localhost", true},
      {"LocalHost:8787", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8787", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example:8787", false},
      {"localhost.", false},
      {"0.0.0.0:8787", false},
      {"128.0.0.1", false},
      {"192.168.1.10:8787", false},
      {"[::2]:8787", false},
      {"[::ffff:127.0.0.1]", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:http", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:8787:1", false},
      {"[::1]x", false},
      {"[::1", false},
      {"::1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(LoopbackHost(host), want) << host;
}

TEST(HostPolicy, SameOrigin) {
  struct Case {
    const char *origin, *host;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", "127.0.0.1:8787", true},
      {"HTTP://LOCALHOST:8787", "localhost:8787", true},
      {"https://127.0.0.1:8787", "127.0.0.1:8787", true},
      {"http://[::1]:8787", "[::1]:8787", true},
      // A TLS proxy in front: the browser's origin has the default port, Host may or may not.
      {"https://panel.example.com", "panel.example.com", true},
      {"https://panel.example.com", "Panel.Example.com:443", true},
      {"http://panel.example.com:80", "panel.example.com", true},
      {"http://[::1]:80", "[::1]", true},
      {"http://127.0.0.1:9999", "127.0.0.1:8787", false},
      {"http://localhost:8787", "127.0.0.1:8787", false},
      {"http://evil.example", "127.0.0.1:8787", false},
      {"https://panel.example.com:8443", "panel.example.com", false},
      {"http://127.0.0.1:8787", "", false},
      {"null", "127.0.0.1:8787", false},
      {"", "127.0.0.1:8787", false},
      {"127.0.0.1:8787", "127.0.0.1:8787", false},
      {"http://127.0.0.1:8787/", "127.0.0.1:8787", false},
      {"http://user@127.0.0.1:8787", "127.0.0.1:8787", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.origin, c.host), c.want) << c.origin << " / " << c.host;
}

constexpr const char* kRefusedHost =
    R"({"code":"request.bad_host","error":"the panel answers only to its own address"})"
    "\n";
constexpr const char* kRefusedOrigin =
    R"({"code":"request.cross_origin","error":"cross-origin requests are refused"})"
    "\n";

TEST_F(WebTest, ARebindingNameGetsNothingWhileThePanelListensOnLoopback) {
  const http::Headers evil = {{"Host", "evil.example:8787"}, {"Content-Type", "application/json"}};
  // Setup, the panel's own files and the state: all refused, nothing stored.
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/api/setup", R"({"password":"the-password"})"}, std::tuple{"GET", "/", ""},
        std::tuple{"GET", "/app.js", ""}, std::tuple{"GET", "/api/state", ""},
        std::tuple{"GET", "/nothing", ""}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto r = Send(method, path, body, evil);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kRefusedHost);
    EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_TRUE(auth_->NeedsSetup());
  for (const char* host : {"", "evil.example"}) {
    http::Headers h = {{"Content-Type", "application/json"}};
    if (*host) h.emplace_back("Host", host);
    EXPECT_EQ(Send("GET", "/api/state", "", h).status, 403) << host;
  }

  // Even with a valid session (a cookie the browser holds for 127.0.0.1 is not sent to the
  // rebound name, but nothing may rest on that): no rule planted, none read back.
  std::string t = SetUpPassword();
  CreateRule(
      t,
      R"({"name":"Door","source":"rtsp://admin:secret@cam.local/s","target":"rtmp://ingest.local/live/k"})");
  http::Headers with_cookie = evil;
  with_cookie.emplace_back("Cookie", std::string(kSessionCookie) + "=" + t);
  EXPECT_EQ(Send("POST", "/api/rules", kRuleBody, with_cookie).body, kRefusedHost);
  auto listed = Send("GET", "/api/rules", "", with_cookie);
  EXPECT_EQ(listed.status, 403);
  EXPECT_EQ(listed.body.find("secret"), std::string::npos);
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"bind":"0.0.0.0"})", with_cookie).status, 403);
  EXPECT_EQ(store_->Rules().size(), 1u);
  EXPECT_EQ(store_->Get().web.bind, "127.0.0.1");

  // Every loopback name is served.
  for (const char* host : {"127.0.0.1:8787", "127.0.0.2", "localhost:8787", "[::1]:8787"}) {
    EXPECT_EQ(Send("GET", "/", "", {{"Host", host}}).status, 200) << host;
  }
}

TEST_F(WebTest, OnTheNetworkEveryHostIsServed) {
  Server open(*store_, *auth_, *sup_, "1.2.3", Reach::kNetwork);
  http::Handler h = open.Handler();
  for (const char* host : {"192.168.1.10:8787", "box.lan", "evil.example", "127.0.0.1"}) {
    auto r = Send("GET", "/api/state", "", {{"Host", host}}, &h);
    EXPECT_EQ(r.status, 200) << host;
  }
  // The Origin rule holds there too.
  auto r = Send("GET", "/api/state", "", {{"Host", "box.lan:8787"}, {"Origin", "http://evil.example"}}, &h);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kRefusedOrigin);
}

TEST_F(WebTest, RequestsFromAnotherOriginAreRefused) {
  std::string t = SetUpPassword();
  const std::string cookie = std::string(kSessionCookie) + "=" + t;
  auto with_origin = [&](const std::string& origin) {
    return http::Headers{{"Host", "127.0.0.1:8787"},
                         {"Content-Type", "application/json"},
                         {"Cookie", cookie},
                         {"Origin", origin}};
  };
  // Another port of the same host is the same site, but not the same origin.
  for (const char* origin : {"http://127.0.0.1:9999", "http://localhost:8787", "null"}) {
    SCOPED_TRACE(origin);
    auto r = Send("POST", "/api/rules", kRuleBody, with_origin(origin));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kRefusedOrigin);
    EXPECT_EQ(Send("GET", "/api/rules", "", with_origin(origin)).status, 403);
    EXPECT_EQ(Send("POST", "/api/login", R"({"password":"wrong"})", with_origin(origin)).status, 403);
  }
  EXPECT_TRUE(store_->Rules().empty());
  auto own = Send("POST", "/api/rules", kRuleBody, with_origin("http://127.0.0.1:8787"));
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST_F(WebTest, OverTlsCookiesAreSecureAndOnlyHttpsOriginsAreOurs) {
  auto send = [&](bool secure, const std::string& origin, const std::string& path, const std::string& body) {
    http::Headers h = {{"Host", "127.0.0.1:8787"}, {"Content-Type", "application/json"}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return Send("POST", path, body, h, nullptr, secure);
  };
  auto setup = send(true, "https://127.0.0.1:8787", "/api/setup", R"({"password":"the-password"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_TRUE(Header(setup, "Set-Cookie").ends_with("; Secure")) << Header(setup, "Set-Cookie");
  auto plain = send(false, "http://127.0.0.1:8787", "/api/login", R"({"password":"the-password"})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Header(plain, "Set-Cookie").find("Secure"), std::string::npos) << Header(plain, "Set-Cookie");
  auto logout = send(true, "", "/api/logout", "");
  EXPECT_TRUE(Header(logout, "Set-Cookie").ends_with("; Secure")) << Header(logout, "Set-Cookie");
  // An http page of the same host and port is another origin once the panel speaks HTTPS.
  for (const char* origin : {"http://127.0.0.1:8787", "http://127.0.0.1:443", "null"}) {
    SCOPED_TRACE(origin);
    auto r = send(true, origin, "/api/login", R"({"password":"the-password"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kRefusedOrigin);
  }
  EXPECT_EQ(send(true, "HTTPS://127.0.0.1:8787", "/api/login", R"({"password":"the-password"})").status, 200);
}

TEST_F(WebTest, HttpsModeIsSavedForTheNextStartBesideWhatRunsNow) {
  std::string t = SetUpPassword();
  auto tls = [&] { return Json(As(t, "GET", "/api/settings")).at("tls"); };
  EXPECT_EQ(Str(tls().at("mode")), "off");
  struct Case {
    const char* body;
    int status;
    std::string code, mode_after;
  } cases[] = {
      {R"({"bind":"127.0.0.1","tls_mode":"self-signed"})", 200, "", "self-signed"},
      {R"({"bind":"127.0.0.1"})", 200, "", "self-signed"},
      {R"({"bind":"127.0.0.1","tls_mode":"files"})", 400, "web.tls_file_missing", "self-signed"},
      {R"({"bind":"127.0.0.1","tls_mode":"https"})", 400, "web.tls_mode_unknown", "self-signed"},
      {R"({"bind":"127.0.0.1","tls_mode":7})", 400, "request.malformed", "self-signed"},
      {R"({"bind":"127.0.0.1","tls_mode":"off"})", 200, "", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = As(t, "PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Str(tls().at("mode")), c.mode_after);
    EXPECT_EQ(Str(tls().at("active")), "off") << "a restart applies it";
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "config.json").find("tls"), std::string::npos);
  ASSERT_EQ(As(t, "PUT", "/api/settings", R"({"bind":"127.0.0.1","tls_mode":"self-signed"})").status, 200);
  EXPECT_NE(testing::ReadFile(dir_ / "config.json").find(R"("mode": "self-signed")"), std::string::npos);

  server_->SetTlsInUse("self-signed", "AB:CD");
  EXPECT_EQ(Str(tls().at("active")), "self-signed");
  EXPECT_EQ(Str(tls().at("fingerprint")), "AB:CD");
}

TEST_F(WebTest, BodiesAreReadOnlyWhenSentAsJSON) {
  const char* not_json = R"({"code":"request.not_json","error":"the request body must be JSON"})"
                         "\n";
  auto with_type = [](std::string type, std::string cookie = "") {
    http::Headers h = {{"Host", "127.0.0.1:8787"}};
    if (!type.empty()) h.emplace_back("Content-Type", std::move(type));
    if (!cookie.empty()) h.emplace_back("Cookie", std::move(cookie));
    return h;
  };
  // What a plain HTML form or a bare request can send: nothing is set up.
  for (const char* type : {"", "text/plain", "application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=x", "application/jsonp", "text/json"}) {
    SCOPED_TRACE(type);
    auto r = Send("POST", "/api/setup", R"({"password":"the-password"})", with_type(type));
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, not_json);
  }
  EXPECT_TRUE(auth_->NeedsSetup());

  std::string t = SetUpPassword();
  const std::string cookie = std::string(kSessionCookie) + "=" + t;
  const std::tuple<const char*, const char*, const char*> writes[] = {
      {"POST", "/api/rules", kRuleBody},
      {"PUT", "/api/settings", R"({"bind":"0.0.0.0"})"},
      {"POST", "/api/login", R"({"password":"the-password"})"},
      {"POST", "/api/password", R"({"old_password":"the-password","new_password":"another-one"})"},
  };
  for (const auto& [method, path, body] : writes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(Send(method, path, body, with_type("text/plain;charset=UTF-8", cookie)).status, 415);
  }
  EXPECT_TRUE(store_->Rules().empty());
  EXPECT_EQ(store_->Get().web.bind, "127.0.0.1");
  for (const char* type :
       {"application/json", "application/json; charset=utf-8", "Application/JSON ;charset=UTF-8"}) {
    SCOPED_TRACE(type);
    auto r = Send("POST", "/api/rules", kRuleBody, with_type(type, cookie));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(store_->Rules().size(), 3u);
}

// ---- history, metrics, health --------------------------------------------------------------

TEST_F(WebTest, RuleHistory) {
  std::string t = SetUpPassword();
  std::string id = CreateRule(t, kRuleBody);
  ASSERT_TRUE(Eventually([&] { return State(id) == "running"; }));
  // The fake reports 512 kbit/s ten times a second; the interval that holds now (or, right after
  // a boundary, the one before) has them.
  bj::value v;
  ASSERT_TRUE(Eventually([&] {
    auto r = As(t, "GET", "/api/rules/" + id + "/history");
    if (r.status != 200) return false;
    v = Json(r);
    const bj::array& points = v.at("points").as_array();
    return points.size() == 360 &&
           std::ranges::any_of(points.end() - 2, points.end(), [](const bj::value& p) {
             return p.is_array() && p.as_array()[3] == bj::value(512);
           });
  })) << bj::serialize(v);
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"window", "step", "start", "points", "events"}));
  EXPECT_EQ(Str(v.at("window")), "1h");
  EXPECT_EQ(v.at("step"), bj::value(10));
  const bj::array& points = v.at("points").as_array();
  EXPECT_TRUE(points.front().is_null()) << "nothing is known of an hour ago";
  const bj::array& last = points.back().as_array();
  EXPECT_EQ(last.size(), 4u);
  // The first events: the task started and went on air.
  const bj::array& events = v.at("events").as_array();
  ASSERT_GE(events.size(), 2u) << bj::serialize(v);
  EXPECT_EQ(Str(events[0].at("from")), "stopped");
  EXPECT_EQ(Str(events[0].at("to")), "starting");
  EXPECT_EQ(Str(events[1].at("to")), "running");
  EXPECT_FALSE(events[1].as_object().contains("code"));
  // Points in time are written like every other one; the first point starts on a whole 10 s.
  EXPECT_TRUE(
      std::regex_match(Str(v.at("start")), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d0(Z|[+-]\d\d:\d\d))")))
      << Str(v.at("start"));
  EXPECT_TRUE(std::regex_match(Str(events[0].at("at")),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << Str(events[0].at("at"));

  // The other windows; a percent-encoded window is the same window.
  const std::tuple<const char*, int, std::size_t> windows[] = {
      {"6h", 60, 360}, {"24h", 240, 360}, {"%32%34h", 240, 360}, {"1h", 10, 360}};
  for (const auto& [w, step, n] : windows) {
    auto r = As(t, "GET", "/api/rules/" + id + "/history?window=" + w);
    ASSERT_EQ(r.status, 200) << w << r.body;
    bj::value h = Json(r);
    EXPECT_EQ(h.at("step"), bj::value(step)) << w;
    EXPECT_EQ(h.at("points").as_array().size(), n) << w;
  }

  // Refusals: a window we do not keep (checked first), an unknown rule.
  auto two = As(t, "GET", "/api/rules/r-ffffff/history?window=2h");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(
      two.body,
      "{\"code\":\"request.bad_window\",\"detail\":\"2h\",\"error\":\"the history window must be 1h, 6h or "
      "24h\"}\n");
  EXPECT_EQ(As(t, "GET", "/api/rules/" + id + "/history?window=").status, 400);
  EXPECT_EQ(As(t, "GET", "/api/rules/" + id + "/history?window=%zz").status, 400);
  auto unknown = As(t, "GET", "/api/rules/r-ffffff/history?window=24h");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Code(unknown), "rule.not_found");
  // Deleted with the rule.
  ASSERT_EQ(As(t, "DELETE", "/api/rules/" + id).status, 200);
  EXPECT_EQ(As(t, "GET", "/api/rules/" + id + "/history").status, 404);
}

// The sample line of a metric for the given label text, or "" when there is none.
std::string SampleLine(const std::string& page, const std::string& name_and_labels) {
  std::string prefix = "\n" + name_and_labels + " ";
  auto at = page.find(prefix);
  if (at == std::string::npos) return "";
  auto end = page.find('\n', at + 1);
  return page.substr(at + 1, end - at - 1);
}

double SampleValue(const std::string& page, const std::string& name_and_labels) {
  std::string line = SampleLine(page, name_and_labels);
  EXPECT_FALSE(line.empty()) << name_and_labels << " missing in\n" << page;
  return line.empty() ? -1 : std::stod(line.substr(name_and_labels.size() + 1));
}

TEST_F(WebTest, MetricsPage) {
  // Sources with "fail" in them cannot be probed.
  probe_ = [](std::stop_token token, const ffmpeg::Binaries& b, const config::Rule& rule) {
    if (rule.source.find("fail") != std::string::npos) {
      return ffmpeg::ProbeResult{{}, faults::With(faults::StreamProbeFailed(), "no answer")};
    }
    return ffmpeg::Probe(token, b, rule, 15s);
  };
  std::string t = SetUpPassword();
  std::string a = CreateRule(
      t,
      R"({"name":"Gate \"North\" \\ C:\\x\nline two","source":"rtsp://cam/a","target":"rtmp://in/live/a"})");
  std::string b = CreateRule(
      t, R"({"name":"Ворота","source":"rtsp://cam/b","target":"rtmp://in/live/b","enabled":false})");
  std::string c = CreateRule(t, R"({"name":"C","source":"rtsp://cam/fail","target":"rtmp://in/live/c"})");
  ASSERT_TRUE(Eventually([&] {
    auto st = sup_->Statuses();
    return st[a].state == supervisor::State::kRunning && !st[a].bitrate.empty() && st[a].bytes > 0 &&
           st[c].restarts >= 1;
  }));

  auto r = As(t, "GET", "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  const std::string& page = r.body;
  const std::string la = "id=\"" + a + "\",name=\"Gate \\\"North\\\" \\\\ C:\\\\x\\nline two\"";
  const std::string lb = "id=\"" + b + "\",name=\"Ворота\"";
  const std::string lc = "id=\"" + c + "\",name=\"C\"";
  EXPECT_EQ(SampleLine(page, "tarvix_build_info{version=\"1.2.3\"}"),
            "tarvix_build_info{version=\"1.2.3\"} 1");
  EXPECT_EQ(SampleValue(page, "tarvix_relay_up{" + la + "}"), 1);
  EXPECT_EQ(SampleValue(page, "tarvix_relay_up{" + lb + "}"), 0);
  EXPECT_EQ(SampleValue(page, "tarvix_relay_up{" + lc + "}"), 0);
  for (const std::string& l : {la, lb, lc})
    EXPECT_EQ(SampleValue(page, "tarvix_relay_slate{" + l + "}"), 0) << l;
  for (const char* s : {"stopped", "starting", "waiting", "running", "error"}) {
    EXPECT_EQ(SampleValue(page, "tarvix_relay_state{" + la + ",state=\"" + s + "\"}"),
              s == std::string("running"))
        << s;
    EXPECT_EQ(SampleValue(page, "tarvix_relay_state{" + lb + ",state=\"" + s + "\"}"),
              s == std::string("stopped"))
        << s;
  }
  EXPECT_EQ(SampleValue(page, "tarvix_relay_bitrate_bytes_per_second{" + la + "}"), 64000) << "512 kbit/s";
  EXPECT_EQ(SampleValue(page, "tarvix_relay_bitrate_bytes_per_second{" + lb + "}"), 0);
  EXPECT_GT(SampleValue(page, "tarvix_relay_output_bytes{" + la + "}"), 0);
  EXPECT_GE(SampleValue(page, "tarvix_relay_on_air_seconds{" + la + "}"), 0);
  EXPECT_EQ(SampleValue(page, "tarvix_relay_on_air_seconds{" + lb + "}"), 0);
  EXPECT_EQ(SampleValue(page, "tarvix_relay_restarts_total{" + la + "}"), 0);
  EXPECT_GE(SampleValue(page, "tarvix_relay_restarts_total{" + lc + "}"), 1);
  EXPECT_EQ(SampleValue(page, "tarvix_relay_last_error_info{" + lc + ",code=\"stream.probe_failed\"}"), 1);
  EXPECT_EQ(page.find("tarvix_relay_last_error_info{" + la), std::string::npos) << "no error, no series";
  EXPECT_GT(SampleValue(page, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(SampleValue(page, "process_threads"), 2);

  auto checked = testing::PromtoolCheckMetrics(page);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << "\n" << page;
}

TEST_F(WebTest, MetricsTakeASessionOrBasicCredentials) {
  std::string t = SetUpPassword();
  auto plain = [&](const std::string& authorization) {
    http::Headers h = {{"Host", "127.0.0.1:8787"}};
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    return Send("GET", "/metrics", "", std::move(h));
  };
  auto basic = [](const std::string& user, const std::string& password) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      unsigned v = 0;
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (i + k < in.size() ? (unsigned char)in[i + k] : 0);
      for (std::size_t k = 0; k < 4; ++k)
        out += i + k <= in.size() ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return "Basic " + out;
  };
  const std::string challenge = R"(Basic realm="tarvix", charset="UTF-8")";

  auto none = plain("");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(Code(none), "auth.required");
  EXPECT_EQ(Header(none, "WWW-Authenticate"), challenge);
  // A session token is no API token: refused as a wrong one, and counted.
  EXPECT_EQ(Code(plain("Bearer " + t)), "auth.token_wrong");

  const std::string scraper = basic("prometheus", kPassword);
  auto ok = plain(scraper);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("tarvix_build_info"), std::string::npos);
  EXPECT_EQ(As(t, "GET", "/metrics").status, 200);

  auto wrong = plain(basic("prometheus", "not-the-password"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Code(wrong), "auth.password_wrong");
  EXPECT_EQ(Header(wrong, "WWW-Authenticate"), challenge);
  // Four more make five wrong passwords: logins are locked, as after five wrong logins.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plain(basic("x", "still-wrong")).status, 401);
  auto locked = plain(basic("someone-else", kPassword));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Code(locked), "auth.locked");
  EXPECT_EQ(Call("POST", "/api/login", R"({"password":"the-password"})").status, 429);
  // The scraper's header was right a moment ago and is still taken; so is the session.
  EXPECT_EQ(plain(scraper).status, 200);
  EXPECT_EQ(As(t, "GET", "/metrics").status, 200);
}

TEST_F(WebTest, HealthNeedsNoSessionAndReportsLockedSettings) {
  auto ok = Call("GET", "/api/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(Header(ok, "Cache-Control"), "no-store");
  // Like every route, only to the panel's own address.
  auto rebound = Send("GET", "/api/health", "", {{"Host", "evil.example:8787"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(Code(rebound), "request.bad_host");

  // A settings write that hangs holds the settings: the check gives up after its wait.
  server_->SetHealthWait(200ms);
  std::promise<void> inside, release;
  std::thread writer([&] {
    store_->Update([&](config::Config&) -> base::Error {
      inside.set_value();
      release.get_future().wait();
      return base::Error::Plain("given up");
    });
  });
  inside.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto stuck = Call("GET", "/api/health");
  auto took = std::chrono::steady_clock::now() - t0;
  release.set_value();
  writer.join();
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body, "{\"ok\":false}\n");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Call("GET", "/api/health").status, 200);
}

// ---- API tokens ----------------------------------------------------------------------------

// A request as a script sends it: no Origin, no cookie, the token in an Authorization header.
http::Headers BearerHeaders(const std::string& token, const std::string& content_type = "application/json") {
  return {{"Host", "127.0.0.1:8787"}, {"Content-Type", content_type}, {"Authorization", "Bearer " + token}};
}

class TokenTest : public WebTest {
 protected:
  // A new token of this scope, made by the session `session`.
  std::pair<std::string, std::string> Make(const std::string& session, const std::string& name,
                                           const std::string& scope) {
    auto r = As(session, "POST", "/api/tokens", bj::serialize(bj::object{{"name", name}, {"scope", scope}}));
    EXPECT_EQ(r.status, 200) << r.body;
    bj::value v = Json(r);
    if (!v.is_object() || !v.as_object().contains("token")) return {};
    return {Str(v.at("id")), Str(v.at("token"))};
  }
  http::Response WithToken(const std::string& token, const std::string& method, const std::string& path,
                           std::string body = "") {
    return Send(method, path, std::move(body), BearerHeaders(token));
  }
  std::string File() { return testing::ReadFile(dir_ / "config.json"); }
};

// Every route of the API, with who may use it: the table must name each route the server has,
// and each is called with no credentials, a wrong token, a read token, an admin token and a
// session. Bodies are sent as text so that an allowed write stops at 415 and ids name nothing,
// so no call changes anything; a refused call must be refused before its handler.
TEST_F(TokenTest, ScopesAreEnforcedOnEveryRoute) {
  const std::string session = SetUpPassword();
  const std::string read = Make(session, "grafana", "read").second;
  const std::string admin = Make(session, "deploy", "admin").second;
  const std::string wrong = "tvx_" + std::string(32, '0');
  ASSERT_FALSE(read.empty());
  ASSERT_FALSE(admin.empty());

  const std::map<std::string, Access> want = {
      {"GET /api/state", Access::kOpen},
      {"POST /api/setup", Access::kOpen},
      {"POST /api/login", Access::kOpen},
      {"POST /api/logout", Access::kOpen},
      {"POST /api/password", Access::kSession},
      {"GET /api/rules", Access::kRead},
      {"POST /api/rules", Access::kAdmin},
      {"PUT /api/rules/{id}", Access::kAdmin},
      {"DELETE /api/rules/{id}", Access::kAdmin},
      {"POST /api/rules/{id}/start", Access::kAdmin},
      {"POST /api/rules/{id}/stop", Access::kAdmin},
      {"GET /api/rules/{id}/log", Access::kRead},
      {"GET /api/rules/{id}/history", Access::kRead},
      {"GET /api/rules/{id}/snapshot", Access::kRead},
      {"POST /api/check", Access::kAdmin},
      {"GET /api/settings", Access::kRead},
      {"PUT /api/settings", Access::kAdmin},
      {"GET /api/tokens", Access::kSession},
      {"POST /api/tokens", Access::kSession},
      {"DELETE /api/tokens/{id}", Access::kSession},
      {"GET /api/health", Access::kOpen},
      {"GET /metrics", Access::kMonitor},
  };
  std::map<std::string, Access> have;
  for (const RouteAccess& r : server_->RouteList()) have.emplace(r.pattern, r.access);
  ASSERT_EQ(have, want) << "a route was added or its access changed: extend this table";

  enum Who { kNone, kWrong, kRead, kAdmin, kSession };
  const char* who_names[] = {"none", "wrong token", "read token", "admin token", "session"};
  // The status and code a refusal gets; {0, ""}: the route's own answer.
  auto expected = [](Access a, Who who) -> std::pair<int, std::string> {
    if (a == Access::kOpen) return {0, ""};
    if (who == kNone) return {401, "auth.required"};
    if (who == kWrong) return {401, "auth.token_wrong"};
    if (who == kSession) return {0, ""};
    if (a == Access::kSession) return {403, "auth.session_required"};
    if (a == Access::kAdmin && who == kRead) return {403, "auth.scope"};
    return {0, ""};
  };
  const std::string before = File();
  for (const auto& [pattern, access] : want) {
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path =
        std::regex_replace(pattern.substr(pattern.find(' ') + 1), std::regex("\\{id\\}"), "x-000000");
    for (Who who : {kNone, kWrong, kRead, kAdmin, kSession}) {
      SCOPED_TRACE(pattern + " with " + who_names[who]);
      http::Headers h = {{"Host", "127.0.0.1:8787"}, {"Content-Type", "text/plain"}};
      if (who == kWrong) h.emplace_back("Authorization", "Bearer " + wrong);
      if (who == kRead) h.emplace_back("Authorization", "Bearer " + read);
      if (who == kAdmin) h.emplace_back("Authorization", "Bearer " + admin);
      // A session of its own each time: the logout route ends the one it is sent.
      if (who == kSession) h.emplace_back("Cookie", std::string(kSessionCookie) + "=" + Login());
      auto r = Send(method, path, "{}", h);
      auto [status, code] = expected(access, who);
      if (status != 0) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(Code(r), code);
      } else {
        EXPECT_NE(r.status, 401) << r.body;
        EXPECT_NE(r.status, 403) << r.body;
        EXPECT_NE(r.status, 429) << r.body;
      }
      // Each wrong token counts towards the lockout: let any lockout pass before the next call.
      if (who == kWrong) now_ = now_.load() + auth::kLockout + 1s;
    }
  }
  EXPECT_EQ(File(), before) << "no call changed the settings";
}

TEST_F(TokenTest, CreateListUseAndRevoke) {
  const std::string session = SetUpPassword();
  const std::string file_before = File();
  auto created = As(session, "POST", "/api/tokens", R"({"name":"  prometheus  ","scope":"read"})");
  ASSERT_EQ(created.status, 200) << created.body;
  bj::value v = Json(created);
  ASSERT_EQ(v.as_object().size(), 2u) << created.body;
  const std::string id = Str(v.at("id")), token = Str(v.at("token"));
  EXPECT_TRUE(std::regex_match(token, std::regex("tvx_[0-9a-f]{32}"))) << token;
  EXPECT_TRUE(std::regex_match(id, std::regex("t-[0-9a-f]{6}"))) << id;
  EXPECT_EQ(Header(created, "Cache-Control"), "no-store");
  // Another token differs in its random part.
  const std::string other = Make(session, "deploy", "admin").second;
  EXPECT_NE(other, token);

  // The file keeps the hash only; an older file's part before the tokens stays as it was.
  const std::string file = File();
  EXPECT_EQ(file.find(token.substr(4)), std::string::npos) << file;
  EXPECT_NE(file.find("\"hash\": \""), std::string::npos) << file;
  EXPECT_EQ(file.substr(0, file_before.find("\n  },\n")),
            file_before.substr(0, file_before.find("\n  },\n")));

  auto list = As(session, "GET", "/api/tokens");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(token.substr(4)), std::string::npos) << list.body;
  bj::array items = Json(list).as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Str(items[0].at("id")), id);
  EXPECT_EQ(Str(items[0].at("name")), "prometheus");
  EXPECT_EQ(Str(items[0].at("scope")), "read");
  EXPECT_EQ(Str(items[1].at("scope")), "admin");
  EXPECT_TRUE(items[0].at("last_used").is_null());
  EXPECT_EQ(Str(items[0].at("created")),
            base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(SysClock::time_point(now_.load()))));

  // Use: the rules, the metrics; the last use is known at once, the file is not written for it.
  const std::string file_after_create = File();
  now_ = now_.load() + 90s;
  EXPECT_EQ(WithToken(token, "GET", "/api/rules").status, 200);
  auto metrics = WithToken(token, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body.find(token.substr(4)), std::string::npos);
  EXPECT_EQ(File(), file_after_create) << "a request must not rewrite the settings";
  items = Json(As(session, "GET", "/api/tokens")).as_array();
  const std::string used_at =
      base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(SysClock::time_point(now_.load())));
  EXPECT_EQ(Str(items[0].at("last_used")), used_at);
  EXPECT_TRUE(items[1].at("last_used").is_null());
  // Flushed (at shutdown, or with the next change of the list), it survives a new manager.
  ASSERT_FALSE(auth_->FlushTokenUse());
  EXPECT_NE(File(), file_after_create);
  auth::Manager fresh(*store_, [this] { return SysClock::time_point(now_.load()); });
  ASSERT_EQ(fresh.Tokens().size(), 2u);
  ASSERT_TRUE(fresh.Tokens()[0].last_used.has_value());
  EXPECT_EQ(base::FormatRfc3339(*fresh.Tokens()[0].last_used), used_at);

  // Revoked: the very next request with it is refused.
  auto gone = As(session, "DELETE", "/api/tokens/" + id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  auto refused = WithToken(token, "GET", "/api/rules");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Code(refused), "auth.token_wrong");
  EXPECT_EQ(Header(refused, "WWW-Authenticate"), R"(Bearer realm="tarvix", error="invalid_token")");
  EXPECT_EQ(WithToken(token, "GET", "/metrics").status, 401);
  EXPECT_EQ(WithToken(other, "GET", "/api/rules").status, 200) << "the other token stays";
  EXPECT_EQ(Code(As(session, "DELETE", "/api/tokens/" + id)), "token.not_found");
  EXPECT_EQ(As(session, "DELETE", "/api/tokens/" + id).status, 404);
  EXPECT_EQ(Json(As(session, "GET", "/api/tokens")).as_array().size(), 1u);
}

TEST_F(TokenTest, BadRequestsAndTheLimit) {
  const std::string session = SetUpPassword();
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"name":"","scope":"read"})", 400, "token.name_empty"},
      {R"({"name":"   ","scope":"admin"})", 400, "token.name_empty"},
      {R"({"name":"x","scope":"root"})", 400, "token.scope_unknown"},
      {R"({"name":")" + std::string(101, 'n') + R"(","scope":"read"})", 400, "token.name_long"},
      {R"({"name":"x"})", 400, "token.scope_unknown"},
      {R"({"name":1,"scope":"read"})", 400, "request.malformed"},
      {R"([1])", 400, "request.malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = As(session, "POST", "/api/tokens", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
  }
  EXPECT_TRUE(store_->Get().auth.tokens.empty());
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "ж";
  EXPECT_EQ(Make(session, hundred, "read").second.size(), 36u) << "100 letters of two bytes each fit";

  for (std::size_t i = 1; i < auth::kMaxTokens; ++i) Make(session, "t" + std::to_string(i), "read");
  auto over = As(session, "POST", "/api/tokens", R"({"name":"one more","scope":"read"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(Code(over), "token.limit");
  EXPECT_EQ(store_->Get().auth.tokens.size(), auth::kMaxTokens);
}

// A read token reads and cannot write; an admin token writes rules and settings but cannot
// change the password or make a token of its own.
TEST_F(TokenTest, ReadTokensCannotWrite) {
  const std::string session = SetUpPassword();
  const std::string read = Make(session, "viewer", "read").second;
  const std::string admin = Make(session, "deploy", "admin").second;
  const std::string id = CreateRule(session, kRuleBody);

  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/rules", kRuleBody},
           {"PUT", "/api/rules/" + id, kRuleBody},
           {"DELETE", "/api/rules/" + id, ""},
           {"POST", "/api/rules/" + id + "/stop", ""},
           {"PUT", "/api/settings", R"({"bind":"0.0.0.0","port":9000})"},
       }) {
    SCOPED_TRACE(method + " " + path);
    auto r = WithToken(read, method, path, body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Code(r), "auth.scope");
  }
  EXPECT_EQ(store_->Rules().size(), 1u);
  EXPECT_TRUE(store_->Rules()[0].enabled);
  EXPECT_EQ(store_->Get().web.port, 8787);
  EXPECT_EQ(WithToken(read, "GET", "/api/rules/" + id + "/history?window=6h").status, 200);
  EXPECT_EQ(WithToken(read, "GET", "/api/rules/" + id + "/log").status, 200);

  EXPECT_EQ(WithToken(admin, "POST", "/api/rules/" + id + "/stop").status, 200);
  EXPECT_FALSE(store_->Rules()[0].enabled);
  EXPECT_EQ(WithToken(admin, "POST", "/api/rules", kRuleBody).status, 200);
  EXPECT_EQ(store_->Rules().size(), 2u);
  auto pw = WithToken(admin, "POST", "/api/password",
                      R"({"old_password":"the-password","new_password":"another-one"})");
  EXPECT_EQ(pw.status, 403);
  EXPECT_EQ(Code(pw), "auth.session_required");
  auto more = WithToken(admin, "POST", "/api/tokens", R"({"name":"mine","scope":"admin"})");
  EXPECT_EQ(more.status, 403);
  EXPECT_EQ(store_->Get().auth.tokens.size(), 2u);
  EXPECT_FALSE(Login().empty()) << "the password is as it was";
}

// Wrong tokens lock like wrong passwords; a right token is still taken during the lockout and
// never clears the count, or a token holder could reset a password guesser's tally.
TEST_F(TokenTest, WrongTokensLockOut) {
  const std::string session = SetUpPassword();
  const std::string read = Make(session, "scraper", "read").second;
  const std::string wrong = "tvx_" + std::string(32, 'a');
  auto trusted = server_->Trusted();
  auto trust = [&](const std::string& token) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/rules";
    r.headers = BearerHeaders(token);
    return trusted(r);
  };
  EXPECT_TRUE(trust(read));
  EXPECT_FALSE(trust(wrong));
  EXPECT_FALSE(trust(session)) << "a session token is no API token";
  for (int i = 0; i < 10; ++i) trust(wrong);  // telling requests apart counts nothing

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Code(WithToken(wrong, "GET", "/api/rules")), "auth.token_wrong");
  EXPECT_EQ(WithToken(read, "GET", "/api/rules").status, 200);
  EXPECT_EQ(Code(WithToken(wrong + "b", "GET", "/metrics")), "auth.token_wrong");
  EXPECT_EQ(Code(Call("POST", "/api/login", R"({"password":"wrong-password"})")), "auth.password_wrong");
  // Five wrong in all, one of them a password: locked for everyone who has to prove something.
  auto locked = WithToken(wrong, "GET", "/api/rules");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Code(locked), "auth.locked");
  EXPECT_EQ(Call("POST", "/api/login", R"({"password":"the-password"})").status, 429);
  EXPECT_EQ(WithToken(read, "GET", "/api/rules").status, 200) << "a right token during the lockout";
  EXPECT_EQ(WithToken(read, "GET", "/metrics").status, 200);
  now_ = now_.load() + auth::kLockout;
  EXPECT_FALSE(Login().empty());
}

// A read token (a dashboard's) sees the rule list with the camera's password and the stream key
// hidden as the status shows them; a session and an admin token, which edit rules, get them as
// stored. The hidden form follows each change of the settings.
TEST_F(TokenTest, ReadTokensSeeTheRulesWithoutTheirSecrets) {
  const std::string session = SetUpPassword();
  const std::string read = Make(session, "grafana", "read").second;
  const std::string admin = Make(session, "deploy", "admin").second;
  const std::string source = "rtsp://admin:cam-s3cret@cam.local/stream";
  const std::string target = "rtmps://pub:ingest-pw@ingest.local/live/key-8f3a9c";
  auto made = As(session, "POST", "/api/rules",
                 bj::serialize(bj::object{{"name", "Gate"}, {"source", source}, {"target", target}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = Str(Json(made).at("id"));

  auto addresses = [&](const http::Response& r) -> std::pair<std::string, std::string> {
    EXPECT_EQ(r.status, 200) << r.body;
    bj::value v = Json(r);
    if (!v.is_array() || v.as_array().size() != 1) return {};
    return {Str(v.at(0).at("source")), Str(v.at(0).at("target"))};
  };
  EXPECT_EQ(addresses(As(session, "GET", "/api/rules")), std::pair(source, target));
  EXPECT_EQ(addresses(WithToken(admin, "GET", "/api/rules")), std::pair(source, target));
  for (int round = 0; round < 2; ++round) {  // the second from the kept encoding
    auto masked = WithToken(read, "GET", "/api/rules");
    EXPECT_EQ(addresses(masked), std::pair(std::string("rtsp://admin:xxxxx@cam.local/stream"),
                                           std::string("rtmps://pub:xxxxx@ingest.local/live/key-…")));
    for (const char* secret : {"cam-s3cret", "ingest-pw", "8f3a9c"})
      EXPECT_EQ(masked.body.find(secret), std::string::npos) << secret << " in " << masked.body;
  }

  const std::string moved = "rtmp://ingest.local/app/other-key-77";
  auto changed =
      WithToken(admin, "PUT", "/api/rules/" + id,
                bj::serialize(bj::object{{"name", "Gate"}, {"source", source}, {"target", moved}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(addresses(WithToken(read, "GET", "/api/rules")).second, "rtmp://ingest.local/app/othe…");
  EXPECT_EQ(addresses(WithToken(admin, "GET", "/api/rules")).second, moved);
}

// Bearer requests come without an Origin and pass; one from another origin is refused like any
// request, and a rebound Host name gets nothing, a token or not.
TEST_F(TokenTest, EveryOtherCheckHoldsForBearerRequests) {
  const std::string session = SetUpPassword();
  const std::string admin = Make(session, "deploy", "admin").second;
  http::Headers h = BearerHeaders(admin);
  h.emplace_back("Origin", "http://evil.example");
  auto cross = Send("POST", "/api/rules", kRuleBody, h);
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(Code(cross), "request.cross_origin");
  auto rebound =
      Send("GET", "/api/rules", "", {{"Host", "evil.example:8787"}, {"Authorization", "Bearer " + admin}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(Code(rebound), "request.bad_host");
  auto form = Send("POST", "/api/rules", kRuleBody, BearerHeaders(admin, "text/plain"));
  EXPECT_EQ(form.status, 415);
  EXPECT_TRUE(store_->Rules().empty());
  // Scheme names are case-insensitive, white space around the token is not part of it.
  EXPECT_EQ(
      Send("GET", "/api/rules", "", {{"Host", "127.0.0.1"}, {"Authorization", "bearer  " + admin + " "}})
          .status,
      200);
}

}  // namespace
}  // namespace tarvix::web
