// The control channel's reading of an event-stream answer (demand::Answer, as Channel drives it)
// against a plain model of it: the same "start" and "stop" calls in the same order, and the same
// end (normal, or dropped), however the bytes are cut into pieces. The first byte holds flags (the body fails
// after its data; the first line is stretched to the line limit), the next two seed the read sizes.
#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "demand/request.hpp"
#include "faults/faults.hpp"
#include "fuzz/check.hpp"

using namespace tarvix;
using fuzz::Check;

namespace {

constexpr std::size_t kMaxLine = 65536;  // a line with its line end

struct Outcome {
  std::vector<bool> wants;
  bool dropped = false;
};

// The stream read whole: lines end at LF; one that does not fit (with its LF) in 64 KiB, or an
// unfinished one that fills 64 KiB, drops the connection; a last line without LF still counts
// unless the body failed.
Outcome Model(std::string_view s, bool fails) {
  Outcome out;
  auto line = [&](std::string_view l) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) return;
    std::string v = base::ToLower(base::Trim(l.substr(5)));
    if (v == "start") out.wants.push_back(true);
    if (v == "stop") out.wants.push_back(false);
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (s.size() - pos >= kMaxLine) {
        out.dropped = true;
        return out;
      }
      if (!fails) line(s.substr(pos));
      break;
    }
    if (nl + 1 - pos > kMaxLine) {
      out.dropped = true;
      return out;
    }
    line(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  out.dropped = fails;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  bool fails = data[0] & 1;
  std::string stream(fuzz::Text(data + 3, size - 3));
  if (data[0] & 2) {
    // Puts the first line right at the limit: 65534 to 65537 bytes before its line end.
    std::size_t want = kMaxLine - 2 + ((data[0] >> 2) & 3);
    auto nl = stream.find('\n');
    std::size_t len = nl == std::string::npos ? stream.size() : nl;
    if (len < want) stream.insert(len, want - len, ' ');
  }
  std::uint32_t seed = data[1] | (data[2] << 8);
  std::deque<std::size_t> sizes;
  for (std::size_t total = 0; total < stream.size();) {
    seed = seed * 1103515245 + 12345;
    std::size_t n = 1 + (seed >> 16) % (seed & 1 ? 7 : 5000);
    sizes.push_back(n);
    total += n;
  }

  Outcome got;
  const demand::EventParser::WantFunc on_want = [&](bool want) { got.wants.push_back(want); };
  demand::Answer answer;
  answer.Headers(200, "text/event-stream");
  std::string_view rest = stream;
  for (std::size_t n : sizes) {
    if (!answer.Body(rest.substr(0, n), on_want)) break;
    rest.remove_prefix(std::min(n, rest.size()));
  }
  base::Error err = answer.End(fails, "connection reset by peer", on_want);
  got.dropped = static_cast<bool>(err);
  if (err) Check(faults::IsKind(err, faults::DemandDropped()), "a broken stream is reported as dropped");

  Outcome want = Model(stream, fails);
  Check(got.wants == want.wants, "the start and stop calls follow the data lines");
  Check(got.dropped == want.dropped, "the stream ends as the model says");
  return 0;
}
