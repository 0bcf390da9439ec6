#include "base/url.hpp"

#include <cctype>

#include "base/text.hpp"

namespace tarvix::base {
namespace {

enum class Mode { Path, Host, Zone, UserPassword, Fragment };

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool should_escape_host(unsigned char c) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

Error escape_error(std::string_view s) {
  return Error::plain("invalid URL escape " + quote(s));
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return fail(escape_error(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") return fail(escape_error(esc));
      if (mode == Mode::Zone && esc != "%25" && v != ' ' &&
          should_escape_host(static_cast<unsigned char>(v))) {
        return fail(escape_error(esc));
      }
      i += 3;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          should_escape_host(static_cast<unsigned char>(c))) {
        return fail(Error::plain("invalid character " + quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parse_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return fail(Error::plain("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!valid_optional_port(colon_port)) {
      return fail(Error::plain("invalid port " + quote(colon_port) + " after host"));
    }
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!valid_optional_port(colon_port)) {
      return fail(Error::plain("invalid port " + quote(colon_port) + " after host"));
    }
  }
  return unescape(host, Mode::Host);
}

bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error parse_authority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!valid_userinfo(userinfo)) return Error::plain("net/url: invalid userinfo");
  auto colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!user) return user.error();
  u.user = *user;
  if (colon != std::string_view::npos) {
    auto pw = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pw) return pw.error();
    u.password = *pw;
    u.has_password = true;
  }
  return {};
}

}  // namespace

Result<Url> parse_url(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(Error::plain("net/url: invalid control character in URL"));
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
      if (i == 0) return fail(Error::plain("missing protocol scheme"));
      u.scheme = to_lower(rest.substr(0, i));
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
        auto f = unescape(frag, Mode::Fragment);
        if (!f) return fail(f.error());
        u.fragment = *f;
      }
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail(Error::plain("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = parse_authority(authority, u)) return fail(e);
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return fail(path.error());
  u.path = *path;
  if (has_frag) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return fail(f.error());
    u.fragment = *f;
  }
  return u;
}

namespace {
std::pair<std::string, std::string> split_host_port(const std::string& hostport) {
  std::string host = hostport, port;
  auto colon = host.rfind(':');
  if (colon != std::string::npos && valid_optional_port(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}
}  // namespace

std::string Url::hostname() const {
  return split_host_port(host).first;
}
std::string Url::port() const {
  return split_host_port(host).second;
}

}  // namespace tarvix::base
