// Coded errors: a stable machine-readable code ("area.reason"), an English message and an
// optional detail. Clients act on the code; the text form is Msg, or Msg + ": " + Detail.
// Coded values live inside base::Error chains and can be found through any wrapping (Of) and
// matched by code (Is). Shared constants are process-wide instances returned by reference;
// With() makes a per-occurrence copy carrying a detail. Everything here is immutable.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarvix::faults {

class Coded final : public base::ErrorNode {
 public:
  Coded(std::string code, std::string msg, std::string detail, std::string kind = "")
      : code_(std::move(code)), msg_(std::move(msg)), detail_(std::move(detail)), kind_(std::move(kind)) {}
  const std::string& Code() const { return code_; }
  const std::string& Msg() const { return msg_; }
  const std::string& Detail() const { return detail_; }
  // What the agent's own code tells apart: the code, unless several faults share one public
  // code (the control channel's "demand.connect_failed" comes in four kinds). Never shown.
  const std::string& Kind() const { return kind_.empty() ? code_ : kind_; }
  std::string Text() const override { return detail_.empty() ? msg_ : msg_ + ": " + detail_; }

 private:
  std::string code_, msg_, detail_, kind_;
};

base::Error New(std::string code, std::string msg);
base::Error Detailed(std::string code, std::string msg, std::string detail);
// Same code and message as `coded` (which must hold a Coded node), with the given detail.
base::Error With(const base::Error& coded, std::string detail);
// The first coded level of err, outermost first; null when there is none.
const Coded* Of(const base::Error& err);
// True when a coded level of err (outermost first, the first one found) has the code of the
// coded level found in target. False when either has none.
bool Is(const base::Error& err, const base::Error& target);
// As Is, by kind: DemandDropped() is not DemandRefused(), though both are "demand.connect_failed".
bool IsKind(const base::Error& err, const base::Error& target);

// The catalogue. Each returns one process-wide value with an empty detail: "shared" codes are
// handed out as they are, the others are templates for With(detail) (or made anew with New).
const base::Error& AuthLocked();
const base::Error& AuthPasswordWrong();
const base::Error& AuthPasswordWeak();  // already carries detail "8"
const base::Error& AuthPasswordSet();
const base::Error& AuthTokenWrong();  // a bearer token that is not, or no longer, issued
const base::Error& TokenNameEmpty();
const base::Error& TokenNameLong();  // already carries detail "100"
const base::Error& TokenScopeUnknown();
const base::Error& TokenHashInvalid();
const base::Error& TokenIDDuplicate();
const base::Error& TokenNotFound();
const base::Error& TokenLimit();
const base::Error& RuleNameEmpty();
const base::Error& RuleSourceEmpty();
const base::Error& RuleSourceScheme();
const base::Error& RuleSourceHost();
const base::Error& RuleTargetEmpty();
const base::Error& RuleTargetScheme();
const base::Error& RuleTargetHost();
const base::Error& RuleTransportUnknown();
const base::Error& RuleAudioUnknown();
const base::Error& RuleIDDuplicate();
const base::Error& RuleNotFound();
const base::Error& WebPortRange();
const base::Error& ConfigLangUnknown();
// HTTPS settings and the certificate and key they name; each With() the mode or path.
const base::Error& WebTlsModeUnknown();
const base::Error& WebTlsFileMissing();
const base::Error& WebTlsUnreadable();
const base::Error& WebTlsBadCert();
const base::Error& WebTlsBadKey();
const base::Error& WebTlsKeyMismatch();
const base::Error& WebTlsExpired();
const base::Error& ServerBusy();  // every handler thread and queue place is taken
const base::Error& AuthRequired();
const base::Error& AuthScope();
const base::Error& AuthSessionRequired();
const base::Error& RequestBadHost();
const base::Error& RequestCrossOrigin();
const base::Error& RequestNotJSON();
const base::Error& RequestBadWindow();  // template: the detail names the window asked for
const base::Error& WebBindInvalid();
// "malformed request: " + why, the reason being part of the message.
base::Error RequestMalformed(std::string_view why);
const base::Error& StreamFFmpegMissing();
// "source did not answer in " + compact duration, e.g. "15s".
base::Error StreamProbeTimeout(std::string_view limit, std::string detail);
const base::Error& StreamProbeFailed();
const base::Error& StreamNoVideo();
const base::Error& StreamHEVC();
const base::Error& StreamCodecUnsupported();
const base::Error& StreamSpawnFailed();
const base::Error& StreamExited();
const base::Error& StreamSourceEnded();
// "ffmpeg stopped making progress", detail "no progress for <seconds> s", with " after the start"
// when the run never printed a progress block.
base::Error StreamStalled(std::string_view seconds, bool at_start);
const base::Error& DemandUnavailable();
const base::Error& DemandBadTarget();
// One public code, "demand.connect_failed", in four kinds (Kind(): the code itself, then the code
// with ":refused", ":bad_format" and ":dropped").
const base::Error& DemandConnectFailed();  // "cannot reach the control channel"
const base::Error& DemandRefused();        // "the control channel refused the connection"
const base::Error& DemandBadFormat();      // "the control channel answered with an unexpected format"
const base::Error& DemandDropped();        // "the control channel connection dropped"
// A check before saving: the ingest's host name, its port, its time limit, its certificate.
const base::Error& TargetUnresolved();
const base::Error& TargetRefused();
const base::Error& TargetTimeout();
const base::Error& TargetTLS();  // detail: the verification error
// Two checks run already; and a check that names neither a camera nor a target.
const base::Error& CheckBusy();
const base::Error& CheckEmpty();

}  // namespace tarvix::faults
