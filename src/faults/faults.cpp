/*
 * Builds coded errors and tests errors against them. New, Detailed and With wrap a fresh Coded
 * node in a base::Error, while the catalogue functions hand out references to values built once,
 * on their first call. Of finds the Coded node in an error, and Is and IsKind rest on it to
 * compare codes or kinds. A typical path takes a catalogue value, copies it through With to add a
 * detail, and later matches the copy with Is or IsKind, which ignore message and detail.
 */
#include "faults/faults.hpp"

#include <memory>

namespace tarvix::faults {

// The empty detail makes Text() give the message alone, with no ": " after it.
base::Error New(std::string code, std::string msg) {
  return Detailed(std::move(code), std::move(msg), "");
}

// Leaves the kind unset, so Kind() answers with the code.
base::Error Detailed(std::string code, std::string msg, std::string detail) {
  return base::Error(std::make_shared<Coded>(std::move(code), std::move(msg), std::move(detail)));
}

// Builds a new node and leaves `coded` untouched, which matters because callers pass the shared
// catalogue values. A detail already in `coded` is replaced, not extended: With(TokenNameLong(),
// "x") no longer holds the "100".
base::Error With(const base::Error& coded, std::string detail) {
  const Coded* c = coded.As<Coded>();
  // Only the node found is copied, so text that wrapping levels added around it is not kept.
  if (c == nullptr) c = Of(coded);
  // With no code to copy, the detail becomes the whole error.
  if (c == nullptr) return base::Error::Plain(std::move(detail));
  // Passing the kind on keeps With(DemandDropped(), ...) distinct from DemandRefused(). Where no
  // kind was set, Kind() gives the code, so the copy stores that and still reports the same kind.
  return base::Error(std::make_shared<Coded>(c->Code(), c->Msg(), std::move(detail), c->Kind()));
}

// The caller does not own the result: it points at a node held by the error, so keep err alive
// while using it.
const Coded* Of(const base::Error& err) {
  return err.Find<Coded>();
}

// Codes alone decide: Is(DemandDropped(), DemandRefused()) is true, since both carry
// "demand.connect_failed".
bool Is(const base::Error& err, const base::Error& target) {
  const Coded* t = Of(target);
  const Coded* c = Of(err);
  // The null tests guard the comparison and also mean that two errors without a code do not match
  // each other.
  return t != nullptr && c != nullptr && c->Code() == t->Code();
}

// Kinds are compared as whole strings, so DemandConnectFailed(), whose kind is the bare
// "demand.connect_failed", does not match "demand.connect_failed:dropped". It is no wildcard for
// the other three.
bool IsKind(const base::Error& err, const base::Error& target) {
  const Coded* t = Of(target);
  const Coded* c = Of(err);
  return t != nullptr && c != nullptr && c->Kind() == t->Kind();
}

// The limit goes into the message and the detail stays apart: "15s" with detail "x" reads "source
// did not answer in 15s: x". Two time-outs with different limits still match under Is, because the
// code is the same.
base::Error StreamProbeTimeout(std::string_view limit, std::string detail) {
  return Detailed("stream.probe_timeout", "source did not answer in " + std::string(limit),
                  std::move(detail));
}

// Detail() stays empty here, so a With() copy keeps the reason.
base::Error RequestMalformed(std::string_view why) {
  return New("request.malformed", "malformed request: " + std::string(why));
}

// Pass the bare number, as the unit is added here: "20" with at_start set gives the detail "no
// progress for 20 s after the start".
base::Error StreamStalled(std::string_view seconds, bool at_start) {
  std::string detail = "no progress for " + std::string(seconds) + " s";
  if (at_start) detail += " after the start";
  return Detailed("stream.stalled", "ffmpeg stopped making progress", std::move(detail));
}

// Defines one catalogue function. The local static is built on the first call, and the language
// makes that happen once even when threads race for it. It also lets static initialisers in other
// source files call these functions whatever the initialisation order.
#define TARVIX_FAULT(name, code, msg)            \
  const base::Error& name() {                    \
    static const base::Error e = New(code, msg); \
    return e;                                    \
  }

// The first argument becomes the function's name, the second is the code Is compares. Two entries
// with one code would match each other even under IsKind, so faults that share a code take a kind
// through TARVIX_FAULT_KIND.
TARVIX_FAULT(AuthLocked, "auth.locked", "too many failed attempts, try again later")
TARVIX_FAULT(AuthPasswordWrong, "auth.password_wrong", "wrong password")
TARVIX_FAULT(AuthPasswordSet, "auth.password_set", "password is already set")
TARVIX_FAULT(AuthTokenWrong, "auth.token_wrong", "unknown or revoked token")
TARVIX_FAULT(TokenNameEmpty, "token.name_empty", "token name is empty")
TARVIX_FAULT(TokenScopeUnknown, "token.scope_unknown", "token scope must be read or admin")
TARVIX_FAULT(TokenHashInvalid, "token.hash_invalid", "token hash must be 64 lower-case hex digits")
TARVIX_FAULT(TokenIDDuplicate, "token.id_duplicate", "duplicate token id")
TARVIX_FAULT(TokenNotFound, "token.not_found", "token not found")
TARVIX_FAULT(TokenLimit, "token.limit", "too many tokens, revoke one first")
TARVIX_FAULT(RuleNameEmpty, "rule.name_empty", "rule name is empty")
TARVIX_FAULT(RuleSourceEmpty, "rule.source_empty", "source address is empty")
TARVIX_FAULT(RuleSourceScheme, "rule.source_scheme", "source must be an rtsp:// or rtsps:// URL")
TARVIX_FAULT(RuleSourceHost, "rule.source_host", "source URL has no host")
TARVIX_FAULT(RuleTargetEmpty, "rule.target_empty", "target address is empty")
TARVIX_FAULT(RuleTargetScheme, "rule.target_scheme", "target must be an rtmp:// or rtmps:// URL")
TARVIX_FAULT(RuleTargetHost, "rule.target_host", "target URL has no host")
TARVIX_FAULT(RuleTransportUnknown, "rule.transport_unknown", "unknown RTSP transport")
TARVIX_FAULT(RuleAudioUnknown, "rule.audio_unknown", "unknown audio mode")
TARVIX_FAULT(RuleIDDuplicate, "rule.id_duplicate", "duplicate rule id")
TARVIX_FAULT(RuleNotFound, "rule.not_found", "rule not found")
TARVIX_FAULT(WebPortRange, "web.port_range", "port is outside 1..65535")
TARVIX_FAULT(ConfigLangUnknown, "config.lang_unknown", "unknown interface language")
TARVIX_FAULT(WebTlsModeUnknown, "web.tls_mode_unknown", "HTTPS mode must be off, self-signed or files")
TARVIX_FAULT(WebTlsFileMissing, "web.tls_file_missing",
             "HTTPS with files needs a certificate file and a key file")
TARVIX_FAULT(WebTlsUnreadable, "web.tls_unreadable", "cannot read the HTTPS certificate or key")
TARVIX_FAULT(WebTlsBadCert, "web.tls_bad_cert", "the certificate file holds no PEM certificate")
TARVIX_FAULT(WebTlsBadKey, "web.tls_bad_key", "the key file holds no PEM private key")
TARVIX_FAULT(WebTlsKeyMismatch, "web.tls_key_mismatch", "the key does not match the certificate")
TARVIX_FAULT(WebTlsExpired, "web.tls_expired", "the certificate has expired or is not valid yet")
TARVIX_FAULT(ServerBusy, "server.busy", "the agent is busy, try again in a moment")
TARVIX_FAULT(AuthRequired, "auth.required", "authorization required")
TARVIX_FAULT(AuthScope, "auth.scope", "the token's scope does not allow this request")
TARVIX_FAULT(AuthSessionRequired, "auth.session_required", "only a signed-in panel session may do this")
TARVIX_FAULT(RequestBadHost, "request.bad_host", "the panel answers only to its own address")
TARVIX_FAULT(RequestCrossOrigin, "request.cross_origin", "cross-origin requests are refused")
TARVIX_FAULT(RequestNotJSON, "request.not_json", "the request body must be JSON")
TARVIX_FAULT(RequestBadWindow, "request.bad_window", "the history window must be 1h, 6h or 24h")
TARVIX_FAULT(WebBindInvalid, "web.bind_invalid", "listen address must be 127.0.0.1 or 0.0.0.0")
TARVIX_FAULT(StreamFFmpegMissing, "stream.ffmpeg_missing", "bundled ffmpeg not found next to the agent")
TARVIX_FAULT(StreamProbeFailed, "stream.probe_failed", "cannot read the source")
TARVIX_FAULT(StreamNoVideo, "stream.no_video", "the source has no video track")
TARVIX_FAULT(StreamHEVC, "stream.hevc",
             "the camera sends H.265, which RTMP does not accept \u2014 switch the camera stream to H.264 or "
             "enable transcoding in the rule")
TARVIX_FAULT(StreamCodecUnsupported, "stream.codec_unsupported",
             "this video codec is not supported by RTMP \u2014 switch the camera stream to H.264")
TARVIX_FAULT(StreamSpawnFailed, "stream.spawn_failed", "cannot start ffmpeg")
TARVIX_FAULT(StreamExited, "stream.exited", "ffmpeg stopped with an error")
TARVIX_FAULT(StreamSourceEnded, "stream.source_ended", "the source stream ended")
TARVIX_FAULT(DemandUnavailable, "demand.unavailable",
             "the service does not manage this broadcast \u2014 enable RTMP Push for the camera")
TARVIX_FAULT(DemandBadTarget, "demand.bad_target",
             "cannot derive the control channel address from the RTMP target")
TARVIX_FAULT(DemandConnectFailed, "demand.connect_failed", "cannot reach the control channel")
TARVIX_FAULT(TargetUnresolved, "target.unresolved", "the target's host name does not resolve")
TARVIX_FAULT(TargetRefused, "target.refused", "the target refused the connection")
TARVIX_FAULT(TargetTimeout, "target.timeout", "the target did not answer in 5s")
TARVIX_FAULT(TargetTLS, "target.tls", "the target's certificate cannot be verified")
TARVIX_FAULT(CheckBusy, "check.busy", "two checks are running already, try again in a moment")
TARVIX_FAULT(CheckEmpty, "check.empty", "give a camera address, a target address or both")

// A fault that shares its public code with others and is told apart by its kind.
#define TARVIX_FAULT_KIND(name, code, kind, msg)                                         \
  const base::Error& name() {                                                            \
    static const base::Error e(std::make_shared<Coded>(code, msg, std::string(), kind)); \
    return e;                                                                            \
  }

TARVIX_FAULT_KIND(DemandRefused, "demand.connect_failed", "demand.connect_failed:refused",
                  "the control channel refused the connection")
TARVIX_FAULT_KIND(DemandBadFormat, "demand.connect_failed", "demand.connect_failed:bad_format",
                  "the control channel answered with an unexpected format")
TARVIX_FAULT_KIND(DemandDropped, "demand.connect_failed", "demand.connect_failed:dropped",
                  "the control channel connection dropped")

#undef TARVIX_FAULT_KIND
#undef TARVIX_FAULT

const base::Error& TokenNameLong() {
  // Written out because TARVIX_FAULT goes through New, which leaves the detail empty. Text() gives
  // "token name is too long: 100", and Detail() gives the number by itself.
  static const base::Error kE = Detailed("token.name_long", "token name is too long", "100");
  return kE;
}

// Built like TokenNameLong: the "8" is the detail, so calling With() on this value replaces it.
const base::Error& AuthPasswordWeak() {
  static const base::Error kE = Detailed("auth.password_weak", "password is too short", "8");
  return kE;
}

}  // namespace tarvix::faults
