#ifndef TOLVEX_SERVER_HTTP_SERVER_H_
#define TOLVEX_SERVER_HTTP_SERVER_H_

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/ossl.h"
#include "base/status.h"
#include "server/connection.h"
#include "server/metrics.h"
#include "server/server_config.h"
#include "server/sign_handler.h"

// The HTTP side of the server: listening sockets (TCP, optionally TLS, and
// Unix), an accept loop per socket, a bounded queue of accepted connections
// and a fixed pool of workers that read, route and answer requests with
// cpp-httplib's request processing over our own deadline-bounded streams.
namespace tolvex::server {

// The path of the signing request.
inline constexpr std::string_view kSignPath = "/api/v1/pkcs7/sign";

class HttpServer : private httplib::Server {
 public:
  struct Options {
    Limits limits;
    std::string tls_cert_file;
    std::string tls_key_file;
    std::string tls_client_ca_file;
    // Where our own time-stamp authority answers; "" for nowhere.
    std::string tsa_path;
  };

  // ready tells /readyz whether every key made its test signature.
  HttpServer(Options options, SignHandler* handler, Metrics* metrics,
             std::function<std::string()> not_ready);
  ~HttpServer() override;

  // Loads the TLS certificate and key when set, then binds and listens on
  // every listener (a stale Unix socket file is replaced). Fails with
  // "listen ADDRESS: reason" or "tls: ...".
  Status Listen(const std::vector<Listener>& listeners);
  // The bound TCP ports, in the order of the TCP listeners.
  std::vector<int> ports() const;

  // Starts the accept threads and the workers.
  void Start();
  // Stops accepting (the listening sockets close, so new connections are
  // refused), answers what was accepted already, ends kept-alive
  // connections after their current request, and joins every thread.
  void Drain();

 private:
  struct Accepted {
    Fd fd;
    bool tls = false;
    std::string peer;
    int peer_port = 0;
  };
  struct ListenSocket {
    Fd fd;
    bool unix_socket = false;
    std::string path;
    int port = 0;
  };

  void AcceptLoop(size_t index);
  void WorkerLoop();
  void RejectLoop();
  void Serve(Accepted a);
  void Reject(Accepted a);
  void Route();
  // The audited refusal of a request that did not reach the handler, with
  // the appid as far as the head shows it.
  void RefuseRaw(Connection& conn, int status, std::string_view message,
                 const std::string& outcome, int retry_after);

  Options options_;
  SignHandler* handler_;
  Metrics* metrics_;
  std::function<std::string()> not_ready_;
  UniquePtr<SSL_CTX> ssl_ctx_;
  std::vector<ListenSocket> sockets_;
  // Written to once when draining starts: wakes every accept loop.
  Fd wake_read_;
  Fd wake_write_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Accepted> queue_;
  std::deque<Accepted> reject_queue_;
  std::condition_variable reject_cv_;
  std::atomic<bool> draining_{false};
  size_t busy_workers_ = 0;  // serving a connection
  bool stop_workers_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> accept_threads_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_HTTP_SERVER_H_
