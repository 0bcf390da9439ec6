/*
 * Pins the JSON writer and decoder to exact text and values, several of them being what Go prints.
 * Writer tests build a document by chained calls and compare Str(). Decoder tests hand text to
 * ParseExact, which yields a value or an Error, and DecodeTarget carries that value on into a
 * small struct through DecodeObject. Two tests join the halves by parsing what the writer has just
 * written.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "vectors.hpp"

namespace tarvix::base::json {
namespace {

TEST(JsonWriter, StringsMatchTheEncodingTable) {
  std::ifstream in(TARVIX_TEST_DATA "/json-string-encoding.txt");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // The first tab ends the input column, so an input that contains a tab must spell it as an
    // escape. Lines that do not open with a quote are not vectors and are passed over.
    if (line.empty() || line[0] != '"' || tab == std::string::npos) continue;
    std::string input = testing::UnescapeLiteral(line.substr(0, tab));
    EXPECT_EQ(Quote(input), line.substr(tab + 1)) << line;
    ++checked;
  }
  // Without this floor, a file whose lines were all skipped would check nothing and still pass.
  EXPECT_GE(checked, 12);
}

// The cases sit on both sides of the switch to exponent form: 1e20 is written out in full and 1e21
// is not, 0.000001 stays plain and 1e-7 does not. Exponents carry a sign but no padding zero, and
// negative zero keeps its minus.
TEST(JsonWriter, NumbersMatchGo) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{1, "1"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {100, "100"},
               {1e20, "100000000000000000000"},
               {0.0000015, "0.0000015"},
               {123456789.125, "123456789.125"},
               {-0.0, "-0"},
               {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"},
               {-2.5e-9, "-2.5e-9"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    Writer w;
    w.Number(c.in);
    EXPECT_EQ(w.Str(), c.want) << c.in;
  }
}

TEST(JsonWriter, CompactAndIndentedLayout) {
  // One builder feeds both writers, so the two expected texts may differ in white space only.
  // Members come out in the order they were written (z, a, m), not sorted.
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("z").Integer(1);
    w.Key("a").BeginArray().Integer(1).String("x").Null().Boolean(true).EndArray();
    // The largest 64-bit unsigned value: it does not fit a signed integer, and passing through a
    // double would round it to 18446744073709551616.
    w.Key("m").Uinteger(18446744073709551615ULL);
    // Empty containers stay closed up as [] and {} even in the indented layout.
    w.Key("e").BeginArray().EndArray();
    w.Key("o").BeginObject().EndObject();
    w.Key("n").Integer(-5);
    w.EndObject();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.Str(), R"({"z":1,"a":[1,"x",null,true],"m":18446744073709551615,"e":[],"o":{},"n":-5})");
  Writer indented(2);
  build(indented);
  EXPECT_EQ(indented.Str(),
            "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    \"x\",\n    null,\n    true\n  ],\n"
            "  \"m\": 18446744073709551615,\n  \"e\": [],\n  \"o\": {},\n  \"n\": -5\n}");
}

struct Target {
  std::string name;
  std::int32_t port = 0;
  bool on = false;
};

// Returns the parse error unchanged or the result of the binding, so callers see one Error for
// either stage. The second use of each field name, as in "T.port", is the label that error
// messages show; the first is the key looked up in the text.
Error DecodeTarget(std::string_view text, Target& t) {
  auto v = ParseExact(text);
  if (!v) return v.error();
  return DecodeObject(
      *v, "T", {Bind("name", t.name, "T.name"), Bind("port", t.port, "T.port"), Bind("on", t.on, "T.on")});
}

// Keys match whatever their case, unknown ones are ignored, and of duplicates the last wins:
// "name":"a" followed by "NAME":"b" leaves "b". The port must be written as an integer that fits
// 32 bits, so 2147483647 passes while 2147483648, 1.0 and 1e2 are refused.
TEST(JsonDecode, FieldRules) {
  struct Case {
    const char* in;
    bool ok;
    Target want;
  } cases[] = {
      {R"({"NAME":"a","Port":7,"oN":true})", true, {"a", 7, true}},
      {R"({"name":"a","extra":{"x":[1,2]}})", true, {"a", 0, false}},
      {R"({"name":null,"port":null})", true, {"keep", 0, false}},
      {R"({"port":2147483647})", true, {"keep", 2147483647, false}},
      {R"({"port":-2147483648})", true, {"keep", -2147483648, false}},
      {R"({"port":-0})", true, {"keep", 0, false}},
      {R"({"name":"a","NAME":"b"})", true, {"b", 0, false}},
      {R"({"port":2147483648})", false, {}},
      {R"({"port":1.0})", false, {}},
      {R"({"port":1e2})", false, {}},
      {R"({"port":"7"})", false, {}},
      {R"({"name":5})", false, {}},
      {R"({"on":"true"})", false, {}},
      {R"([1])", false, {}},
  };
  for (const auto& c : cases) {
    // The name starts as "keep" so that a field left alone can be told from one that was cleared:
    // both a null and a missing name must leave it.
    Target t{"keep", 0, false};
    Error e = DecodeTarget(c.in, t);
    EXPECT_EQ(!e, c.ok) << c.in << " -> " << e.Text();
    // After a failure the target is not compared, so these tests promise nothing about what it
    // then holds.
    if (c.ok) {
      EXPECT_EQ(t.name, c.want.name) << c.in;
      EXPECT_EQ(t.port, c.want.port) << c.in;
      EXPECT_EQ(t.on, c.want.on) << c.in;
    }
  }
}

TEST(JsonDecode, MessagesReadLikeGo) {
  EXPECT_EQ(ParseExact("").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseExact("  ").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseExact(R"({"a":1)").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseExact(R"({"a":1} x)").error().Text(), "invalid character 'x' after top-level value");
  Target t;
  EXPECT_EQ(DecodeTarget(R"({"port":"7"})", t).Text(),
            "json: cannot unmarshal string into Go struct field T.port of type int");
}

// Truncated input is text that more bytes could still complete: "tru" may become true, but nothing
// added to "[1,]" can mend it.
TEST(JsonDecode, FaultsHaveAKind) {
  struct Case {
    std::string_view in;
    bool truncated;
  } cases[] = {
      {"", true},   {"  ", true},    {R"({"a":1)", true}, {R"(["abc)", true},      {"tru", true},
      {"x", false}, {"[1,]", false}, {"1e400", false},    {R"({"a":1} x)", false},
  };
  for (const Case& c : cases) {
    auto v = ParseExact(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(Truncated(v.error()), c.truncated) << c.in << " -> " << v.error().Text();
    EXPECT_EQ(Truncated(Wrap("body", v.error())), c.truncated) << c.in;
  }
  // The same words without the kind do not count, so callers cannot be misled by matching text.
  EXPECT_FALSE(Truncated(Error::Plain("unexpected end of JSON input")));
}

TEST(JsonDecode, StringsReadBrokenTextAsReplacementCharacters) {
  // A name saved by hand in a legacy 8-bit encoding, lone surrogate escapes, and surrogates
  // encoded as UTF-8 all read as U+FFFD, one per bad byte or escape; good pairs stay.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"\xc4\xe2\xee\xf0\"", "\ufffd\ufffd\ufffd\ufffd"},
      {R"("\ud800")", "\ufffd"},
      {R"("\udc00x")", "\ufffdx"},
      {R"("a\ud800\u0041")", "a\ufffdA"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"\"ok \xd0\x94\"", "ok \u0414"},
  };
  for (const auto& c : cases) {
    auto v = ParseExact(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    ASSERT_TRUE(v->is_string()) << c.in;
    EXPECT_EQ(std::string(v->get_string()), c.want) << c.in;
  }
  // Member names are repaired like string values, so a lookup has to use the repaired name.
  auto keyed = ParseExact("{\"n\xffme\":1}");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->get_object().contains("n\ufffdme"));
}

TEST(JsonDecode, DepthLimitIsGos) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseExact(ok));
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto v = ParseExact(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "invalid character '[' exceeded max depth");
  std::string objects;
  // None of these objects is closed, yet the depth error is expected and not an unexpected end:
  // parsing stops at the 10001st brace, before the text runs out.
  for (int i = 0; i < 10001; ++i) objects += R"({"a":)";
  auto o = ParseExact(objects);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "invalid character '{' exceeded max depth");
}

TEST(JsonDecode, NumbersBeyondADoubleAreRefused) {
  for (const char* in : {"1e400", "[-1e400]", R"({"port":1E999})", "123456789e999"}) {
    auto v = ParseExact(in);
    ASSERT_FALSE(v) << in;
    EXPECT_TRUE(v.error().Text().starts_with("json: cannot unmarshal number ")) << v.error().Text();
    EXPECT_TRUE(v.error().Text().ends_with(" into Go value of type float64")) << v.error().Text();
  }
  EXPECT_EQ(ParseExact(R"({"a":[1e400]})").error().Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  Target t;
  // The message speaks of float64 although the port is an int, because the parse itself fails and
  // DecodeObject is not reached.
  EXPECT_EQ(DecodeTarget(R"({"port":-1e400})", t).Text(),
            "json: cannot unmarshal number -1e400 into Go value of type float64");
  EXPECT_TRUE(ParseExact("1e308"));
  EXPECT_TRUE(ParseExact("1e-400"));  // underflows to zero, which a double holds
}

TEST(JsonDecode, NumbersReadExactly) {
  // Found by fuzzing: Boost.JSON's own conversion read this one a unit in the last place off,
  // so the writer's output did not read back as the number written.
  const double cases[] = {1.872637025856902e+78, 0.1, 5e-324, 1.7976931348623157e308,
                          2.2250738585072011e-308};
  // The limits are included: the smallest subnormal, the largest finite value and one just below
  // the smallest normal. The comparison is exact, since a tolerance would hide an error in the
  // last place.
  for (double d : cases) {
    Writer w;
    w.Number(d);
    auto v = ParseExact(w.Str());
    ASSERT_TRUE(v) << w.Str();
    ASSERT_TRUE(v->is_double()) << w.Str();
    EXPECT_EQ(v->get_double(), d) << w.Str();
  }
}

TEST(JsonWriter, NonFiniteNumbersAreWrittenAsNull) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    Writer w;
    // JSON has no spelling for infinity or NaN. The 1.5 that follows shows that the null counts as
    // an element and gets its comma.
    w.BeginArray().Number(d).Number(1.5).EndArray();
    EXPECT_EQ(w.Str(), "[null,1.5]") << d;
    EXPECT_TRUE(ParseExact(w.Str()));
  }
}

TEST(JsonDecode, ParseOneLeavesTheRestUnread) {
  std::size_t used = 0;
  auto v = ParseOne(R"({"a":1}{"b":2})", &used);
  ASSERT_TRUE(v);
  // The first object is 7 bytes long, so the next value starts at index 7.
  EXPECT_EQ(used, 7u);
  EXPECT_TRUE(v->is_object());
  // What follows need not even be JSON, whereas ParseExact refuses anything but white space after
  // the value.
  auto w = ParseOne("{\"a\":1} trailing garbage", &used);
  ASSERT_TRUE(w);
}

}  // namespace
}  // namespace tarvix::base::json
