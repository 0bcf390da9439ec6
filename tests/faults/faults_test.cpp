#include "faults/faults.hpp"

#include <gtest/gtest.h>

namespace tarvix::faults {
namespace {

TEST(Faults, TextForm) {
  EXPECT_EQ(RuleNotFound().Text(), "rule not found");
  EXPECT_EQ(With(WebPortRange(), "70000").Text(), "port is outside 1..65535: 70000");
  EXPECT_EQ(AuthPasswordWeak().Text(), "password is too short: 8");
  EXPECT_EQ(StreamProbeTimeout("15s", "").Text(), "source did not answer in 15s");
  EXPECT_EQ(StreamStalled("15", false).Text(), "ffmpeg stopped making progress: no progress for 15 s");
  EXPECT_EQ(StreamStalled("30", true).Text(),
            "ffmpeg stopped making progress: no progress for 30 s after the start");
  EXPECT_EQ(Of(StreamStalled("15", false))->Code(), "stream.stalled");
  EXPECT_EQ(
      StreamHEVC().Text(),
      "the camera sends H.265, which RTMP does not accept \u2014 switch the camera stream to H.264 or enable "
      "transcoding in the rule");
}

TEST(Faults, WithKeepsCodeAndLeavesTheTemplateAlone) {
  base::Error e = With(RuleSourceScheme(), "http://x");
  ASSERT_NE(Of(e), nullptr);
  EXPECT_EQ(Of(e)->Code(), "rule.source_scheme");
  EXPECT_EQ(Of(e)->Detail(), "http://x");
  EXPECT_EQ(Of(RuleSourceScheme())->Detail(), "");
}

TEST(Faults, MatchingGoesByCodeThroughWrapping) {
  base::Error own = New("stream.no_video", "some other words");
  EXPECT_TRUE(Is(own, StreamNoVideo()));
  EXPECT_FALSE(Is(New("stream.hevc", "the source has no video track"), StreamNoVideo()));

  base::Error wrapped = base::Wrap("rule \"cam\"", With(RuleSourceHost(), "rtsp:///x"));
  EXPECT_EQ(wrapped.Text(), "rule \"cam\": source URL has no host: rtsp:///x");
  EXPECT_TRUE(Is(wrapped, RuleSourceHost()));
  ASSERT_NE(Of(wrapped), nullptr);
  EXPECT_EQ(Of(wrapped)->Code(), "rule.source_host");

  base::Error plain = base::Error::Plain("disk full");
  EXPECT_EQ(Of(plain), nullptr);
  EXPECT_FALSE(Is(wrapped, plain));
  EXPECT_FALSE(Is(plain, RuleSourceHost()));
}

TEST(Faults, ConnectFailedIsOneCodeWithFourMessages) {
  for (const base::Error* e :
       {&DemandConnectFailed(), &DemandRefused(), &DemandBadFormat(), &DemandDropped()}) {
    EXPECT_TRUE(Is(*e, DemandConnectFailed())) << e->Text();
  }
  EXPECT_NE(DemandRefused().Text(), DemandDropped().Text());
}

// The four share a public code, but each is a kind of its own that a detail does not change.
TEST(Faults, ConnectFailuresAreToldApartByKind) {
  const base::Error* kinds[] = {&DemandConnectFailed(), &DemandRefused(), &DemandBadFormat(),
                                &DemandDropped()};
  for (const base::Error* a : kinds) {
    for (const base::Error* b : kinds) {
      EXPECT_EQ(IsKind(With(*a, "detail"), *b), a == b) << a->Text() << " / " << b->Text();
    }
    EXPECT_EQ(Of(With(*a, "detail"))->Code(), "demand.connect_failed");
  }
  EXPECT_EQ(Of(DemandDropped())->Kind(), "demand.connect_failed:dropped");
  EXPECT_EQ(Of(RuleNotFound())->Kind(), "rule.not_found");
  EXPECT_FALSE(IsKind(base::Error::Plain("x"), DemandDropped()));
}

}  // namespace
}  // namespace tarvix::faults
