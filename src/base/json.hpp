// JSON in the form peers and files expect.
//
// Writer: produces Go encoding/json output byte for byte: keys in the order written, "<" ">" "&"
// U+2028 U+2029 escaped, invalid UTF-8 as U+FFFD, compact or indented (two spaces, "key": value,
// empty containers as {} and []). A number JSON cannot hold (infinity, NaN) is written as null.
// Not thread-safe; one writer per document.
//
// Decoding: parse_one reads exactly one value from the front of a buffer and leaves the rest
// unread. decode_object binds members to fields: keys match without regard to case, unknown
// keys are ignored, null leaves a field as it is, integers must be integral and fit int32, and a
// value of the wrong type fails. As in Go, strings read invalid UTF-8 and unpaired surrogate
// escapes as U+FFFD, nesting deeper than 10000 fails, and a number too large for a double
// ("1e400") is refused. Messages read like Go's ("unexpected end of JSON input").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace tarvix::base::json {

// The JSON string literal for s, quotes included.
std::string quote(std::string_view s);

class Writer {
 public:
  // indent 0: compact; otherwise that many spaces per level.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view v);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Any Boost.JSON value; object members in their stored order.
  Writer& value(const boost::json::value& v);
  // Pre-encoded JSON inserted as one value (must be compact).
  Writer& raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();
  struct Level {
    bool object;
    bool empty = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Parses one JSON value at the front of text. `consumed`, when given, receives the number of
// bytes read (the value and the white space after it).
Result<boost::json::value> parse_one(std::string_view text, std::size_t* consumed = nullptr);

// Parses text that must hold exactly one value and nothing but white space after it.
Result<boost::json::value> parse_exact(std::string_view text);

// One bound member: its JSON name and what to do with a non-null value.
struct Field {
  std::string_view name;
  std::function<Error(const boost::json::value&)> set;
};

// Applies the members of v (an object, or null which changes nothing) to fields, in the order
// the members appear. `type` names the Go-ish type in messages.
Error decode_object(const boost::json::value& v, std::string_view type, std::initializer_list<Field> fields);

// Field binders for the common kinds; `where` names the field in messages ("Rule.name").
Field field(std::string_view name, std::string& out, std::string_view where);
Field field(std::string_view name, std::int32_t& out, std::string_view where);
Field field(std::string_view name, bool& out, std::string_view where);

// Go's "json: cannot unmarshal <kind> into Go struct field <where> of type <type>".
Error type_error(const boost::json::value& v, std::string_view where, std::string_view type);

}  // namespace tarvix::base::json
