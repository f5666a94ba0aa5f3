#ifndef TOLVEX_SERVER_TIMESTAMPER_H_
#define TOLVEX_SERVER_TIMESTAMPER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "server/server_config.h"
#include "tsp/issuer.h"
#include "tsp/token.h"

// The time-stamps of signatures: the authorities a request names by its
// tsa_type (peers over HTTP, or our own), each token checked before use,
// and our own authority's answers to other tools.
namespace tolvex::server {

// A checked token and who gave it.
struct Stamp {
  std::string source;   // the URL, or "own"
  tsp::TokenInfo info;  // info.token: what the signature carries
  // Made by our own authority while the system clock was not synchronised
  // (allow_unsynchronised_clock).
  bool unsynchronised_clock = false;
};

// The Retry-After seconds of an answer that authority gave no token for:
// its backoff rounded up to whole seconds, at least 1.
int RetryAfterSeconds(const TimestampAuthorityConfig& authority);

class Timestamper {
 public:
  // Reads every authority's roots and, when configured, our own authority's
  // key and certificates (which must suit time-stamping). clock_synchronised
  // replaces tsp::ClockSynchronised for our own authority (tests). Fails
  // with "FILE:LINE: KEY: problem". Any thread.
  static StatusOr<std::unique_ptr<Timestamper>> Load(
      const ServerConfig& config,
      std::function<bool()> clock_synchronised = nullptr);

  // The configuration of authority number, or null when none is.
  const TimestampAuthorityConfig* Authority(int number) const;

  // A token over the SHA-256 of signature from authority number (which
  // must be configured): its sources in order, each tried with its retries
  // and waits, until one answers with a token that passes tsp::CheckToken
  // against our request and the authority's roots. Fails with the last
  // source's problem. Our clock is asked each time: while it is not
  // synchronised our own authority refuses (unless allowed), peers are
  // asked all the same, and the log says so once each time the state
  // changes. Any thread, at once.
  StatusOr<Stamp> StampSignature(int number, ByteView signature) const;

  // The path our own authority answers on, or "" when it is not served.
  const std::string& http_path() const { return http_path_; }

  // Our own authority's TimeStampResp to request (DER): while the clock
  // may not be trusted a rejection with timeNotAvailable. Fails when there
  // is no own authority or OpenSSL cannot answer. *unsynchronised_stamp
  // (when not null) tells whether it granted a token while the clock was
  // not synchronised. Any thread, at once.
  StatusOr<Bytes> AnswerQuery(ByteView request,
                              bool* unsynchronised_stamp = nullptr) const;

  // What check-config prints of the authorities, one line each.
  std::string Describe() const;

  ~Timestamper();

 private:
  Timestamper() = default;
  StatusOr<tsp::TokenInfo> TryOnce(const TimestampAuthorityConfig& authority,
                                   const TsaSource& source,
                                   ByteView imprint) const;
  // Asks the clock; logs a change of its state since the last time.
  bool ClockSynchronised() const;

  std::vector<TimestampAuthorityConfig> authorities_;
  std::vector<std::vector<Bytes>> roots_;  // per authorities_ entry
  std::unique_ptr<tsp::TsaIssuer> own_;
  std::string own_description_;
  std::string http_path_;
  bool own_allows_unsynchronised_ = false;
  bool has_peers_ = false;
  std::function<bool()> clock_;
  // What the log last said of the clock: 0 nothing yet, 1 synchronised,
  // 2 not synchronised.
  mutable std::atomic<int> clock_logged_{0};
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_TIMESTAMPER_H_
