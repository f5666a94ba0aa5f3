/*
 * Wraps a non-blocking socket, with or without an OpenSSL session, so that each call does what it
 * can at once and reports progress, a wait for readability or writability, the peer's end, or
 * failure. SslResult turns SSL_get_error codes into those outcomes. For every result but a wait,
 * it clears the thread's OpenSSL error queue so that stale errors do not reach later calls. Read
 * and Write loop until their limit or a wait, and report partial progress as kDone.
 */
#include "server/connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tolvex::server {

Connection::Connection(Fd fd, SSL_CTX* ctx) : fd_(std::move(fd)) {
  int flags = fcntl(fd_.get(), F_GETFL);
  fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  if (ctx != nullptr) {
    // If SSL_new fails, ssl_ stays null: tls() is false and Handshake returns kError.
    ssl_.reset(SSL_new(ctx));
    if (ssl_ != nullptr) SSL_set_fd(ssl_.get(), fd_.get());
  }
}

Connection::~Connection() {
  // The session is freed before the descriptor it reads and writes is closed.
  ssl_.reset();
  fd_.reset();
  ERR_clear_error();
}

Connection::Io Connection::SslResult(int r) {
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ) return Io::kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return Io::kWantWrite;
  // Waits keep the error queue; only final outcomes clear it.
  ERR_clear_error();
  return e == SSL_ERROR_ZERO_RETURN ? Io::kClosed : Io::kError;
}

Connection::Io Connection::Handshake() {
  if (ssl_ == nullptr) return Io::kError;
  int r = SSL_accept(ssl_.get());
  return r == 1 ? Io::kDone : SslResult(r);
}

Connection::Io Connection::Read(std::string* out, size_t max) {
  char chunk[16384];
  size_t got = 0;
  while (got < max) {
    size_t want = std::min(sizeof chunk, max - got);
    ssize_t n;
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_.get(), chunk, static_cast<int>(want));
      if (r <= 0) {
        Io io = SslResult(r);
        // Bytes already read are reported as kDone even when the session now waits or has closed;
        // the wait or end shows on the next call. An error wins over the bytes.
        return got > 0 && io != Io::kError ? Io::kDone : io;
      }
      n = r;
    } else {
      n = ::recv(fd_.get(), chunk, want, 0);
      // want is never zero here, so recv returning 0 means the peer ended its stream.
      if (n == 0) return got > 0 ? Io::kDone : Io::kClosed;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return got > 0 ? Io::kDone : Io::kWantRead;
        }
        return Io::kError;
      }
    }
    out->append(chunk, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return Io::kDone;
}

Connection::Io Connection::Write(std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    std::string_view rest = data.substr(*written);
    if (ssl_ != nullptr) {
      int r =
          SSL_write(ssl_.get(), rest.data(),
                    static_cast<int>(std::min<size_t>(rest.size(), 1 << 30)));
      if (r <= 0) {
        Io io = SslResult(r);
        // The peer's close_notify while an answer is still leaving counts as a failure to write.
        return io == Io::kClosed ? Io::kError : io;
      }
      *written += static_cast<size_t>(r);
      continue;
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWantWrite;
      return Io::kError;
    }
    *written += static_cast<size_t>(n);
  }
  return Io::kDone;
}

void Connection::ShutdownWrite() {
  if (ssl_ != nullptr) {
    // One SSL_shutdown call sends close_notify without waiting for the peer's; its result is
    // ignored.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  } else {
    ::shutdown(fd_.get(), SHUT_WR);
  }
}

}  // namespace tolvex::server
