// What one relay shows: its status record, its own log of the last 200 lines and its history,
// under one lock. Every method takes that lock for its own duration and never holds it while
// calling out (the process log function); any thread may call any method. A change that must
// move several fields together (a failure, the first progress block) is one call.
//
// Secrets: every text this record shows or hands on (the status's error fields, the rule's log,
// the history's failure details and the process log) passes through Mask() on its way in: URL
// passwords read "xxxxx" and the target's stream key is cut to its first characters, and for
// one change of target the key before it too, which lines of the run being stopped for that
// change may carry. Only the rule's settings, kept elsewhere, hold the secrets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "supervisor/history.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::supervisor::detail {

class RelayStatus {
 public:
  // `logf` is the process log; it must outlive this object and may be empty.
  RelayStatus(std::string id, const base::LogFunc& logf, std::string_view target);
  RelayStatus(const RelayStatus&) = delete;
  RelayStatus& operator=(const RelayStatus&) = delete;

  supervisor::Status Status() const;
  // Status().Json(), encoded again only when the status has changed since the last call. The
  // shared encoding never changes once made, so a reader may hold it while the status moves on.
  std::shared_ptr<const std::string> SharedJson() const;
  std::string Json() const { return *SharedJson(); }
  // A new state moves `since` on and goes into the history; the same state changes nothing.
  void SetState(State s);
  // Stopped, with the start time and bitrate of the last run cleared.
  void SetStopped();
  // The start time, the bitrate and the error fields cleared; the state stays.
  void ClearRunStats();
  // The video and audio plans of the coming run.
  void SetPlans(ffmpeg::VideoPlan video, ffmpeg::AudioPlan audio);

  // A trouble that ends no attempt: the error fields, the rule's log and a warning.
  void NoteError(const base::Error& err);
  // A failed attempt: state error, one restart more, and an error in the process log.
  void Fail(const base::Error& err);
  // One "key=value" line of ffmpeg's progress stream: "progress" makes the relay running,
  // "total_size" and "bitrate" update the counters.
  void NoteProgress(std::string_view key, std::string_view value);

  // One "key=value" line of a slate run's progress stream: "progress" puts the slate on air
  // (status and history), "total_size" and "bitrate" update the counters; the state stays.
  void NoteSlateProgress(std::string_view key, std::string_view value);
  // The slate is off air: the flag and the slate's bitrate are cleared.
  void EndSlate();

  // Appends a line to the rule's log with the time of day in front.
  void AppendLog(std::string_view line);
  std::vector<std::string> LogSnapshot() const;
  // The text of the newest log entry that has some; empty when there is none.
  std::string LastLogLine() const;
  // The rule's history over the window, its intervals closed up to now.
  HistoryView History(Window w) const;

  // The target whose stream key the process log masks from now on.
  void SetTarget(std::string_view target);
  // Writes a message to the process log with secrets masked. A message of several lines (a
  // tool's stderr as a failure's detail) is written as several, each under the first one's
  // "rule <id>: " so that every line in the journal names its relay.
  void LogLine(std::string line, base::Level level = base::Level::kInfo) const;
  // text with every URL password as "xxxxx" and the stream keys of the current and the previous
  // target masked: the one masking of everything a relay shows.
  std::string Mask(std::string_view text) const;

  // A target's stream key as the control channel writes it and, when it differs, as ffmpeg does.
  using Keys = std::vector<std::string>;
  static Keys KeysOf(std::string_view target);

 private:
  // The run's output size and bitrate from a progress line, relay's or slate's; mu_ held.
  void NoteFigure(std::string_view key, std::string_view value);
  void Record(const base::Error& err, bool failure);

  const std::string id_;
  const base::LogFunc& logf_;

  mutable std::mutex mu_;
  supervisor::Status st_;
  // The last encoding and the status it was made from.
  mutable supervisor::Status encoded_;
  mutable std::shared_ptr<const std::string> json_;
  std::vector<std::string> log_;
  // Fed by every state change, failure and progress block; reading it closes intervals.
  mutable supervisor::History history_;
  // The stream key of the current target and of the one before.
  Keys keys_;
  Keys previous_keys_;
};

}  // namespace tarvix::supervisor::detail
