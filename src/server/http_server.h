#ifndef TOLVEX_SERVER_HTTP_SERVER_H_
#define TOLVEX_SERVER_HTTP_SERVER_H_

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
#include "server/http_front.h"
#include "server/metrics.h"
#include "server/server_config.h"
#include "server/sign_handler.h"

// The HTTP side of the server: listening sockets (TCP, optionally TLS, and
// Unix), the event-driven front that reads whole requests (http_front.h), a
// bounded queue of them and a fixed pool of workers that route and answer
// them, and one thread that audits and answers the front's refusals.
namespace tolvex::server {

// The path of the signing request.
inline constexpr std::string_view kSignPath = "/api/v1/pkcs7/sign";

class HttpServer {
 public:
  struct Options {
    Limits limits;
    std::string tls_cert_file;
    std::string tls_key_file;
    std::string tls_client_ca_file;
    // Where our own time-stamp authority answers; "" for nowhere.
    std::string tsa_path;
  };

  // not_ready tells /readyz why a key is not ready ("" when all are).
  HttpServer(Options options, SignHandler* handler, Metrics* metrics,
             std::function<std::string()> not_ready);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS certificate and key when set, then binds and listens on
  // every listener (a stale Unix socket file is replaced). Fails with
  // "listen ADDRESS: reason" or "tls: ...".
  Status Listen(const std::vector<Listener>& listeners);
  // The bound TCP ports, in the order of the TCP listeners.
  std::vector<int> ports() const;

  // Starts the front and the workers.
  void Start();
  // Stops accepting (the listening sockets close, so new connections are
  // refused), closes idle connections at once, answers the requests in
  // flight, each closing its connection, and joins every thread.
  void Drain();

 private:
  struct ListenSocket {
    Fd fd;
    bool unix_socket = false;
    std::string path;
    int port = 0;
  };

  // On the front's thread: queues a whole request for a worker, or a
  // refusal for the refusal thread; a full queue refuses as busy.
  void Dispatch(std::unique_ptr<Exchange> ex);
  void WorkerLoop();
  void RefusalLoop();
  // Routes a whole request and sets its answer.
  void Route(Exchange& ex);
  // Sets the answer of a refusal, audited when the refusal is.
  void AnswerRefusal(Exchange& ex, Refusal why);

  Options options_;
  SignHandler* handler_;
  Metrics* metrics_;
  std::function<std::string()> not_ready_;
  UniquePtr<SSL_CTX> ssl_ctx_;
  std::vector<ListenSocket> sockets_;
  std::unique_ptr<HttpFront> front_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable refusal_cv_;
  std::deque<std::unique_ptr<Exchange>> work_;      // under mu_
  std::deque<std::unique_ptr<Exchange>> refusals_;  // under mu_
  size_t busy_workers_ = 0;                         // under mu_
  bool stop_ = false;                               // under mu_
  bool drained_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_HTTP_SERVER_H_
