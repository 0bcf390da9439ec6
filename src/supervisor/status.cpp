// A task's status record and its per-rule log.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"
#include "supervisor/task.hpp"

namespace tarvix::supervisor {

namespace {

constexpr std::size_t kLogLines = 200;

base::SysTime SysTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

base::SysTime Now() {
  return SysTime(std::chrono::system_clock::now());
}

}  // namespace

std::string Status::Json() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("state").String(StateName(state));
  w.Key("since").String(base::FormatRfc3339(since));
  w.Key("started_at").String(base::FormatRfc3339(started_at));
  w.Key("restarts").Integer(restarts);
  if (!last_error.empty()) w.Key("last_error").String(last_error);
  if (!error_code.empty()) w.Key("last_error_code").String(error_code);
  if (!error_detail.empty()) w.Key("last_error_detail").String(error_detail);
  if (!bitrate.empty()) w.Key("bitrate").String(bitrate);
  if (bytes != 0) w.Key("bytes").Integer(bytes);
  if (video) w.Key("video").String(ffmpeg::PlanName(*video));
  if (audio) w.Key("audio").String(ffmpeg::PlanName(*audio));
  w.EndObject();
  return w.Take();
}

namespace detail {

void OneShot::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool OneShot::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShot::Wait(std::stop_token token) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, token, [this] { return fired_; });
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

Task::Task(const Env& env, config::Rule rule)
    : env_(env),
      id_(rule.id),
      rule_(std::move(rule)),
      history_(std::chrono::system_clock::now(), State::kStopped) {
  st_.id = id_;
  st_.state = State::kStopped;
  st_.since = Now();
  key_ = demand::StreamKey(rule_.target);
}

Task::~Task() {
  Stop();
  // The watcher of the last start ends with its token; wait for it here.
}

void Task::SetStateLocked(State s) {
  if (st_.state == s) return;
  auto t = std::chrono::system_clock::now();
  st_.state = s;
  st_.since = SysTime(t);
  history_.NoteState(t, s);
}

void Task::SetState(State s) {
  std::lock_guard lock(mu_);
  SetStateLocked(s);
}

Status Task::Status() const {
  std::lock_guard lock(mu_);
  return st_;
}

void Task::ClearRunStats() {
  std::lock_guard lock(mu_);
  st_.started_at.reset();
  st_.bitrate.clear();
  st_.last_error.clear();
  st_.error_code.clear();
  st_.error_detail.clear();
}

void Task::NoteError(const base::Error& err) {
  Record(err, false);
}

void Task::Fail(const base::Error& err) {
  Record(err, true);
}

void Task::Record(const base::Error& err, bool failure) {
  std::string text = err.Text();
  std::string code, detail;
  if (const auto* c = faults::Of(err)) {
    code = c->Code();
    detail = c->Detail();
  }
  // A failed attempt is an error; a trouble that ends no attempt (the control channel) a warning.
  LogLine(fmt::format("rule {}: {}", id_, text), failure ? base::Level::kError : base::Level::kWarning);
  AppendLog(text);
  std::lock_guard lock(mu_);
  st_.last_error = std::move(text);
  st_.error_code = std::move(code);
  st_.error_detail = std::move(detail);
  if (failure) {
    auto t = std::chrono::system_clock::now();
    history_.NoteFailure(t, st_.error_code, st_.error_detail);
    st_.state = State::kError;
    st_.since = SysTime(t);
    st_.restarts += 1;
    st_.started_at.reset();
    st_.bitrate.clear();
  }
}

void Task::AppendLog(const std::string& line) {
  std::string entry = base::FormatClock(std::chrono::system_clock::now());
  entry += ' ';
  entry += line;
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLines) log_.erase(log_.begin(), log_.begin() + (log_.size() - kLogLines));
}

std::vector<std::string> Task::LogSnapshot() const {
  std::lock_guard lock(mu_);
  return log_;
}

HistoryView Task::History(Window w) const {
  auto t = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  return history_.View(t, w);
}

void Task::LogLine(std::string line, base::Level level) const {
  std::string key, previous_key;
  {
    std::lock_guard lock(mu_);
    key = key_;
    previous_key = previous_key_;
  }
  line = demand::MaskKeyIn(demand::MaskKeyIn(base::RedactPasswords(line), key), previous_key);
  if (env_.logf) env_.logf(level, line);
}

}  // namespace detail
}  // namespace tarvix::supervisor
