// What one relay did over the last hour and the last day, kept in memory only: two fixed rings
// of packed samples and a list of the last state changes. Lost at restart; dropped with the rule.
//
// Rings: 360 samples of 10 s (the last hour) and 1,440 samples of 1 min (the last day). A sample
// is 8 bytes: the worst state seen in its interval and the min, max and mean bitrate in kbit/s
// of the progress blocks in it (none when there were none), and one bit beside it: whether a
// slate was on air in it. Both rings are inline arrays, so a History is about 14.5 KB plus its
// events, and folding a sample in never allocates, but for a ring's slate bits, made the first
// time a slate is on air: most relays never show one, and a thousand would carry 230 KB of zeros.
// Events: the last 100 state changes (and every failure, which carries its error code and
// detail); they grow to 100 and then wrap, and consecutive failures with the same error share
// one text.
//
// How it is driven: nothing runs on a timer. The owner calls NoteState/NoteFailure when the
// state changes and NoteBitrate for every progress block; each call, and View, first closes
// every interval that ended before `now` (a gap is filled with the state that held through it),
// so a quiet relay's rings move on when they are read. Times are handed in by the caller, which
// is the only clock. A clock that steps back leaves the open interval open; one that jumps ahead
// fills at most one ring's worth of gap. Today a relay's status record calls it under its own
// lock; any other single owner (an event loop) can drive it the same way.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "supervisor/state.hpp"

namespace tarvix::supervisor {

// ffmpeg's progress "bitrate" value ("  1234.5kbits/s") in kbit/s; nullopt for "N/A" or any
// other text.
std::optional<double> ParseBitrate(std::string_view text);

// The spans a history can be read for.
enum class Window { kHour, kSixHours, kDay };
// "1h", "6h", "24h"; nullopt for anything else.
std::optional<Window> ParseWindow(std::string_view text);
std::string_view WindowName(Window w);

struct HistoryPoint {
  std::optional<State> worst;  // nullopt when nothing is known of this time
  bool slate = false;          // a slate was on air for some of this time
  bool has_bitrate = false;
  std::uint32_t min_kbps = 0, max_kbps = 0, mean_kbps = 0;
};

struct HistoryEvent {
  base::SysTime at;
  State from = State::kStopped, to = State::kStopped;
  std::string code, detail;  // of a failure; empty otherwise
};

struct HistoryView {
  std::chrono::seconds step{};  // each point covers this much time
  base::SysTime start;          // the start of the first point; the last one holds `now`
  std::vector<HistoryPoint> points;
  std::vector<HistoryEvent> events;  // oldest first, those at or after `start`
};

class History {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds kFineStep{10};
  static constexpr std::size_t kFineSlots = 360;
  static constexpr std::chrono::seconds kCoarseStep{60};
  static constexpr std::size_t kCoarseSlots = 1440;
  static constexpr std::size_t kMaxPoints = 360;
  static constexpr std::size_t kMaxEvents = 100;
  // Longer failure details are cut (at a character boundary) to bound the events' memory.
  static constexpr std::size_t kMaxDetail = 160;
  // Bitrates are kept up to this many kbit/s (about 1 Gbit/s); higher ones count as this.
  static constexpr std::uint32_t kMaxKbps = (1u << 20) - 1;

  // The history starts now, in `state`; nothing is known of the time before.
  History(TimePoint now, State state);

  // A state change; an event when the state differs from the current one.
  void NoteState(TimePoint now, State state);
  // A failed attempt: the state becomes "error" and an event is always recorded.
  void NoteFailure(TimePoint now, std::string_view code, std::string_view detail);
  // One progress block's bitrate.
  void NoteBitrate(TimePoint now, double kbps);
  // The slate goes on or off air; every interval it is on air for some of the time is marked.
  void NoteSlate(TimePoint now, bool on);

  // The window's samples, merged into at most kMaxPoints points, with its events.
  HistoryView View(TimePoint now, Window w);

 private:
  struct Acc {
    std::uint8_t worst = 0;
    bool slate = false;
    std::uint32_t count = 0;
    double min = 0, max = 0, sum = 0;
    void Add(double kbps);
  };
  template <std::size_t n>
  struct Ring {
    std::array<std::uint64_t, n> slots{};
    // Beside each sample: a slate was on air in it. Null until the first such sample.
    std::unique_ptr<std::bitset<n>> slate;
    std::size_t head = 0;  // where the next closed sample goes
    std::size_t size = 0;  // closed samples held
    void Push(std::uint64_t s, bool on_slate);
    // Whether the k-th newest closed sample had a slate on air.
    bool SlateBack(std::size_t k) const;
    // The k-th newest closed sample (k = 1 is the newest); 0 when none is held.
    std::uint64_t Back(std::size_t k) const;
  };
  struct ErrorText {
    std::string code, detail;
  };
  struct Event {
    base::SysTime at;
    std::uint8_t from = 0, to = 0;
    std::shared_ptr<const ErrorText> error;
  };

  void Advance(TimePoint now);
  template <std::size_t n>
  void Close(Ring<n>& ring, Acc& acc, std::int64_t steps);
  void Enter(std::uint8_t level);
  void Record(TimePoint now, std::uint8_t from, std::uint8_t to, std::shared_ptr<const ErrorText> error);

  std::uint8_t current_;
  bool slate_ = false;                      // the slate is on air now
  std::int64_t fine_index_, coarse_index_;  // intervals since the epoch of the open samples
  Acc fine_open_, coarse_open_;
  Ring<kFineSlots> fine_;
  Ring<kCoarseSlots> coarse_;
  std::vector<Event> events_;  // a ring once it holds kMaxEvents
  std::size_t events_head_ = 0;
  std::shared_ptr<const ErrorText> last_error_;  // of the newest failure
};

}  // namespace tarvix::supervisor
