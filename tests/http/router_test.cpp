// The router, cookies and the static file handler, called directly (no sockets).
#include <gtest/gtest.h>

#include <chrono>

#include "http/http.hpp"
#include "support/support.hpp"

namespace tarvix::http_test {
// Checks routing, cookies and static file replies by filling in Request values by hand and
// comparing the fields of what comes back. The routing tests share the table built by ApiRouter,
// whose handlers echo their own pattern and parameters, so a reply's body tells which route won.
// Dispatch and Quick are both run against that table, so changing a route there can shift the
// expectations of both tests. The static file test serves the tree from TestUi and compares its
// bodies with the files under tests/http/ui.
std::vector<http::StaticFile> TestUi();
}

namespace tarvix::http {
namespace {

// A route table shaped like the admin API's: each handler answers its name and its params.
Router ApiRouter() {
  Router r;
  // The inner lambda copies the name because the outer call's parameter is gone by the time the
  // router runs the handler.
  auto named = [](std::string name) {
    return [name](const Request& req) {
      Response res;
      res.body = name;
      for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
      return res;
    };
  };
  // The catch-all is registered for GET alone, so an unmatched path gives 200 for GET and HEAD but
  // 405 for other methods.
  for (const char* p :
       {"GET /api/state", "POST /api/login", "GET /api/rules", "POST /api/rules", "PUT /api/rules/{id}",
        "DELETE /api/rules/{id}", "POST /api/rules/{id}/start", "GET /api/rules/{id}/log", "GET /"}) {
    // A string_view makes the comparisons below compare text; comparing the raw pointers would
    // compare addresses.
    std::string_view pattern = p;
    bool quick = pattern == "GET /api/state" || pattern == "GET /api/rules/{id}/log" || pattern == "GET /";
    r.Handle(p, named(p), quick ? Work::kQuick : Work::kMayBlock);
  }
  return r;
}

// Only method and target are set: Dispatch itself must derive the path and the parameters. A HEAD
// request runs the GET handler and its body stays in the Response.
TEST(Router, RouteTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // The path is split into segments before escapes are decoded, so a%2Fb%20c+d is one segment and
  // yields the id "a/b c+d", with the plus kept. Allow joins the methods of all routes that match
  // the path, sorted: for PATCH /api/rules/x, DELETE and PUT come from {id}, GET from the
  // catch-all, and HEAD comes with GET. A broken escape gives 400 even where the catch-all would
  // match.
  const Case cases[] = {
      {"GET", "/api/state", 200, "GET /api/state", ""},
      {"HEAD", "/api/state", 200, "GET /api/state", ""},
      {"GET", "/api/state?x=1", 200, "GET /api/state", ""},
      {"PUT", "/api/state", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/rules", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/api/rules/r-1/log", 200, "GET /api/rules/{id}/log id=r-1", ""},
      {"POST", "/api/rules/r-1/start", 200, "POST /api/rules/{id}/start id=r-1", ""},
      {"PUT", "/api/rules/a%2Fb%20c+d", 200, "PUT /api/rules/{id} id=a/b c+d", ""},
      {"PUT", "/api/rules/%E2%82%AC", 200, "PUT /api/rules/{id} id=\xE2\x82\xAC", ""},
      {"GET", "/api/rules/r-1/stop", 200, "GET /", ""},  // the catch-all takes GET paths nobody else does
      {"POST", "/api/rules/r-1/stop", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/rules/", 405, "Method Not Allowed\n", "GET, HEAD"},  // {id} needs a non-empty segment
      {"GET", "/api/login", 200, "GET /", ""},
      {"HEAD", "/api/login", 200, "GET /", ""},
      {"PATCH", "/api/rules/x", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
      {"GET", "/", 200, "GET /", ""},
      {"GET", "/deep/er/path.js", 200, "GET /", ""},
      {"GET", "http://example.com/api/state", 200, "GET /api/state", ""},
      {"GET", "/api/rules/%zz/log", 400, "400 Bad Request\n", ""},
      {"GET", "/api/state%", 400, "400 Bad Request\n", ""},
  };
  Router r = ApiRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    Response res = r.Dispatch(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Both stay empty when the header is absent, so an empty expected allow also checks that no
    // methods were announced.
    std::string allow, type;
    for (const auto& [k, v] : res.headers) {
      if (k == "Allow") allow = v;
      if (k == "Content-Type") type = v;
    }
    EXPECT_EQ(allow, c.allow);
    // The echo handlers set no Content-Type, so the type is checked just for the router's own
    // error replies.
    if (c.status != 200) {
      EXPECT_EQ(type, "text/plain; charset=utf-8");
    }
  }
}

// Quick is the route's own mark, found by the same match as Dispatch's; the router's own
// answers need no thread.
TEST(Router, QuickFollowsTheRouteThatTakesTheRequest) {
  const struct {
    std::string method, target;
    bool quick;
  } cases[] = {
      {"GET", "/api/state", true},         {"HEAD", "/api/state", true},
      {"GET", "/api/rules", false},        {"POST", "/api/rules", false},
      {"GET", "/api/rules/r-1/log", true}, {"POST", "/api/rules/r-1/start", false},
      {"DELETE", "/api/rules/r-1", false}, {"GET", "/api/rules/r-1/stop", true},  // the catch-all
      {"PATCH", "/api/rules/x", true},     {"GET", "/api/rules/%zz/log", true},
  };
  Router r = ApiRouter();
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.target = c.target;
    EXPECT_EQ(r.Quick(req), c.quick) << c.method << " " << c.target;
  }
}

// Needs a table of its own: with the catch-all, the unknown path would give 200 or 405 and never
// reach 404.
TEST(Router, NotFoundWithoutCatchAll) {
  Router r;
  r.Handle("POST /api/login", [](const Request&) { return Response{}; });
  for (const char* m : {"GET", "POST", "DELETE"}) {
    Request req;
    req.method = m;
    req.target = "/api/nothing";
    Response res = r.Dispatch(req);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  Request get;
  get.method = "GET";
  get.target = "/api/login";
  Response res = r.Dispatch(get);
  EXPECT_EQ(res.status, 405);
  // Calling back() on an empty vector is undefined, so the test stops here if there are no
  // headers. The next check also relies on Allow being the last header added; HEAD is not listed
  // because no GET route matches.
  ASSERT_FALSE(res.headers.empty());
  EXPECT_EQ(res.headers.back(), (std::pair<std::string, std::string>("Allow", "POST")));
}

// The three patterns lack a leading slash, lack a path, and hold an empty segment. The refusal
// comes from Handle itself, before any request is dispatched.
TEST(Router, BadPatternsAreRefused) {
  Router r;
  for (const char* p : {"GET api", "GET", "GET /a//b"}) {
    EXPECT_THROW(r.Handle(p, [](const Request&) { return Response{}; }), std::invalid_argument) << p;
  }
}

TEST(Cookies, Parse) {
  struct Case {
    std::vector<std::string> headers;
    std::string name;
    // nullopt means that no such cookie was sent; an empty string means that it was sent with an
    // empty value.
    std::optional<std::string> want;
  };
  // The first usable match wins across all Cookie headers. A value with a backslash is skipped,
  // not returned, and the search goes on to "good"; surrounding quotes are removed.
  const Case cases[] = {
      {{"tarvix_session=abc"}, "tarvix_session", "abc"},
      {{"a=1; tarvix_session=abc; b=2"}, "tarvix_session", "abc"},
      {{"a=1;tarvix_session=first;tarvix_session=second"}, "tarvix_session", "first"},
      {{"a=1", "tarvix_session=from-second-header"}, "tarvix_session", "from-second-header"},
      {{"tarvix_session=\"quoted\""}, "tarvix_session", "quoted"},
      {{"tarvix_session="}, "tarvix_session", ""},
      {{"tarvix_session=bad\\value; tarvix_session=good"}, "tarvix_session", "good"},
      {{"Tarvix_Session=abc"}, "tarvix_session", std::nullopt},  // names are case-sensitive
      {{"tarvix_sessionx=abc; xtarvix_session=abc"}, "tarvix_session", std::nullopt},
      {{}, "tarvix_session", std::nullopt},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& h : c.headers) req.headers.emplace_back("Cookie", h);
    // A decoy in each case: a lookup that read other headers would return "nope" where nullopt is
    // expected.
    req.headers.emplace_back("X-Other", "tarvix_session=nope");
    EXPECT_EQ(req.Cookie(c.name), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

TEST(Cookies, SetCookieText) {
  using namespace std::chrono;
  Cookie session;
  session.name = "tarvix_session";
  session.value = "1.abc.def";
  session.max_age = 43200;
  session.http_only = true;
  session.same_site = "Strict";
  EXPECT_EQ(session.Text(), "tarvix_session=1.abc.def; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");

  Cookie gone;
  gone.name = "tarvix_session";
  // A negative age is written as Max-Age=0, which makes the browser drop the cookie at once. An
  // age left unset writes no Max-Age, as the `full` cookie shows.
  gone.max_age = -1;
  gone.http_only = true;
  gone.same_site = "Strict";
  EXPECT_EQ(gone.Text(), "tarvix_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  Cookie full;
  full.name = "n";
  full.value = "v w";
  // sys_days is midnight UTC, so adding the time of day gives 08:49:37 GMT with no time zone
  // involved.
  full.expires = sys_days{year{1994} / November / 6} + 8h + 49min + 37s;
  full.secure = true;
  full.same_site = "Lax";
  EXPECT_EQ(full.Text(), "n=\"v w\"; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Secure; SameSite=Lax");

  // A value cannot smuggle attributes in.
  Cookie evil;
  evil.name = "n";
  // The semicolon, CR and LF are dropped while the space stays, so the remaining "x Domain=evil"
  // is written in quotes as one value.
  evil.value = "x; Domain=evil\r\n";
  // Clearing the default "/" leaves the Path attribute out.
  evil.path.clear();
  EXPECT_EQ(evil.Text(), "n=\"x Domain=evil\"");
  Cookie bad;
  // A space is not allowed in a cookie name, and the whole text comes back empty, not a repaired
  // name.
  bad.name = "bad name";
  EXPECT_EQ(bad.Text(), "");
}

TEST(StaticFiles, ServesTheEmbeddedTree) {
  Handler h = StaticFiles(http_test::TestUi());
  struct Case {
    std::string target;
    int status;
    std::string type, location;
  };
  // The redirect cuts "index.html" off the path, reduces leading slashes to one and keeps the
  // query: "////evil.example/index.html?x=1" becomes "/evil.example/?x=1". Double slashes further
  // in stay, as in "/docs//".
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/app.js", 200, "text/javascript; charset=utf-8", ""},
      {"/style.css", 200, "text/css; charset=utf-8", ""},
      {"/favicon.svg", 200, "image/svg+xml", ""},
      {"/empty.txt", 200, "text/plain; charset=utf-8", ""},
      {"/index.html", 301, "", "/"},
      {"/index.html?lang=ru", 301, "", "/?lang=ru"},
      {"/docs//index.html", 301, "", "/docs//"},
      // A Location starting with "//" would send the browser to another host.
      {"//evil.example/index.html", 301, "", "/evil.example/"},
      {"////evil.example/index.html?x=1", 301, "", "/evil.example/?x=1"},
      {"//index.html", 301, "", "/"},
      {"/missing.js", 404, "text/plain; charset=utf-8", ""},
      {"/app.js/", 404, "text/plain; charset=utf-8", ""},
      {"/ui/app.js", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    req.method = "GET";
    req.target = c.target;
    // No router runs here, so the test fills in the path itself. Without a '?', find returns npos
    // and substr takes the whole target.
    req.path = c.target.substr(0, c.target.find('?'));
    Response res = h(req);
    EXPECT_EQ(res.status, c.status);
    std::map<std::string, std::string> hs(res.headers.begin(), res.headers.end());
    // Indexing the map yields an empty string for an absent header, which is how the table writes
    // "not sent".
    EXPECT_EQ(hs["Content-Type"], c.type);
    EXPECT_EQ(hs["Location"], c.location);
    EXPECT_EQ(hs.count("Cache-Control"), 0u);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
    }
    if (c.status == 200) {
      // The root is answered with the index page, so its body is compared with that file.
      std::string file = c.target == "/" ? "/index.html" : c.target;
      EXPECT_EQ(res.body, testing::ReadFile(std::string(TARVIX_SOURCE_DIR) + "/tests/http/ui" + file));
    }
  }
}

}  // namespace
}  // namespace tarvix::http
