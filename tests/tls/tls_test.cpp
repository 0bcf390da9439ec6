// The certificate and key checks against pairs the openssl program makes, and the self-signed
// pair kept in a directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "faults/faults.hpp"
#include "support/support.hpp"
#include "tls/tls.hpp"

namespace tarvix::tls {
namespace {

using testing::FixturesDir;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// Two CA-signed pairs ("a", "b") and an expired self-signed one, made by the openssl program.
class Pki : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"a", "b"}) {
      auto r = RunProgram({"/bin/sh", FixturesDir() + "/make_test_pki.sh", dir_.Path().string(), n});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto r = RunProgram({"/bin/sh", FixturesDir() + "/make_expired_cert.sh", dir_.Path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string File(const std::string& name) const { return dir_ / name; }
  // The SHA-256 fingerprint as `openssl x509` prints it.
  static std::string OpensslFingerprint(const std::string& cert) {
    auto r = RunProgram({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    auto at = r.out.find('=');
    return at == std::string::npos ? "" : r.out.substr(at + 1, r.out.find('\n') - at - 1);
  }
  TempDir dir_;
};

TEST_F(Pki, LoadFilesAcceptsAGoodChainAndNamesEachFault) {
  // A chain file: the server's certificate, then its CA.
  WriteFile(File("chain.pem"), ReadFile(File("a-server.pem")) + ReadFile(File("a-ca.pem")));
  auto good = LoadFiles(File("chain.pem"), File("a-server.key"));
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->fingerprint, OpensslFingerprint(File("a-server.pem")));
  EXPECT_EQ(good->chain_pem, ReadFile(File("chain.pem")));
  EXPECT_GT(good->not_after, std::chrono::system_clock::now());

  WriteFile(File("garbage.pem"),
            "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* what;
    std::string cert, key;
    const base::Error& fault;
    std::string detail_has;
  } cases[] = {
      {"missing certificate", File("none.pem"), File("a-server.key"), faults::WebTlsUnreadable(), "none.pem"},
      {"missing key", File("a-server.pem"), File("none.key"), faults::WebTlsUnreadable(), "none.key"},
      {"garbage certificate", File("garbage.pem"), File("a-server.key"), faults::WebTlsBadCert(),
       "garbage.pem"},
      {"a certificate as the key", File("a-server.pem"), File("a-server.pem"), faults::WebTlsBadKey(),
       "a-server.pem"},
      {"key of another certificate", File("a-server.pem"), File("b-server.key"), faults::WebTlsKeyMismatch(),
       "b-server.key"},
      {"expired", File("expired.pem"), File("expired.key"), faults::WebTlsExpired(), "2020"},
      {"a directory", dir_.Path().string(), File("a-server.key"), faults::WebTlsUnreadable(), "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = LoadFiles(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(faults::Is(r.error(), c.fault)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.detail_has), std::string::npos) << r.error().Text();
  }
}

TEST(SelfSigned, MadeOnceKeptPrivateAndReadAgain) {
  TempDir dir;
  auto names = LocalNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "localhost");
  EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "::1"), names.end());

  auto made = SelfSigned(dir.Path().string(), names);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->created);
  struct stat st {};
  ASSERT_EQ(::stat(made->key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(made->key_file), made->credentials.key_pem);
  // Nothing but the pair is left in the directory.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
  EXPECT_EQ(files, 2u);

  // What the openssl program reads in it: an EC P-256 key, ten years, every name.
  auto text = RunProgram({"/usr/bin/openssl", "x509", "-in", made->cert_file, "-noout", "-text"});
  EXPECT_NE(text.out.find("NIST CURVE: P-256"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:localhost"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("IP Address:127.0.0.1"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text.out;
  if (names.size() > 3 && names[1] != "127.0.0.1") {
    EXPECT_NE(text.out.find("DNS:" + names[1]), std::string::npos) << text.out;
  }
  auto years = std::chrono::duration_cast<std::chrono::hours>(made->credentials.not_after -
                                                              std::chrono::system_clock::now())
                   .count() /
               (24 * 365);
  EXPECT_GE(years, 9);
  EXPECT_LE(years, 10);
  // The certificate verifies as its own trust anchor for both names a browser would use.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto v =
        RunProgram({"/usr/bin/openssl", "verify", "-CAfile", made->cert_file,
                    std::string(std::string_view(host) == "localhost" ? "-verify_hostname" : "-verify_ip"),
                    host, made->cert_file});
    EXPECT_EQ(v.exit_code, 0) << host << ": " << v.out << v.err;
  }

  auto again = SelfSigned(dir.Path().string(), names);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->credentials.fingerprint, made->credentials.fingerprint);

  // A pair spoilt by hand is reported, never replaced behind the owner's back.
  WriteFile(made->key_file, "spoilt\n", 0600);
  auto spoilt = SelfSigned(dir.Path().string(), names);
  ASSERT_FALSE(spoilt);
  EXPECT_TRUE(faults::Is(spoilt.error(), faults::WebTlsBadKey())) << spoilt.error().Text();
  EXPECT_EQ(ReadFile(made->key_file), "spoilt\n");
}

}  // namespace
}  // namespace tarvix::tls
