// Where the control channel's trusted roots come from, each scenario in a fresh process (the
// pool is computed once per process): tests/demand/trust_probe.cpp copied into a temporary
// layout and run with the store variables set explicitly (this machine exports its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/sse_server.hpp"

namespace tarvix::demand {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Runs copies of the probe program inside throwaway directory trees and compares what it prints
// with exact strings. A test builds a Layout, places the probe and certificate files in it,
// prepares an environment (often the one from EmptyStore) and passes both to RunProbe. Where the
// probe lies matters as much as its environment, because a bundle is also looked for beside the
// executable and in the directory above. The last test makes a TLS connection with the same kind
// of setup, to check that the pool found is what verification uses.
const test::Pki& Pki() {
  return test::Pki::Get();
}

class Layout {
 public:
  // The path is made canonical because the expected "source=" strings are built from it and
  // compared with the path the probe prints; a temporary directory reached through a symlink could
  // otherwise differ in spelling.
  Layout() : root_(fs::canonical(tmp_.Path())) {}
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  // The probe program copied to `dir` (relative), as its own executable.
  std::string Probe(const std::string& dir) const {
    fs::create_directories(root_ / dir);
    // A real copy is needed, not a link: the bundle search follows a link to its final target, so
    // a linked probe would look next to the build's own binary instead of inside this layout.
    fs::copy_file(TRUST_PROBE, root_ / dir / "trust_probe", fs::copy_options::overwrite_existing);
    return Path(dir + "/trust_probe");
  }
  void Put(const std::string& rel, const std::string& from_file) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::copy_file(from_file, root_ / rel, fs::copy_options::overwrite_existing);
  }

 private:
  // Must stay declared before root_, whose initializer reads tmp_.Path(); members are constructed
  // in declaration order.
  testing::TempDir tmp_;
  fs::path root_;
};

// No usable system store: a missing file and an empty directory.
Env EmptyStore(const Layout& l) {
  return {{"SSL_CERT_FILE", l.Path("no-such-file.pem")},
          {"SSL_CERT_DIR", Pki().EmptyDir()},
          {"CURL_CA_BUNDLE", ""},
          {"TARVIX_CA_BUNDLE", ""},
          {"no_proxy", "127.0.0.1"}};
}

// A failed exit is recorded together with the probe's stderr but does not stop the test, so the
// caller's comparison of the output is reported as well.
std::string RunProbe(const std::vector<std::string>& argv, const Env& env) {
  auto r = testing::RunProgram(argv, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// One output line per certificate, newline included, so a pool of two is expected as kGood +
// kOther, in pool order.
const std::string kGood = "/CN=tarvix test CA good\n";
const std::string kOther = "/CN=tarvix test CA other\n";

TEST(Trust, ASystemStoreWithCertificatesIsThePoolAndNoBundleIsRead) {
  Layout l;
  std::string probe = l.Probe("bin");
  // A decoy: both bundle places hold the other authority, so reading either one would change the
  // source, the count or the subject.
  l.Put("bin/ca-bundle.crt", Pki().File("other-ca.pem"));
  Env env = {{"SSL_CERT_FILE", Pki().File("good-ca.pem")},
             {"SSL_CERT_DIR", Pki().EmptyDir()},
             {"CURL_CA_BUNDLE", ""},
             {"TARVIX_CA_BUNDLE", Pki().File("other-ca.pem")}};
  EXPECT_EQ(RunProbe({probe, "pool"}, env), "source=system count=1\n" + kGood);

  // A store that is only a hashed directory (one of a list) counts as well; other names in it do not.
  auto hash =
      testing::RunProgram({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", Pki().File("good-ca.pem")});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  // The command prints eight hex digits and a newline; substr keeps the digits, giving the
  // "<hash>.0" name under which OpenSSL looks up a certificate in a directory.
  l.Put("hashed/" + hash.out.substr(0, 8) + ".0", Pki().File("good-ca.pem"));
  l.Put("hashed/other-ca.pem", Pki().File("other-ca.pem"));
  env["SSL_CERT_FILE"] = l.Path("no-such-file.pem");
  // The first entry does not exist, which must not end the search through the rest of the list.
  env["SSL_CERT_DIR"] = l.Path("no-such-dir") + ":" + l.Path("hashed");
  EXPECT_EQ(RunProbe({probe, "pool"}, env), "source=system count=1\n" + kGood);
}

TEST(Trust, WithAnEmptySystemStoreTheFirstUsableBundleIsThePool) {
  std::string junk = Pki().Dir() + "/junk.pem";
  // Two blocks that yield no root: one with certificate markers but no valid certificate inside,
  // and a private key.
  testing::WriteFile(junk, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                               testing::ReadFile(Pki().File("good-ca.key")));
  std::string mixed = Pki().Dir() + "/mixed.pem";
  // Holds junk, good, good, stray text, other: the repeat counts once and the order of first
  // appearance is kept, hence count=2 with good before other.
  testing::WriteFile(mixed, testing::ReadFile(junk) + testing::ReadFile(Pki().File("good-ca.pem")) +
                                testing::ReadFile(Pki().File("good-ca.pem")) + "stray text\n" +
                                testing::ReadFile(Pki().File("other-ca.pem")));
  struct Case {
    std::string name;
    // May change the environment, so it has to run before the probe is started; `want` gets the
    // same layout because its paths are not known until then.
    std::function<std::string(Layout&, Env&)> setup;  // returns the probe to run
    std::function<std::string(const Layout&)> want;
  };
  const Case cases[] = {
      {"unusable TARVIX_CA_BUNDLE, then the file beside the executable",
       [&](Layout& l, Env& env) {
         // The file exists but holds no certificate, so the search moves on; the copy in the
         // parent directory shows that the executable's own directory comes first.
         env["TARVIX_CA_BUNDLE"] = junk;
         l.Put("bin/ca-bundle.crt", Pki().File("good-ca.pem"));
         l.Put("ca-bundle.crt", Pki().File("other-ca.pem"));
         return l.Probe("bin");
       },
       [](const Layout& l) { return "source=" + l.Path("bin/ca-bundle.crt") + " count=1\n" + kGood; }},
      {"TARVIX_CA_BUNDLE first",
       [&](Layout& l, Env& env) {
         env["TARVIX_CA_BUNDLE"] = Pki().File("other-ca.pem");
         l.Put("bin/ca-bundle.crt", Pki().File("good-ca.pem"));
         return l.Probe("bin");
       },
       [&](const Layout&) { return "source=" + Pki().File("other-ca.pem") + " count=1\n" + kOther; }},
      {"only in the parent directory",
       [&](Layout& l, Env&) {
         l.Put("ca-bundle.crt", Pki().File("other-ca.pem"));
         return l.Probe("bin");
       },
       [](const Layout& l) { return "source=" + l.Path("ca-bundle.crt") + " count=1\n" + kOther; }},
      {"beside the final target of a linked executable",
       [&](Layout& l, Env&) {
         std::string real = l.Probe("real/bin");
         l.Put("real/bin/ca-bundle.crt", Pki().File("good-ca.pem"));
         fs::create_directories(l.Path("link/sub"));
         // Neither link/sub nor link holds a bundle, so looking beside the link itself would print
         // "none".
         fs::create_symlink(real, l.Path("link/sub/trust_probe"));
         return l.Path("link/sub/trust_probe");
       },
       [](const Layout& l) { return "source=" + l.Path("real/bin/ca-bundle.crt") + " count=1\n" + kGood; }},
      {"broken blocks, other blocks and repeats are passed over",
       [&](Layout& l, Env&) {
         l.Put("bin/ca-bundle.crt", mixed);
         return l.Probe("bin");
       },
       [](const Layout& l) {
         return "source=" + l.Path("bin/ca-bundle.crt") + " count=2\n" + kGood + kOther;
       }},
      {"nothing usable anywhere",
       [&](Layout& l, Env& env) {
         env["TARVIX_CA_BUNDLE"] = l.Path("missing.crt");
         l.Put("bin/ca-bundle.crt", junk);
         return l.Probe("bin");
       },
       [](const Layout&) { return std::string("none\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout for each case, so that a bundle left by one case cannot be found by the next.
    Layout l;
    Env env = EmptyStore(l);
    std::string probe = c.setup(l, env);
    EXPECT_EQ(RunProbe({probe, "pool"}, env), c.want(l));
  }
}

TEST(Trust, ABundlePutInPlaceLaterIsUsedOnlyAfterARestart) {
  Layout l;
  std::string probe = l.Probe("bin");
  Env env = EmptyStore(l);
  // The first "none" is printed before the copy and the second after it: an empty result is kept
  // for the life of the process too. The copied file stays in the layout for the next run.
  EXPECT_EQ(RunProbe({probe, "late", l.Path("bin/ca-bundle.crt"), Pki().File("good-ca.pem")}, env),
            "none\nnone\n");
  EXPECT_EQ(RunProbe({probe, "pool"}, env), "source=" + l.Path("bin/ca-bundle.crt") + " count=1\n" + kGood);
}

TEST(Trust, ThePoolIsWhatTheConnectionTrusts) {
  test::SseServer server(R"({"/sse/k": {"body": "data: start\n"}})");
  ASSERT_TRUE(server.Started());
  // The part after the first colon is libcurl's own wording, and the newline is added by the
  // probe.
  const std::string unverified =
      "cannot reach the control channel: SSL certificate problem: unable to get local issuer certificate\n";
  struct Case {
    // An empty system_file leaves the missing file from EmptyStore in place, and an empty bundle
    // means none is put beside the probe.
    std::string name, system_file, bundle, want;
  };
  const Case cases[] = {
      {"bundle of the server's authority", "", Pki().File("good-ca.pem"), "ok\n"},
      {"system store of the server's authority", Pki().File("good-ca.pem"), "", "ok\n"},
      {"system store of another authority: the bundle is not added", Pki().File("other-ca.pem"),
       Pki().File("good-ca.pem"), unverified},
      {"no pool: libcurl's own defaults", "", "", unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    std::string probe = l.Probe("bin");
    Env env = EmptyStore(l);
    if (!c.system_file.empty()) env["SSL_CERT_FILE"] = c.system_file;
    if (!c.bundle.empty()) l.Put("bin/ca-bundle.crt", c.bundle);
    // The URL names no port; ConnectTo() goes to the probe's connect_to option, which leads the
    // connection to the test server while the URL stays as written.
    EXPECT_EQ(RunProbe({probe, "get", "https://127.0.0.1/sse/k", server.ConnectTo()}, env), c.want);
  }
}

}  // namespace
}  // namespace tarvix::demand
