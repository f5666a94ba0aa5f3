#include "server/sign_handler.h"

#include <openssl/sha.h>

#include <ctime>
#include <random>

#include "base/base64.h"
#include "isoverify/signature_writer.h"
#include "server/body_scan.h"
#include "server/log.h"
#include "server/request_auth.h"
#include "server/timestamper.h"

namespace tolvex::server {
namespace {

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     now.time_since_epoch())
                     .count() %
                 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// A digest of the request: 32 bytes from standard base64; nullopt else.
std::optional<Bytes> DecodeDigest(const std::string& text) {
  if (text.size() != 44) return std::nullopt;
  StatusOr<Bytes> d = Base64Decode(text);
  if (!d.ok() || d->size() != 32) return std::nullopt;
  return *std::move(d);
}

// A token's time as the audit line states it, to the microsecond.
std::string TokenTime(const tsp::TokenInfo& info) {
  std::time_t secs = static_cast<std::time_t>(info.gen_time_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                         info.gen_time_fraction)
                         .count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, micros);
  return buf;
}

Reply Refusal(int status, std::string_view message, std::string outcome,
              int retry_after = 0) {
  return Reply{status, ErrorJson(status, message), retry_after,
               std::move(outcome)};
}

// 16 hexadecimal digits drawn at start: with a count after them they name
// the audit lines of signatures, unique across restarts and nodes that
// share a repeat store.
std::string DrawIdPrefix() {
  std::random_device random;
  uint64_t n = (static_cast<uint64_t>(random()) << 32) ^ random();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

Bytes BodyDigest(std::string_view body) {
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const uint8_t*>(body.data()), body.size(), d.data());
  return d;
}

// Gives a claim back when the request that holds it ends without an answer
// to keep, so that a retry of it is signed.
class HeldClaim {
 public:
  HeldClaim(RepeatStore& store, const RepeatKey& key)
      : store_(store), key_(key) {}
  ~HeldClaim() {
    if (held_) store_.Release(key_);
  }
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;

  // Keeps answer for the request's repeats; when the store fails, the
  // claim is given back instead.
  void Complete(const StoredAnswer& answer) {
    Status st = store_.Complete(key_, answer);
    if (!st.ok()) {
      LogError(st.message());
      return;
    }
    held_ = false;
  }

 private:
  RepeatStore& store_;
  const RepeatKey& key_;
  bool held_ = true;
};

}  // namespace

struct SignHandler::Facts {
  std::string cert_number;
  std::string data_hex;
  std::string chunk_hex;
  bool authenticated = false;
  // Of an authentic request: the tsa_type asked for, and what became of it
  // ("none", "not_configured", "stamped", "unavailable",
  // "unavailable_signed_without"), with the token's source, time and serial
  // when stamped.
  std::optional<int64_t> tsa_type;
  std::string tsa;
  std::string tsa_source;
  std::string tsa_time;
  std::string tsa_serial;
  // The name of a signed request's line, and of the line a repeat repeats.
  std::string id;
  std::string repeat_of;
};

std::string ErrorJson(int code, std::string_view message) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":";
  AppendAuditString(&out, message, 1024);
  out += ",\"data\":null}";
  return out;
}

SignHandler::SignHandler(std::string node, Limits limits, AuditLog* audit,
                         Metrics* metrics, std::shared_ptr<RepeatStore> store)
    : node_(std::move(node)),
      limits_(limits),
      audit_(audit),
      metrics_(metrics),
      store_(std::move(store)),
      id_prefix_(DrawIdPrefix()) {
  if (store_ == nullptr) {
    auto own = std::make_shared<MemoryRepeatStore>(limits.replay_cache_entries,
                                                   limits.replay_cache_bytes);
    own_store_ = own.get();
    store_ = std::move(own);
  }
}

void SignHandler::SetKeyring(std::shared_ptr<const Keyring> ring) {
  std::lock_guard<std::mutex> lock(ring_mu_);
  ring_ = std::move(ring);
  if (own_store_ != nullptr) own_store_->ShareAmong(ring_->clients.size());
  for (const auto& k : ring_->keys)
    metrics_->KeyReady(k->cert_number, k->ready);
}

void SignHandler::SetKeyReady(LoadedKey& key, bool ready) {
  // Under the ring's lock, so that a key of a ring replaced meanwhile never
  // overwrites the metric of the key now in force under its number.
  std::lock_guard<std::mutex> lock(ring_mu_);
  key.ready = ready;
  if (ring_ != nullptr && ring_->Find(key.cert_number) == &key) {
    metrics_->KeyReady(key.cert_number, ready);
  }
}

std::shared_ptr<const Keyring> SignHandler::keyring() const {
  std::lock_guard<std::mutex> lock(ring_mu_);
  return ring_;
}

Reply SignHandler::Finish(const Incoming& in, Facts& f, Reply reply) {
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - in.arrived)
                       .count();
  std::string line = "\"time\":\"" + UtcNow() + "\",\"node\":";
  AppendAuditString(&line, node_);
  line += ",\"appid\":";
  AppendAuditString(&line, in.appid, 128);
  line += ",\"authenticated\":";
  line += f.authenticated ? "true" : "false";
  line += ",\"client\":";
  AppendAuditString(&line, in.peer);
  if (!in.forwarded_for.empty()) {
    line += ",\"forwarded_for\":";
    AppendAuditString(&line, in.forwarded_for, 256);
  }
  line += ",\"cert_number\":";
  AppendAuditString(&line, f.cert_number, 128);
  line +=
      ",\"data\":\"" + f.data_hex + "\",\"chunk_data\":\"" + f.chunk_hex + "\"";
  if (f.tsa_type) {
    line += ",\"tsa_type\":" + std::to_string(*f.tsa_type);
    if (!f.tsa.empty()) line += ",\"tsa\":\"" + f.tsa + "\"";
    if (!f.tsa_source.empty()) {
      line += ",\"tsa_source\":";
      AppendAuditString(&line, f.tsa_source, 512);
      line += ",\"tsa_time\":\"" + f.tsa_time + "\",\"tsa_serial\":\"" +
              f.tsa_serial + "\"";
    }
  }
  if (!f.id.empty()) line += ",\"id\":\"" + f.id + "\"";
  if (!f.repeat_of.empty()) {
    line += ",\"repeat_of\":";
    AppendAuditString(&line, f.repeat_of, 128);
  }
  line += ",\"outcome\":\"" + reply.outcome +
          "\",\"status\":" + std::to_string(reply.status);
  char latency[48];
  std::snprintf(latency, sizeof latency, ",\"latency_ms\":%.3f", seconds * 1e3);
  line += latency;
  Status st = audit_->Append(std::move(line));
  if (!st.ok()) {
    // No answer leaves without its audit line; a signature least of all.
    LogError(st.message());
    reply = Refusal(500, msg::kAuditFailed, "audit_error");
  }
  metrics_->Request(reply.outcome, seconds);
  return reply;
}

Reply SignHandler::Refuse(const Incoming& in, int status,
                          std::string_view message, std::string outcome,
                          int retry_after) {
  Facts f;
  return Finish(in, f,
                Refusal(status, message, std::move(outcome), retry_after));
}

Reply SignHandler::Handle(const Incoming& in, int64_t now) {
  Facts f;
  std::shared_ptr<const Keyring> ring = keyring();

  // Cheap checks of the headers first: nothing of the body is looked at for
  // an unknown appid, a stale time-stamp or a malformed signature.
  const LoadedClient* client = ring->Client(in.appid);
  if (client == nullptr) {
    return Finish(in, f, Refusal(401, msg::kUnknownAppid, "unknown_appid"));
  }
  std::optional<int64_t> ts = ParseTimestamp(in.timestamp);
  if (!ts || *ts < now - limits_.timestamp_window ||
      *ts > now + limits_.timestamp_window) {
    return Finish(in, f, Refusal(401, msg::kStaleTimestamp, "stale_timestamp"));
  }
  std::optional<Bytes> signature = DecodeSignatureHeader(in.signature);
  if (!signature) {
    return Finish(in, f,
                  Refusal(401, msg::kBadSignatureHeader, "bad_signature"));
  }

  // One pass over the body, then the signature over its values.
  std::optional<RequestFields> fields = ScanRequestBody(in.body);
  if (!fields) {
    return Finish(in, f, Refusal(400, msg::kInvalidBody, "bad_request"));
  }
  // What the request claims, for its audit line whether or not it is
  // authentic; a value longer than any genuine one is not copied.
  auto claimed = [](const RawString& s) {
    return s.raw.size() <= 256 ? Unescape(s.raw) : std::string();
  };
  f.cert_number = claimed(fields->cert_number);
  std::optional<Bytes> digest = DecodeDigest(claimed(fields->data));
  std::optional<Bytes> chunk;
  if (fields->chunk_data.present && !fields->chunk_data.raw.empty()) {
    chunk = DecodeDigest(claimed(fields->chunk_data));
  }
  if (digest) f.data_hex = HexLower(*digest);
  if (chunk) f.chunk_hex = HexLower(*chunk);

  Bytes expected =
      ExpectedSignature(*fields, in.appid, in.timestamp, client->secret);
  if (!SameBytes(expected, *signature)) {
    return Finish(in, f,
                  Refusal(401, msg::kSignatureMismatch, "bad_signature"));
  }
  f.authenticated = true;
  f.tsa_type = fields->tsa_type;
  // An authentic request's values count whole, however long their escapes
  // make them (a digest written all in \u escapes is 264 characters).
  if (fields->cert_number.raw.size() > 256) {
    f.cert_number = Unescape(fields->cert_number.raw);
  }
  if (fields->data.raw.size() > 256) {
    digest = DecodeDigest(Unescape(fields->data.raw));
    if (digest) f.data_hex = HexLower(*digest);
  }
  if (fields->chunk_data.raw.size() > 256) {
    chunk = DecodeDigest(Unescape(fields->chunk_data.raw));
    if (chunk) f.chunk_hex = HexLower(*chunk);
  }

  if (client->certs.count(f.cert_number) == 0) {
    return Finish(in, f, Refusal(403, msg::kCertNotAllowed, "forbidden_cert"));
  }
  if (!digest) {
    return Finish(in, f, Refusal(400, msg::kInvalidData, "bad_request"));
  }
  if (fields->chunk_data.present && !fields->chunk_data.raw.empty() && !chunk) {
    return Finish(in, f, Refusal(400, msg::kInvalidChunkData, "bad_request"));
  }
  LoadedKey* key = ring->Find(f.cert_number);
  if (key == nullptr) {  // a client's list names only loaded keys
    return Finish(in, f, Refusal(403, msg::kCertNotAllowed, "forbidden_cert"));
  }
  if (fields->tsa_type < -1 || fields->tsa_type > 1) {
    return Finish(in, f, Refusal(400, msg::kInvalidTsaType, "bad_request"));
  }

  // Only a request that would be signed reaches the store. An exact repeat
  // of one signed before is answered before the rate limit, which counted
  // the first: a client whose answer was lost gets it even when its
  // tokens are spent.
  const RepeatKey repeat_key{in.appid, *std::move(signature)};
  const Bytes body_digest = BodyDigest(in.body);
  // The request is acceptable until its time-stamp leaves the window.
  const int64_t expires = *ts + limits_.timestamp_window;
  RepeatStore::Claim claim =
      store_->TryClaim(repeat_key, body_digest, expires, now);
  if (claim.kind == RepeatStore::ClaimKind::kInFlight) {
    claim = store_->Wait(
        repeat_key, body_digest, expires,
        in.arrived + std::chrono::milliseconds(limits_.read_timeout_ms));
  }
  switch (claim.kind) {
    case RepeatStore::ClaimKind::kClaimed:
      break;
    case RepeatStore::ClaimKind::kRepeat:
      f.repeat_of = claim.answer.audit_id;
      return Finish(in, f,
                    Reply{claim.answer.status, std::move(claim.answer.body), 0,
                          "repeat"});
    case RepeatStore::ClaimKind::kInFlight:
      return Finish(in, f, Refusal(503, msg::kBusy, "repeat_in_flight", 1));
    case RepeatStore::ClaimKind::kConflict:
      return Finish(in, f, Refusal(401, msg::kReplayed, "replayed"));
    case RepeatStore::ClaimKind::kFull:
      return Finish(in, f, Refusal(503, msg::kReplayCacheFull, "busy", 1));
    case RepeatStore::ClaimKind::kUnavailable:
      return Finish(
          in, f,
          Refusal(503, msg::kRepeatStoreUnavailable, "store_unavailable", 1));
  }
  // From here every answer but a signature gives the claim back.
  HeldClaim held(*store_, repeat_key);

  int retry_after = 0;
  double mono = std::chrono::duration<double>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (!rate_.Take(in.appid, client->rate, client->burst, mono, &retry_after)) {
    return Finish(in, f,
                  Refusal(429, msg::kRateLimited, "rate_limited", retry_after));
  }
  StatusOr<isoverify::SignedParts> parts = isoverify::SignParts(
      *key->key, key->certs, *digest, chunk ? ByteView(*chunk) : ByteView());
  if (!parts.ok()) {
    LogError("key " + key->cert_number + ": " + parts.status().message());
    metrics_->KeyError(key->cert_number);
    SetKeyReady(*key, false);
    return Finish(in, f, Refusal(500, msg::kSigningFailed, "key_error"));
  }
  Bytes token;
  const TimestampAuthorityConfig* authority =
      ring->stamper != nullptr
          ? ring->stamper->Authority(static_cast<int>(fields->tsa_type))
          : nullptr;
  if (fields->tsa_type == -1) {
    f.tsa = "none";
  } else if (authority == nullptr) {
    f.tsa = "not_configured";
  } else {
    StatusOr<Stamp> stamp = ring->stamper->StampSignature(
        authority->number, parts->StampedSignature());
    if (stamp.ok()) {
      f.tsa = "stamped";
      f.tsa_source = stamp->source;
      f.tsa_time = TokenTime(stamp->info);
      f.tsa_serial = stamp->info.serial_hex;
      token = std::move(stamp->info.token);
      if (stamp->unsynchronised_clock) metrics_->UnsynchronisedStamp();
    } else {
      LogError("time-stamp authority " + std::to_string(authority->number) +
               ": " + stamp.status().message());
      if (!authority->sign_without) {
        f.tsa = "unavailable";
        return Finish(in, f,
                      Refusal(503, msg::kTsaUnavailable, "tsa_unavailable",
                              RetryAfterSeconds(*authority)));
      }
      f.tsa = "unavailable_signed_without";
    }
  }
  std::string pem = isoverify::EncodeSignatureFile(*parts, token);
  std::string body = "{\"code\":0,\"message\":\"\",\"data\":{\"sign_data\":\"" +
                     Base64Encode(AsBytes(pem)) + "\"}}";
  f.id = id_prefix_ + "-" + std::to_string(++signed_);
  Reply reply = Finish(in, f, Reply{200, std::move(body), 0, "signed"});
  // Kept only once its audit line is on disk. A store that fails here
  // leaves the claim to be given back, so that a repeat is signed again
  // rather than refused.
  if (reply.status == 200) held.Complete({reply.status, reply.body, f.id});
  return reply;
}

}  // namespace tolvex::server
