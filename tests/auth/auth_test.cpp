#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <regex>
#include <thread>
#include <vector>

#include "config/store.hpp"
#include "faults/faults.hpp"
#include "support/support.hpp"

namespace tarvix::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A settings file in a temporary directory, a store over it and a manager on a hand-moved clock.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    auto loaded = config::Load(dir_ / "config.json");
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    store_ = std::move(*loaded);
    mgr_ = std::make_unique<Manager>(*store_, [this] { return Clock::time_point(now_.load()); });
  }
  void Advance(Clock::duration d) { now_ = now_.load() + d; }
  std::string Hash() const { return store_->Get().auth.password_hash; }
  std::string StoredHashOnDisk() const {
    auto reloaded = config::Load(dir_ / "config.json");
    return reloaded ? (*reloaded)->Get().auth.password_hash : "<load failed>";
  }

  testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::atomic<Clock::duration> now_{
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}.time_since_epoch() + 10h + 250ms};
  std::unique_ptr<Manager> mgr_;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(AuthTest, PasswordLengthCountsCodePointsAndBcryptLimitsBytes) {
  struct Case {
    std::string name, password;
    const char* code;   // expected coded error, or null
    const char* plain;  // expected uncoded error text, or null
  };
  const Case cases[] = {
      {"seven ascii", "1234567", "auth.password_weak", nullptr},
      {"eight ascii", "12345678", nullptr, nullptr},
      {"seven cyrillic (14 bytes)", Repeat("ж", 7), "auth.password_weak", nullptr},
      {"eight cyrillic (16 bytes)", Repeat("ж", 8), nullptr, nullptr},
      {"eight invalid bytes count one each", Repeat("\xff", 8), nullptr, nullptr},
      {"72 ascii", Repeat("a", 72), nullptr, nullptr},
      {"73 ascii", Repeat("a", 73), nullptr, "bcrypt: password length exceeds 72 bytes"},
      {"24 three-byte letters (72 bytes)", Repeat("€", 24), nullptr, nullptr},
      {"25 three-byte letters (75 bytes)", Repeat("€", 25), nullptr,
       "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    auto s = config::Load(d / "config.json");
    ASSERT_TRUE(s.has_value());
    Manager m(**s);
    base::Error err = m.SetInitialPassword(c.password);
    if (c.code) {
      ASSERT_TRUE(err);
      const faults::Coded* coded = faults::Of(err);
      ASSERT_NE(coded, nullptr) << err.Text();
      EXPECT_EQ(coded->Code(), c.code);
      EXPECT_EQ(coded->Detail(), "8");
      EXPECT_TRUE(m.NeedsSetup());
    } else if (c.plain) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.plain);
      EXPECT_EQ(faults::Of(err), nullptr);
      EXPECT_TRUE(m.NeedsSetup());
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_FALSE(m.NeedsSetup());
      EXPECT_TRUE(m.Login(c.password).has_value());
    }
  }
}

TEST_F(AuthTest, InitialPasswordIsStoredOnceAsBcrypt2a) {
  EXPECT_TRUE(mgr_->NeedsSetup());
  auto before = mgr_->Login("whatever-it-is");
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(faults::Is(before.error(), faults::AuthPasswordWrong()));

  ASSERT_FALSE(mgr_->SetInitialPassword("correct horse"));
  std::string h = Hash();
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2a$10$");
  EXPECT_EQ(StoredHashOnDisk(), h);

  base::Error again = mgr_->SetInitialPassword("another password");
  EXPECT_TRUE(faults::Is(again, faults::AuthPasswordSet()));
  EXPECT_EQ(Hash(), h);
  EXPECT_EQ(StoredHashOnDisk(), h);
  EXPECT_TRUE(mgr_->Login("correct horse").has_value());
  EXPECT_FALSE(mgr_->Login("another password").has_value());
}

TEST(ComparePassword, AcceptsOnlyBcryptHashes) {
  auto h = HashPassword("s3cret-pass");
  ASSERT_TRUE(h.has_value());
  std::string b = *h, y = *h;
  b[2] = 'b';
  y[2] = 'y';
  struct Case {
    std::string name, hash, password;
    bool want;
  };
  const Case cases[] = {
      {"2a right", *h, "s3cret-pass", true},
      {"2a wrong", *h, "s3cret-pas", false},
      {"2b form", b, "s3cret-pass", true},
      {"2y form", y, "s3cret-pass", true},
      {"DES hash of the same password", "abJnggxhB/yWI", "s3cret-pass", false},
      {"MD5 crypt", "$1$salt$qJH7.N4xYta3aEG/dfqo/0", "s3cret-pass", false},
      {"truncated bcrypt", h->substr(0, 59), "s3cret-pass", false},
      {"garbage", "not a hash", "s3cret-pass", false},
      {"empty", "", "", false},
      {"NUL cuts nothing short", *h, std::string("s3cret-pass\0tail", 16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComparePassword(c.hash, c.password), c.want);
  }
  auto nul = HashPassword(std::string("12345678\0abc", 12));
  EXPECT_FALSE(nul.has_value());
}

TEST_F(AuthTest, MalformedStoredHashRefusesEveryLogin) {
  ASSERT_FALSE(store_->Update([](config::Config& c) -> base::Error {
    c.auth.password_hash = "abJnggxhB/yWI";  // a DES hash of "test"
    return {};
  }));
  auto r = mgr_->Login("test");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faults::Is(r.error(), faults::AuthPasswordWrong()));
}

TEST_F(AuthTest, LockoutAfterFiveWrongPasswords) {
  ASSERT_FALSE(mgr_->SetInitialPassword("right-password"));
  auto login_code = [&](std::string_view pw) -> std::string {
    auto r = mgr_->Login(pw);
    if (r) return "ok";
    const faults::Coded* c = faults::Of(r.error());
    return c ? c->Code() : r.error().Text();
  };

  // Four wrong, then the right one: the count starts again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login_code("wrong"), "auth.password_wrong");
  EXPECT_EQ(login_code("right-password"), "ok");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login_code("wrong"), "auth.password_wrong");
  EXPECT_EQ(login_code("right-password"), "ok");

  // The fifth wrong one still answers wrong; from then on even the right one is locked out.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_code("wrong"), "auth.password_wrong") << i;
  EXPECT_EQ(login_code("right-password"), "auth.locked");
  Advance(29s);
  EXPECT_EQ(login_code("wrong"), "auth.locked");
  Advance(999ms);
  EXPECT_EQ(login_code("right-password"), "auth.locked");
  Advance(1ms);
  EXPECT_EQ(login_code("right-password"), "ok");

  // Attempts during the lock were not counted: a new lock needs five fresh failures.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_code("wrong"), "auth.password_wrong");
  EXPECT_EQ(login_code("right-password"), "auth.locked");
  Advance(30s);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login_code("wrong"), "auth.password_wrong");
  EXPECT_EQ(login_code("right-password"), "ok");
}

// Attempts that arrive together: the lock set by the fifth failure holds for every attempt
// after it, however many were already waiting. (When each attempt read the lock before its
// turn, a burst had dozens checked.)
TEST_F(AuthTest, LockoutHoldsUnderABurstOfConcurrentAttempts) {
  ASSERT_FALSE(mgr_->SetInitialPassword("right-password"));
  std::atomic<int> wrong{0}, locked{0}, other{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 20; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          auto r = mgr_->Login("wrong-password");
          if (!r && faults::Is(r.error(), faults::AuthPasswordWrong())) {
            ++wrong;
          } else if (!r && faults::Is(r.error(), faults::AuthLocked())) {
            ++locked;
          } else {
            ++other;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 5) << "passwords checked";
  EXPECT_EQ(locked.load(), 1995);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(AuthTest, ChangePassword) {
  ASSERT_FALSE(mgr_->SetInitialPassword("first-password"));
  auto token = mgr_->Login("first-password");
  ASSERT_TRUE(token.has_value());

  // Wrong old passwords are refused, and counted like wrong logins: the fifth locks every
  // password check, this one's right old password included.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(faults::Is(mgr_->ChangePassword("nope-nope", "second-password"), faults::AuthPasswordWrong()))
        << i;
  }
  EXPECT_TRUE(faults::Is(mgr_->ChangePassword("first-password", "second-password"), faults::AuthLocked()));
  auto locked = mgr_->Login("first-password");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(faults::Is(locked.error(), faults::AuthLocked()));
  Advance(kLockout);
  // Wrong logins and wrong old passwords add up to one count; a right old password clears it.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(mgr_->Login("wrong-one"));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(mgr_->ChangePassword("nope-nope", "second-password"));
  EXPECT_TRUE(faults::Is(mgr_->ChangePassword("first-password", "short"), faults::AuthPasswordWeak()));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(mgr_->Login("wrong-one"));
  EXPECT_TRUE(mgr_->Login("first-password")) << "the right old password reset the count";

  base::Error weak = mgr_->ChangePassword("first-password", "short");
  ASSERT_TRUE(faults::Is(weak, faults::AuthPasswordWeak()));
  EXPECT_EQ(faults::Of(weak)->Detail(), "8");
  EXPECT_TRUE(mgr_->Valid(*token));
  EXPECT_TRUE(mgr_->Login("first-password").has_value());

  ASSERT_FALSE(mgr_->ChangePassword("first-password", "second-password"));
  EXPECT_FALSE(mgr_->Login("first-password").has_value());
  EXPECT_TRUE(mgr_->Login("second-password").has_value());
  EXPECT_EQ(StoredHashOnDisk(), Hash());
  EXPECT_FALSE(mgr_->Valid(*token)) << "a token from before the change must stop working";
}

// Setup on an installed agent is refused before the password is looked at: no hash, no
// difference between a weak and a strong one.
TEST_F(AuthTest, SetupIsRefusedOnceAPasswordIsSet) {
  ASSERT_FALSE(mgr_->SetInitialPassword("first-password"));
  const std::string before = Hash();
  for (std::string_view pw : {"another-password", "short", "", "first-password"}) {
    EXPECT_TRUE(faults::Is(mgr_->SetInitialPassword(pw), faults::AuthPasswordSet())) << pw;
  }
  EXPECT_TRUE(faults::Is(mgr_->SetInitialPassword(std::string(100, 'p')), faults::AuthPasswordSet()))
      << "refused before bcrypt's length limit is reached";
  EXPECT_EQ(Hash(), before);
  EXPECT_TRUE(mgr_->Login("first-password"));
}

TEST_F(AuthTest, ChangePasswordBeforeSetupFails) {
  EXPECT_TRUE(faults::Is(mgr_->ChangePassword("", "new-password"), faults::AuthPasswordWrong()));
  EXPECT_TRUE(mgr_->NeedsSetup());
}

TEST_F(AuthTest, StoreFailureKeepsTheOldPassword) {
  ASSERT_FALSE(mgr_->SetInitialPassword("first-password"));
  std::string before = Hash();
  // A non-empty directory in the file's place: the atomic rename over it fails.
  std::filesystem::remove(dir_ / "config.json");
  std::filesystem::create_directory(dir_ / "config.json");
  testing::WriteFile(dir_ / "config.json/keep", "x");
  base::Error err = mgr_->ChangePassword("first-password", "second-password");
  ASSERT_TRUE(err);
  EXPECT_EQ(faults::Of(err), nullptr) << err.Text();
  EXPECT_EQ(Hash(), before);
  EXPECT_TRUE(mgr_->Login("first-password").has_value());
}

TEST_F(AuthTest, TokenFormAndValidation) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  auto tok = mgr_->Login("the-password");
  ASSERT_TRUE(tok.has_value());
  const std::string token = *tok;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(token, m, std::regex(R"(([1-9][0-9]*)\.([0-9a-f]{32})\.([0-9a-f]{64}))")))
      << token;
  auto now_s =
      std::chrono::floor<std::chrono::seconds>(Clock::time_point(now_.load())).time_since_epoch().count();
  const std::int64_t expiry = std::stoll(m[1]);
  EXPECT_EQ(expiry, now_s + 43200);

  std::string upper = token;
  for (std::size_t i = upper.rfind('.') + 1; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  std::string later = std::to_string(expiry + 3600) + token.substr(m[1].length());
  std::string other_nonce = token;
  other_nonce[m.position(2)] = other_nonce[m.position(2)] == '0' ? '1' : '0';
  std::string trailing = token + "0";

  struct Case {
    std::string name, token;
    bool want;
  };
  const Case cases[] = {
      {"as issued", token, true},
      {"expiry moved", later, false},
      {"nonce changed", other_nonce, false},
      {"upper-case signature", upper, false},
      {"extra digit", trailing, false},
      {"empty", "", false},
      {"no full stop", "abc", false},
      {"one full stop", token.substr(0, m.position(2) - 1) + "." + m[3].str(), false},
      {"signature only", "." + m[3].str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mgr_->Valid(c.token), c.want) << c.token;
  }

  // Valid during its expiry second, not after.
  now_ = std::chrono::seconds(expiry) + 999ms;
  EXPECT_TRUE(mgr_->Valid(token));
  now_ = std::chrono::seconds(expiry + 1);
  EXPECT_FALSE(mgr_->Valid(token));
}

TEST_F(AuthTest, SessionSecretChangeInvalidatesTokens) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  auto token = mgr_->Login("the-password");
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(mgr_->Valid(*token));
  ASSERT_FALSE(store_->Update([](config::Config& c) -> base::Error {
    c.auth.session_secret = "another-secret";
    return {};
  }));
  EXPECT_FALSE(mgr_->Valid(*token));
  auto fresh = mgr_->Login("the-password");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(mgr_->Valid(*fresh));

  // Tokens survive a restart: the key comes from the stored settings, not from memory.
  auto reloaded = config::Load(dir_ / "config.json");
  ASSERT_TRUE(reloaded.has_value());
  Manager restarted(**reloaded, [this] { return Clock::time_point(now_.load()); });
  EXPECT_TRUE(restarted.Valid(*fresh));
}

TEST_F(AuthTest, LogoutRevokesOnlyThatToken) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  auto a = mgr_->Login("the-password");
  auto b = mgr_->Login("the-password");
  ASSERT_TRUE(a && b);
  ASSERT_NE(*a, *b);

  mgr_->Logout("");
  EXPECT_TRUE(mgr_->Valid(*a));
  mgr_->Logout(*a);
  EXPECT_FALSE(mgr_->Valid(*a));
  EXPECT_TRUE(mgr_->Valid(*b));

  // The token stays valid to the end of its expiry second, which can lie up to a second past
  // 12 hours after the logout: the revocation must not be purged before then.
  mgr_->Logout(*b);
  Advance(12h + 500ms);
  mgr_->Logout("something-else");  // purges what has run out
  EXPECT_FALSE(mgr_->Valid(*b));
  // Once the tokens expire, their entries go: they would be refused anyway.
  Advance(1s);
  EXPECT_FALSE(mgr_->Valid(*b));
  EXPECT_EQ(mgr_->Revocations(), 0u);
  EXPECT_EQ(mgr_->RevocationBytes(), 0u);
}

// Logout needs no session, so whatever it is given must cost nothing unless it is a token this
// manager signed and that has not expired.
TEST_F(AuthTest, LogoutRemembersOnlyTokensThatVerify) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  auto tok = mgr_->Login("the-password");
  ASSERT_TRUE(tok);
  const std::string token = *tok;
  const std::string sig = token.substr(token.rfind('.') + 1);
  std::string forged = token;
  forged[0] = forged[0] == '9' ? '8' : '9';
  auto other = mgr_->Login("the-password");
  ASSERT_TRUE(other);
  // Signed by the same key but already expired: issued twelve hours and two seconds ago.
  Advance(12h + 2s);
  auto fresh = mgr_->Login("the-password");
  ASSERT_TRUE(fresh);

  const std::string junk[] = {"",
                              "abc",
                              std::string(8000, 'x'),
                              "1.2." + sig,
                              forged,
                              token + "0",
                              "+" + token,
                              *other,  // expired
                              std::string(4000, '.')};
  for (const std::string& j : junk) mgr_->Logout(j);
  EXPECT_EQ(mgr_->Revocations(), 0u);
  EXPECT_EQ(mgr_->RevocationBytes(), 0u);
  EXPECT_TRUE(mgr_->Valid(*fresh));

  mgr_->Logout(*fresh);
  mgr_->Logout(*fresh);
  EXPECT_EQ(mgr_->Revocations(), 1u);
  EXPECT_EQ(mgr_->RevocationBytes(), fresh->size());
  EXPECT_FALSE(mgr_->Valid(*fresh));
}

// Bounded by count and by bytes: past either, the entry that expires first makes room.
TEST_F(AuthTest, RevocationListIsBounded) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    auto t = mgr_->Login("the-password");
    ASSERT_TRUE(t);
    tokens.push_back(*t);
    Advance(2s);  // each expires later than the one before
  }
  struct Case {
    std::string name;
    RevocationLimits limits;
  };
  const std::size_t size = tokens[0].size();
  const Case cases[] = {
      {"three entries", {.count = 3, .bytes = 1 << 20}},
      {"three tokens' bytes", {.count = 100, .bytes = 3 * size + size / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(
        *store_, [this] { return Clock::time_point(now_.load()); }, c.limits);
    for (const std::string& t : tokens) m.Logout(t);
    EXPECT_EQ(m.Revocations(), 3u);
    EXPECT_EQ(m.RevocationBytes(), 3 * size);
    EXPECT_TRUE(m.Valid(tokens[0]));
    EXPECT_TRUE(m.Valid(tokens[1]));
    for (int i = 2; i < 5; ++i) EXPECT_FALSE(m.Valid(tokens[i])) << i;
  }
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Basic(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

// What CheckBasic answered: "" for accepted, the code of a coded refusal, "plain" otherwise.
std::string Outcome(const base::Error& e) {
  if (!e) return "";
  if (const auto* c = faults::Of(e)) return c->Code();
  return "plain";
}

TEST_F(AuthTest, BasicCredentialsAreALoginRememberedForTenMinutes) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  const std::string h = Basic("prometheus", "the-password");
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "");
  // Any user name, the password after the first colon, the scheme in any case.
  EXPECT_EQ(Outcome(mgr_->CheckBasic(Basic("", "the-password"))), "");
  EXPECT_EQ(Outcome(mgr_->CheckBasic("basic " + Base64("x:the-password"))), "");
  EXPECT_EQ(Outcome(mgr_->CheckBasic(Basic("a", "the:password"))), "auth.password_wrong");
  ASSERT_TRUE(mgr_->Login("the-password")) << "a right password resets the count";

  // Five wrong ones lock logins, as five wrong logins would.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Outcome(mgr_->CheckBasic(Basic("p", "wrong-one"))), "auth.password_wrong");
  auto locked = mgr_->Login("the-password");
  ASSERT_FALSE(locked);
  EXPECT_EQ(Outcome(locked.error()), "auth.locked");
  // The remembered header was right and needs no check; a new one is a login attempt.
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "");
  EXPECT_EQ(Outcome(mgr_->CheckBasic(Basic("other", "the-password"))), "auth.locked");

  // Just inside the ten minutes, during another lockout: still taken.
  Advance(9min + 50s);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(mgr_->Login("wrong-one"));
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "");
  // Just past them: checked again, and the lockout refuses it; once it ends, accepted again.
  Advance(11s);
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "auth.locked");
  Advance(30s);
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "");
}

TEST_F(AuthTest, PasswordChangeVoidsRememberedBasicCredentials) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  const std::string h = Basic("prometheus", "the-password");
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "");
  ASSERT_FALSE(mgr_->ChangePassword("the-password", "new-password"));
  EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "auth.password_wrong");
  EXPECT_EQ(Outcome(mgr_->CheckBasic(Basic("prometheus", "new-password"))), "");

  // A change behind the manager's back (the hash replaced in the store) voids them as well.
  const std::string n = Basic("prometheus", "new-password");
  auto other = HashPassword("third-password");
  ASSERT_TRUE(other);
  ASSERT_FALSE(store_->Update([&](config::Config& c) -> base::Error {
    c.auth.password_hash = *other;
    return {};
  }));
  EXPECT_EQ(Outcome(mgr_->CheckBasic(n)), "auth.password_wrong");
}

TEST_F(AuthTest, MalformedBasicCredentialsAreNotCounted) {
  ASSERT_FALSE(mgr_->SetInitialPassword("the-password"));
  const std::string bad[] = {"",      "Bearer abc", "Basic", "Basic !!!!", "Basic " + Base64("no colon"),
                             "Basicx"};
  for (int round = 0; round < 2; ++round) {
    for (const auto& h : bad) EXPECT_EQ(Outcome(mgr_->CheckBasic(h)), "plain") << h;
  }
  EXPECT_TRUE(mgr_->Login("the-password")) << "twelve malformed headers lock nothing";
}

}  // namespace
}  // namespace tarvix::auth

namespace tarvix::auth {
namespace {

// Wrong bearer tokens from many threads at once: exactly five are checked and counted, every
// later one meets the lockout, and all the while the right token passes and the token list
// changes and saves its last uses beside them.
TEST_F(AuthTest, WrongTokensLockExactlyOnceUnderABurstWhileTheRightOnePasses) {
  auto made = mgr_->CreateToken("scraper", Scope::kRead);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string right = "Bearer " + made->token;
  std::atomic<int> wrong{0}, locked{0}, other{0}, passed{0};
  std::atomic<bool> done{false};
  {
    std::jthread changer([&] {
      while (!done) {
        auto extra = mgr_->CreateToken("extra", Scope::kAdmin);
        ASSERT_TRUE(extra) << extra.error().Text();
        ASSERT_FALSE(mgr_->FlushTokenUse());
        ASSERT_FALSE(mgr_->RevokeToken(extra->id));
      }
    });
    std::vector<std::jthread> clients;
    for (int c = 0; c < 20; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 100; ++i) {
          auto r = mgr_->CheckBearer("Bearer tvx_" + std::to_string(c * 1000 + i));
          if (!r && faults::Is(r.error(), faults::AuthTokenWrong())) {
            ++wrong;
          } else if (!r && faults::Is(r.error(), faults::AuthLocked())) {
            ++locked;
          } else {
            ++other;
          }
          auto ok = mgr_->CheckBearer(right);
          if (ok && *ok == Scope::kRead) ++passed;
        }
      });
    }
    clients.clear();
    done = true;
  }
  EXPECT_EQ(wrong.load(), 5) << "tokens checked";
  EXPECT_EQ(locked.load(), 1995);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(passed.load(), 2000) << "the right token passes during the lockout";
  EXPECT_TRUE(faults::Is(mgr_->Login("anything").error(), faults::AuthLocked()));
  ASSERT_EQ(mgr_->Tokens().size(), 1u);
  EXPECT_EQ(mgr_->Tokens()[0].name, "scraper");
}

// A token list that cannot be saved changes nothing: no token is made, none is revoked.
TEST_F(AuthTest, ATokenThatCannotBeSavedIsNotMade) {
  auto kept = mgr_->CreateToken("kept", Scope::kAdmin);
  ASSERT_TRUE(kept);
  std::filesystem::remove(dir_ / "config.json");
  std::filesystem::create_directory(dir_ / "config.json");
  testing::WriteFile(dir_ / "config.json/keep", "x");
  auto made = mgr_->CreateToken("lost", Scope::kRead);
  ASSERT_FALSE(made);
  EXPECT_TRUE(mgr_->RevokeToken(kept->id));
  ASSERT_EQ(mgr_->Tokens().size(), 1u);
  EXPECT_EQ(mgr_->Tokens()[0].id, kept->id);
  auto scope = mgr_->CheckBearer("Bearer " + kept->token);
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, Scope::kAdmin);
}

}  // namespace
}  // namespace tarvix::auth
