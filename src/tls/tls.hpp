// The admin server's certificate and key: the owner's files, checked before use, or a pair the
// agent makes once and keeps in the settings directory. Pure functions over files; callers
// serialise calls that share a directory (the agent makes the pair once, at start).
//
// Errors are coded (faults "web.tls_*", their detail naming the file): a file that cannot be
// read, one without a PEM certificate or key, a key that does not belong to the certificate, a
// certificate outside its validity period. Nothing is written unless the whole pair is made.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvix::tls {

// A certificate chain (the server's own certificate first) with its private key, as PEM texts.
struct Credentials {
  std::string chain_pem;
  std::string key_pem;
  // SHA-256 of the server certificate (DER), as upper-case hex pairs joined by ":", which is how
  // browsers show it.
  std::string fingerprint;
  std::chrono::system_clock::time_point not_after;
};

// Checks PEM texts: the first certificate, a private key that matches it, the validity period
// now. cert_name and key_name name the sources in errors.
base::Result<Credentials> Check(std::string chain_pem, std::string key_pem, const std::string& cert_name,
                                const std::string& key_name);
// Reads both files and checks them.
base::Result<Credentials> LoadFiles(const std::string& cert_file, const std::string& key_file);

// Where the generated pair lives in the settings directory.
inline constexpr const char* kSelfSignedCert = "tls-cert.pem";
inline constexpr const char* kSelfSignedKey = "tls-key.pem";

struct SelfSignedPair {
  Credentials credentials;
  bool created = false;  // made now rather than read
  std::string cert_file, key_file;
};
// The pair in dir: read when both files are there, else made (ECDSA P-256, valid for ten years
// from now, self-signed, naming `names`) and written, the key readable by its owner only, each
// file replaced atomically. A pair that is there but unusable is an error, never replaced.
base::Result<SelfSignedPair> SelfSigned(const std::string& dir, const std::vector<std::string>& names);

// What a self-signed certificate should name: "localhost", the host name, and every address of
// the machine's interfaces (IPv4 and IPv6, loopback included).
std::vector<std::string> LocalNames();

}  // namespace tarvix::tls
