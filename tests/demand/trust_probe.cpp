// Helper program for the trust tests: the root pool is computed once per process, so every
// scenario runs in a process of its own, started with its own environment and location.
//   trust_probe pool               the pool's source and the subjects of its certificates
//   trust_probe late FILE SOURCE   the pool, then SOURCE copied to FILE, then the pool again
//   trust_probe get URL CONNECT-TO one connection of the control channel to URL: "ok" or the error
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "blocking_channel.hpp"
#include "demand/trust.hpp"

namespace {

void PrintPool(const tarvix::demand::RootPool* pool) {
  if (!pool) {
    std::printf("none\n");
    return;
  }
  std::printf("source=%s count=%zu\n", pool->source.c_str(), pool->count);
  BIO* bio = BIO_new_mem_buf(pool->pem.data(), static_cast<int>(pool->pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    std::printf("%s\n", name);
    X509_free(cert);
  }
  BIO_free(bio);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvix::demand;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "pool" && argc == 2) {
    PrintPool(RootCAs());
    return 0;
  }
  if (cmd == "late" && argc == 4) {
    PrintPool(RootCAs());
    std::filesystem::copy_file(argv[3], argv[2], std::filesystem::copy_options::overwrite_existing);
    PrintPool(RootCAs());
    return 0;
  }
  if (cmd == "get" && argc == 4) {
    Channel::Options opts;
    opts.url = argv[2];
    tarvix::base::Error err = blocking::ListenOnce(std::move(opts), {.connect_to = {argv[3]}});
    std::printf("%s\n", err ? err.Text().c_str() : "ok");
    return 0;
  }
  std::fprintf(stderr, "usage: trust_probe pool | late FILE SOURCE | get URL CONNECT-TO\n");
  return 2;
}
