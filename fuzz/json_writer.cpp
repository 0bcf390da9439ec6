// The JSON writer: whatever the decoder reads, written compact or indented, parses again to the
// same value; any string, valid UTF-8 or not, is written as a literal that parses back to the
// same text once invalid bytes read as U+FFFD; any double is written as a number that parses
// back to itself, or as null when JSON cannot hold it.
#include <cmath>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/check.hpp"

using namespace tarvix;
using fuzz::Check;
namespace bj = boost::json;

namespace {

bool SameNumber(const bj::value& a, const bj::value& b) {
  if (a.is_double() || b.is_double()) {
    auto d = [](const bj::value& v) {
      return v.is_double()  ? v.get_double()
             : v.is_int64() ? static_cast<double>(v.get_int64())
                            : static_cast<double>(v.get_uint64());
    };
    return d(a) == d(b);
  }
  return a == b;
}

bool Same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) return SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

// The text a string decodes to: each invalid UTF-8 byte as U+FFFD.
std::string Decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = base::DecodeUtf8(s, i);
    out.append(cp < 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);

  if (auto v = base::json::ParseOne(in)) {
    for (int indent : {0, 2}) {
      base::json::Writer w(indent);
      w.Value(*v);
      auto back = base::json::ParseExact(w.Str());
      Check(back.has_value(), "the writer's output parses");
      Check(Same(*v, *back), "the writer's output decodes to the value written");
    }
  }

  base::json::Writer s;
  s.String(in);
  auto str = base::json::ParseExact(s.Str());
  Check(str.has_value() && str->is_string(), "a written string parses as a string");
  Check(std::string_view(str->get_string()) == Decoded(in), "a written string reads back as its text");

  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    base::json::Writer n;
    n.Number(d);
    auto num = base::json::ParseExact(n.Str());
    Check(num.has_value(), "a written number parses");
    if (std::isfinite(d)) {
      Check(num->is_number() && SameNumber(*num, bj::value(d)), "a written number reads back as itself");
    } else {
      Check(num->is_null(), "a number JSON cannot hold is written as null");
    }
  }
  return 0;
}
