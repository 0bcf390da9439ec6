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

const test::Pki& pki() {
  return test::Pki::get();
}

class Layout {
 public:
  Layout() : root_(fs::canonical(tmp_.path())) {}
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  // The probe program copied to `dir` (relative), as its own executable.
  std::string probe(const std::string& dir) const {
    fs::create_directories(root_ / dir);
    fs::copy_file(TRUST_PROBE, root_ / dir / "trust_probe", fs::copy_options::overwrite_existing);
    return path(dir + "/trust_probe");
  }
  void put(const std::string& rel, const std::string& from_file) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::copy_file(from_file, root_ / rel, fs::copy_options::overwrite_existing);
  }

 private:
  testing::TempDir tmp_;
  fs::path root_;
};

// No usable system store: a missing file and an empty directory.
Env emptyStore(const Layout& l) {
  return {{"SSL_CERT_FILE", l.path("no-such-file.pem")},
          {"SSL_CERT_DIR", pki().emptyDir()},
          {"CURL_CA_BUNDLE", ""},
          {"TARVIX_CA_BUNDLE", ""},
          {"no_proxy", "127.0.0.1"}};
}

std::string runProbe(const std::vector<std::string>& argv, const Env& env) {
  auto r = testing::run(argv, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

const std::string kGood = "/CN=tarvix test CA good\n";
const std::string kOther = "/CN=tarvix test CA other\n";

TEST(Trust, ASystemStoreWithCertificatesIsThePoolAndNoBundleIsRead) {
  Layout l;
  std::string probe = l.probe("bin");
  l.put("bin/ca-bundle.crt", pki().file("other-ca.pem"));
  Env env = {{"SSL_CERT_FILE", pki().file("good-ca.pem")},
             {"SSL_CERT_DIR", pki().emptyDir()},
             {"CURL_CA_BUNDLE", ""},
             {"TARVIX_CA_BUNDLE", pki().file("other-ca.pem")}};
  EXPECT_EQ(runProbe({probe, "pool"}, env), "source=system count=1\n" + kGood);

  // A store that is only a hashed directory (one of a list) counts as well; other names in it do not.
  auto hash = testing::run({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", pki().file("good-ca.pem")});
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  l.put("hashed/" + hash.out.substr(0, 8) + ".0", pki().file("good-ca.pem"));
  l.put("hashed/other-ca.pem", pki().file("other-ca.pem"));
  env["SSL_CERT_FILE"] = l.path("no-such-file.pem");
  env["SSL_CERT_DIR"] = l.path("no-such-dir") + ":" + l.path("hashed");
  EXPECT_EQ(runProbe({probe, "pool"}, env), "source=system count=1\n" + kGood);
}

TEST(Trust, WithAnEmptySystemStoreTheFirstUsableBundleIsThePool) {
  std::string junk = pki().dir() + "/junk.pem";
  testing::write_file(junk, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                                testing::read_file(pki().file("good-ca.key")));
  std::string mixed = pki().dir() + "/mixed.pem";
  testing::write_file(mixed, testing::read_file(junk) + testing::read_file(pki().file("good-ca.pem")) +
                                 testing::read_file(pki().file("good-ca.pem")) + "stray text\n" +
                                 testing::read_file(pki().file("other-ca.pem")));
  struct Case {
    std::string name;
    std::function<std::string(Layout&, Env&)> setup;  // returns the probe to run
    std::function<std::string(const Layout&)> want;
  };
  const Case cases[] = {
      {"unusable TARVIX_CA_BUNDLE, then the file beside the executable",
       [&](Layout& l, Env& env) {
         env["TARVIX_CA_BUNDLE"] = junk;
         l.put("bin/ca-bundle.crt", pki().file("good-ca.pem"));
         l.put("ca-bundle.crt", pki().file("other-ca.pem"));
         return l.probe("bin");
       },
       [](const Layout& l) { return "source=" + l.path("bin/ca-bundle.crt") + " count=1\n" + kGood; }},
      {"TARVIX_CA_BUNDLE first",
       [&](Layout& l, Env& env) {
         env["TARVIX_CA_BUNDLE"] = pki().file("other-ca.pem");
         l.put("bin/ca-bundle.crt", pki().file("good-ca.pem"));
         return l.probe("bin");
       },
       [&](const Layout&) { return "source=" + pki().file("other-ca.pem") + " count=1\n" + kOther; }},
      {"only in the parent directory",
       [&](Layout& l, Env&) {
         l.put("ca-bundle.crt", pki().file("other-ca.pem"));
         return l.probe("bin");
       },
       [](const Layout& l) { return "source=" + l.path("ca-bundle.crt") + " count=1\n" + kOther; }},
      {"beside the final target of a linked executable",
       [&](Layout& l, Env&) {
         std::string real = l.probe("real/bin");
         l.put("real/bin/ca-bundle.crt", pki().file("good-ca.pem"));
         fs::create_directories(l.path("link/sub"));
         fs::create_symlink(real, l.path("link/sub/trust_probe"));
         return l.path("link/sub/trust_probe");
       },
       [](const Layout& l) { return "source=" + l.path("real/bin/ca-bundle.crt") + " count=1\n" + kGood; }},
      {"broken blocks, other blocks and repeats are passed over",
       [&](Layout& l, Env&) {
         l.put("bin/ca-bundle.crt", mixed);
         return l.probe("bin");
       },
       [](const Layout& l) {
         return "source=" + l.path("bin/ca-bundle.crt") + " count=2\n" + kGood + kOther;
       }},
      {"nothing usable anywhere",
       [&](Layout& l, Env& env) {
         env["TARVIX_CA_BUNDLE"] = l.path("missing.crt");
         l.put("bin/ca-bundle.crt", junk);
         return l.probe("bin");
       },
       [](const Layout&) { return std::string("none\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    Env env = emptyStore(l);
    std::string probe = c.setup(l, env);
    EXPECT_EQ(runProbe({probe, "pool"}, env), c.want(l));
  }
}

TEST(Trust, ABundlePutInPlaceLaterIsUsedOnlyAfterARestart) {
  Layout l;
  std::string probe = l.probe("bin");
  Env env = emptyStore(l);
  EXPECT_EQ(runProbe({probe, "late", l.path("bin/ca-bundle.crt"), pki().file("good-ca.pem")}, env),
            "none\nnone\n");
  EXPECT_EQ(runProbe({probe, "pool"}, env), "source=" + l.path("bin/ca-bundle.crt") + " count=1\n" + kGood);
}

TEST(Trust, ThePoolIsWhatTheConnectionTrusts) {
  test::SseServer server(R"({"/sse/k": {"body": "data: start\n"}})");
  ASSERT_TRUE(server.started());
  const std::string unverified =
      "cannot reach the control channel: SSL certificate problem: unable to get local issuer certificate\n";
  struct Case {
    std::string name, system_file, bundle, want;
  };
  const Case cases[] = {
      {"bundle of the server's authority", "", pki().file("good-ca.pem"), "ok\n"},
      {"system store of the server's authority", pki().file("good-ca.pem"), "", "ok\n"},
      {"system store of another authority: the bundle is not added", pki().file("other-ca.pem"),
       pki().file("good-ca.pem"), unverified},
      {"no pool: libcurl's own defaults", "", "", unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    std::string probe = l.probe("bin");
    Env env = emptyStore(l);
    if (!c.system_file.empty()) env["SSL_CERT_FILE"] = c.system_file;
    if (!c.bundle.empty()) l.put("bin/ca-bundle.crt", c.bundle);
    EXPECT_EQ(runProbe({probe, "get", "https://127.0.0.1/sse/k", server.connectTo()}, env), c.want);
  }
}

}  // namespace
}  // namespace tarvix::demand
