#ifndef TOLVEX_SERVER_TSA_CLIENT_H_
#define TOLVEX_SERVER_TSA_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/status.h"

// The server's one HTTP client: it asks a peer time-stamp authority for a
// token (RFC 3161 over HTTP) with cpp-httplib, never with libcurl.
namespace tolvex::server {

// The largest reply a peer authority may send.
inline constexpr size_t kMaxTsaReplyBytes = 64 * 1024;

// POSTs query (a DER TimeStampReq) to url (http:// or https://, the latter
// checked against the system's trusted certificates) as
// application/timestamp-query and returns the body of a 200 answer of type
// application/timestamp-reply. The whole try, connection included, ends
// after limit. Fails with "URL: reason". Any thread, at once.
StatusOr<Bytes> PostTimeStampQuery(const std::string& url, ByteView query,
                                   std::chrono::milliseconds limit);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_TSA_CLIENT_H_
