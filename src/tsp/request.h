#ifndef TOLVEX_TSP_REQUEST_H_
#define TOLVEX_TSP_REQUEST_H_

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::tsp {

// A time-stamp request as sent to an authority, and the nonce it carries
// (16 random octets, big-endian, the first one never zero), which the token
// must answer with.
struct Request {
  Bytes der;
  Bytes nonce;
};

// The DER TimeStampReq for sha256 (the SHA-256 of the stamped bytes):
// version 1, a SHA-256 message imprint, a fresh random nonce and certReq
// true. Fails when sha256 is not 32 octets or OpenSSL fails. Any thread.
StatusOr<Request> MakeRequest(ByteView sha256);

// The SHA-256 of data: the message imprint of a time-stamp over data.
Bytes StampImprint(ByteView data);

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_REQUEST_H_
