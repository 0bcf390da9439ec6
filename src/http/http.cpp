// The parts of the HTTP layer that need no networking: request helpers, cookies, the router and
// the static file handler.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "http/http.hpp"

namespace tarvix::http {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment; "+" stays as it is. nullopt for a broken escape.
std::optional<std::string> path_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Escapes what may not stand in a path as it is (a decoded path can hold any byte).
std::string path_escape(std::string_view s) {
  static constexpr std::string_view keep = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// The escaped path of a request target: origin form "/a/b?q", absolute form "http://h/a/b?q".
std::string_view raw_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequal(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Segments are decoded one by one, so an
// escaped "/" stays inside its segment.
std::optional<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> segs;
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    auto dec = path_unescape(path.substr(0, slash));
    if (!dec) return std::nullopt;
    segs.push_back(std::move(*dec));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

bool is_wildcard(const std::string& seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// Cookie names are HTTP tokens.
bool token_char(unsigned char c) {
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_cookie_name(std::string_view n) {
  return !n.empty() &&
         std::ranges::all_of(n, [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

bool cookie_value_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A received cookie value: surrounding quotes removed; nullopt when a byte is not allowed.
std::optional<std::string> parse_cookie_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char c : v) {
    if (!cookie_value_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(v);
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view content_type_for(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> types = {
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
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (auto it = types.find(ext); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

std::string Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!iequal(k, "cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trim_space(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      if (n != name || !valid_cookie_name(n)) continue;
      auto value =
          parse_cookie_value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (value) return value;
    }
  }
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequal(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

Response plain_error(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.set_header("X-Content-Type-Options", "nosniff");
  r.body = fmt::format("{}\n", text);
  return r;
}

std::string Cookie::text() const {
  if (!valid_cookie_name(name)) return {};
  // Bytes a cookie value cannot carry are dropped, so a value can never add attributes.
  std::string v;
  for (char c : value) {
    if (cookie_value_byte(static_cast<unsigned char>(c))) v += c;
  }
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  std::string out = fmt::format("{}={}", name, v);
  if (!path.empty()) {
    std::string p;
    for (char c : path) {
      if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != ';') p += c;
    }
    out += "; Path=" + p;
  }
  if (expires) out += "; Expires=" + http_date(*expires);
  if (max_age) out += fmt::format("; Max-Age={}", *max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (same_site == "Lax" || same_site == "Strict" || same_site == "None") out += "; SameSite=" + same_site;
  return out;
}

void Router::handle(std::string_view pattern, Handler h) {
  Route r;
  auto space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = trim_space(pattern.substr(space + 1));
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

bool Router::matches(const Route& r, const std::vector<std::string>& segs) {
  if (r.prefix ? segs.size() <= r.segments.size() : segs.size() != r.segments.size()) return false;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    if (is_wildcard(r.segments[i]) ? segs[i].empty() : segs[i] != r.segments[i]) return false;
  }
  return true;
}

bool Router::more_specific(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.prefix && a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool wa = is_wildcard(a.segments[i]), wb = is_wildcard(b.segments[i]);
    if (wa != wb) return !wa;
  }
  return !a.method.empty() && b.method.empty();
}

Response Router::dispatch(Request& req) const {
  auto segs = split_path(req.target.empty() ? std::string_view(req.path) : raw_path(req.target));
  if (!segs) return plain_error(400, "400 Bad Request");
  auto method_ok = [&](const Route& r) {
    return r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
  };
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (method_ok(r) && matches(r, *segs) && (!best || more_specific(r, *best))) best = &r;
  }
  if (best) {
    req.params.clear();
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
      const auto& s = best->segments[i];
      if (is_wildcard(s)) req.params[s.substr(1, s.size() - 2)] = (*segs)[i];
    }
    return best->handler(req);
  }
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (r.method.empty() || !matches(r, *segs)) continue;
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) return plain_error(404, "404 page not found");
  std::ranges::sort(allowed);
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  Response res = plain_error(405, "Method Not Allowed");
  res.set_header("Allow", std::move(allow));
  return res;
}

Handler Router::handler() const {
  return [this](const Request& req) {
    Request copy = req;
    return dispatch(copy);
  };
}

Handler static_files(std::vector<StaticFile> files) {
  std::unordered_map<std::string_view, std::string_view> by_path;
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
      r.set_header("Location",
                   fmt::format("{}{}", path_escape(dir),
                               q == std::string_view::npos ? std::string_view() : target.substr(q)));
      return r;
    }
    std::string name = path.ends_with("/") ? std::string(path) + "index.html" : std::string(path);
    auto it = by_path.find(name);
    if (it == by_path.end()) return plain_error(404, "404 page not found");
    Response r;
    r.set_header("Content-Type", std::string(content_type_for(name)));
    r.body = std::string(it->second);
    return r;
  };
}

}  // namespace tarvix::http
