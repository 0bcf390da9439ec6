// The settings document: whatever decodes and validates must encode to a file that decodes to
// the same document, stays valid, and encodes to the same bytes again.
#include "config/config.hpp"
#include "fuzz/check.hpp"

using namespace tarvix;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = config::Decode(fuzz::Text(data, size));
  if (!decoded) {
    Check(!decoded.error().Text().empty(), "a refused document says why");
    return 0;
  }
  config::Config doc = *decoded;
  if (doc.version == 0) doc.version = 1;
  if (doc.auth.session_secret.empty()) doc.auth.session_secret = std::string(64, 'a');
  if (doc.Validate()) return 0;

  std::string file = config::Encode(doc);
  Check(file.ends_with("}\n"), "the file ends with the closing brace and a line feed");
  auto again = config::Decode(file);
  Check(again.has_value(), "an encoded document decodes");
  Check(*again == doc, "decoding the encoded document gives the same document");
  config::Config revalidated = *again;
  Check(!revalidated.Validate(), "a validated document stays valid");
  Check(revalidated == doc, "validating a valid document changes nothing");
  Check(config::Encode(*again) == file, "the encoding is stable");
  return 0;
}
