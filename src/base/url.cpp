#include "base/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace tarvix::base {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

// RFC 3986's sub-delimiters and the punctuation among its unreserved characters.
constexpr std::string_view kSubDelims = "!$&'()*+,;=";
constexpr std::string_view kUnreservedMarks = "-._~";

bool OneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscapeHost(unsigned char c) {
  // Hosts also keep ":", brackets, angle brackets and the double quote as they stand.
  return !std::isalnum(c) && !OneOf(c, kSubDelims) && !OneOf(c, kUnreservedMarks) && !OneOf(c, ":[]<>\"");
}

Error EscapeError(std::string_view s) {
  return Error::Plain("invalid URL escape " + Quote(s));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      int v = HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]);
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && esc != "%25") return Fail(EscapeError(esc));
      if (mode == Mode::kZone && esc != "%25" && v != ' ' &&
          ShouldEscapeHost(static_cast<unsigned char>(v))) {
        return Fail(EscapeError(esc));
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscapeHost(static_cast<unsigned char>(c))) {
        return Fail(Error::Plain("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  return *PercentDecode(s);  // every escape was checked above
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::Plain("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error::Plain("invalid port " + Quote(colon_port) + " after host"));
    }
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error::Plain("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  return std::ranges::all_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || OneOf(c, kSubDelims) || OneOf(c, kUnreservedMarks) || OneOf(c, ":%@");
  });
}

Error ParseAuthority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::Plain("net/url: invalid userinfo");
  auto colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return user.error();
  u.user = *user;
  if (colon != std::string_view::npos) {
    auto pw = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pw) return pw.error();
    u.password = *pw;
    u.has_password = true;
  }
  return {};
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_blank && s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error::Plain("net/url: invalid control character in URL"));
    }
  }
  Url u;
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_frag = true;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::Plain("missing protocol scheme"));
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      if (has_frag) {
        auto f = Unescape(frag, Mode::kFragment);
        if (!f) return Fail(f.error());
        u.fragment = *f;
      }
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error::Plain("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = ParseAuthority(authority, u)) return Fail(e);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = *path;
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return Fail(f.error());
    u.fragment = *f;
  }
  return u;
}

AddressFault CheckAddress(std::string_view text, std::initializer_list<std::string_view> schemes) {
  if (text.empty()) return AddressFault::kEmpty;
  auto u = ParseUrl(text);
  if (!u) return AddressFault::kScheme;
  for (std::string_view s : schemes) {
    if (EqualFold(u->scheme, s)) return u->host.empty() ? AddressFault::kHost : AddressFault::kNone;
  }
  return AddressFault::kScheme;
}

namespace {
std::pair<std::string, std::string> SplitHostPort(const std::string& hostport) {
  std::string host = hostport, port;
  auto colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}
}  // namespace

std::string Url::Hostname() const {
  return SplitHostPort(host).first;
}
std::string Url::Port() const {
  return SplitHostPort(host).second;
}

}  // namespace tarvix::base
