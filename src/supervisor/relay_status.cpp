// A relay's status record, its per-rule log and its history.
#include "supervisor/relay_status.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"

namespace tarvix::supervisor::detail {

namespace {

constexpr std::size_t kLogLines = 200;

base::SysTime SysTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

base::SysTime Now() {
  return SysTime(std::chrono::system_clock::now());
}

// The last path segment of an address as written, without its query: ffmpeg sends and prints
// the key so, escapes and all, even where the parsed address reads it otherwise ("%2F").
std::string RawKey(std::string_view target) {
  // For an address with the path /live/ab%2Fcd/?x=1 the steps below drop the query, the trailing
  // slash and the leading segments, leaving ab%2Fcd. An address with no path gives an empty key.
  std::string t = base::Trim(target);
  std::string_view s = t;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return {};
  s.remove_prefix(sep + 3);
  s = s.substr(0, s.find_first_of("?#"));
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return {};
  s.remove_prefix(slash);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s.substr(s.rfind('/') + 1));
}

// text with every URL password as "xxxxx" and each of these stream keys masked.
std::string MaskWith(std::string_view text, std::initializer_list<const RelayStatus::Keys*> key_sets) {
  std::string out = base::RedactPasswords(text);
  for (const RelayStatus::Keys* keys : key_sets) {
    for (const std::string& key : *keys) out = demand::MaskKeyIn(std::move(out), key);
  }
  return out;
}

}  // namespace

// The parsed key comes first; the raw form joins it only when it differs, so that text with either
// spelling is masked. Without a parsed key the set is empty.
RelayStatus::Keys RelayStatus::KeysOf(std::string_view target) {
  Keys keys = {demand::StreamKey(target)};
  if (keys[0].empty()) return {};
  if (std::string raw = RawKey(target); !raw.empty() && raw != keys[0]) keys.push_back(std::move(raw));
  return keys;
}

RelayStatus::RelayStatus(std::string id, const base::LogFunc& logf, std::string_view target)
    : id_(std::move(id)), logf_(logf), history_(std::chrono::system_clock::now(), State::kStopped) {
  st_.id = id_;
  st_.state = State::kStopped;
  st_.since = Now();
  keys_ = KeysOf(target);
}

supervisor::Status RelayStatus::Status() const {
  std::lock_guard lock(mu_);
  return st_;
}

std::shared_ptr<const std::string> RelayStatus::SharedJson() const {
  std::lock_guard lock(mu_);
  // Encodes again only when the record differs from the one last encoded. A changed record gets a
  // new string, so a caller still holding the old pointer keeps an unaltered text.
  if (!json_ || encoded_ != st_) {
    json_ = std::make_shared<const std::string>(st_.Json());
    encoded_ = st_;
  }
  return json_;
}

void RelayStatus::SetState(State s) {
  std::lock_guard lock(mu_);
  if (st_.state == s) return;
  auto t = std::chrono::system_clock::now();
  st_.state = s;
  st_.since = SysTime(t);
  history_.NoteState(t, s);
}

// Ends the run's live figures and any slate, but leaves the last error in place, unlike
// ClearRunStats. The slate is checked apart from the state, since NoteSlateProgress sets it
// without touching the state.
void RelayStatus::SetStopped() {
  std::lock_guard lock(mu_);
  if (st_.state != State::kStopped) {
    auto t = std::chrono::system_clock::now();
    st_.state = State::kStopped;
    st_.since = SysTime(t);
    history_.NoteState(t, State::kStopped);
  }
  if (st_.slate) {
    st_.slate = false;
    history_.NoteSlate(std::chrono::system_clock::now(), false);
  }
  st_.started_at.reset();
  st_.bitrate.clear();
}

void RelayStatus::ClearRunStats() {
  std::lock_guard lock(mu_);
  st_.started_at.reset();
  st_.bitrate.clear();
  st_.last_error.clear();
  st_.error_code.clear();
  st_.error_detail.clear();
}

void RelayStatus::SetPlans(ffmpeg::VideoPlan video, ffmpeg::AudioPlan audio) {
  std::lock_guard lock(mu_);
  st_.video = video;
  st_.audio = audio;
}

// Shows the trouble in the record and the log but leaves state, restart count and history alone.
void RelayStatus::NoteError(const base::Error& err) {
  Record(err, false);
}

void RelayStatus::Fail(const base::Error& err) {
  Record(err, true);
}

// Mask and AppendLog lock mu_ themselves, and so does LogLine through Mask, so all three run
// before the lock is taken here. An error that faults::Of does not recognise leaves code and
// detail empty, replacing those of an earlier error.
void RelayStatus::Record(const base::Error& err, bool failure) {
  std::string text = Mask(err.Text());
  std::string code, detail;
  if (const auto* c = faults::Of(err)) {
    code = c->Code();
    detail = Mask(c->Detail());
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

void RelayStatus::NoteProgress(std::string_view key, std::string_view value) {
  auto t = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  if (key == "progress") {
    // Only the first such key after another state does this: it marks the start of the run and
    // clears the last failure; later ones leave `since` and `started_at` as they are.
    if (st_.state != State::kRunning) {
      history_.NoteState(t, State::kRunning);
      st_.state = State::kRunning;
      st_.since = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
      st_.started_at = st_.since;
      st_.last_error.clear();
      st_.error_code.clear();
      st_.error_detail.clear();
    }
  } else {
    NoteFigure(key, value);
    if (key != "bitrate") return;
    if (auto kbps = ParseBitrate(value)) history_.NoteBitrate(t, *kbps);
  }
}

// Called with mu_ held. A total_size must be a number to its last character, otherwise the
// previous count stays; "N/A" likewise leaves the last bitrate standing.
void RelayStatus::NoteFigure(std::string_view key, std::string_view value) {
  if (key == "total_size") {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
    if (ec == std::errc() && p == value.data() + value.size()) st_.bytes = n;
  } else if (key == "bitrate" && value != "N/A") {
    st_.bitrate = std::string(value);
  }
}

// Slate output updates the figures and the slate mark only: the relay's state stays what it was,
// and the slate's bitrate does not enter the history.
void RelayStatus::NoteSlateProgress(std::string_view key, std::string_view value) {
  auto t = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  if (key == "progress") {
    if (!st_.slate) {
      st_.slate = true;
      history_.NoteSlate(t, true);
    }
  } else {
    NoteFigure(key, value);
  }
}

void RelayStatus::EndSlate() {
  auto t = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  if (!st_.slate) return;
  st_.slate = false;
  st_.bitrate.clear();
  history_.NoteSlate(t, false);
}

void RelayStatus::AppendLog(std::string_view line) {
  std::string entry = base::FormatClock(std::chrono::system_clock::now());
  entry += ' ';
  entry += Mask(line);
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLines) log_.erase(log_.begin(), log_.begin() + (log_.size() - kLogLines));
}

std::vector<std::string> RelayStatus::LogSnapshot() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string RelayStatus::LastLogLine() const {
  std::lock_guard lock(mu_);
  // Goes back from the newest entry and returns what follows its first blank. An entry with
  // nothing there, such as "12:00:01 ", is passed over for an older one.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    auto blank = it->find(' ');
    if (blank != std::string::npos && blank + 1 < it->size()) return it->substr(blank + 1);
  }
  return {};
}

HistoryView RelayStatus::History(Window w) const {
  auto t = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  // View first closes the intervals that have ended, so even this read changes history_ and needs
  // the lock.
  return history_.View(t, w);
}

void RelayStatus::SetTarget(std::string_view target) {
  std::lock_guard lock(mu_);
  // The replaced keys stay masked until the next call replaces them in turn, for text that still
  // carries the old address.
  previous_keys_ = std::exchange(keys_, KeysOf(target));
}

std::string RelayStatus::Mask(std::string_view text) const {
  Keys keys, previous_keys;
  {
    // Copies the keys so that the text is masked without holding the lock.
    std::lock_guard lock(mu_);
    keys = keys_;
    previous_keys = previous_keys_;
  }
  return MaskWith(text, {&keys, &previous_keys});
}

void RelayStatus::LogLine(std::string line, base::Level level) const {
  if (!logf_) return;
  // Masked as a whole before it is split into lines. For id 7, "rule 7: a", an empty line and "b"
  // become two log calls, "rule 7: a" and "rule 7: b"; the first line goes out as given, without a
  // lead being added.
  const std::string masked = Mask(line);
  const std::string lead = fmt::format("rule {}: ", id_);
  std::string_view rest = masked;
  for (bool first = true; !rest.empty(); first = false) {
    const auto nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    logf_(level, first || piece.starts_with(lead) ? std::string(piece) : lead + std::string(piece));
  }
}

}  // namespace tarvix::supervisor::detail

namespace tarvix::supervisor {

config::Rule MaskedSettings(config::Rule rule) {
  // Taken before the target is overwritten, since the source is masked with the target's keys too.
  const detail::RelayStatus::Keys keys = detail::RelayStatus::KeysOf(rule.target);
  rule.source = detail::MaskWith(rule.source, {&keys});
  rule.target = detail::MaskWith(rule.target, {&keys});
  return rule;
}

}  // namespace tarvix::supervisor
