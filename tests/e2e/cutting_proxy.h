#ifndef TOLVEX_TESTS_E2E_CUTTING_PROXY_H_
#define TOLVEX_TESTS_E2E_CUTTING_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::e2e {

// One HTTP/1.1 message with a Content-Length (or none: no body) as read
// from a socket; empty head when the peer closed before a whole one came.
struct HttpMessage {
  std::string head;  // start line and header lines, without the blank line
  std::string body;

  std::string Raw() const { return head + "\r\n\r\n" + body; }
  // The status of an answer (0 for anything else).
  int Status() const;
  // The value of header name (letter case aside), or "" without one.
  std::string Header(const std::string& name) const;
};

// Reads one message from fd, waiting up to 30 s.
HttpMessage ReadHttpMessage(int fd);

// Sends request (a whole HTTP message) to 127.0.0.1:port on a connection
// of its own and reads the answer. Throws std::runtime_error when it
// cannot connect.
HttpMessage Exchange(int port, const std::string& request);

// An HTTP proxy on loopback in front of 127.0.0.1:upstream_port for plain
// HTTP/1.1: each connection carries one request, which it keeps (Requests),
// forwards, and answers with the upstream's answer before it closes. The
// first cut answers are read whole from the upstream and then lost: the
// client's connection is reset instead, as when an answer is lost on the
// way after the server signed.
class CuttingProxy {
 public:
  CuttingProxy(int upstream_port, int cut);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  std::vector<HttpMessage> Requests() const;

 private:
  void Serve();

  const int upstream_port_;
  int cut_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  std::vector<HttpMessage> requests_;
  std::thread thread_;
};

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_CUTTING_PROXY_H_
