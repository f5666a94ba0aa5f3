/*
 * Sends a time-stamp query to a server by HTTP POST and returns the raw reply body, enforcing one
 * overall deadline and a size cap. PostTimeStampQuery splits the URL into origin and path, sets up
 * an httplib client with the deadline as each per-phase timeout, and streams the body through a
 * receiver that refuses data beyond kMaxTsaReplyBytes. A watchdog thread stops the client if send
 * has not returned by the deadline. The result is then checked in order: deadline, transport error
 * through ErrorText, HTTP status, then content type.
 */
#include "server/tsa_client.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvex::server {
namespace {

constexpr char kQueryType[] = "application/timestamp-query";
constexpr char kReplyType[] = "application/timestamp-reply";

// Turns httplib failures into readable reasons; Canceled arises here when the content receiver
// refuses data past the size cap.
std::string ErrorText(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::Read:
      return "the answer did not arrive in time or broke off";
    case httplib::Error::Write:
      return "the request could not be sent";
    case httplib::Error::Canceled:
      return "the reply is larger than 64 KiB";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLServerVerification:
      return "its TLS certificate does not verify";
    default:
      return "no answer (" + httplib::to_string(error) + ")";
  }
}

}  // namespace

StatusOr<Bytes> PostTimeStampQuery(const std::string& url, ByteView query,
                                   std::chrono::milliseconds limit) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Error(url + ": not a URL");
  size_t path_start = url.find('/', scheme_end + 3);
  std::string origin = url.substr(0, path_start);
  std::string path =
      path_start == std::string::npos ? "/" : url.substr(path_start);

  httplib::Client client(origin);
  if (!client.is_valid()) return Error(url + ": not a usable URL");
  // httplib takes timeouts as whole seconds plus microseconds, so 2500 ms becomes 2 s and 500000
  // µs.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds);
  client.set_connection_timeout(seconds.count(), micros.count());
  client.set_read_timeout(seconds.count(), micros.count());
  client.set_write_timeout(seconds.count(), micros.count());
  client.set_keep_alive(false);
  // Redirects are not followed, so a 3xx answer fails the status check below.
  client.set_follow_location(false);

  httplib::Request request;
  request.method = "POST";
  request.path = path;
  request.set_header("Content-Type", kQueryType);
  request.set_header("Accept", kReplyType);
  request.body.assign(query.begin(), query.end());
  std::string body;
  request.content_receiver = [&body](const char* data, size_t n, uint64_t,
                                     uint64_t) {
    // Checked before appending, so body never exceeds the cap; returning false cancels the
    // transfer.
    if (body.size() + n > kMaxTsaReplyBytes) return false;
    body.append(data, n);
    return true;
  };

  // httplib's limits count per connect and per read; a peer that trickles
  // its answer would pass them. The watchdog ends the try at the deadline
  // by shutting the client's socket.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate makes the wait ignore spurious wakeups; it returns false only when the
    // deadline passes while done is still false.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      expired = true;
      client.stop();
    }
  });
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool sent = client.send(request, response, error);
  {
    // done is set under the lock so the watchdog cannot miss it, and the notify wakes it early;
    // the join finishes before expired or body is read.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();

  // Checked before sent, because stopping the client makes send fail with an error that would
  // misstate the cause.
  if (expired) {
    return Error(url + ": no answer within " + std::to_string(limit.count()) +
                 " ms");
  }
  if (!sent) return Error(url + ": " + ErrorText(error));
  if (response.status != 200) {
    return Error(url + ": HTTP status " + std::to_string(response.status));
  }
  std::string type = response.get_header_value("Content-Type");
  // Parameters after a semicolon are ignored, but the media type itself must match exactly.
  if (type.substr(0, type.find(';')) != kReplyType) {
    return Error(url + ": the answer is not " + std::string(kReplyType));
  }
  return Bytes(body.begin(), body.end());
}

}  // namespace tolvex::server
