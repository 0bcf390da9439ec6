// Session tokens, API tokens and cookies. No text but a token the manager issued is a valid
// session, also when it is a token with something changed; logging a text out revokes that text
// only. No Bearer credentials but the stored API token pass. A
// cookie value survives a Set-Cookie and the Cookie header that brings it back, less the bytes
// a cookie cannot carry, and never adds attributes.
#include <algorithm>
#include <chrono>

#include <openssl/sha.h>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "base/text.hpp"
#include "config/store.hpp"
#include "fuzz/check.hpp"
#include "http/http.hpp"

using namespace tarvix;
using fuzz::Check;

namespace {

constexpr auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
constexpr std::string_view kAPIToken = "tvx_0123456789abcdef0123456789abcdef";

struct Session {
  config::Store store;
  std::string token;

  Session() : store("/nonexistent/config.json", MakeConfig()) {
    auth::Manager m(store, [] { return kNow; });
    auto t = m.Login("fuzz-password");
    Check(t.has_value(), "login with the stored password");
    token = *t;
  }

  static config::Config MakeConfig() {
    config::Config c = config::Default();
    c.auth.session_secret = std::string(64, '5');
    auto hash = auth::HashPassword("fuzz-password");
    Check(hash.has_value(), "bcrypt");
    c.auth.password_hash = *hash;
    config::Token t;
    t.id = "t-000001";
    t.name = "fuzz";
    t.scope = "read";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kAPIToken.data()), kAPIToken.size(), digest);
    for (unsigned char b : digest) t.hash += fmt::format("{:02x}", b);
    c.auth.tokens.push_back(t);
    return c;
  }
};

bool CookieByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session s;
  std::string_view in = fuzz::Text(data, size);

  // A fresh manager per input: nothing revoked, the same key.
  auth::Manager m(s.store, [] { return kNow; });
  Check(m.Valid(s.token), "the issued token is valid");
  Check(m.Valid(in) == (in == s.token), "only the issued token is valid");
  std::string spliced = s.token.substr(0, size % (s.token.size() + 1)) + std::string(in);
  Check(m.Valid(spliced) == (spliced == s.token), "a changed token is not valid");
  m.Logout(in);
  Check(m.Valid(s.token) == (in != s.token), "a logout revokes that text only");

  const std::string bearer = "Bearer " + std::string(in);
  const bool right = base::Trim(in) == kAPIToken;
  Check(m.PeekBearer(bearer).has_value() == right, "only the stored API token passes");
  Check(m.CheckBearer(bearer).has_value() == right, "a counted check agrees");
  Check(m.PeekBearer("Bearer " + std::string(kAPIToken)).has_value(), "the stored API token passes");

  http::Cookie c;
  c.name = "tarvix_session";
  c.value = std::string(in);
  c.http_only = true;
  c.same_site = "Strict";
  std::string set = c.Text();
  Check(set.find_first_of("\r\n") == std::string::npos, "a Set-Cookie value is one line");
  std::string_view pair = std::string_view(set).substr(0, set.find(';'));
  Check(set.substr(pair.size()) == "; Path=/; HttpOnly; SameSite=Strict", "the value adds no attributes");
  http::Request req;
  req.headers.emplace_back("Cookie", std::string(pair));
  auto back = req.Cookie("tarvix_session");
  std::string kept;
  for (char ch : in) {
    if (CookieByte(ch)) kept += ch;
  }
  Check(back.has_value() && *back == kept, "the cookie comes back with the bytes it can carry");

  http::Request raw;
  raw.headers.emplace_back("Cookie", std::string(in));
  if (auto v = raw.Cookie("tarvix_session")) {
    Check(std::ranges::all_of(*v, CookieByte), "a received value holds only cookie bytes");
  }
  return 0;
}
