/*
 * Checks how configurations are validated and how they travel to JSON text and back. Cases start
 * from a known good rule, token or default configuration, change something, and compare the
 * resulting error, fields or text with exact expectations. Validate() rewrites what it checks,
 * trimming text and filling in defaults and rule identifiers, so tests build fresh objects per
 * case and read the fields after the call. The encoding tests follow one path: Encode, look at the
 * text, Decode, then compare with the object they began with.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.hpp"
#include "faults/faults.hpp"
#include "support/coded.hpp"

namespace tarvix::config {
namespace {

using testing::CodeOf;

// Transport, audio and the flags stay as Rule initialises them. The name "Gate" and the id
// "r-000001" reappear in expected error texts further down, so changing them here breaks those
// rows.
Rule Good() {
  Rule r;
  r.id = "r-000001";
  r.name = "Gate";
  r.source = "rtsp://cam/1";
  r.target = "rtmp://ingest/app/key";
  return r;
}

TEST(ValidateRule, Table) {
  struct Case {
    const char* what;
    // A plain function pointer: the rows' lambdas must capture nothing.
    void (*edit)(Rule&);
    const char* code;    // "" when valid
    const char* detail;  // checked when code is set
  } cases[] = {
      {"valid", [](Rule&) {}, "", ""},
      {"blank name", [](Rule& r) { r.name = " \t "; }, "rule.name_empty", ""},
      {"empty source", [](Rule& r) { r.source = ""; }, "rule.source_empty", ""},
      {"web scheme", [](Rule& r) { r.source = "http://cam/x"; }, "rule.source_scheme", "http://cam/x"},
      {"no scheme", [](Rule& r) { r.source = "cam/x"; }, "rule.source_scheme", "cam/x"},
      {"no host", [](Rule& r) { r.source = "rtsp:///x"; }, "rule.source_host", "rtsp:///x"},
      {"port only host", [](Rule& r) { r.source = "rtsp://:554/x"; }, "", ""},
      {"capital scheme", [](Rule& r) { r.source = "RTSPS://Cam/x"; }, "", ""},
      {"raw @ in password", [](Rule& r) { r.source = "rtsp://admin:p@ss@cam/x"; }, "", ""},
      {"bad port", [](Rule& r) { r.source = "rtsp://cam:abc/x"; }, "rule.source_scheme", "rtsp://cam:abc/x"},
      {"bad escape", [](Rule& r) { r.source = "rtsp://cam/%zz"; }, "rule.source_scheme", "rtsp://cam/%zz"},
      {"control char", [](Rule& r) { r.source = "rtsp://cam/\x01"; }, "rule.source_scheme",
       "rtsp://cam/\x01"},
      {"open bracket", [](Rule& r) { r.source = "rtsp://[::1/x"; }, "rule.source_scheme", "rtsp://[::1/x"},
      {"empty target", [](Rule& r) { r.target = " "; }, "rule.target_empty", ""},
      {"target scheme", [](Rule& r) { r.target = "rtsp://x/y"; }, "rule.target_scheme", "rtsp://x/y"},
      {"target host", [](Rule& r) { r.target = "rtmps://"; }, "rule.target_host", "rtmps://"},
      {"transport TCP", [](Rule& r) { r.transport = "TCP"; }, "rule.transport_unknown", "TCP"},
      {"audio mp3", [](Rule& r) { r.audio = "mp3"; }, "rule.audio_unknown", "mp3"},
      {"name checked before source",
       [](Rule& r) {
         // Two faults at once: the code that comes back shows which check runs first. With only
         // one field broken, the order would go untested.
         r.name = "";
         r.source = "";
       },
       "rule.name_empty", ""},
  };
  for (const auto& c : cases) {
    // A new rule for each row, because both the edit and Validate() change it.
    Rule r = Good();
    c.edit(r);
    base::Error e = r.Validate();
    // Valid rows carry "" here, so they pass only when CodeOf gives an empty string for the result
    // of Validate().
    EXPECT_EQ(CodeOf(e), c.code) << c.what << ": " << e.Text();
    // An error on a row meant to be valid has already failed above; its empty detail is not worth
    // a second comparison.
    if (e && *c.code) {
      EXPECT_EQ(faults::Of(e)->Detail(), c.detail) << c.what;
    }
  }
}

TEST(ValidateRule, TrimsAndFillsDefaults) {
  Rule r = Good();
  // A blank identifier asks Validate() to generate one; its shape is checked at the end of this
  // test.
  r.id = "";
  // U+00A0 is a no-break space, two bytes in UTF-8, so trimming that knows only ASCII white space
  // would leave it in the name.
  r.name = "\u00a0 Gate \n";
  // Only the outer spaces may go. The capitals in the scheme and host and the query must survive,
  // although the scheme is matched without regard to case.
  r.source = "  RTSP://Cam/Stream?x=1 ";
  r.target = "\trtmp://ingest/app/key\t";
  ASSERT_FALSE(r.Validate());
  EXPECT_EQ(r.name, "Gate");
  EXPECT_EQ(r.source, "RTSP://Cam/Stream?x=1");
  EXPECT_EQ(r.target, "rtmp://ingest/app/key");
  EXPECT_EQ(r.transport, "tcp");
  EXPECT_EQ(r.audio, "auto");
  // Eight characters are "r-" plus six lower-case hexadecimal digits. The character search below
  // starts at index 2 because neither "r" nor "-" is such a digit.
  EXPECT_EQ(r.id.size(), 8u);
  EXPECT_EQ(r.id.rfind("r-", 0), 0u);
  EXPECT_EQ(r.id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(Rule, SameRelaySettingsIgnoresOnlyNameIdAndEnabled) {
  struct Case {
    const char* what;
    // Rows for boolean settings flip the field instead of setting it, so they differ from Good()
    // whatever the default is.
    void (*edit)(Rule&);
    bool same;
  } cases[] = {
      {"nothing", [](Rule&) {}, true},
      {"name", [](Rule& r) { r.name = "Other"; }, true},
      {"id", [](Rule& r) { r.id = "r-000002"; }, true},
      {"enabled", [](Rule& r) { r.enabled = !r.enabled; }, true},
      {"source", [](Rule& r) { r.source = "rtsp://cam/2"; }, false},
      {"target", [](Rule& r) { r.target = "rtmp://ingest/app/other"; }, false},
      {"transport", [](Rule& r) { r.transport = "udp"; }, false},
      {"audio", [](Rule& r) { r.audio = "aac"; }, false},
      {"transcoding", [](Rule& r) { r.transcode_hevc = !r.transcode_hevc; }, false},
      {"demand mode", [](Rule& r) { r.on_demand = !r.on_demand; }, false},
      {"silent audio", [](Rule& r) { r.silent_audio = !r.silent_audio; }, false},
      {"slate", [](Rule& r) { r.slate = !r.slate; }, false},
  };
  for (const Case& c : cases) {
    Rule changed = Good();
    c.edit(changed);
    // Asked in both directions, so that a comparison which looks at a field on one side only is
    // caught.
    EXPECT_EQ(changed.SameRelaySettings(Good()), c.same) << c.what;
    EXPECT_EQ(Good().SameRelaySettings(changed), c.same) << c.what;
  }
}

TEST(ValidateConfig, Table) {
  struct Case {
    const char* what;
    void (*edit)(Config&);
    // The whole text is compared, not the code, because these rows also pin the prefix that names
    // the rule and the offending value.
    const char* text;  // "" when valid
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"port 70000", [](Config& c) { c.web.port = 70000; }, "port is outside 1..65535: 70000"},
      {"port -1", [](Config& c) { c.web.port = -1; }, "port is outside 1..65535: -1"},
      {"lang EN", [](Config& c) { c.lang = "EN"; }, "unknown interface language: EN"},
      {"tls self-signed", [](Config& c) { c.web.tls.mode = "self-signed"; }, ""},
      {"tls mode in capitals", [](Config& c) { c.web.tls.mode = "Self-Signed"; },
       "HTTPS mode must be off, self-signed or files: Self-Signed"},
      {"tls files without a key",
       [](Config& c) {
         // The key path is a single space, not empty: a blank path counts as missing, and the
         // message names the field at fault.
         c.web.tls = {"files", "/etc/ssl/panel.pem", " "};
       },
       "HTTPS with files needs a certificate file and a key file: key_file"},
      {"tls files without a certificate",
       [](Config& c) {
         c.web.tls = {"files", "", "/etc/ssl/panel.key"};
       },
       "HTTPS with files needs a certificate file and a key file: cert_file"},
      {"blank rule name",
       [](Config& c) {
         // Default() brings no rules, so index 0 is the one just added. Its blank name appears in
         // the message as "", without the two spaces.
         c.rules.push_back(Good());
         c.rules[0].name = "  ";
       },
       "rule \"\": rule name is empty"},
      {"bad rule wrapped",
       [](Config& c) {
         c.rules.push_back(Good());
         // The scheme is valid and nothing follows it, so the check gets as far as the host. The
         // rule's own error then follows the prefix with its name.
         c.rules[0].source = "rtsp://";
       },
       "rule \"Gate\": source URL has no host: rtsp://"},
      {"duplicate id unwrapped",
       [](Config& c) {
         // A clash concerns the list and not one rule, so this message has no rule prefix.
         c.rules = {Good(), Good()};
       },
       "duplicate rule id: r-000001"},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    c.edit(cfg);
    EXPECT_EQ(cfg.Validate().Text(), c.text) << c.what;
  }
}

TEST(ValidateConfig, FillsDefaultsAndStopsAtFirstBadRule) {
  // A bare Config instead of Default(), so the address, port and language expected below do not
  // depend on Default().
  Config cfg;
  Rule bad = Good();
  bad.name = "";
  Rule later = Good();
  later.id = "";
  later.name = "  later  ";
  cfg.rules = {bad, later};
  // The call fails on the first rule, yet the general settings must be filled in by then. A caller
  // can therefore find a refused configuration partly changed.
  EXPECT_TRUE(cfg.Validate());
  EXPECT_EQ(cfg.web.bind, "127.0.0.1");
  EXPECT_EQ(cfg.web.port, 8787);
  EXPECT_EQ(cfg.lang, "en");
  EXPECT_EQ(cfg.rules[1].name, "  later  ");  // untouched after the failure
  EXPECT_EQ(cfg.rules[1].id, "");
}

// Gives the identifiers in order, then the last one forever.
IDSource Sequence(std::vector<std::string> ids) {
  return [ids = std::move(ids), next = std::size_t{0}]() mutable {
    // With two identifiers the index runs 0, 1, 1, 1. The list must hold at least one, since
    // size() - 1 wraps round for an empty one.
    return ids[std::min(next++, ids.size() - 1)];
  };
}

TEST(ValidateConfig, GeneratedIdsAreDrawnAgainWhileTaken) {
  Config cfg = Default();
  Rule b = Good(), c = Good(), d = Good();
  b.id = c.id = "";
  d.id = "r-000003";  // held by a later rule: a new identifier must not take it either
  // The rules are copied in, so b itself keeps its blank identifier and serves again in the second
  // half.
  cfg.rules = {Good(), b, c, d};
  // Traced: b draws r-000001 twice, held by the first rule, then keeps r-000002. c draws r-000002,
  // now held by b, then r-000003, held by d, and keeps r-000004.
  ASSERT_FALSE(
      cfg.Validate(Sequence({"r-000001", "r-000001", "r-000002", "r-000002", "r-000003", "r-000004"})));
  std::vector<std::string> ids;
  for (const Rule& r : cfg.rules) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-000001", "r-000002", "r-000004", "r-000003"}));

  // A source that never gives a free identifier ends in the duplicate refusal, not a hang.
  cfg.rules = {Good(), b};
  EXPECT_EQ(cfg.Validate(Sequence({"r-000001"})).Text(), "duplicate rule id: r-000001");
}

TEST(Encode, NormalFormAndEscapes) {
  Config cfg = Default();
  cfg.auth.session_secret = "s";
  Rule r = Good();
  r.name = "<a&b>\u2028";
  // Set by hand because Encode() is called without Validate(), which would otherwise supply these
  // values.
  r.transport = "tcp";
  r.audio = "auto";
  r.enabled = true;
  cfg.rules.push_back(r);
  // Comparing the whole document pins key order, two-space indentation and the final line end. It
  // also shows that tls, tokens, silent_audio and slate are absent while unused.
  EXPECT_EQ(Encode(cfg),
            "{\n"
            "  \"version\": 1,\n"
            "  \"lang\": \"en\",\n"
            "  \"web\": {\n"
            "    \"bind\": \"127.0.0.1\",\n"
            "    \"port\": 8787\n"
            "  },\n"
            "  \"auth\": {\n"
            "    \"password_hash\": \"\",\n"
            "    \"session_secret\": \"s\"\n"
            "  },\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"r-000001\",\n"
            "      \"name\": \"\\u003ca\\u0026b\\u003e\\u2028\",\n"
            "      \"source\": \"rtsp://cam/1\",\n"
            "      \"target\": \"rtmp://ingest/app/key\",\n"
            "      \"enabled\": true,\n"
            "      \"transport\": \"tcp\",\n"
            "      \"audio\": \"auto\",\n"
            "      \"transcode_hevc\": false,\n"
            "      \"on_demand\": false\n"
            "    }\n"
            "  ]\n"
            "}\n");
  auto back = Decode(Encode(cfg));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
}

// The silent track and the slate appear in the file only when on: a file without them (the
// whole-document case above) comes back byte for byte, and each is read back alone.
TEST(Encode, SilentAudioAndSlateOnlyWhenOn) {
  // This is the last key written for every rule. Starting the match here pins the comma after it,
  // which must be there only when an optional key follows.
  const std::string prefix = "      \"on_demand\": false";
  struct Case {
    bool silent, slate;
    std::string tail;
  } cases[] = {
      {false, false, prefix + "\n"},
      {true, false, prefix + ",\n      \"silent_audio\": true\n"},
      {false, true, prefix + ",\n      \"slate\": true\n"},
      {true, true, prefix + ",\n      \"silent_audio\": true,\n      \"slate\": true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Config cfg = Default();
    Rule r = Good();
    r.silent_audio = c.silent;
    r.slate = c.slate;
    cfg.rules.push_back(r);
    const std::string text = Encode(cfg);
    // The closing brace is part of the match, so an unexpected key after the expected ones fails
    // the case.
    EXPECT_NE(text.find(c.tail + "    }\n"), std::string::npos) << text;
    auto back = Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cfg);
    EXPECT_EQ(Encode(*back), text);
  }
  // Written off by hand, they are read as off and then left out.
  auto off = Decode(R"({"rules":[{"id":"r-000001","silent_audio":false,"slate":false}]})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->rules[0].silent_audio);
  EXPECT_FALSE(off->rules[0].slate);
  EXPECT_EQ(Encode(*off).find("slate"), std::string::npos);
}

TEST(Encode, HttpsSettingsOnlyWhenOn) {
  // Off, whether left out, empty or written by hand, leaves the file as it was before HTTPS.
  const std::string before = Encode(Default());
  // The third text leaves a certificate path beside an empty mode. That path must be dropped, or
  // the comparison with Tls{} fails.
  for (const char* text : {R"({"web":{"port":8787}})", R"({"web":{"port":8787,"tls":{"mode":"off"}}})",
                           R"({"web":{"port":8787,"tls":{"mode":"","cert_file":"/x"}}})",
                           R"({"web":{"port":8787,"tls":null}})"}) {
    SCOPED_TRACE(text);
    auto cfg = Decode(text);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // The texts give no version while the expected document has 1, so it is set here to make the
    // two comparable.
    cfg->version = 1;
    // The texts name no address or language; both must be in place after this call for the encoded
    // text to match.
    ASSERT_FALSE(cfg->Validate());
    // One form of off, so that the file read back is the same document.
    EXPECT_EQ(cfg->web.tls, Tls{});
    EXPECT_EQ(Encode(*cfg), before);
    EXPECT_EQ(before.find("tls"), std::string::npos);
  }
  Config files = Default();
  files.web.tls = {"files", "/etc/ssl/panel.pem", "/etc/ssl/panel.key"};
  const std::string text = Encode(files);
  EXPECT_NE(
      text.find("    \"port\": 8787,\n    \"tls\": {\n      \"mode\": \"files\",\n"
                "      \"cert_file\": \"/etc/ssl/panel.pem\",\n      \"key_file\": \"/etc/ssl/panel.key\"\n"
                "    }\n  },\n"),
      std::string::npos)
      << text;
  auto back = Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, files);
  // A number where text is expected. Only the dotted path to the field is looked for, so the rest
  // of the wording may change.
  auto wrong = Decode(R"({"web":{"tls":{"mode":1}}})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("Config.web.tls.mode"), std::string::npos) << wrong.error().Text();
}

TEST(Decode, SilentAudioAndSlateOfTheWrongTypeAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"rules":[{"silent_audio":"yes"}]})",
       "json: cannot unmarshal string into Go struct field Rule.silent_audio of type bool"},
      {R"({"rules":[{"slate":1}]})",
       "json: cannot unmarshal number 1 into Go struct field Rule.slate of type bool"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.text);
    ASSERT_FALSE(got) << c.text;
    // The wording is that of Go's encoding/json. A refused number is quoted with its value, a
    // refused string only by its kind.
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Decode, NullAndMissingRulesAreNoRules) {
  for (const char* text : {R"({"rules":null})", R"({})", R"({"rules":[]})"}) {
    auto c = Decode(text);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(c->rules.empty());
  }
  // Null stands for an empty list, but an object does not: a wrong type is refused instead of read
  // as no rules.
  EXPECT_FALSE(Decode(R"({"rules":{}})"));
  EXPECT_FALSE(Decode(R"({"web":{"port":1.5}})"));
  // Empty input is an error, unlike "{}", which decodes to a configuration without rules.
  EXPECT_EQ(Decode("").error().Text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace tarvix::config

namespace tarvix::config {
namespace {

Token GoodToken() {
  Token t;
  t.id = "t-00000a";
  t.name = "scraper";
  t.scope = "read";
  // Validate() wants 64 lower-case characters here; the spoiled hashes further down break the
  // length, the case or the alphabet.
  t.hash = std::string(64, 'e');
  t.created = 1797000000;
  return t;
}

// API tokens sit in the auth object only while there are any: without them the file is the one
// written before they existed; with them it reads back as it was written.
TEST(Encode, TokensOnlyWhenThereAreAny) {
  Config cfg = Default();
  cfg.auth.session_secret = "s";
  const std::string plain = Encode(cfg);
  EXPECT_EQ(plain.find("tokens"), std::string::npos) << plain;
  EXPECT_NE(plain.find("    \"session_secret\": \"s\"\n  },\n"), std::string::npos) << plain;

  // The second token needs an id of its own, because Validate() at the end of this test refuses
  // repeated ones.
  Token used = GoodToken();
  used.id = "t-00000b";
  used.scope = "admin";
  used.last_used = 1797000042;
  cfg.auth.tokens = {GoodToken(), used};
  const std::string text = Encode(cfg);
  // The first token was never used, and its last_used is still written, as 0. Unlike the optional
  // rule flags, it is not left out.
  EXPECT_NE(text.find("    \"session_secret\": \"s\",\n"
                      "    \"tokens\": [\n"
                      "      {\n"
                      "        \"id\": \"t-00000a\",\n"
                      "        \"name\": \"scraper\",\n"
                      "        \"scope\": \"read\",\n"
                      "        \"hash\": \"" +
                      std::string(64, 'e') +
                      "\",\n"
                      "        \"created\": 1797000000,\n"
                      "        \"last_used\": 0\n"
                      "      },\n"),
            std::string::npos)
      << text;
  auto back = Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(Encode(*back), text);
  // Done last and on the decoded copy, since Validate() may change the object and the comparisons
  // above need it as read.
  EXPECT_FALSE(back->Validate());
}

TEST(ValidateConfig, BadTokensAreRefusedWithTheirCode) {
  struct Case {
    const char* what;
    // The row with the "tvx_" prefix has 4 + 60 = 64 characters, so its length is right and only
    // its characters give it away. A blank token id is refused under the duplicate code, whereas a
    // blank rule id is replaced by a generated one.
    std::function<void(Token&)> spoil;
    const char* code;
  } cases[] = {
      {"blank name", [](Token& t) { t.name = "  "; }, "token.name_empty"},
      {"101 letters", [](Token& t) { t.name = std::string(101, 'n'); }, "token.name_long"},
      {"unknown scope", [](Token& t) { t.scope = "root"; }, "token.scope_unknown"},
      {"short hash", [](Token& t) { t.hash = "abc"; }, "token.hash_invalid"},
      {"upper-case hash", [](Token& t) { t.hash = std::string(64, 'E'); }, "token.hash_invalid"},
      {"the token itself", [](Token& t) { t.hash = "tvx_" + std::string(60, '0'); }, "token.hash_invalid"},
      {"no id", [](Token& t) { t.id = ""; }, "token.id_duplicate"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    Token t = GoodToken();
    c.spoil(t);
    cfg.auth.tokens = {t};
    EXPECT_EQ(CodeOf(cfg.Validate()), c.code) << c.what;
  }
  Config twice = Default();
  // Both tokens are valid alone, so only the check across the list can refuse them.
  twice.auth.tokens = {GoodToken(), GoodToken()};
  EXPECT_EQ(twice.Validate().Text(), "duplicate token id: t-00000a");

  // The type is checked while decoding, so this text never becomes a Config that Validate() could
  // see.
  auto wrong_type = Decode(R"({"auth":{"tokens":[{"created":"yesterday"}]}})");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().Text(),
            "json: cannot unmarshal string into Go struct field Token.created of type int64");
}

}  // namespace
}  // namespace tarvix::config
