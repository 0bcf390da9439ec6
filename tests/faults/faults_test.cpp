#include "faults/faults.hpp"

#include <gtest/gtest.h>

namespace tarvix::faults {
namespace {

TEST(Faults, TextForm) {
  EXPECT_EQ(RuleNotFound().text(), "rule not found");
  EXPECT_EQ(With(WebPortRange(), "70000").text(), "port is outside 1..65535: 70000");
  EXPECT_EQ(AuthPasswordWeak().text(), "password is too short: 8");
  EXPECT_EQ(StreamProbeTimeout("15s", "").text(), "source did not answer in 15s");
  EXPECT_EQ(StreamStalled("15", false).text(), "ffmpeg stopped making progress: no progress for 15 s");
  EXPECT_EQ(StreamStalled("30", true).text(),
            "ffmpeg stopped making progress: no progress for 30 s after the start");
  EXPECT_EQ(Of(StreamStalled("15", false))->code(), "stream.stalled");
  EXPECT_EQ(
      StreamHEVC().text(),
      "the camera sends H.265, which RTMP does not accept \u2014 switch the camera stream to H.264 or enable "
      "transcoding in the rule");
}

TEST(Faults, WithKeepsCodeAndLeavesTheTemplateAlone) {
  base::Error e = With(RuleSourceScheme(), "http://x");
  ASSERT_NE(Of(e), nullptr);
  EXPECT_EQ(Of(e)->code(), "rule.source_scheme");
  EXPECT_EQ(Of(e)->detail(), "http://x");
  EXPECT_EQ(Of(RuleSourceScheme())->detail(), "");
}

TEST(Faults, MatchingGoesByCodeThroughWrapping) {
  base::Error own = New("stream.no_video", "some other words");
  EXPECT_TRUE(Is(own, StreamNoVideo()));
  EXPECT_FALSE(Is(New("stream.hevc", "the source has no video track"), StreamNoVideo()));

  base::Error wrapped = base::wrap("rule \"cam\"", With(RuleSourceHost(), "rtsp:///x"));
  EXPECT_EQ(wrapped.text(), "rule \"cam\": source URL has no host: rtsp:///x");
  EXPECT_TRUE(Is(wrapped, RuleSourceHost()));
  ASSERT_NE(Of(wrapped), nullptr);
  EXPECT_EQ(Of(wrapped)->code(), "rule.source_host");

  base::Error plain = base::Error::plain("disk full");
  EXPECT_EQ(Of(plain), nullptr);
  EXPECT_FALSE(Is(wrapped, plain));
  EXPECT_FALSE(Is(plain, RuleSourceHost()));
}

TEST(Faults, ConnectFailedIsOneCodeWithFourMessages) {
  for (const base::Error* e :
       {&DemandConnectFailed(), &DemandRefused(), &DemandBadFormat(), &DemandDropped()}) {
    EXPECT_TRUE(Is(*e, DemandConnectFailed())) << e->text();
  }
  EXPECT_NE(DemandRefused().text(), DemandDropped().text());
}

}  // namespace
}  // namespace tarvix::faults
