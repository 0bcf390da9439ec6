/*
 * Guards the panel with one bcrypt-hashed password, signed session tokens and named API tokens.
 * Login, ChangePassword and CheckBasic test the password through Attempt, whose failure count and
 * lockout are shared with wrong tokens in CheckBearer. Sessions are not stored: Issue signs an
 * expiry with a key derived from the settings, and Verify computes the signature again; only
 * logged-out tokens are remembered. The store's update callbacks take mu_, so code that holds mu_
 * must not call the store: snapshots and keys are fetched before locking.
 */
#include "auth/auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "faults/faults.hpp"

namespace tarvix::auth {
using base::Error;

namespace {

// The cost is an exponent: 10 means 2^10 = 1024 rounds. A stored hash carries its own cost, so
// changing this affects new passwords only.
constexpr unsigned long kBcryptCost = 10;
// Placed between the session secret and the password hash when the signing key is derived.
constexpr char kKeySeparator = '\n';

std::string ToHex(const unsigned char* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

// Standard base64 with or without padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // acc is not cleared between characters: old bits fall off the top and the mask picks the eight
  // wanted. "TQ" is 19 and 16, so acc is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, the
  // letter M, and 4 bits are left over.
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : in) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Two characters in the last group leave 4 bits, three leave 2 and a full group none; a single
  // one leaves 6, too few for a byte.
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

// Checks the outer shape only. The 60 characters are a prefix such as "$2a$10$" (7), the salt (22)
// and the hash (31).
bool IsBcrypt(std::string_view h) {
  return h.size() == 60 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
         h[3] == '$';
}

constexpr std::string_view kTokenPrefix = "tvx_";
constexpr std::size_t kTokenBytes = 16;

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return ToHex(digest, sizeof digest);
}

std::chrono::system_clock::time_point FromSeconds(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

}  // namespace

std::string_view ScopeName(Scope s) {
  return s == Scope::kAdmin ? "admin" : "read";
}

std::optional<Scope> ParseScope(std::string_view name) {
  if (name == "read") return Scope::kRead;
  if (name == "admin") return Scope::kAdmin;
  return std::nullopt;
}

base::Result<std::string> HashPassword(std::string_view password) {
  // bcrypt reads no more than 72 bytes, so longer passwords that share those would match each
  // other. This limit counts bytes, while the minimum in SetPassword counts code points.
  if (password.size() > kMaxPasswordBytes) {
    return base::Fail(Error::Plain("bcrypt: password length exceeds 72 bytes"));
  }
  // crypt_rn reads a C string: a NUL would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(Error::Plain("bcrypt: password contains a NUL byte"));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, crypt_gensalt_rn draws the salt from the operating system.
  if (!crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting)) {
    return base::Fail(Error::Sys("bcrypt: salt", errno));
  }
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: keep it off the handler's stack
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  // Both failure signs of the crypt family are tested, null and a string starting with '*'. EINVAL
  // stands in when errno is 0, so that the error does not carry the code for success.
  if (!h || h[0] == '*') return base::Fail(Error::Sys("bcrypt", errno ? errno : EINVAL));
  return std::string(h);
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  // crypt_rn would also verify DES or MD5 settings: accept bcrypt only.
  if (!IsBcrypt(hash) || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), stored(hash);
  // The stored hash doubles as the setting: crypt_rn takes version, cost and salt from its front,
  // so the right password gives the same string again. Lengths are compared first because
  // CRYPTO_memcmp reads stored.size() bytes from both.
  const char* h = crypt_rn(pw.c_str(), stored.c_str(), data.get(), sizeof *data);
  return h && std::strlen(h) == stored.size() && CRYPTO_memcmp(h, stored.data(), stored.size()) == 0;
}

Manager::Manager(config::Store& cfg, Clock now, RevocationLimits limits)
    : cfg_(cfg), now_(std::move(now)), limits_(limits) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

bool Manager::NeedsSetup() const {
  return cfg_.Snapshot()->auth.password_hash.empty();
}

Error Manager::SetInitialPassword(std::string_view password) {
  return SetPassword(password, true);
}

Error Manager::ChangePassword(std::string_view old_password, std::string_view new_password) {
  // A signed-in session must not become a way to guess past the lockout.
  if (Error e = Attempt(old_password)) return e;
  return SetPassword(new_password, false);
}

Error Manager::SetPassword(std::string_view password, bool only_if_unset) {
  // Refused before the hash: anyone may ask, and bcrypt is what a flood of them would cost.
  if (only_if_unset && !NeedsSetup()) return faults::AuthPasswordSet();
  if (base::CodePoints(password) < kMinPasswordLength) return faults::AuthPasswordWeak();
  auto hash = HashPassword(password);
  if (!hash) return hash.error();
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    // Again under the store's lock: another setup may have come first meanwhile.
    if (only_if_unset && !c.auth.password_hash.empty()) return faults::AuthPasswordSet();
    // The hash is part of what Key() digests and has a fresh salt, so every session token issued
    // before stops verifying, even if the same password is set again.
    c.auth.password_hash = *hash;
    return {};
  });
  if (!err) {
    // Entries name the old hash and would never match again; drop them now.
    std::lock_guard lock(mu_);
    basic_.clear();
  }
  return err;
}

// Hands back in used the very hash the password was compared with, since the settings may change
// while bcrypt runs. Before setup the result is false and used is left alone.
bool Manager::Check(std::string_view password, std::string* used) const {
  std::string hash = cfg_.Snapshot()->auth.password_hash;
  if (hash.empty()) return false;
  bool ok = ComparePassword(hash, password);
  if (used) *used = std::move(hash);
  return ok;
}

Error Manager::Attempt(std::string_view password, std::string* used) {
  // Attempts wait here for their turn, and only then look at the lock: the fifth failure's
  // lock is seen by every attempt that was waiting behind it.
  std::lock_guard turn(check_mu_);
  {
    std::lock_guard lock(mu_);
    if (now_() < locked_till_) return faults::AuthLocked();
  }
  // bcrypt takes tens of milliseconds: token checks must not wait behind it.
  bool ok = Check(password, used);
  std::lock_guard lock(mu_);
  if (!ok) {
    // The attempt that reaches the limit is still answered as wrong; the next one sees the lock.
    // The count restarts at zero, so after the lockout the full number of tries is available
    // again.
    if (++fails_ >= kMaxFails) {
      fails_ = 0;
      locked_till_ = now_() + kLockout;
    }
    return faults::AuthPasswordWrong();
  }
  fails_ = 0;
  locked_till_ = {};
  return {};
}

base::Result<std::string> Manager::Login(std::string_view password) {
  if (Error e = Attempt(password)) return base::Fail(e);
  return Issue();
}

Error Manager::CheckBasic(std::string_view authorization) {
  std::string value = base::Trim(authorization);
  auto blank = value.find(' ');
  if (blank == std::string::npos || !base::EqualFold(value.substr(0, blank), "Basic")) {
    return Error::Plain("auth: not basic credentials");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  // The cache is keyed by a digest of the header, so basic_ does not hold the password itself.
  const std::string key(reinterpret_cast<const char*>(digest), sizeof digest);
  const std::string current = cfg_.Snapshot()->auth.password_hash;
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    std::erase_if(basic_, [now](const auto& e) { return e.second.until <= now; });
    auto it = basic_.find(key);
    // A hit skips bcrypt and the lockout, so a client already accepted keeps working while others
    // guess. The hash comparison refuses entries made under an earlier password.
    if (it != basic_.end() && !current.empty() && it->second.hash == current) return {};
  }
  auto decoded = Base64Decode(base::Trim(value.substr(blank + 1)));
  auto colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos) return Error::Plain("auth: malformed basic credentials");
  std::string used;
  // The first colon ends the user name, which is ignored: "admin:a:b" gives the password "a:b".
  // Malformed headers returned above and do not count as failures.
  if (Error e = Attempt(std::string_view(*decoded).substr(colon + 1), &used)) return e;
  std::lock_guard lock(mu_);
  // If the password changed while Attempt ran, used is the old hash, and the lookup above will not
  // take this entry.
  basic_.insert_or_assign(key, BasicEntry{now_() + kBasicTTL, std::move(used)});
  return {};
}

base::Result<NewToken> Manager::CreateToken(std::string_view name, Scope scope) {
  config::Token t;
  t.name = std::string(name);
  t.scope = std::string(ScopeName(scope));
  t.created = NowSeconds();
  NewToken made;
  made.token = std::string(kTokenPrefix) + base::MustRandomHex("auth", kTokenBytes);
  // Only the hash goes into the settings; the token itself leaves in the return value and cannot
  // be recovered from the store.
  t.hash = Sha256Hex(made.token);
  // Checked before the store's lock is taken; the store checks the whole document again.
  if (Error e = t.Validate()) return base::Fail(e);
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    if (c.auth.tokens.size() >= kMaxTokens) return faults::TokenLimit();
    // Drawn inside the update, so that no other token can take the id between the test for
    // duplicates and push_back.
    t.id = "t-" + base::MustRandomHex("auth", 3);
    for (int draw = 0;
         draw < 1000 && std::ranges::any_of(c.auth.tokens, [&](auto& o) { return o.id == t.id; }); ++draw) {
      t.id = "t-" + base::MustRandomHex("auth", 3);
    }
    c.auth.tokens.push_back(t);
    std::lock_guard lock(mu_);
    // Each save made here for tokens also carries the uses noted in memory, so the file catches up
    // without a write per request.
    MergeUseLocked(c);
    return {};
  });
  if (err) {
    OPENSSL_cleanse(made.token.data(), made.token.size());
    return base::Fail(err);
  }
  ClearSavedUse();
  made.id = t.id;
  return made;
}

Error Manager::RevokeToken(std::string_view id) {
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.auth.tokens, id, &config::Token::id);
    if (it == c.auth.tokens.end()) return faults::TokenNotFound();
    c.auth.tokens.erase(it);
    std::lock_guard lock(mu_);
    MergeUseLocked(c);
    return {};
  });
  // This also drops the revoked token's own entry from used_, as its id is no longer in the
  // settings.
  if (!err) ClearSavedUse();
  return err;
}

std::vector<TokenInfo> Manager::Tokens() const {
  auto cfg = cfg_.Snapshot();
  std::vector<TokenInfo> out;
  std::lock_guard lock(mu_);
  for (const config::Token& t : cfg->auth.tokens) {
    TokenInfo info;
    info.id = t.id;
    info.name = t.name;
    info.scope = ParseScope(t.scope).value_or(Scope::kRead);
    info.created = FromSeconds(t.created);
    std::int64_t used = t.last_used;
    // Memory may be ahead of the file, so the later time wins. Zero in both means no use is known,
    // and last_used stays unset.
    if (auto it = used_.find(t.id); it != used_.end()) used = std::max(used, it->second);
    if (used > 0) info.last_used = FromSeconds(used);
    out.push_back(std::move(info));
  }
  return out;
}

// Has three outcomes: an error when the header is not a bearer header, a null pointer when no
// token matches, or the match. The pointer leads into cfg, so the caller must keep its snapshot
// while using it.
base::Result<const config::Token*> Manager::FindBearer(const config::Config& cfg,
                                                       std::string_view authorization) const {
  std::string value = base::Trim(authorization);
  auto blank = value.find(' ');
  if (blank == std::string::npos || !base::EqualFold(value.substr(0, blank), "Bearer")) {
    return base::Fail(Error::Plain("auth: not bearer credentials"));
  }
  std::string hash = Sha256Hex(base::Trim(value.substr(blank + 1)));
  OPENSSL_cleanse(value.data(), value.size());
  const config::Token* found = nullptr;
  // Every stored hash is compared, whichever matches.
  for (const config::Token& t : cfg.auth.tokens) {
    if (t.hash.size() == hash.size() && CRYPTO_memcmp(t.hash.data(), hash.data(), hash.size()) == 0)
      found = &t;
  }
  return found;
}

base::Result<Scope> Manager::CheckBearer(std::string_view authorization) {
  auto cfg = cfg_.Snapshot();
  auto found = FindBearer(*cfg, authorization);
  if (!found) return base::Fail(found.error());
  std::lock_guard lock(mu_);
  // The lockout applies to wrong tokens only: a valid one passes during it and does not reset
  // fails_. A wrong token sent while locked is not counted, so it does not prolong the lock.
  if (*found == nullptr) {
    if (now_() < locked_till_) return base::Fail(faults::AuthLocked());
    if (++fails_ >= kMaxFails) {
      fails_ = 0;
      locked_till_ = now_() + kLockout;
    }
    return base::Fail(faults::AuthTokenWrong());
  }
  used_.insert_or_assign((*found)->id, NowSeconds());
  return ParseScope((*found)->scope).value_or(Scope::kRead);
}

// Unlike CheckBearer, this counts no failure, notes no use and ignores the lockout. A stored scope
// with an unknown name gives nullopt here, where CheckBearer falls back to read.
std::optional<Scope> Manager::PeekBearer(std::string_view authorization) const {
  auto cfg = cfg_.Snapshot();
  auto found = FindBearer(*cfg, authorization);
  if (!found || *found == nullptr) return std::nullopt;
  return ParseScope((*found)->scope);
}

Error Manager::FlushTokenUse() {
  {
    std::lock_guard lock(mu_);
    if (used_.empty()) return {};
  }
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    std::lock_guard lock(mu_);
    MergeUseLocked(c);
    return {};
  });
  if (!err) ClearSavedUse();
  return err;
}

// The caller holds mu_. Taking the maximum keeps last_used from moving backwards.
void Manager::MergeUseLocked(config::Config& c) const {
  for (config::Token& t : c.auth.tokens) {
    if (auto it = used_.find(t.id); it != used_.end()) t.last_used = std::max(t.last_used, it->second);
  }
}

void Manager::ClearSavedUse() {
  // Only what the file now holds leaves memory: a use noted after the save stays to be written.
  auto cfg = cfg_.Snapshot();
  std::lock_guard lock(mu_);
  std::erase_if(used_, [&](const auto& e) {
    auto it = std::ranges::find(cfg->auth.tokens, e.first, &config::Token::id);
    // A use noted at second 100 goes once the file says 100; one noted at 105 during that save
    // stays for the next.
    return it == cfg->auth.tokens.end() || it->last_used >= e.second;
  });
}

std::string Manager::Issue() {
  auto expiry = std::chrono::floor<std::chrono::seconds>(now_() + kSessionTTL).time_since_epoch().count();
  // The token reads expiry.random.signature. The random part keeps two logins in the same second
  // apart, so logging out of one leaves the other valid.
  std::string text = fmt::format("{}.{}", expiry, base::MustRandomHex("auth", 16));
  return text + "." + Sign(Key(), text);
}

std::int64_t Manager::NowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
}

std::optional<std::int64_t> Manager::Verify(std::string_view token) {
  // The signed text contains a dot of its own, so the split is at the last one; the signature is
  // hex and has none.
  auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view text = token.substr(0, dot), sig = token.substr(dot + 1);
  std::string want = Sign(Key(), text);
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0)
    return std::nullopt;
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view exp_text = text.substr(0, first);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);  // "+12" counts as 12
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), expiry);
  // Digits must fill the whole field: "12x" stops before the end and is refused, as is a number
  // too large for 64 bits.
  if (ec != std::errc() || end != exp_text.data() + exp_text.size() || exp_text.empty()) return std::nullopt;
  // Still valid during its expiry second.
  if (NowSeconds() > expiry) return std::nullopt;
  return expiry;
}

bool Manager::Valid(std::string_view token) {
  std::optional<std::int64_t> expiry = Verify(token);
  std::lock_guard lock(mu_);
  ForgetExpiredLocked(NowSeconds());
  return expiry && !revoked_.contains({*expiry, std::string(token)});
}

void Manager::Logout(std::string_view token) {
  // What does not verify is refused anyway; storing it would let anyone fill memory.
  std::optional<std::int64_t> expiry = Verify(token);
  std::lock_guard lock(mu_);
  ForgetExpiredLocked(NowSeconds());
  if (!expiry) return;
  auto [it, added] = revoked_.emplace(*expiry, std::string(token));
  if (!added) return;
  revoked_bytes_ += token.size();
  // Entries are ordered by expiry, so when a limit is passed the first to go is the one that would
  // have been needed for the shortest time.
  while (revoked_.size() > limits_.count || revoked_bytes_ > limits_.bytes) {
    auto first = revoked_.begin();
    revoked_bytes_ -= first->second.size();
    revoked_.erase(first);
  }
}

std::size_t Manager::Revocations() const {
  std::lock_guard lock(mu_);
  return revoked_.size();
}

std::size_t Manager::RevocationBytes() const {
  std::lock_guard lock(mu_);
  return revoked_bytes_;
}

void Manager::ForgetExpiredLocked(std::int64_t now_s) {
  // An entry is needed until the end of its token's expiry second, when Valid() stops taking it.
  while (!revoked_.empty() && revoked_.begin()->first < now_s) {
    revoked_bytes_ -= revoked_.begin()->second.size();
    revoked_.erase(revoked_.begin());
  }
}

std::string Manager::Key() const {
  auto cfg = cfg_.Snapshot();
  std::lock_guard lock(key_mu_);
  // The key is derived again only when the store hands out a snapshot other than the one it came
  // from, so most calls cost a comparison and a copy.
  if (cfg == key_of_) return key_;
  std::string material = cfg->auth.session_secret;
  // Without a separator, "ab" with "c" and "a" with "bc" would give the same key.
  material += kKeySeparator;
  material += cfg->auth.password_hash;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  key_of_ = std::move(cfg);
  return key_;
}

std::string Manager::Sign(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // HMAC-SHA256 gives 32 bytes, so a signature is 64 lower-case hex digits; Verify compares that
  // text exactly and refuses upper case.
  return ToHex(mac, len);
}

}  // namespace tarvix::auth
