#include "server/connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvex::server {
namespace {

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - Clock::now())
                  .count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

Connection::Connection(Fd fd, SSL_CTX* ctx, std::string peer, int peer_port)
    : fd_(std::move(fd)), peer_(std::move(peer)), peer_port_(peer_port) {
  int flags = fcntl(fd_.get(), F_GETFL);
  fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  if (ctx != nullptr) {
    ssl_.reset(SSL_new(ctx));
    if (ssl_ != nullptr) SSL_set_fd(ssl_.get(), fd_.get());
  }
  read_deadline_ = Clock::now();
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_.get());
  ssl_.reset();
  fd_.reset();
  ERR_clear_error();
}

bool Connection::WaitFor(short events, Clock::time_point deadline) const {
  while (true) {
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool Connection::Handshake(Clock::time_point deadline) {
  if (ssl_ == nullptr) return false;
  while (true) {
    int r = SSL_accept(ssl_.get());
    if (r == 1) return true;
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!WaitFor(POLLIN, deadline)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(POLLOUT, deadline)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
}

ssize_t Connection::RawRead(char* p, size_t n, Clock::time_point deadline) {
  while (true) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_.get(), p,
                       static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          timed_out_ = true;
          return -1;
        }
        continue;
      }
      ERR_clear_error();
      return -1;
    }
    ssize_t r = ::recv(fd_.get(), p, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitFor(POLLIN, deadline)) {
      timed_out_ = true;
      return -1;
    }
  }
}

Connection::HeadStatus Connection::ReadHead(
    Clock::time_point first_byte_deadline,
    std::chrono::milliseconds read_timeout, size_t max_bytes, bool* started) {
  // Bytes of the previous request's body that httplib did not take, or of
  // a pipelined request, stay in the buffer.
  buf_.erase(0, buf_pos_);
  buf_pos_ = 0;
  head_len_ = 0;
  timed_out_ = false;
  too_large_ = false;
  *started = !buf_.empty();
  Clock::time_point deadline =
      *started ? Clock::now() + read_timeout : first_byte_deadline;
  if (*started) request_start_ = Clock::now();
  char chunk[4096];
  while (true) {
    size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_len_ = end + 4;
      return head_len_ > max_bytes ? HeadStatus::kTooLarge
                                   : HeadStatus::kComplete;
    }
    if (buf_.size() > max_bytes) return HeadStatus::kTooLarge;
    ssize_t n = RawRead(chunk, sizeof chunk, deadline);
    if (n == 0) return HeadStatus::kClosed;
    if (n < 0) {
      return timed_out_ && *started ? HeadStatus::kTimedOut
                                    : HeadStatus::kClosed;
    }
    if (!*started) {
      *started = true;
      request_start_ = Clock::now();
      deadline = request_start_ + read_timeout;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void Connection::BeginRequest(Clock::time_point deadline, size_t max_bytes,
                              std::chrono::milliseconds write_timeout) {
  read_deadline_ = deadline;
  // Bytes read ahead after the head count as the body's.
  read_budget_ = max_bytes + head_len_;
  write_timeout_ = write_timeout;
  writing_ = false;
  timed_out_ = false;
  too_large_ = false;
}

bool Connection::is_readable() const {
  return buf_pos_ < buf_.size() ||
         (ssl_ != nullptr && SSL_pending(ssl_.get()) > 0) ||
         WaitFor(POLLIN, read_deadline_);
}

bool Connection::is_writable() const {
  return !write_failed_ &&
         WaitFor(POLLOUT,
                 writing_ ? write_deadline_ : Clock::now() + write_timeout_);
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (read_budget_ == 0) {
    too_large_ = true;
    return -1;
  }
  if (buf_pos_ < buf_.size()) {
    size_t n = std::min({size, buf_.size() - buf_pos_, read_budget_});
    std::memcpy(ptr, buf_.data() + buf_pos_, n);
    buf_pos_ += n;
    read_budget_ -= n;
    return static_cast<ssize_t>(n);
  }
  ssize_t n = RawRead(ptr, std::min(size, read_budget_), read_deadline_);
  if (n > 0) read_budget_ -= static_cast<size_t>(n);
  return n;
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (!writing_) {
    writing_ = true;
    write_deadline_ = Clock::now() + write_timeout_;
  }
  if (write_failed_) return -1;
  while (true) {
    if (ssl_ != nullptr) {
      int r = SSL_write(ssl_.get(), ptr,
                        static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_.get(), r);
      if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) &&
          WaitFor(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                  write_deadline_)) {
        continue;
      }
      ERR_clear_error();
      write_failed_ = true;
      return -1;
    }
    ssize_t r = ::send(fd_.get(), ptr, size, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(POLLOUT, write_deadline_)) {
      continue;
    }
    write_failed_ = true;
    return -1;
  }
}

bool Connection::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::Linger(int ms) {
  if (ssl_ == nullptr) ::shutdown(fd_.get(), SHUT_WR);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  char chunk[4096];
  size_t drained = 0;
  while (drained < (64u << 10)) {
    ssize_t n = RawRead(chunk, sizeof chunk, deadline);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_;
  port = peer_port_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip.clear();
  port = 0;
}

}  // namespace tolvex::server
