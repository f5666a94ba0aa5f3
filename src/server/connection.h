#ifndef TOLVEX_SERVER_CONNECTION_H_
#define TOLVEX_SERVER_CONNECTION_H_

#include <openssl/ssl.h>

#include <string>
#include <string_view>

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

// One accepted connection as the HTTP front reads and writes it: a
// non-blocking socket, optionally TLS, whose every call returns at once and
// says what it waits for. Used by the front's thread alone.
namespace tolvex::server {

class Connection {
 public:
  // What a call did: made progress (kDone), must wait until the socket is
  // readable or writable, met the peer's end, or failed.
  enum class Io { kDone, kWantRead, kWantWrite, kClosed, kError };

  // Takes fd (made non-blocking here) and, when ctx is not null, makes a
  // TLS session over it; ctx stays the caller's.
  Connection(Fd fd, SSL_CTX* ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_.get(); }

  // One step of the TLS handshake; kDone once it is complete.
  Io Handshake();
  // Appends what can be read now to out, at most max bytes; kDone when
  // anything was read.
  Io Read(std::string* out, size_t max);
  // Writes what can be written now of data; *written tells how much.
  Io Write(std::string_view data, size_t* written);
  // Ends the sending half (TLS: its close_notify), so that an answer
  // reaches the client before the connection is closed.
  void ShutdownWrite();

 private:
  Io SslResult(int r);

  Fd fd_;
  UniquePtr<SSL> ssl_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_CONNECTION_H_
