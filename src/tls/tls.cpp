/*
 * Supplies checked Credentials, either from existing PEM files or from a pair generated here.
 * LoadFiles reads both files and passes the texts to Check, which parses them, matches key to
 * certificate and tests the dates. SelfSigned takes that same path when the certificate file
 * exists; otherwise it generates a pair and writes the key, then the certificate. OpenSSL objects
 * are held in unique_ptr aliases, so an early return frees them. What the functions share is
 * OpenSSL's per-thread error queue, so a failure has to empty it before the next one is reported.
 */
#include "tls/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fd.hpp"
#include "faults/faults.hpp"

namespace tarvix::tls {
using base::Error;

namespace {

// The free function is a template argument, so the deleter carries no state. It must return void,
// which is why BIO uses BIO_free_all: BIO_free returns int and would not match.
template <class T, void (*free_fn)(T*)>
struct Deleter {
  void operator()(T* p) const { free_fn(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The newest reason in OpenSSL's error queue, which is then emptied.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // An entry left in the queue would be given as the reason for a later, unrelated failure on this
  // thread.
  ERR_clear_error();
  return text.empty() ? "unknown OpenSSL error" : text;
}

// The BIO reads straight from text without copying it, so text must outlive the BIO and stay
// unchanged while it is read.
Bio MemBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm reads the fields as UTC, as ASN1_TIME_to_tm gives them; mktime would shift them by the
  // local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  std::string out;
  // Bytes 0x0A 0xFF become "0A:FF"; the 32 bytes of a SHA-256 digest give 95 characters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

base::Result<std::string> ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return base::Fail(faults::With(faults::WebTlsUnreadable(), Error::Sys("open " + path, errno).Text()));
  auto text = base::ReadAll(fd.Get(), path);
  if (!text) return base::Fail(faults::With(faults::WebTlsUnreadable(), text.error().Text()));
  return text;
}

// Writes data to path through a temporary file in the same directory: the file is either the
// old one or the whole new one, never a part.
Error WriteAtomically(const std::string& path, const std::string& data, mode_t mode) {
  // Sharing the directory keeps both names on one filesystem, without which rename fails.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that already exists, so a temporary left by an interrupted run has to be
  // unlinked first.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return Error::Sys("open " + tmp, errno);
  // Each step below runs only if the one before it succeeded. The sync comes before the rename, so
  // path is not switched to contents that are still only in memory.
  Error err;
  // The umask cuts the mode given to open: 0644 under umask 077 would come out as 0600. This sets
  // it exactly.
  if (::fchmod(fd.Get(), mode) != 0) {
    err = Error::Sys("chmod " + tmp, errno);
  } else if (Error e = base::WriteAll(fd.Get(), data, tmp)) {
    err = e;
  } else if (::fsync(fd.Get()) != 0) {
    err = Error::Sys("sync " + tmp, errno);
  } else if (::close(fd.Release()) != 0) {
    err = Error::Sys("close " + tmp, errno);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::Sys("rename " + tmp + " " + path, errno);
  }
  if (err) {
    fd.Reset();
    ::unlink(tmp.c_str());
  }
  return err;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, being self-signed. The "hash" key identifier is
  // computed from the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext appends a copy (-1 means at the end), so ext still frees its own.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A new self-signed pair naming `names` (DNS names and IP addresses).
base::Result<Credentials> Generate(const std::vector<std::string>& names) {
  auto fail = [](std::string_view step) {
    return base::Fail(
        Error::Plain(fmt::format("making the HTTPS certificate: {}: {}", step, OpenSslReason())));
  };
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("key");
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("certificate");
  // A random 127-bit serial: positive, and unique enough that browsers never see two alike.
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail("serial");
  }
  // Valid from an hour ago, for a peer whose clock is a little behind, for ten years.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr) == nullptr) {
    return fail("validity");
  }
  std::string common = names.size() > 1 ? names[1] : "localhost";
  NamePtr subject(X509_NAME_new());
  if (!subject ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), subject.get()) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail("subject");
  }
  std::string alt;
  for (const std::string& n : names) {
    in6_addr a6{};
    in_addr a4{};
    // Clients compare an address with IP entries and a host name with DNS entries, so each name
    // needs the right kind. {"localhost", "::1"} becomes "DNS:localhost,IP:::1".
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    alt += fmt::format("{}{}:{}", alt.empty() ? "" : ",", ip ? "IP" : "DNS", n);
  }
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      (!alt.empty() && !AddExtension(cert.get(), NID_subject_alt_name, alt))) {
    return fail("extensions");
  }
  // Signing comes after every field and extension, since the signature covers them all. Success is
  // the signature's length rather than 1, hence the test for a positive value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("signature");

  // The key is written without a cipher, so its PEM text is readable as it stands; SelfSigned
  // restricts it through file mode 0600.
  Bio cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("PEM");
  }
  Credentials c;
  c.chain_pem = BioText(cert_out.get());
  c.key_pem = BioText(key_out.get());
  c.fingerprint = Fingerprint(cert.get());
  c.not_after = TimeOf(X509_get0_notAfter(cert.get()));
  return c;
}

}  // namespace

base::Result<Credentials> Check(std::string chain_pem, std::string key_pem, const std::string& cert_name,
                                const std::string& key_name) {
  ERR_clear_error();
  Bio cert_in = MemBio(chain_pem);
  // Only the first certificate is parsed; what follows it in chain_pem is passed on unexamined. A
  // file that lists an intermediate first therefore fails below as a key mismatch.
  X509Ptr leaf(cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) {
    ERR_clear_error();
    return base::Fail(faults::With(faults::WebTlsBadCert(), cert_name));
  }
  // Without the callback below, OpenSSL would ask for a pass phrase on the terminal and wait for
  // an answer.
  Bio key_in = MemBio(key_pem);
  // No pass phrase: an encrypted key cannot be read unattended at start.
  KeyPtr key(key_in ? PEM_read_bio_PrivateKey(
                          key_in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                    : nullptr);
  if (!key) {
    ERR_clear_error();
    return base::Fail(faults::With(faults::WebTlsBadKey(), key_name));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(faults::With(faults::WebTlsKeyMismatch(), key_name + " and " + cert_name));
  }
  // X509_cmp_current_time returns 0 when it cannot read the time, negative for a past time and
  // positive for a future one. Including 0 in both tests rejects a certificate with an unreadable
  // date too.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0 ||
      X509_cmp_current_time(X509_get0_notBefore(leaf.get())) >= 0) {
    auto period = [](const ASN1_TIME* t) {
      Bio b(BIO_new(BIO_s_mem()));
      if (!b || ASN1_TIME_print(b.get(), t) != 1) return std::string("?");
      return BioText(b.get());
    };
    return base::Fail(faults::With(
        faults::WebTlsExpired(),
        fmt::format("{}: valid from {} until {}", cert_name, period(X509_get0_notBefore(leaf.get())),
                    period(X509_get0_notAfter(leaf.get())))));
  }
  Credentials c;
  c.fingerprint = Fingerprint(leaf.get());
  c.not_after = TimeOf(X509_get0_notAfter(leaf.get()));
  // The texts are moved only now, because cert_in and key_in read from them in place.
  c.chain_pem = std::move(chain_pem);
  c.key_pem = std::move(key_pem);
  return c;
}

base::Result<Credentials> LoadFiles(const std::string& cert_file, const std::string& key_file) {
  auto chain = ReadFile(cert_file);
  if (!chain) return base::Fail(chain.error());
  auto key = ReadFile(key_file);
  if (!key) return base::Fail(key.error());
  return Check(std::move(*chain), std::move(*key), cert_file, key_file);
}

base::Result<SelfSignedPair> SelfSigned(const std::string& dir, const std::vector<std::string>& names) {
  SelfSignedPair pair;
  pair.cert_file = (std::filesystem::path(dir) / kSelfSignedCert).string();
  pair.key_file = (std::filesystem::path(dir) / kSelfSignedKey).string();
  // The certificate is written last: with it there, the key before it is complete.
  if (::access(pair.cert_file.c_str(), F_OK) == 0) {
    // A missing key, a mismatch or an expired certificate ends here as an error, so a new pair is
    // made only once the certificate file is gone.
    auto loaded = LoadFiles(pair.cert_file, pair.key_file);
    if (!loaded) return base::Fail(loaded.error());
    pair.credentials = std::move(*loaded);
    return pair;
  }
  // A key left alone by a run that stopped between the two writes is replaced, together with a new
  // certificate.
  auto made = Generate(names);
  if (!made) return base::Fail(made.error());
  if (Error e = WriteAtomically(pair.key_file, made->key_pem, 0600)) {
    return base::Fail(base::Wrap("writing the HTTPS key", e));
  }
  if (Error e = WriteAtomically(pair.cert_file, made->chain_pem, 0644)) {
    return base::Fail(base::Wrap("writing the HTTPS certificate", e));
  }
  pair.credentials = std::move(*made);
  pair.created = true;
  return pair;
}

// The order matters: Generate takes the second name as the certificate's common name.
std::vector<std::string> LocalNames() {
  std::vector<std::string> names = {"localhost"};
  char host[256] = {};
  // One byte less is offered than host holds, so the text stays terminated even if a long name is
  // cut.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && std::string_view(host) != "localhost") {
    names.emplace_back(host);
  }
  // Both loopback addresses are listed up front, so they are named even when getifaddrs fails.
  std::vector<std::string> addrs = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface without an address is listed with a null pointer.
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      if (text[0] != '\0' && std::ranges::find(addrs, std::string(text)) == addrs.end())
        addrs.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  names.insert(names.end(), addrs.begin(), addrs.end());
  return names;
}

}  // namespace tarvix::tls
