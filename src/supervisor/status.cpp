// A task's status record and its per-rule log.
#include <cctype>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"
#include "supervisor/task.hpp"

namespace tarvix::supervisor {

namespace {

constexpr std::size_t kLogLines = 200;

base::SysTime sysTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

base::SysTime now() {
  return sysTime(std::chrono::system_clock::now());
}

// The stream key of a target, as the control channel would name it; empty when there is none.
std::string streamKey(const std::string& target) {
  auto url = demand::ControlURL(target);
  if (!url) return {};
  static constexpr std::string_view kSSE = "/sse/";
  auto at = url->find(kSSE);
  return at == std::string::npos ? std::string() : url->substr(at + kSSE.size());
}

}  // namespace

std::string Status::json() const {
  base::json::Writer w;
  w.begin_object();
  w.key("id").string(ID);
  w.key("state").string(State_);
  w.key("since").string(base::format_rfc3339(Since));
  w.key("started_at").string(base::format_rfc3339(StartedAt));
  w.key("restarts").integer(Restarts);
  if (!LastError.empty()) w.key("last_error").string(LastError);
  if (!ErrorCode.empty()) w.key("last_error_code").string(ErrorCode);
  if (!ErrorDetail.empty()) w.key("last_error_detail").string(ErrorDetail);
  if (!Bitrate.empty()) w.key("bitrate").string(Bitrate);
  if (Bytes != 0) w.key("bytes").integer(Bytes);
  if (!Video.empty()) w.key("video").string(Video);
  if (!Audio.empty()) w.key("audio").string(Audio);
  w.end_object();
  return w.take();
}

namespace detail {

void OneShot::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool OneShot::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShot::wait(std::stop_token token) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, token, [this] { return fired_; });
}

void OneShot::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

std::string maskKey(std::string_view key) {
  // Four characters, not bytes: a key is text.
  std::size_t i = 0;
  for (int n = 0; n < 4 && i < key.size(); ++n) {
    ++i;
    while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xc0) == 0x80) ++i;
  }
  if (i >= key.size()) return "…";
  return std::string(key.substr(0, i)) + "…";
}

Task::Task(const Env& env, config::Rule rule)
    : env_(env), id_(rule.ID), rule_(std::move(rule)), history_(std::chrono::system_clock::now(), kStopped) {
  st_.ID = id_;
  st_.State_ = kStopped;
  st_.Since = now();
  key_ = streamKey(rule_.Target);
}

Task::~Task() {
  stop();
  // The watcher of the last start ends with its token; wait for it here.
}

void Task::setStateLocked(const State& s) {
  if (st_.State_ == s) return;
  auto t = std::chrono::system_clock::now();
  st_.State_ = s;
  st_.Since = sysTime(t);
  history_.NoteState(t, s);
}

void Task::setState(const State& s) {
  std::lock_guard lock(mu_);
  setStateLocked(s);
}

Status Task::status() const {
  std::lock_guard lock(mu_);
  return st_;
}

void Task::clearRunStats() {
  std::lock_guard lock(mu_);
  st_.StartedAt.reset();
  st_.Bitrate.clear();
  st_.LastError.clear();
  st_.ErrorCode.clear();
  st_.ErrorDetail.clear();
}

void Task::noteError(const base::Error& err) {
  record(err, false);
}

void Task::fail(const base::Error& err) {
  record(err, true);
}

void Task::record(const base::Error& err, bool failure) {
  std::string text = err.text();
  std::string code, detail;
  if (const auto* c = faults::Of(err)) {
    code = c->code();
    detail = c->detail();
  }
  // A failed attempt is an error; a trouble that ends no attempt (the control channel) a warning.
  logLine(fmt::format("rule {}: {}", id_, text), failure ? base::Level::kError : base::Level::kWarning);
  appendLog(text);
  std::lock_guard lock(mu_);
  st_.LastError = std::move(text);
  st_.ErrorCode = std::move(code);
  st_.ErrorDetail = std::move(detail);
  if (failure) {
    auto t = std::chrono::system_clock::now();
    history_.NoteFailure(t, st_.ErrorCode, st_.ErrorDetail);
    st_.State_ = kError;
    st_.Since = sysTime(t);
    st_.Restarts += 1;
    st_.StartedAt.reset();
    st_.Bitrate.clear();
  }
}

void Task::appendLog(const std::string& line) {
  std::string entry = base::format_clock(std::chrono::system_clock::now());
  entry += ' ';
  entry += line;
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLines) log_.erase(log_.begin(), log_.begin() + (log_.size() - kLogLines));
}

std::vector<std::string> Task::logSnapshot() const {
  std::lock_guard lock(mu_);
  return log_;
}

HistoryView Task::history(Window w) const {
  auto t = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  return history_.View(t, w);
}

void Task::logLine(std::string line, base::Level level) const {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  line = base::redact_passwords(line);
  if (!key.empty()) {
    // Only whole path segments: a short key must not mangle the rest of the line.
    const std::string needle = "/" + key;
    const std::string masked = "/" + maskKey(key);
    auto keyChar = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
             (static_cast<unsigned char>(c) & 0x80);
    };
    for (std::size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at)) {
      std::size_t end = at + needle.size();
      if (end < line.size() && keyChar(line[end])) {
        at = end;
        continue;
      }
      line.replace(at, needle.size(), masked);
      at += masked.size();
    }
  }
  if (env_.logf) env_.logf(level, line);
}

}  // namespace detail
}  // namespace tarvix::supervisor
