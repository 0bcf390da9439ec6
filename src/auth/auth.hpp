// Admin authentication: the one administrator password and the session tokens it yields.
//
// Manager keeps the password as a bcrypt hash in the settings document (read and written through
// config::Store only), counts wrong passwords (five in a row, at login, in a password change or in
// Basic credentials, lock every password check for 30 seconds), issues stateless signed session
// tokens and remembers the ones revoked by logout: only tokens it signed itself and that have not
// expired, each until it would expire anyway, in a list bounded by count and bytes. HTTP Basic
// credentials (any user name, the admin password) are checked like a login, and a header that
// passed is remembered for ten minutes, so a scraper polling every few seconds costs one bcrypt,
// not one each time. Lockout state, the revocation list and the remembered headers live in
// memory only. Thread-safe: one lock guards them and is never held during bcrypt or a call to
// the store. Password checks (Login, ChangePassword, CheckBasic) run one at a time, each with the
// lockout read inside its turn, so no attempt that comes after the fifth failure is checked,
// however many arrive at once; token checks never wait for them. The store must outlive the
// manager.
//
// API tokens: "tvx_" and 32 hex digits (128 random bits), shown once when made; the settings
// document keeps only their SHA-256, compared in constant time. A wrong bearer token counts
// towards the lockout like a wrong password and is refused during one, but a right one never
// clears the count (a token holder must not be able to reset a password guesser's tally) and is
// taken during a lockout (it cannot be guessed, and a scraper keeps working). A token's last use
// is kept in memory and written to the settings file only with the next change of the token
// list or by FlushTokenUse(), never by a request itself.
//
// Errors are values (coded faults from faults::); the only throw is base::Fatal when the
// system's random source fails while a token is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/store.hpp"

namespace tarvix::auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Minimum password length in Unicode code points, and the longest password bcrypt takes in bytes.
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordBytes = 72;
// Wrong passwords in a row that start a lockout, and how long it lasts.
inline constexpr int kMaxFails = 5;
inline constexpr std::chrono::seconds kLockout{30};
// Lifetime of a session token (and of its cookie) and of a revocation entry.
inline constexpr std::chrono::hours kSessionTTL{12};
// How long an accepted Basic authorization header is taken without a new password check.
inline constexpr std::chrono::minutes kBasicTTL{10};

// The API tokens a document may hold at once; each bearer check compares against all of them.
inline constexpr std::size_t kMaxTokens = 64;
// What an API token may do.
enum class Scope { kRead, kAdmin };
// "read" / "admin", and back; nullopt for any other name.
std::string_view ScopeName(Scope s);
std::optional<Scope> ParseScope(std::string_view name);

// An API token as listed: everything but the token.
struct TokenInfo {
  std::string id, name;
  Scope scope = Scope::kRead;
  std::chrono::system_clock::time_point created;
  std::optional<std::chrono::system_clock::time_point> last_used;
};

// A token just made: its identifier and the token itself, which exists nowhere else.
struct NewToken {
  std::string id, token;
};

// The most revoked tokens remembered at once, and their bytes (a token takes some 110).
struct RevocationLimits {
  std::size_t count = 4096;
  std::size_t bytes = 512 * 1024;
};

class Manager {
 public:
  // `now` replaces the system clock, `limits` the revocation list's bounds (tests).
  explicit Manager(config::Store& cfg, Clock now = {}, RevocationLimits limits = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // True while no password hash is stored.
  bool NeedsSetup() const;
  // Sets the first password; "auth.password_set" when one is stored already, found before the
  // password is looked at or hashed.
  base::Error SetInitialPassword(std::string_view password);
  // Checks old like a login (counted towards the lockout; "auth.locked" during one,
  // "auth.password_wrong" when it does not match), then stores new.
  base::Error ChangePassword(std::string_view old_password, std::string_view new_password);
  // A new session token, or "auth.locked" / "auth.password_wrong".
  base::Result<std::string> Login(std::string_view password);

  // True for a well-formed token signed with the current key, not expired and not revoked.
  bool Valid(std::string_view token);
  // Refuses this token from now on, for as long as it could be valid. Only a token that would
  // pass Valid() is remembered; anything else (empty, forged, expired) changes nothing. When the
  // list is full, the entry that expires first makes room: each entry took a right password, so
  // only thousands of logins within a session's lifetime can fill it.
  void Logout(std::string_view token);
  // How many revoked tokens are remembered, and their bytes.
  std::size_t Revocations() const;
  std::size_t RevocationBytes() const;

  // Checks an HTTP Authorization header value of the Basic scheme: any user name, the admin
  // password. No error: accepted. A header accepted before is accepted again for kBasicTTL
  // without a password check (also during a lockout: it was right), keyed by its SHA-256 and
  // tied to the password hash it was checked against, so a password change voids it. Any other
  // header is a login attempt: "auth.locked" during a lockout, "auth.password_wrong" counted
  // towards it. A value that is not Basic credentials gives a plain error and is not counted.
  base::Error CheckBasic(std::string_view authorization);

  // Makes a token (name trimmed, not empty, at most config::kMaxTokenName code points) and
  // stores its hash: "token.name_empty", "token.name_long", "token.limit" past kMaxTokens, or a
  // failure to save.
  base::Result<NewToken> CreateToken(std::string_view name, Scope scope);
  // Removes a token; the next request with it is refused. "token.not_found" for an unknown id.
  base::Error RevokeToken(std::string_view id);
  // Every token, oldest first, with its last use as known in memory or from the file.
  std::vector<TokenInfo> Tokens() const;
  // Checks an Authorization header value of the Bearer scheme and notes the token's use. The
  // token's scope; "auth.locked" for a wrong token during a lockout, "auth.token_wrong" counted
  // towards it. A value that is not Bearer credentials gives a plain error and is not counted.
  base::Result<Scope> CheckBearer(std::string_view authorization);
  // The scope of a right Bearer header, without counting, noting or looking at the lockout:
  // for telling requests apart before they are handled.
  std::optional<Scope> PeekBearer(std::string_view authorization) const;
  // Writes the last uses known only in memory to the settings file, if there are any.
  base::Error FlushTokenUse();

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  base::Error SetPassword(std::string_view password, bool only_if_unset);
  // Compares with the stored hash; `used` receives the hash compared with.
  bool Check(std::string_view password, std::string* used = nullptr) const;
  // One counted password attempt, in its turn: nothing, "auth.locked" or "auth.password_wrong".
  base::Error Attempt(std::string_view password, std::string* used = nullptr);

  std::string Issue();
  // The expiry second of a token signed with the current key that has not expired; nullopt for
  // anything else.
  std::optional<std::int64_t> Verify(std::string_view token);
  std::int64_t NowSeconds() const;
  // The session-signing key of the current secret and password hash; derived again only when
  // the settings document changes.
  std::string Key() const;
  static std::string Sign(std::string_view key, std::string_view text);
  void ForgetExpiredLocked(std::int64_t now_s);
  // The stored token a Bearer header names, or null; a value that is not Bearer: a plain error.
  base::Result<const config::Token*> FindBearer(const config::Config& cfg,
                                                std::string_view authorization) const;
  // Copies the in-memory last uses into the document's tokens; under mu_.
  void MergeUseLocked(config::Config& c) const;
  // Forgets the in-memory last uses the settings file now holds (or whose token is gone).
  void ClearSavedUse();

  config::Store& cfg_;
  Clock now_;
  std::mutex check_mu_;  // one password check at a time; taken before mu_, never inside it
  RevocationLimits limits_;
  mutable std::mutex mu_;
  // Revoked tokens by their expiry second, soonest first: the expired ones leave from the front.
  std::set<std::pair<std::int64_t, std::string>> revoked_;
  std::size_t revoked_bytes_ = 0;
  struct BasicEntry {
    TimePoint until;
    std::string hash;  // the password hash the header was checked against
  };
  // Accepted Basic headers by their SHA-256. Only right passwords get in, each after a bcrypt
  // in turn, so it cannot grow faster than a few dozen entries a second for ten minutes.
  std::map<std::string, BasicEntry, std::less<>> basic_;
  int fails_ = 0;
  mutable std::mutex key_mu_;
  mutable std::shared_ptr<const config::Config> key_of_;  // the document key_ was derived from
  mutable std::string key_;
  TimePoint locked_till_{};
  // Last uses by token id since they were last written to the file; under mu_.
  std::map<std::string, std::int64_t, std::less<>> used_;
};

// bcrypt at cost 10 with version prefix 2a; the plain error "bcrypt: password length exceeds 72
// bytes" for longer passwords.
base::Result<std::string> HashPassword(std::string_view password);
// Whether password matches a $2a$/$2b$/$2y$ bcrypt hash; anything else (a malformed hash, another
// scheme) is false.
bool ComparePassword(std::string_view hash, std::string_view password);

}  // namespace tarvix::auth
