// The built agent serving its panel over HTTPS to real clients: curl trusting the certificate
// the agent made, openssl s_client at each protocol version, a plain-HTTP client sent to https,
// the owner's files read again on SIGHUP, and hostile handshakes that must leave it serving.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agent_harness.hpp"
#include "base/fd.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> kNoProxy = {{"no_proxy", "*"}, {"NO_PROXY", "*"}};

// curl with these arguments: its exit code, and -w's output.
RunResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "20"});
  return RunProgram(args, kNoProxy);
}

std::string Url(const AgentHarness& a, const std::string& host, const std::string& path) {
  return "https://" + host + ":" + std::to_string(a.Port()) + path;
}

// openssl s_client at one protocol version: whether the handshake completed.
bool Handshakes(int port, const std::string& version, const std::string& ca) {
  auto r = RunProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                       version, "-CAfile", ca, "-verify_return_error", "-brief"},
                      {}, 20s);
  return r.exit_code == 0 && r.err.find("Protocol version:") != std::string::npos;
}

std::size_t OpenFdsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// True when the peer closed fd (read gives end of file or an error) within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

class AgentTls : public ::testing::Test {
 protected:
  // Starts the agent with settings (a JSON document with "{port}") and waits until it serves.
  void Start(AgentHarness& a) {
    a.Start();
    ASSERT_TRUE(
        a.Proc().WaitForStderr("admin panel is available at https://127.0.0.1:" + std::to_string(a.Port())))
        << a.Proc().Err();
  }
};

TEST_F(AgentTls, SelfSignedCertificateServesCurlAndOpensslAndRedirectsPlainHttp) {
  AgentHarness a(R"({"web":{"port":{port},"tls":{"mode":"self-signed"}}})");
  Start(a);
  const std::string cert = a.Dir() / "tls-cert.pem";
  const std::string key = a.Dir() / "tls-key.pem";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fingerprint in the log is the one the openssl program computes.
  auto fp = RunProgram({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  std::string fingerprint = fp.out.substr(fp.out.find('=') + 1);
  fingerprint.pop_back();
  EXPECT_TRUE(a.Proc().WaitForStderr("SHA-256 fingerprint " + fingerprint + "\n", 1s)) << a.Proc().Err();
  EXPECT_TRUE(a.Proc().WaitForStderr("https: made a self-signed certificate: " + cert + "\n", 1s));

  // curl with the agent's certificate as its only trust anchor, by name and by address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = Curl({"--cacert", cert, "-w", "%{http_code} %{ssl_verify_result}", "-o", "/dev/null",
                   Url(a, host, "/api/state")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "200 0");
  }
  // Without it, curl refuses the certificate: nothing is trusted by accident.
  EXPECT_NE(Curl({"-o", "/dev/null", Url(a, "127.0.0.1", "/api/state")}).exit_code, 0);

  // TLS 1.2 and 1.3 only.
  struct Version {
    const char* flag;
    bool accepted;
  } versions[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const Version& v : versions) {
    EXPECT_EQ(Handshakes(a.Port(), v.flag, cert), v.accepted) << v.flag;
  }
  // A TLS 1.2 client offering only ciphers without forward secrecy or AEAD finds none.
  auto weak = RunProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(a.Port()),
                          "-tls1_2", "-cipher", "AES128-SHA:ECDHE-ECDSA-AES128-SHA:AES256-SHA256", "-brief"},
                         {}, 20s);
  EXPECT_NE(weak.exit_code, 0) << weak.err;
  // A second TLS 1.2 connection resumes the first one's session.
  const std::string sess = a.Dir() / "session";
  auto first = RunProgram({"/usr/bin/openssl", "s_client", "-connect",
                           "127.0.0.1:" + std::to_string(a.Port()), "-tls1_2", "-sess_out", sess},
                          {}, 20s);
  auto second = RunProgram({"/usr/bin/openssl", "s_client", "-connect",
                            "127.0.0.1:" + std::to_string(a.Port()), "-tls1_2", "-sess_in", sess},
                           {}, 20s);
  EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
  EXPECT_NE(second.out.find("Reused, TLSv1.2"), std::string::npos) << second.out;

  // A plain-HTTP client on the same port is sent to the same host and path over https, and
  // curl following it lands on the panel.
  auto plain = Curl({"-i", "http://localhost:" + std::to_string(a.Port()) + "/api/state?x=1"});
  EXPECT_NE(plain.out.find("HTTP/1.1 301"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("Location: https://localhost:" + std::to_string(a.Port()) + "/api/state?x=1\r\n"),
            std::string::npos)
      << plain.out;
  auto followed = Curl({"-L", "--cacert", cert, "-w", "%{http_code} %{url_effective}", "-o", "/dev/null",
                        "http://localhost:" + std::to_string(a.Port()) + "/"});
  EXPECT_EQ(followed.out, "200 " + Url(a, "localhost", "/")) << followed.err;

  // The session cookie is Secure; an http Origin of the same address is refused.
  const std::string jar = a.Dir() / "jar";
  auto setup = Curl({"--cacert", cert, "-i", "-c", jar, "-H", "Content-Type: application/json",
                     "--data-binary", R"({"password":"correct horse"})", Url(a, "127.0.0.1", "/api/setup")});
  std::smatch cookie;
  ASSERT_TRUE(std::regex_search(setup.out, cookie, std::regex("Set-Cookie: tarvix_session=[^\r]*")))
      << setup.out;
  EXPECT_TRUE(cookie.str().ends_with("; Secure")) << cookie.str();
  for (std::string origin :
       {"http://127.0.0.1:" + std::to_string(a.Port()), "https://127.0.0.1:" + std::to_string(a.Port())}) {
    auto r = Curl({"--cacert", cert, "-b", jar, "-o", "/dev/null", "-w", "%{http_code}", "-H",
                   "Origin: " + origin, "-H", "Content-Type: application/json", "--data-binary",
                   R"({"bind":"127.0.0.1","port":)" + std::to_string(a.Port()) + "}", "-X", "PUT",
                   Url(a, "127.0.0.1", "/api/settings")});
    EXPECT_EQ(r.out, origin.starts_with("https") ? "200" : "403") << origin;
  }
  // The settings show the fingerprint in use.
  auto settings = Curl({"--cacert", cert, "-b", jar, Url(a, "127.0.0.1", "/api/settings")});
  EXPECT_NE(settings.out.find(R"("tls":{"mode":"self-signed","active":"self-signed","fingerprint":")" +
                              fingerprint),
            std::string::npos)
      << settings.out;

  // The next start reads the same pair and logs the same fingerprint.
  ASSERT_EQ(a.Stop(), 0);
  Start(a);
  EXPECT_TRUE(a.Proc().WaitForStderr("SHA-256 fingerprint " + fingerprint + "\n", 1s)) << a.Proc().Err();
  EXPECT_EQ(a.Proc().Err().find("made a self-signed"), std::string::npos);
}

TEST_F(AgentTls, RefusesToStartWithAnUnusablePairAndSaysWhy) {
  TempDir pki;
  for (const char* n : {"a", "b"}) {
    ASSERT_EQ(RunProgram({"/bin/sh", FixturesDir() + "/make_test_pki.sh", pki.Path().string(), n}).exit_code,
              0);
  }
  ASSERT_EQ(RunProgram({"/bin/sh", FixturesDir() + "/make_expired_cert.sh", pki.Path().string()}).exit_code,
            0);
  WriteFile(pki / "garbage.pem", std::string(3000, 'x'));
  struct Case {
    std::string what, cert, key, says;
  } cases[] = {
      {"garbage certificate", pki / "garbage.pem", pki / "a-server.key",
       "the certificate file holds no PEM certificate: " + pki / "garbage.pem"},
      {"key of another certificate", pki / "a-server.pem", pki / "b-server.key",
       "the key does not match the certificate: " + pki / "b-server.key"},
      {"expired", pki / "expired.pem", pki / "expired.key",
       "the certificate has expired or is not valid yet"},
      {"missing key", pki / "a-server.pem", pki / "gone.key",
       "cannot read the HTTPS certificate or key: open " + pki / "gone.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentHarness a(R"({"web":{"port":{port},"tls":{"mode":"files","cert_file":")" + c.cert +
                   R"(","key_file":")" + c.key + R"("}}})");
    const std::string settings = ReadFile(a.Path());
    a.Start();
    auto code = a.Proc().Wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(a.Proc().Err().find("https: " + c.says), std::string::npos) << a.Proc().Err();
    EXPECT_FALSE(Accepts(a.Port()));
  }
}

TEST_F(AgentTls, OwnersFilesAreReadAgainOnSighupAndABadPairIsRefused) {
  TempDir pki;
  for (const char* n : {"a", "b"}) {
    ASSERT_EQ(RunProgram({"/bin/sh", FixturesDir() + "/make_test_pki.sh", pki.Path().string(), n}).exit_code,
              0);
  }
  const std::string cert = pki / "live.pem", key = pki / "live.key";
  // The chain as an owner installs it: the server's certificate, then its CA's.
  WriteFile(cert, ReadFile(pki / "a-server.pem") + ReadFile(pki / "a-ca.pem"));
  WriteFile(key, ReadFile(pki / "a-server.key"), 0600);
  AgentHarness a(R"({"web":{"port":{port},"tls":{"mode":"files","cert_file":")" + cert + R"(","key_file":")" +
                 key + R"("}}})");
  Start(a);
  auto trusted_by = [&](const std::string& ca) {
    return Curl({"--cacert", ca, "-o", "/dev/null", Url(a, "localhost", "/api/state")}).exit_code == 0;
  };
  EXPECT_TRUE(trusted_by(pki / "a-ca.pem"));
  EXPECT_FALSE(trusted_by(pki / "b-ca.pem"));

  // A key that does not match: refused with a log line, the pair in use stays.
  WriteFile(cert, ReadFile(pki / "b-server.pem"));
  a.Proc().Signal(SIGHUP);
  EXPECT_TRUE(
      a.Proc().WaitForStderr("https: keeping the certificate in use: the key does not match the certificate"))
      << a.Proc().Err();
  EXPECT_TRUE(trusted_by(pki / "a-ca.pem"));

  WriteFile(key, ReadFile(pki / "b-server.key"), 0600);
  a.Proc().Signal(SIGHUP);
  EXPECT_TRUE(a.Proc().WaitForStderr("https: certificate " + cert + " read again")) << a.Proc().Err();
  EXPECT_TRUE(trusted_by(pki / "b-ca.pem"));
  EXPECT_FALSE(trusted_by(pki / "a-ca.pem"));
  EXPECT_TRUE(a.Running());
  EXPECT_EQ(a.Stop(), 0);
}

TEST_F(AgentTls, HostileHandshakesLeaveItServingAndLeakNothing) {
  // The test holds a thousand connections at once.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "needs 1200 descriptors";

  AgentHarness a(R"({"web":{"port":{port},"tls":{"mode":"self-signed"}}})");
  Start(a);
  const std::string cert = a.Dir() / "tls-cert.pem";
  auto serves = [&] {
    auto r =
        Curl({"--cacert", cert, "-o", "/dev/null", "-w", "%{http_code}", Url(a, "127.0.0.1", "/api/state")});
    return r.out == "200";
  };
  ASSERT_TRUE(serves());
  const pid_t pid = a.Proc().Pid();
  const std::size_t fds_before = OpenFdsOf(pid);

  // A client hello of 64 KiB: one handshake message spread over four full records and a bit.
  {
    base::UniqueFd fd(ConnectLoopback(a.Port()));
    ASSERT_TRUE(fd);
    std::string hello;
    std::string body(64 * 1024, '\x42');
    std::string msg = std::string("\x01", 1) + char(body.size() >> 16) + char((body.size() >> 8) & 0xff) +
                      char(body.size() & 0xff) + body;
    for (std::size_t at = 0; at < msg.size(); at += 16384) {
      std::string part = msg.substr(at, 16384);
      hello += std::string("\x16\x03\x01", 3) + char(part.size() >> 8) + char(part.size() & 0xff) + part;
    }
    ::send(fd.Get(), hello.data(), hello.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedWithin(fd.Get(), 15s));
  }
  EXPECT_TRUE(serves());

  // A handshake that starts and never goes on is closed by the header time-out (10 s).
  {
    base::UniqueFd fd(ConnectLoopback(a.Port()));
    ASSERT_TRUE(fd);
    const char start[] = "\x16\x03\x01\x02\x00\x01";
    ::send(fd.Get(), start, sizeof start - 1, MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedWithin(fd.Get(), 25s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 8s);
  }

  // A thousand half-open handshakes, four times the connection cap: each newcomer takes the
  // place of the oldest, and a real client still gets through.
  std::vector<base::UniqueFd> held;
  for (int i = 0; i < 1000; ++i) {
    base::UniqueFd fd(ConnectLoopback(a.Port()));
    ASSERT_TRUE(fd) << i;
    ::send(fd.Get(), "\x16\x03\x01\x02", 4, MSG_NOSIGNAL);
    held.push_back(std::move(fd));
  }
  EXPECT_TRUE(serves());
  EXPECT_LE(OpenFdsOf(pid), fds_before + 260) << "at most the connection cap stays open";
  held.clear();
  EXPECT_TRUE(Eventually([&] { return OpenFdsOf(pid) <= fds_before; }, 30s))
      << OpenFdsOf(pid) << " descriptors, " << fds_before << " before";
  EXPECT_TRUE(serves());
  EXPECT_TRUE(a.Running());
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(a.Proc().Err().find("panic"), std::string::npos) << a.Proc().Err();
}

}  // namespace
}  // namespace tarvix::testing
