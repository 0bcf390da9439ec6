// The history rings on a clock the test hands in: window edges, gaps, downsampling, restarts
// within one interval, the event list and its limits.
#include "supervisor/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "history_text.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using TP = History::TimePoint;

// 2026-01-01T00:00:00Z: a whole day, so every interval boundary falls on it.
const TP kDay0 = TP(std::chrono::seconds(1767225600));

base::SysTime Sys(TP t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

struct Rate {
  std::string worst;
  std::uint32_t min, max, mean;
  bool operator==(const Rate&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rate& r) {
  return o << r.worst << " " << r.min << "/" << r.max << "/" << r.mean;
}
Rate RateOf(const HistoryPoint& p) {
  EXPECT_TRUE(p.has_bitrate) << Worst(p);
  return {Worst(p), p.min_kbps, p.max_kbps, p.mean_kbps};
}

TEST(ParseBitrate, ProgressValues) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"  1234.5kbits/s", 1234.5},  {"512.0kbits/s", 512.0},      {"   3.4kbits/s ", 3.4},
      {"0.0kbits/s", 0.0},          {"N/A", std::nullopt},        {"", std::nullopt},
      {"kbits/s", std::nullopt},    {"12kbit/s", std::nullopt},   {"-5.0kbits/s", std::nullopt},
      {"1e3kbits/s", std::nullopt}, {"infkbits/s", std::nullopt}, {"12 kbits/s", std::nullopt},
      {"1.5Mbits/s", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseBitrate(text), want) << '"' << text << '"';
}

TEST(ParseWindow, Names) {
  EXPECT_EQ(ParseWindow("1h"), Window::kHour);
  EXPECT_EQ(ParseWindow("6h"), Window::kSixHours);
  EXPECT_EQ(ParseWindow("24h"), Window::kDay);
  for (const char* bad : {"", "1H", "2h", "24h ", "1d"}) EXPECT_FALSE(ParseWindow(bad)) << bad;
  for (Window w : {Window::kHour, Window::kSixHours, Window::kDay}) EXPECT_EQ(ParseWindow(WindowName(w)), w);
}

TEST(History, HourWindowEdges) {
  const TP t0 = kDay0 + 3s;
  History h(t0, State::kStopped);

  HistoryView v = h.View(t0, Window::kHour);
  ASSERT_EQ(v.points.size(), 360u);
  EXPECT_EQ(v.step, 10s);
  // The last point is the interval that holds now; the first one started 3,590 s before it.
  EXPECT_EQ(v.start, Sys(kDay0 - 3590s));
  EXPECT_EQ(Worst(v.points.back()), "stopped");
  EXPECT_FALSE(v.points.back().has_bitrate);
  for (std::size_t i = 0; i < 359; ++i)
    EXPECT_EQ(Worst(v.points[i]), "") << "nothing known before the start " << i;

  // In the first interval: "stopped" was worse than "running", and two blocks arrived.
  h.NoteState(t0 + 1s, State::kRunning);
  h.NoteBitrate(t0 + 2s, 100);
  h.NoteBitrate(t0 + 6s, 300.4);
  // A block exactly on the boundary belongs to the next interval.
  h.NoteBitrate(kDay0 + 10s, 1000);
  v = h.View(kDay0 + 10s, Window::kHour);
  EXPECT_EQ(v.start, Sys(kDay0 - 3580s));
  EXPECT_EQ(RateOf(v.points[358]), (Rate{"stopped", 100, 300, 200}));
  EXPECT_EQ(RateOf(v.points[359]), (Rate{"running", 1000, 1000, 1000}));

  // An hour later the first interval has just left the window: the oldest point is the one
  // that held the boundary block.
  h.NoteBitrate(kDay0 + 3609s, 50);
  v = h.View(kDay0 + 3609s, Window::kHour);
  EXPECT_EQ(v.start, Sys(kDay0 + 10s));
  EXPECT_EQ(RateOf(v.points[0]), (Rate{"running", 1000, 1000, 1000}));
  // A quiet stretch held the state it was in, without a bitrate.
  EXPECT_EQ(Worst(v.points[1]), "running");
  EXPECT_FALSE(v.points[1].has_bitrate);
  EXPECT_EQ(RateOf(v.points[359]), (Rate{"running", 50, 50, 50}));
}

TEST(History, ReadingClosesQuietIntervals) {
  History h(kDay0, State::kRunning);
  h.NoteBitrate(kDay0 + 1s, 700);
  h.NoteState(kDay0 + 2s, State::kStopped);
  // 25 minutes of nothing: the rings move on when read, filled with the state that held.
  HistoryView v = h.View(kDay0 + 25min + 5s, Window::kHour);
  std::size_t open = 359, first = open - 150;  // 25 minutes back
  EXPECT_EQ(RateOf(v.points[first]), (Rate{"stopped", 700, 700, 700}));
  for (std::size_t i = first + 1; i <= open; ++i) {
    EXPECT_EQ(Worst(v.points[i]), "stopped") << i;
    EXPECT_FALSE(v.points[i].has_bitrate) << i;
  }
  EXPECT_EQ(Worst(v.points[first - 1]), "");

  HistoryView hours = h.View(kDay0 + 25min + 5s, Window::kSixHours);
  ASSERT_EQ(hours.points.size(), 360u);
  EXPECT_EQ(hours.step, 60s);
  EXPECT_EQ(RateOf(hours.points[359 - 25]), (Rate{"stopped", 700, 700, 700}));
  EXPECT_EQ(Worst(hours.points[359]), "stopped");
}

TEST(History, DayIsDownsampledToFourMinutePoints) {
  History h(kDay0, State::kRunning);
  // Minute m carries a bitrate of m kbit/s; minute 700 also saw a failure.
  for (int m = 0; m < 1440; ++m) {
    TP at = kDay0 + std::chrono::minutes(m) + 1s;
    h.NoteBitrate(at, m);
    if (m == 700) {
      h.NoteFailure(at + 1s, "stream.exited", "exit 1");
      h.NoteState(at + 2s, State::kStarting);
      h.NoteState(at + 3s, State::kRunning);
    }
  }
  const TP now = kDay0 + 1439min + 30s;
  HistoryView day = h.View(now, Window::kDay);
  ASSERT_EQ(day.points.size(), 360u);
  EXPECT_EQ(day.step, 240s);
  EXPECT_EQ(day.start, Sys(kDay0));
  for (std::size_t i = 0; i < 360; ++i) {
    std::uint32_t m = 4 * static_cast<std::uint32_t>(i);
    // Means of 4i..4i+3 are 4i+1.5, written rounded.
    EXPECT_EQ(RateOf(day.points[i]), (Rate{i == 175 ? "error" : "running", m, m + 3, m + 2})) << i;
  }

  // Six hours: one point a minute, the last 360 minutes.
  HistoryView six = h.View(now, Window::kSixHours);
  ASSERT_EQ(six.points.size(), 360u);
  EXPECT_EQ(six.start, Sys(kDay0 + 1080min));
  EXPECT_EQ(RateOf(six.points[0]), (Rate{"running", 1080, 1080, 1080}));
  EXPECT_EQ(RateOf(six.points[359]), (Rate{"running", 1439, 1439, 1439}));
  EXPECT_TRUE(six.events.empty()) << "the failure was 18 hours ago";
  ASSERT_EQ(day.events.size(), 3u);
  EXPECT_EQ(day.events[0].code, "stream.exited");
}

TEST(History, RestartWithinOneInterval) {
  History h(kDay0, State::kStarting);
  h.NoteState(kDay0 + 1s, State::kRunning);
  h.NoteBitrate(kDay0 + 2s, 500);
  h.NoteFailure(kDay0 + 3s, "stream.exited", "exit 1, Connection refused");
  h.NoteState(kDay0 + 4s, State::kStarting);
  h.NoteState(kDay0 + 5s, State::kRunning);
  h.NoteBitrate(kDay0 + 6s, 700);
  // A failure while already failed is still an event.
  h.NoteFailure(kDay0 + 12s, "stream.probe_failed", "");
  h.NoteFailure(kDay0 + 13s, "stream.probe_failed", "");

  HistoryView v = h.View(kDay0 + 14s, Window::kHour);
  EXPECT_EQ(RateOf(v.points[358]), (Rate{"error", 500, 700, 600}));
  EXPECT_EQ(Worst(v.points[359]), "error");
  EXPECT_FALSE(v.points[359].has_bitrate);

  std::vector<std::string> steps;
  for (const auto& e : v.events)
    steps.push_back(Name(e.from) + ">" + Name(e.to) + " " + e.code + " " + e.detail);
  EXPECT_THAT(steps, ::testing::ElementsAre(
                         "starting>running  ", "running>error stream.exited exit 1, Connection refused",
                         "error>starting  ", "starting>running  ", "running>error stream.probe_failed ",
                         "error>error stream.probe_failed "));
  EXPECT_EQ(v.events[1].at, Sys(kDay0 + 3s));
  // The same state again is no change.
  h.NoteState(kDay0 + 15s, State::kError);
  EXPECT_EQ(h.View(kDay0 + 15s, Window::kHour).events.size(), 6u);
}

TEST(History, EventsKeepTheLastHundredAndCutLongDetails) {
  History h(kDay0, State::kStopped);
  for (int i = 0; i < 150; ++i)
    h.NoteState(kDay0 + std::chrono::seconds(i), i % 2 == 0 ? State::kStarting : State::kStopped);
  HistoryView v = h.View(kDay0 + 150s, Window::kHour);
  ASSERT_EQ(v.events.size(), 100u);
  EXPECT_EQ(v.events.front().at, Sys(kDay0 + 50s));
  EXPECT_EQ(v.events.back().at, Sys(kDay0 + 149s));
  for (std::size_t i = 1; i < v.events.size(); ++i) EXPECT_LT(v.events[i - 1].at, v.events[i].at);

  // 200 Cyrillic letters are 400 bytes: cut at a letter, marked with an ellipsis.
  std::string detail;
  for (int i = 0; i < 200; ++i) detail += "ж";
  h.NoteFailure(kDay0 + 151s, "stream.exited", detail);
  std::string cut = h.View(kDay0 + 152s, Window::kHour).events.back().detail;
  EXPECT_LE(cut.size(), History::kMaxDetail + 3);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cut.substr(0, cut.size() - 3), detail.substr(0, cut.size() - 3));
  for (std::size_t i = 0; i < cut.size();) {
    auto [cp, n] = base::DecodeUtf8(cut, i);
    ASSERT_NE(cp, -1) << "no letter is split, byte " << i;
    i += n;
  }
}

TEST(History, ClockSteppingBackOrFarAhead) {
  History h(kDay0 + 100s, State::kRunning);
  h.NoteBitrate(kDay0 + 101s, 400);
  // Back by a minute: still the open interval, never an earlier one.
  h.NoteBitrate(kDay0 + 41s, 200);
  HistoryView v = h.View(kDay0 + 105s, Window::kHour);
  EXPECT_EQ(v.start, Sys(kDay0 + 100s - 3590s));
  EXPECT_EQ(RateOf(v.points[359]), (Rate{"running", 200, 400, 300}));
  // Ten days ahead: the rings hold only what they can, all of it the state that held.
  HistoryView later = h.View(kDay0 + 240h, Window::kDay);
  ASSERT_EQ(later.points.size(), 360u);
  for (const auto& p : later.points) EXPECT_EQ(Worst(p), "running");
}

TEST(History, BitratesOutsideTheSampleRange) {
  History h(kDay0, State::kRunning);
  h.NoteBitrate(kDay0 + 1s, 5e9);  // far past what a sample holds
  h.NoteBitrate(kDay0 + 2s, -1);   // not a rate
  HistoryView v = h.View(kDay0 + 10s, Window::kHour);
  EXPECT_EQ(RateOf(v.points[358]),
            (Rate{"running", History::kMaxKbps, History::kMaxKbps, History::kMaxKbps}));
}

// Slate time is marked per interval: the open one, the closed ones, a quiet gap under a slate
// that stays on air, and the day's coarse samples; the state stays the camera's error.
TEST(History, SlateTimeIsMarkedBesideTheState) {
  const TP t0 = kDay0;
  History h(t0, State::kRunning);
  h.NoteFailure(t0 + 15s, "stream.source_ended", "");
  h.NoteSlate(t0 + 16s, true);
  HistoryView open = h.View(t0 + 17s, Window::kHour);
  EXPECT_TRUE(open.points.back().slate) << "the open interval";
  EXPECT_FALSE(open.points[open.points.size() - 2].slate);
  // On air under the slate for a minute without another call, then off at 95 s.
  h.NoteSlate(t0 + 95s, false);
  HistoryView v = h.View(t0 + 125s, Window::kHour);
  std::string marks;
  for (std::size_t i = v.points.size() - 13; i < v.points.size(); ++i) marks += v.points[i].slate ? 'S' : '.';
  // Intervals of 10 s from t0: [0,10) . [10,20) S ... [90,100) S, [100,110) . ...
  EXPECT_EQ(marks, ".SSSSSSSSS...");
  EXPECT_EQ(Worst(v.points[v.points.size() - 5]), "error");
  HistoryView day = h.View(t0 + 181s, Window::kDay);
  // The day's points cover four minutes: the slate's falls in the newest.
  EXPECT_TRUE(day.points.back().slate);
  EXPECT_FALSE(day.points[day.points.size() - 2].slate);
}

}  // namespace
}  // namespace tarvix::supervisor
