/*
 * Checks URL parsing against a table of reference cases read from a file, and address checking
 * against a short table in the code. Parsed results and the file's long form are both flattened
 * into one line of text with the same field order, so a single string comparison covers all the
 * parts of a URL.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "vectors.hpp"

namespace tarvix::base {
namespace {

std::string Describe(const Result<Url>& r) {
  if (!r) return "ERROR " + r.error().Text();
  const Url& u = *r;
  // The flag in parentheses tells an empty password, pw=(1), from an absent one, pw=(0).
  return "scheme=" + u.scheme + " host=" + u.host + " hostname=" + u.Hostname() + " port=" + u.Port() +
         " user=" + u.user + " pw=" + u.password + "(" + (u.has_password ? "1" : "0") + ") path=" + u.path +
         " q=" + u.raw_query + " frag=" + u.fragment + " opaque=" + u.opaque;
}

// Turns the long vector form (key="value" ...) into the short one used by describe().
std::string Shorten(const std::string& line) {
  // The raw string needs its own delimiter, since the pattern itself contains a parenthesis
  // followed by a quote. Group 4 is the true or false that may follow a value.
  static const std::regex kField(R"re((\w+)="((?:[^"\\]|\\.)*)"(\((true|false)\))?)re");
  std::map<std::string, std::string> f;
  std::string pw_flag;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kField); it != std::sregex_iterator(); ++it) {
    // Group 2 comes without its quotes, and UnescapeLiteral drops the first and last character, so
    // they are put back.
    f[(*it)[1]] = testing::UnescapeLiteral("\"" + (*it)[2].str() + "\"");
    if ((*it)[1] == "pw") pw_flag = (*it)[4] == "true" ? "1" : "0";
  }
  return "scheme=" + f["scheme"] + " host=" + f["host"] + " hostname=" + f["hostname"] +
         " port=" + f["port"] + " user=" + f["user"] + " pw=" + f["pw"] + "(" + pw_flag +
         ") path=" + f["path"] + " q=" + f["rawquery"] + " frag=" + f["fragment"] + " opaque=" + f["opaque"];
}

TEST(ParseUrl, MatchesTheCaseTable) {
  std::ifstream in(TARVIX_TEST_DATA "/url-parse-cases.txt");
  ASSERT_TRUE(in);
  std::string line, input;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.rfind("INPUT ", 0) == 0) {
      // Remembered for the result line that follows.
      input = testing::UnescapeLiteral(line.substr(6));
      continue;
    }
    if (line.rfind("  ok ", 0) == 0) {
      EXPECT_EQ(Describe(ParseUrl(input)), Shorten(line)) << input;
      ++checked;
    } else if (line.rfind("  ERROR ", 0) == 0) {
      // Dropping the two spaces of indent leaves "ERROR ...", the form Describe gives.
      EXPECT_EQ(Describe(ParseUrl(input)), line.substr(2)) << input;
      ++checked;
    } else if (auto arrow = line.find(" => "); arrow != std::string::npos && line[0] != '#') {
      EXPECT_EQ(Describe(ParseUrl(line.substr(0, arrow))), line.substr(arrow + 4)) << line;
      ++checked;
    }
  }
  // Without a lower bound, a file whose lines match none of the forms would pass unchecked.
  EXPECT_GE(checked, 60);
}

TEST(CheckAddress, NamesWhatIsWrong) {
  struct Case {
    std::string_view text;
    AddressFault want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"rtsp://cam:554/live", AddressFault::kNone},
           {"RTSPS://user:pw@cam/x", AddressFault::kNone},  // scheme in any letter case
           {"", AddressFault::kEmpty},
           {"http://cam/live", AddressFault::kScheme},
           {"cam:554/live", AddressFault::kScheme},
           {"rtsp://cam:abc/", AddressFault::kScheme},  // does not parse
           {"rtsp:///live", AddressFault::kHost},
           {"rtsp:cam", AddressFault::kHost},
       }) {
    EXPECT_EQ(CheckAddress(c.text, {"rtsp", "rtsps"}), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvix::base
