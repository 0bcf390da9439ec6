// JSON in the form peers and files expect.
//
// Writer: the bytes the settings file and the API have always had: keys in the order written, "<" ">" "&"
// U+2028 U+2029 escaped, invalid UTF-8 as U+FFFD, compact or indented (two spaces, "key": value,
// empty containers as {} and []). A number JSON cannot hold (infinity, NaN) is written as null.
// Not thread-safe; one writer per document.
//
// Decoding: ParseOne reads exactly one value from the front of a buffer and leaves the rest
// unread. DecodeObject binds members to fields: keys match without regard to case, unknown
// keys are ignored, null leaves a field as it is, integers must be integral and fit int32, and a
// value of the wrong type fails. Strings read invalid UTF-8 and unpaired surrogate escapes as
// U+FFFD, nesting deeper than 10000 fails, and a number too large for a double ("1e400") is
// refused. Messages are the settings file's established ones ("unexpected end of JSON input").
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
std::string Quote(std::string_view s);

class Writer {
 public:
  // indent 0: compact; otherwise that many spaces per level.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view v);
  Writer& Integer(std::int64_t v);
  Writer& Uinteger(std::uint64_t v);
  Writer& Number(double v);
  Writer& Boolean(bool v);
  Writer& Null();
  // Any Boost.JSON value; object members in their stored order.
  Writer& Value(const boost::json::value& v);
  // Pre-encoded JSON inserted as one value (must be compact).
  Writer& Raw(std::string_view encoded);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Room for this many bytes of output, so that a large document is not copied as it grows.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void BeforeValue();
  Writer& Open(char bracket, bool object);
  Writer& Close(char bracket);
  void Newline();
  struct Level {
    bool object;
    bool empty = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// What a failed parse met. Decisions test the kind, never the message.
enum class ParseFault {
  kSyntax,     // a character that cannot stand there, a number out of range, too deep
  kTruncated,  // the input ended before the value did ("unexpected end of JSON input")
};

// A parse error: its kind and its message.
class ParseError final : public ErrorNode {
 public:
  ParseError(ParseFault kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ParseFault Kind() const { return kind_; }
  std::string Text() const override { return text_; }

 private:
  ParseFault kind_;
  std::string text_;
};

// Whether err holds, at any level, a parse that ran out of input.
bool Truncated(const Error& err);

// Parses one JSON value at the front of text. `consumed`, when given, receives the number of
// bytes read (the value and the white space after it).
Result<boost::json::value> ParseOne(std::string_view text, std::size_t* consumed = nullptr);

// Parses text that must hold exactly one value and nothing but white space after it.
Result<boost::json::value> ParseExact(std::string_view text);

// One bound member: its JSON name and what to do with a non-null value.
struct Field {
  std::string_view name;
  std::function<Error(const boost::json::value&)> set;
};

// Applies the members of v (an object, or null which changes nothing) to fields, in the order
// the members appear. `type` names the record in messages ("Config", "Rule").
Error DecodeObject(const boost::json::value& v, std::string_view type, std::initializer_list<Field> fields);

// Field binders for the common kinds; `where` names the field in messages ("Rule.name").
Field Bind(std::string_view name, std::string& out, std::string_view where);
Field Bind(std::string_view name, std::int32_t& out, std::string_view where);
Field Bind(std::string_view name, bool& out, std::string_view where);

// "json: cannot unmarshal <kind> into Go struct field <where> of type <type>", the message the
// settings file has always given.
Error TypeError(const boost::json::value& v, std::string_view where, std::string_view type);

}  // namespace tarvix::base::json
