/*
 * Builds the set of root certificates that control-channel connections verify against. PoolBuilder
 * parses PEM text, drops duplicates and writes the rest back as one PEM string. SystemCAs feeds it
 * from OpenSSL's default file and directories, while BundledCAs tries candidate files one at a
 * time. RootCAs runs the first, falls back to the second, and keeps the result in a static for the
 * life of the process.
 */
#include "demand/trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

namespace tarvix::demand {
namespace {

namespace fs = std::filesystem;

// Collects certificates, each once, as PEM.
class PoolBuilder {
 public:
  // Adds every PEM block of `text` named in `names` that parses as a certificate; blocks of
  // other kinds and broken ones are skipped.
  void AddPem(std::string_view text, bool trusted_forms) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      std::string_view n(name);
      // d2i_X509 moves the pointer it is given, so a copy is passed and data stays valid for
      // OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = nullptr;
      if (n == "CERTIFICATE" || (trusted_forms && n == "X509 CERTIFICATE")) {
        cert = d2i_X509(nullptr, &p, len);
      } else if (trusted_forms && n == "TRUSTED CERTIFICATE") {
        // This form carries trust settings after the certificate. Add encodes only the certificate
        // itself, so the same one from a plain block counts as a duplicate.
        cert = d2i_X509_AUX(nullptr, &p, len);
      }
      if (cert) Add(cert);
      X509_free(cert);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    // Running out of blocks leaves an error in this thread's OpenSSL queue, where a later caller
    // could mistake it for its own.
    ERR_clear_error();
  }

  std::size_t Count() const { return seen_.size(); }

  // Moves the PEM text out, so this must be the last call on a builder.
  RootPool Take(std::string source) { return RootPool{std::move(pem_), seen_.size(), std::move(source)}; }

 private:
  void Add(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return;
    // The DER bytes are the identity: a certificate found in the default file and again in a
    // hashed directory is written once.
    bool fresh = seen_.emplace(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)).second;
    OPENSSL_free(der);
    if (!fresh) return;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return;
    char* p = nullptr;
    long len = BIO_get_mem_data(out.get(), &p);
    pem_.append(p, static_cast<std::size_t>(len));
  }

  std::set<std::string> seen_;
  std::string pem_;
};

// An empty file gives an empty string rather than nullopt; AddPem then finds nothing in it.
std::optional<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// OpenSSL's hashed-directory entries: eight hex digits, ".", a sequence number.
bool HashedName(std::string_view n) {
  // Ten characters is the shortest match, as in "0a1b2c3d.0"; "0a1b2c3d.r0" fails on the "r".
  if (n.size() < 10 || n[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  for (std::size_t i = 9; i < n.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  return true;
}

const char* EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty still wins over the fallback; for the directory list that
  // means no directory is searched.
  return v ? v : fallback;
}

}  // namespace

std::optional<RootPool> SystemCAs() {
  PoolBuilder b;
  if (auto text = ReadWhole(EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()))) {
    b.AddPem(*text, true);
  }
  // The directory variable may list several directories, as OpenSSL's lookup accepts.
  std::string_view dirs = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // "/a::/b" yields "/a", an empty part that is skipped, then "/b".
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::error_code ec;
    // A directory that cannot be opened or read further sets ec, which ends this loop only; the
    // next directory is still tried.
    for (auto it = fs::directory_iterator(fs::path(dir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!HashedName(it->path().filename().native())) continue;
      if (auto text = ReadWhole(it->path())) b.AddPem(*text, true);
    }
  }
  if (b.Count() == 0) return std::nullopt;
  return b.Take("system");
}

std::vector<std::string> BundleCandidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("TARVIX_CA_BUNDLE"); env && *env) out.emplace_back(env);
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec || exe.empty()) return out;
  fs::path dir = exe.parent_path();
  out.push_back((dir / "ca-bundle.crt").string());
  // For /opt/x/bin/app the two paths are /opt/x/bin/ca-bundle.crt and /opt/x/ca-bundle.crt.
  out.push_back(((dir / "..").lexically_normal() / "ca-bundle.crt").string());
  return out;
}

std::optional<RootPool> BundledCAs() {
  for (const auto& path : BundleCandidates()) {
    auto text = ReadWhole(path);
    if (!text) continue;
    // A fresh builder for each file keeps the pool to the one file that source names.
    PoolBuilder b;
    b.AddPem(*text, false);
    if (b.Count() > 0) return b.Take(path);
  }
  return std::nullopt;
}

const RootPool* RootCAs() {
  static std::once_flag once;
  static std::optional<RootPool> pool;
  std::call_once(once, [] {
    pool = SystemCAs();
    if (!pool) pool = BundledCAs();
  });
  // The pointer leads into the static, which is not assigned again after call_once. On null,
  // Easy::Prepare leaves libcurl's own trust settings in place.
  return pool ? &*pool : nullptr;
}

}  // namespace tarvix::demand
