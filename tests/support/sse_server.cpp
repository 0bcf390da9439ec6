#include "support/sse_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarvix::demand::test {

const Pki& Pki::Get() {
  static Pki pki;
  return pki;
}

Pki::Pki() {
  std::filesystem::create_directory(tmp_ / "empty");
  for (const char* name : {"good", "other"}) {
    auto r = testing::RunProgram({"/bin/sh", testing::FixturesDir() + "/make_test_pki.sh", Dir(), name});
    if (r.exit_code != 0) throw std::runtime_error("make_test_pki.sh failed: " + r.err);
  }
}

void TrustGoodCA() {
  const Pki& pki = Pki::Get();
  setenv("SSL_CERT_FILE", pki.File("good-ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", pki.EmptyDir().c_str(), 1);
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("TARVIX_CA_BUNDLE");
  // libcurl would send even loopback through a proxy named in the environment.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
}

SseServer::SseServer(const std::string& script, const std::string& pki_name, int port) {
  const Pki& pki = Pki::Get();
  testing::WriteFile(tmp_ / "script.json", script);
  proc_ = std::make_unique<testing::Spawned>(std::vector<std::string>{
      "/usr/bin/python3", testing::FixturesDir() + "/sse_server.py", "--cert",
      pki.File(pki_name + "-server.pem"), "--key", pki.File(pki_name + "-server.key"), "--script",
      tmp_ / "script.json", "--log", tmp_ / "requests.log", "--port", std::to_string(port)});
  if (proc_->WaitForStdout("\n", std::chrono::seconds(10))) port_ = std::atoi(proc_->Out().c_str());
}

std::string SseServer::ConnectTo() const {
  return fmt::format("127.0.0.1:443:127.0.0.1:{}", port_);
}

std::string SseServer::Requests() const {
  std::error_code ec;
  if (!std::filesystem::exists(tmp_ / "requests.log", ec)) return "";
  return testing::ReadFile(tmp_ / "requests.log");
}

}  // namespace tarvix::demand::test
