#include "support/sse_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarvix::demand::test {

const Pki& Pki::get() {
  static Pki pki;
  return pki;
}

Pki::Pki() {
  std::filesystem::create_directory(tmp_ / "empty");
  for (const char* name : {"good", "other"}) {
    auto r = testing::run({"/bin/sh", testing::fixtures_dir() + "/make_test_pki.sh", dir(), name});
    if (r.exit_code != 0) throw std::runtime_error("make_test_pki.sh failed: " + r.err);
  }
}

void trustGoodCA() {
  const Pki& pki = Pki::get();
  setenv("SSL_CERT_FILE", pki.file("good-ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", pki.emptyDir().c_str(), 1);
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("TARVIX_CA_BUNDLE");
  // libcurl would send even loopback through a proxy named in the environment.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
}

SseServer::SseServer(const std::string& script, const std::string& pki_name, int port) {
  const Pki& pki = Pki::get();
  testing::write_file(tmp_ / "script.json", script);
  proc_ = std::make_unique<testing::Spawned>(std::vector<std::string>{
      "/usr/bin/python3", testing::fixtures_dir() + "/sse_server.py", "--cert",
      pki.file(pki_name + "-server.pem"), "--key", pki.file(pki_name + "-server.key"), "--script",
      tmp_ / "script.json", "--log", tmp_ / "requests.log", "--port", std::to_string(port)});
  if (proc_->wait_for_stdout("\n", std::chrono::seconds(10))) port_ = std::atoi(proc_->out().c_str());
}

std::string SseServer::connectTo() const {
  return fmt::format("127.0.0.1:443:127.0.0.1:{}", port_);
}

std::string SseServer::requests() const {
  std::error_code ec;
  if (!std::filesystem::exists(tmp_ / "requests.log", ec)) return "";
  return testing::read_file(tmp_ / "requests.log");
}

}  // namespace tarvix::demand::test
