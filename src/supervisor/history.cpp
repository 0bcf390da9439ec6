// The per-rule history rings and event list.
#include "supervisor/history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tarvix::supervisor {

namespace {

// Levels in order of how bad they are, so that the worst of an interval is the largest.
// 0 means nothing is known.
constexpr std::uint8_t kNone = 0;
// Slot 0 is a filler that lets a level index this table directly; LevelOf searches from 1, so
// kStopped gets level 3 and outranks running and waiting within an interval.
constexpr State kByLevel[] = {State::kStopped, State::kRunning,  State::kWaiting,
                              State::kStopped, State::kStarting, State::kError};
constexpr std::uint8_t kLevelError = 5;

std::uint8_t LevelOf(State state) {
  for (std::uint8_t i = 1; i < std::size(kByLevel); ++i) {
    if (kByLevel[i] == state) return i;
  }
  return 3;  // unreachable: every state has a level
}

// A sample's 64 bits: level (3), has a bitrate (1), then min, max and mean in kbit/s (20 each).
constexpr int kRateBits = 20;
constexpr std::uint64_t kRateMask = (1u << kRateBits) - 1;

// Rounds to whole kbit/s and clamps to what 20 bits hold, so a field never spills into its
// neighbour. The negated test sends NaN to 0 along with negative rates.
std::uint64_t RateBits(double kbps) {
  double r = std::round(kbps);
  if (!(r > 0)) return 0;
  return r >= static_cast<double>(kRateMask) ? kRateMask : static_cast<std::uint64_t>(r);
}

// One interval as read back: the open one or an unpacked sample.
struct Slot {
  std::uint8_t level = kNone;
  bool has = false;
  bool slate = false;
  double min = 0, max = 0, mean = 0;
};

// Reads the fields Pack wrote: level in bits 0-2, the bitrate flag in bit 3, then min from bit 4,
// max from bit 24 and mean from bit 44. The slate mark is not among them; View adds it.
Slot Unpack(std::uint64_t s) {
  Slot out;
  out.level = static_cast<std::uint8_t>(s & 0x7);
  out.has = (s >> 3) & 1;
  out.min = static_cast<double>((s >> 4) & kRateMask);
  out.max = static_cast<double>((s >> (4 + kRateBits)) & kRateMask);
  out.mean = static_cast<double>((s >> (4 + 2 * kRateBits)) & kRateMask);
  return out;
}

std::uint32_t ClampKbps(double v) {
  return static_cast<std::uint32_t>(RateBits(v));
}

// Integer division truncates toward zero, which would put the seconds on both sides of the epoch
// into one interval: -5 / 10 gives 0, and the correction makes it -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

base::SysTime SysTime(History::TimePoint t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

std::string CutDetail(std::string_view detail) {
  if (detail.size() <= History::kMaxDetail) return std::string(detail);
  // Byte `end` is the first one dropped; while it is a UTF-8 continuation byte the cut would split
  // a character, so it moves back to that character's first byte. The ellipsis comes on top of
  // kMaxDetail.
  std::size_t end = History::kMaxDetail;
  while (end > 0 && (static_cast<unsigned char>(detail[end]) & 0xc0) == 0x80) --end;
  return std::string(detail.substr(0, end)) + "…";
}

}  // namespace

// A box with a thousand rules pays this per rule, plus the events.
static_assert(sizeof(History) <= 15 * 1024, "the rings must stay within the per-rule budget");

std::optional<double> ParseBitrate(std::string_view text) {
  std::string value = base::Trim(text);
  static constexpr std::string_view kUnit = "kbits/s";
  if (!std::string_view(value).ends_with(kUnit)) return std::nullopt;
  const char* first = value.data();
  const char* last = value.data() + value.size() - kUnit.size();
  double kbps = 0;
  // The number must fill everything before the unit: "1234.5kbits/s" gives 1234.5, while "12
  // kbits/s" stops at the blank and is refused, as is an exponent.
  auto [end, ec] = std::from_chars(first, last, kbps, std::chars_format::fixed);
  if (ec != std::errc() || end != last || first == last || !std::isfinite(kbps) || kbps < 0)
    return std::nullopt;
  return kbps;
}

namespace {
// Indexed by Window.
constexpr std::string_view kWindowNames[] = {"1h", "6h", "24h"};
}  // namespace

std::optional<Window> ParseWindow(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kWindowNames); ++i) {
    if (kWindowNames[i] == text) return static_cast<Window>(i);
  }
  return std::nullopt;
}

std::string_view WindowName(Window w) {
  return kWindowNames[static_cast<int>(w)];
}

void History::Acc::Add(double kbps) {
  if (!std::isfinite(kbps) || kbps < 0) return;
  if (count == 0) {
    min = max = kbps;
  } else {
    min = std::min(min, kbps);
    max = std::max(max, kbps);
  }
  sum += kbps;
  ++count;
}

template <std::size_t n>
void History::Ring<n>::Push(std::uint64_t s, bool on_slate) {
  slots[head] = s;
  if (on_slate && !slate) slate = std::make_unique<std::bitset<n>>();
  // Once the bitset exists each push must write its bit, or a sample would inherit the mark of the
  // one it overwrites.
  if (slate) (*slate)[head] = on_slate;
  head = (head + 1) % n;
  if (size < n) ++size;
}

template <std::size_t n>
bool History::Ring<n>::SlateBack(std::size_t k) const {
  if (k == 0 || k > size || !slate) return false;
  return (*slate)[(head + n - k) % n];
}

template <std::size_t n>
std::uint64_t History::Ring<n>::Back(std::size_t k) const {
  if (k == 0 || k > size) return 0;
  // Adding n first keeps the unsigned subtraction from wrapping: with head 2, k 5 and n 360 the
  // slot is 357.
  return slots[(head + n - k) % n];
}

namespace {

// Leaves the flag and the rates zero when no bitrate came in, which keeps "no figure" apart from a
// rate of 0. Two rates of 1000 and 3000 pack as min 1000, max 3000, mean 2000.
std::uint64_t Pack(std::uint8_t level, std::uint32_t count, double min, double max, double sum) {
  std::uint64_t s = level & 0x7;
  if (count > 0) {
    s |= std::uint64_t{1} << 3;
    s |= RateBits(min) << 4;
    s |= RateBits(max) << (4 + kRateBits);
    s |= RateBits(sum / count) << (4 + 2 * kRateBits);
  }
  return s;
}

}  // namespace

History::History(TimePoint now, State state) : current_(LevelOf(state)) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  fine_index_ = FloorDiv(secs, kFineStep.count());
  coarse_index_ = FloorDiv(secs, kCoarseStep.count());
  fine_open_.worst = current_;
  coarse_open_.worst = current_;
}

// Stores the open interval and moves the ring on by `steps`, at least 1: with 3, the open sample
// goes in, then two quiet ones. The new open interval starts from the state and slate that still
// hold, not from nothing.
template <std::size_t n>
void History::Close(Ring<n>& ring, Acc& acc, std::int64_t steps) {
  ring.Push(Pack(acc.worst, acc.count, acc.min, acc.max, acc.sum), acc.slate);
  // The intervals nothing happened in held the current state throughout.
  auto gap = static_cast<std::size_t>(std::min<std::int64_t>(steps - 1, static_cast<std::int64_t>(n)));
  const std::uint64_t quiet = Pack(current_, 0, 0, 0, 0);
  for (std::size_t i = 0; i < gap; ++i) ring.Push(quiet, slate_);
  acc = Acc{};
  acc.worst = current_;
  acc.slate = slate_;
}

// Intervals are aligned to the epoch, not to the history's start: second 1005 is in fine interval
// 100 and second 1032 in 103, so 3 steps are closed. Callers run this before they change current_
// or slate_, because Close fills the gap with those.
void History::Advance(TimePoint now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t fine = FloorDiv(secs, kFineStep.count());
  std::int64_t coarse = FloorDiv(secs, kCoarseStep.count());
  if (fine > fine_index_) {
    Close(fine_, fine_open_, fine - fine_index_);
    fine_index_ = fine;
  }
  if (coarse > coarse_index_) {
    Close(coarse_, coarse_open_, coarse - coarse_index_);
    coarse_index_ = coarse;
  }
}

void History::Enter(std::uint8_t level) {
  current_ = level;
  fine_open_.worst = std::max(fine_open_.worst, level);
  coarse_open_.worst = std::max(coarse_open_.worst, level);
}

void History::Record(TimePoint now, std::uint8_t from, std::uint8_t to,
                     std::shared_ptr<const ErrorText> error) {
  Event e{SysTime(now), from, to, std::move(error)};
  if (events_.size() < kMaxEvents) {
    // Grow in a few steps up to the limit, never past it.
    if (events_.size() == events_.capacity()) {
      events_.reserve(std::min(kMaxEvents, std::max<std::size_t>(8, 2 * events_.capacity())));
    }
    events_.push_back(std::move(e));
    return;
  }
  events_[events_head_] = std::move(e);
  events_head_ = (events_head_ + 1) % kMaxEvents;
}

void History::NoteState(TimePoint now, State state) {
  Advance(now);
  std::uint8_t level = LevelOf(state);
  if (level == current_) return;
  Record(now, current_, level, nullptr);
  Enter(level);
}

void History::NoteFailure(TimePoint now, std::string_view code, std::string_view detail) {
  Advance(now);
  std::string cut = CutDetail(detail);
  // A relay that fails over and over usually fails the same way: keep that text once.
  if (!last_error_ || last_error_->code != code || last_error_->detail != cut) {
    last_error_ = std::make_shared<const ErrorText>(ErrorText{std::string(code), std::move(cut)});
  }
  // Recorded even when the state is already error, so each failed attempt shows.
  Record(now, current_, kLevelError, last_error_);
  Enter(kLevelError);
}

void History::NoteBitrate(TimePoint now, double kbps) {
  Advance(now);
  fine_open_.Add(kbps);
  coarse_open_.Add(kbps);
}

void History::NoteSlate(TimePoint now, bool on) {
  Advance(now);
  slate_ = on;
  // Going off air clears no mark: an open interval that had the slate for part of its time stays
  // marked, and those opened later start unmarked.
  if (on) {
    fine_open_.slate = true;
    coarse_open_.slate = true;
  }
}

HistoryView History::View(TimePoint now, Window w) {
  Advance(now);
  const bool fine = w == Window::kHour;
  const std::size_t n = w == Window::kDay ? kCoarseSlots : kMaxPoints;
  // The day's 1440 samples are merged by 4 into 360 points of 4 minutes; the other windows take
  // 360 samples one to one, 10 s or 1 min each.
  const std::size_t group = (n + kMaxPoints - 1) / kMaxPoints;
  const std::chrono::seconds step = fine ? kFineStep : kCoarseStep;
  const std::int64_t open = fine ? fine_index_ : coarse_index_;
  const Acc& acc = fine ? fine_open_ : coarse_open_;

  auto slot = [&](std::size_t k) {  // k intervals before the open one
    if (k == 0) {
      Slot s;
      s.level = acc.worst;
      s.slate = acc.slate;
      s.has = acc.count > 0;
      if (s.has) {
        s.min = acc.min;
        s.max = acc.max;
        s.mean = acc.sum / acc.count;
      }
      return s;
    }
    Slot s = Unpack(fine ? fine_.Back(k) : coarse_.Back(k));
    s.slate = fine ? fine_.SlateBack(k) : coarse_.SlateBack(k);
    return s;
  };

  HistoryView view;
  view.step = step * static_cast<std::int64_t>(group);
  const std::int64_t first = open - static_cast<std::int64_t>(n - 1);
  view.start = base::SysTime(std::chrono::seconds(first * step.count()));
  view.points.reserve(n / group);
  for (std::size_t i = 0; i < n; i += group) {
    HistoryPoint p;
    std::uint8_t worst = kNone;
    std::size_t rated = 0;
    double min = 0, max = 0, mean_sum = 0;
    for (std::size_t j = i; j < i + group && j < n; ++j) {
      // Runs from the oldest interval to the open one, which is slot 0. An interval the ring does
      // not hold reads as 0, level kNone, and leaves the point's worst unset if nothing else is
      // known.
      Slot s = slot(n - 1 - j);
      worst = std::max(worst, s.level);
      if (s.slate) p.slate = true;
      if (!s.has) continue;
      min = rated == 0 ? s.min : std::min(min, s.min);
      max = rated == 0 ? s.max : std::max(max, s.max);
      // Each interval's mean weighs the same, however many progress blocks it had.
      mean_sum += s.mean;
      ++rated;
    }
    if (worst != kNone) p.worst = kByLevel[worst];
    if (rated > 0) {
      p.has_bitrate = true;
      p.min_kbps = ClampKbps(min);
      p.max_kbps = ClampKbps(max);
      p.mean_kbps = ClampKbps(mean_sum / static_cast<double>(rated));
    }
    view.points.push_back(std::move(p));
  }

  const std::size_t count = events_.size();
  // Below the limit the list is in order from 0; once it has wrapped, events_head_ marks the
  // oldest.
  const std::size_t oldest = count < kMaxEvents ? 0 : events_head_;
  for (std::size_t i = 0; i < count; ++i) {
    const Event& e = events_[(oldest + i) % count];
    if (e.at < view.start) continue;
    HistoryEvent out;
    out.at = e.at;
    out.from = kByLevel[e.from];
    out.to = kByLevel[e.to];
    if (e.error) {
      out.code = e.error->code;
      out.detail = e.error->detail;
    }
    view.events.push_back(std::move(out));
  }
  return view;
}

}  // namespace tarvix::supervisor
