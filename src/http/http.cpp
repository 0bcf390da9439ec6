// The parts of the HTTP layer that need no networking: request helpers, cookies, the router and
// the static file handler.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "http/http.hpp"

namespace tarvix::http {

namespace {

// Escapes what may not stand in a path as it is (a decoded path can hold any byte).
std::string PathEscape(std::string_view s) {
  // "%", "?" and "#" are missing from this list because unescaped they would change how the
  // resulting address is read.
  return base::PercentEncode(s, "-._~/!$&'()*+,;=:@");
}

// The escaped path of a request target: origin form "/a/b?q", absolute form "http://h/a/b?q".
std::string_view RawPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && base::EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Segments are decoded one by one, so an
// escaped "/" stays inside its segment.
std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  // A target such as "*" has no leading slash and ends here, which Dispatch answers with 400, as
  // it does a failed decode.
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    // Cutting at "/" before decoding is what keeps "/a%2Fb" a single segment "a/b"; the other
    // order would make two.
    auto dec = base::PercentDecode(path.substr(0, slash));  // "+" stays as it is
    if (!dec) return std::nullopt;
    segs.push_back(std::move(*dec));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

bool IsWildcard(const std::string& seg) {
  // At least one character is needed between the braces, since it becomes the parameter's name;
  // "{}" is matched as literal text.
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// Cookie names are HTTP tokens.
bool TokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidCookieName(std::string_view n) {
  return !n.empty() &&
         std::ranges::all_of(n, [](char c) { return TokenChar(static_cast<unsigned char>(c)); });
}

bool CookieValueByte(unsigned char c) {
  // Space and comma are let through. Cookie::Text puts quotes around a value that holds either,
  // and ParseCookieValue takes them off again.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A received cookie value: surrounding quotes removed; nullopt when a byte is not allowed.
std::optional<std::string> ParseCookieValue(std::string_view v) {
  // The size check keeps a lone quote from counting as both ends; it then fails the byte test
  // below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char c : v) {
    if (!CookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(v);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view ContentTypeFor(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension and
  // gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace

// Returns the first match, ignoring case. A missing header and an empty one look the same to the
// caller.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// Dispatch fills params from the wildcards of the chosen route, so inside a handler a name the
// pattern lacks gives an empty string.
std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

// Goes through every Cookie header in order and returns the first pair with this exact,
// case-sensitive name and an acceptable value. A pair with a bad value is skipped, so a later
// duplicate can still answer.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!base::EqualFold(k, "cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      if (n != name || !ValidCookieName(n)) continue;
      // The split is at the first "=", so "k=a=b" has the value "a=b"; a part without "=" has an
      // empty value.
      auto value = ParseCookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (value) return value;
    }
  }
  return std::nullopt;
}

void Response::SetHeader(std::string name, std::string value) {
  // Removes every header of that name, whatever its case, so one remains. This must come before
  // the move below, because the lambda reads name.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Text() const {
  std::string out;
  // The content is body followed by the pieces in order; BodySize adds up the same parts, so the
  // string is allocated once.
  out.reserve(BodySize());
  out += body;
  for (std::string_view p : pieces) out += p;
  return out;
}

std::size_t Response::BodySize() const {
  std::size_t n = body.size();
  for (std::string_view p : pieces) n += p.size();
  return n;
}

Response PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = fmt::format("{}\n", text);
  return r;
}

Response BusyReply() {
  Response r = PlainError(503, "503 Service Unavailable");
  r.SetHeader("Retry-After", "1");
  return r;
}

std::string Cookie::Text() const {
  // A name that is not a token yields an empty string instead of a header value, so callers have
  // to expect that.
  if (!ValidCookieName(name)) return {};
  // Bytes a cookie value cannot carry are dropped, so a value can never add attributes.
  std::string v;
  for (char c : value) {
    if (CookieValueByte(static_cast<unsigned char>(c))) v += c;
  }
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  std::string out = fmt::format("{}={}", name, v);
  if (!path.empty()) {
    std::string p;
    for (char c : path) {
      // Dropping ";" and control bytes keeps a path from starting another attribute or another
      // header line.
      if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != ';') p += c;
    }
    out += "; Path=" + p;
  }
  if (expires) out += "; Expires=" + base::FormatHttpDate(*expires);
  // Zero and negative ages are both written as "Max-Age=0", which makes the browser drop the
  // cookie at once; an unset age writes nothing.
  if (max_age) out += fmt::format("; Max-Age={}", *max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  // Any other spelling, lower case included, leaves the attribute out.
  if (same_site == "Lax" || same_site == "Strict" || same_site == "None") out += "; SameSite=" + same_site;
  return out;
}

// Splits a pattern into method, segments and the prefix flag. "GET /api/{id}" gives GET with
// {"api", "{id}"}; "/ui/" gives any method, {"ui"} and prefix; "/" is a prefix with no segments. A
// bad pattern throws before the route is stored.
void Router::Handle(std::string_view pattern, http::Handler h, Work work) {
  Route r;
  r.work = work;
  auto space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = TrimSpace(pattern.substr(space + 1));
  }
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("http: bad route pattern: " + std::string(pattern));
  path.remove_prefix(1);
  if (path.empty() || path.back() == '/') {
    r.prefix = true;
    if (!path.empty()) path.remove_suffix(1);
  }
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string seg(path.substr(0, slash));
    if (seg.empty()) throw std::invalid_argument("http: bad route pattern: " + std::string(pattern));
    r.segments.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

bool Router::Matches(const Route& r, const std::vector<std::string>& segs) {
  // A prefix route needs at least one segment more than its own: {"ui"} takes "/ui/", split as
  // {"ui", ""}, but not "/ui". The "/" route has none and SplitPath returns at least one, so it
  // takes every path. This check also keeps segs[i] below in range.
  if (r.prefix ? segs.size() <= r.segments.size() : segs.size() != r.segments.size()) return false;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    if (IsWildcard(r.segments[i]) ? segs[i].empty() : segs[i] != r.segments[i]) return false;
  }
  return true;
}

// Orders two routes that match the same request: exact before prefix, then the longer prefix, then
// a literal at the leftmost place where only one has a wildcard. "/a/b" thus beats "/a/{x}". The
// method counts last, so "/a/b" without a method also beats "GET /a/{x}".
bool Router::MoreSpecific(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.prefix && a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool wa = IsWildcard(a.segments[i]), wb = IsWildcard(b.segments[i]);
    if (wa != wb) return !wa;
  }
  return !a.method.empty() && b.method.empty();
}

std::optional<const Router::Route*> Router::Find(const Request& req, std::vector<std::string>& segs) const {
  // The raw target is preferred because its escapes are intact; the path is used only when there
  // is no target.
  auto split = SplitPath(req.target.empty() ? std::string_view(req.path) : RawPath(req.target));
  if (!split) return std::nullopt;
  segs = std::move(*split);
  auto method_ok = [&](const Route& r) {
    // A GET route also answers HEAD, and a route without a method answers all of them.
    return r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
  };
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // Only a strictly more specific route replaces best, so on a tie the one registered first
    // stays.
    if (method_ok(r) && Matches(r, segs) && (!best || MoreSpecific(r, *best))) best = &r;
  }
  // A null best still makes a filled optional: nullopt means the path could not be split (400),
  // null means no route fits (404 or 405). segs is set in the second case, and Dispatch relies on
  // it.
  return best;
}

bool Router::Quick(const Request& req) const {
  std::vector<std::string> segs;
  auto found = Find(req, segs);
  // Requests without a route count as quick too, since Dispatch answers them with an error and
  // runs no handler.
  return !found || !*found || (*found)->work == Work::kQuick;
}

Response Router::Dispatch(Request& req) const {
  std::vector<std::string> segs;
  auto found = Find(req, segs);
  if (!found) return PlainError(400, "400 Bad Request");
  if (const Route* best = *found) {
    req.params.clear();
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
      const auto& s = best->segments[i];
      // The name is the segment without its braces, so "{id}" matched against "7" sets
      // params["id"] to "7". Segments beyond a prefix are not stored.
      if (IsWildcard(s)) req.params[s.substr(1, s.size() - 2)] = segs[i];
    }
    return best->handler(req);
  }
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    // Find has already failed, so a route that matches the path here was refused for its method
    // alone.
    if (r.method.empty() || !Matches(r, segs)) continue;
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) return PlainError(404, "404 page not found");
  std::ranges::sort(allowed);
  // unique removes only neighbours, hence the sort. Two matching GET routes give GET, GET, HEAD,
  // HEAD and end as "GET, HEAD".
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  Response res = PlainError(405, "Method Not Allowed");
  res.SetHeader("Allow", std::move(allow));
  return res;
}

Handler Router::Handler() const {
  return [this](const Request& req) {
    // Dispatch writes params, so it works on a copy. The handler keeps a pointer to this router,
    // which must outlive it.
    Request copy = req;
    return Dispatch(copy);
  };
}

Handler StaticFiles(std::vector<StaticFile> files) {
  std::unordered_map<std::string_view, std::string_view> by_path;
  // The map holds views, not copies, so the bytes behind each path and content must outlive the
  // returned handler. For a repeated path the first file stays.
  for (const auto& f : files) by_path.emplace(f.path, f.content);
  return [by_path = std::move(by_path)](const Request& req) {
    std::string_view path = req.path;
    if (path.ends_with("/index.html")) {
      // The index is only ever served under its directory's own address.
      // A Location that began with "//" would name another host; one leading "/" keeps it here.
      std::string_view dir = path.substr(0, path.size() - 10);
      while (dir.starts_with("//")) dir.remove_prefix(1);
      Response r;
      r.status = 301;
      std::string_view target = req.target;
      auto q = target.find('?');
      r.SetHeader("Location",
                  fmt::format("{}{}", PathEscape(dir),
                              q == std::string_view::npos ? std::string_view() : target.substr(q)));
      return r;
    }
    // A directory address is looked up as its index, "/ui/" as "/ui/index.html"; using name below
    // also gives it the HTML content type.
    std::string name = path.ends_with("/") ? std::string(path) + "index.html" : std::string(path);
    auto it = by_path.find(name);
    if (it == by_path.end()) return PlainError(404, "404 page not found");
    Response r;
    r.SetHeader("Content-Type", std::string(ContentTypeFor(name)));
    r.body = std::string(it->second);
    return r;
  };
}

}  // namespace tarvix::http
