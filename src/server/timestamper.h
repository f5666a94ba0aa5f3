#ifndef TOLVEX_SERVER_TIMESTAMPER_H_
#define TOLVEX_SERVER_TIMESTAMPER_H_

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
};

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
  // source's problem. Any thread, at once.
  StatusOr<Stamp> StampSignature(int number, ByteView signature) const;

  // The path our own authority answers on, or "" when it is not served.
  const std::string& http_path() const { return http_path_; }

  // Our own authority's TimeStampResp to request (DER): while the clock
  // may not be trusted a rejection with timeNotAvailable. Fails when there
  // is no own authority or OpenSSL cannot answer. Any thread, at once.
  StatusOr<Bytes> AnswerQuery(ByteView request) const;

  // What check-config prints of the authorities, one line each.
  std::string Describe() const;

  ~Timestamper();

 private:
  Timestamper() = default;
  StatusOr<tsp::TokenInfo> TryOnce(const TimestampAuthorityConfig& authority,
                                   const TsaSource& source,
                                   ByteView imprint) const;

  std::vector<TimestampAuthorityConfig> authorities_;
  std::vector<std::vector<Bytes>> roots_;  // per authorities_ entry
  std::unique_ptr<tsp::TsaIssuer> own_;
  std::string own_description_;
  std::string http_path_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_TIMESTAMPER_H_
