// Trusted roots for the control channel. The pool is computed once per process, on first use,
// under a run-once guard, and never recomputed: later changes to the system store or to bundle
// files take effect after a restart. It comes from the system's trust store as OpenSSL finds it
// (SSL_CERT_FILE and SSL_CERT_DIR redirect it); only when that store is unavailable or holds no
// certificate, from the first usable "ca-bundle.crt"-style bundle file; otherwise it is absent.
// Nothing here reports errors: unreadable or certificate-less files are passed over.
// Thread-safe; the returned pool is immutable and lives until the process ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::demand {

struct RootPool {
  std::string pem;  // every certificate, PEM encoded, each once
  std::size_t count = 0;
  std::string source;  // "system", or the bundle file's path
};

// The process-wide pool; null when absent.
const RootPool* RootCAs();

// The system store's certificates: the default file and every hashed entry of the default
// directories; nullopt when it holds none.
std::optional<RootPool> SystemCAs();
// The first candidate bundle that holds at least one parsable PEM "CERTIFICATE" block.
std::optional<RootPool> BundledCAs();
// TARVIX_CA_BUNDLE (when set and not empty), then "ca-bundle.crt" beside the running executable
// (links resolved) and in that directory's parent.
std::vector<std::string> BundleCandidates();

}  // namespace tarvix::demand
