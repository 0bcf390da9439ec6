// What one relay shows: its status record, its own log of the last 200 lines and its history,
// under one lock. Every method takes that lock for its own duration and never holds it while
// calling out (the process log function); any thread may call any method. A change that must
// move several fields together (a failure, the first progress block) is one call.
//
// The process log: lines handed to the log function show URL passwords as "xxxxx" and the
// target's stream key masked, and for one change of target still the key before it, which
// lines of the run being stopped for that change may carry. The rule's own log and the status
// keep the text as it is.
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

  // Appends a line to the rule's log with the time of day in front.
  void AppendLog(std::string_view line);
  std::vector<std::string> LogSnapshot() const;
  // The text of the newest log entry that has some; empty when there is none.
  std::string LastLogLine() const;
  // The rule's history over the window, its intervals closed up to now.
  HistoryView History(Window w) const;

  // The target whose stream key the process log masks from now on.
  void SetTarget(std::string_view target);
  // Writes one line to the process log with secrets masked.
  void LogLine(std::string line, base::Level level = base::Level::kInfo) const;

 private:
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
  std::string key_;
  std::string previous_key_;
};

}  // namespace tarvix::supervisor::detail
