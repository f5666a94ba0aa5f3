#ifndef TOLVEX_SERVER_CONNECTION_H_
#define TOLVEX_SERVER_CONNECTION_H_

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "base/file.h"
#include "base/ossl.h"

namespace tolvex {

// Owners of libssl's objects, beside those of libcrypto's in base/ossl.h:
// UniquePtr<SSL> frees with SSL_free.
template <>
struct OsslDeleter<SSL> {
  void operator()(SSL* p) const { SSL_free(p); }
};
template <>
struct OsslDeleter<SSL_CTX> {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

}  // namespace tolvex

// One accepted connection as the HTTP layer reads and writes it: a
// non-blocking socket, optionally TLS, whose every read and write is bounded
// by a deadline, so that a slow client holds a worker for a bounded time.
namespace tolvex::server {

using Clock = std::chrono::steady_clock;

class Connection : public httplib::Stream {
 public:
  // Takes fd (made non-blocking here) and, when ctx is not null, makes a
  // TLS session over it; ctx stays the caller's. peer is the client's
  // address for logs.
  Connection(Fd fd, SSL_CTX* ctx, std::string peer, int peer_port);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, before deadline. False when it fails.
  bool Handshake(Clock::time_point deadline);

  enum class HeadStatus { kComplete, kClosed, kTooLarge, kTimedOut };
  // Reads until the buffered bytes hold a complete request head (ending in
  // an empty line), at most max_bytes of it, the first byte before
  // first_byte_deadline and the rest within read_timeout of the first byte.
  // *started tells whether any byte of a new request arrived.
  HeadStatus ReadHead(Clock::time_point first_byte_deadline,
                      std::chrono::milliseconds read_timeout, size_t max_bytes,
                      bool* started);
  // The buffered head, for a refusal that needs its headers.
  std::string_view buffered() const {
    std::string_view b = buf_;
    return head_len_ > 0 ? b.substr(0, head_len_) : b;
  }

  // Bounds the reads of the request now begun: none after deadline, at most
  // max_bytes after its head. Writes get write_timeout from their first byte.
  void BeginRequest(Clock::time_point deadline, size_t max_bytes,
                    std::chrono::milliseconds write_timeout);
  bool timed_out() const { return timed_out_; }
  bool too_large() const { return too_large_; }
  bool write_failed() const { return write_failed_; }
  Clock::time_point request_start() const { return request_start_; }

  // Writes all of data before the write deadline; false when it cannot.
  bool WriteAll(std::string_view data);
  // Half-closes and reads what the client still sends for up to ms, so that
  // an answer written before the whole request was read arrives before the
  // connection is reset.
  void Linger(int ms);

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_.get(); }

 private:
  // One read into p from the socket or TLS session, waiting until deadline;
  // >0 bytes, 0 at the end, -1 on error or time-out.
  ssize_t RawRead(char* p, size_t n, Clock::time_point deadline);
  bool WaitFor(short events, Clock::time_point deadline) const;

  Fd fd_;
  UniquePtr<SSL> ssl_;
  std::string peer_;
  int peer_port_;
  std::string buf_;  // bytes read ahead, not yet given to httplib
  size_t buf_pos_ = 0;
  Clock::time_point read_deadline_;
  std::chrono::milliseconds write_timeout_{10000};
  Clock::time_point write_deadline_;
  bool writing_ = false;
  size_t read_budget_ = 0;
  size_t head_len_ = 0;  // of the request being read
  Clock::time_point request_start_;
  bool timed_out_ = false;
  bool too_large_ = false;
  bool write_failed_ = false;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_CONNECTION_H_
