#ifndef TOLVEX_SERVER_HTTP_FRONT_H_
#define TOLVEX_SERVER_HTTP_FRONT_H_

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/status.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/metrics.h"
#include "server/refusal.h"
#include "server/server_config.h"

// The event-driven front of the HTTP server: one thread with an epoll loop
// accepts, shakes hands (TLS), reads request heads and bodies within their
// deadlines and writes answers, for every connection at once. A worker sees
// a request only once it arrived whole, so an idle, slow or kept-alive
// client holds no worker.
namespace tolvex::server {

using Clock = std::chrono::steady_clock;

// One request on its way from the front to a worker and back: its
// connection, its peer, what arrived and why it is refused, if it is; the
// worker fills in the answer. Owned by one thread at a time.
struct Exchange {
  uint64_t connection = 0;  // the front's number of the connection
  std::string peer;         // the peer's address, or "unix:PATH"
  int peer_port = 0;
  Clock::time_point arrived;       // the request's first byte
  std::string raw_head;            // the head as far as it arrived
  HttpHead head;                   // parsed, when refusal is not set
  std::string body;                // whole, when refusal is not set
  std::optional<Refusal> refusal;  // decided by the front or the server
  bool draining = false;           // the server was draining when it arrived

  // The answer; status 0 closes the connection unanswered.
  int status = 200;
  std::string content_type;
  std::string content;
  int retry_after = 0;
  bool close = false;  // end the connection after the answer
};

// A listening socket the front accepts on.
struct FrontListener {
  Fd fd;
  bool tls = false;
  std::string unix_path;  // "" for TCP
};

class HttpFront {
 public:
  // dispatch is called on the front's thread with each request read whole
  // or refused; whoever handles it hands it back through Complete. ssl_ctx
  // (may be null) and metrics stay the caller's.
  HttpFront(Limits limits, SSL_CTX* ssl_ctx, Metrics* metrics,
            std::function<void(std::unique_ptr<Exchange>)> dispatch);
  ~HttpFront();

  // Starts the front's thread over listeners. Fails with "epoll: reason".
  Status Start(std::vector<FrontListener> listeners);
  // Any thread: the answer of an exchange that dispatch was given.
  void Complete(std::unique_ptr<Exchange> exchange);
  // Closes the listening sockets and the idle connections at once, answers
  // the requests in flight (those whose first byte arrived), each closing
  // its connection, and returns when no connection is left.
  void Drain();

 private:
  struct Conn;
  enum class Phase;

  void Run();
  void Accept(size_t index);
  void OnEvents(Conn& c, uint32_t events);
  void ReadInput(Conn& c);
  void Advance(Conn& c);
  void Submit(Conn& c);
  void Refuse(Conn& c, Refusal why);
  void Answer(Conn& c, std::unique_ptr<Exchange> ex);
  void Flush(Conn& c);
  void Linger(Conn& c);
  void Close(uint64_t id);
  void Watch(Conn& c, uint32_t events);
  void SetDeadline(Conn& c, Clock::time_point when);
  void Expire(Clock::time_point now);
  void StartDraining();
  void RefusePerClient(Fd fd, bool tls, const std::string& peer);

  const Limits limits_;
  SSL_CTX* ssl_ctx_;
  Metrics* metrics_;
  std::function<void(std::unique_ptr<Exchange>)> dispatch_;
  size_t max_connections_;

  Fd epoll_;
  Fd wake_;  // eventfd: completions and draining
  std::vector<FrontListener> listeners_;
  bool listening_paused_ = false;
  Clock::time_point resume_listening_;
  std::thread thread_;

  // The front's thread alone.
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  std::map<std::string, int> per_client_;
  bool drained_listeners_ = false;
  uint64_t refused_since_log_ = 0;
  Clock::time_point last_refusal_log_;

  std::mutex mu_;
  std::vector<std::unique_ptr<Exchange>> done_;  // under mu_
  std::atomic<bool> draining_{false};
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_HTTP_FRONT_H_
