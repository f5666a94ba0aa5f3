/*
 * Owns the listening sockets and the threads behind the HTTP front. Listen opens TCP or unix
 * sockets and an optional TLS context; Start hands them to an HttpFront and starts a worker pool
 * plus one refusal thread; Drain stops it all. The front calls Dispatch on its thread with each
 * exchange: whole requests go to a queue bounded by workers plus queue, where WorkerLoop routes
 * them, and refused ones go to a second queue, answered by RefusalLoop. Both queues, busy_workers_
 * and stop_ are shared under mu_, and every exchange returns through the front's Complete.
 */
#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "server/log.h"
#include "server/refusal.h"

namespace tolvex::server {
namespace {

// Refusals waiting for their audit line beyond which a connection is
// closed unanswered.
constexpr size_t kMaxWaitingRefusals = 256;
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kTimeStampQuery = "application/timestamp-query";
constexpr std::string_view kTimeStampReply = "application/timestamp-reply";

// The value of header name in a raw request head, or "".
std::string HeadHeader(std::string_view head, std::string_view name) {
  // Skips the request line and scans line by line, also taking a last line without CRLF, as in a
  // head that was cut short. The name matches, in any case, only when the colon sits at the name's
  // length, so a blank before the colon never matches. Leading blanks are dropped, trailing ones
  // are kept, and the value is cut to 256 bytes.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(line[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
          v.remove_prefix(1);
        return std::string(v.substr(0, 256));
      }
    }
    pos = end;
  }
  return "";
}

// Gives the numeric address and host-order port for IPv4 and IPv6. Any other family gives "unix"
// with port 0.
std::string PeerText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
  } else {
    return "unix";
  }
  return buf;
}

StatusOr<Fd> ListenTcp(const Listener& l, int* bound_port) {
  // Used only in error messages. An IPv6 host gets brackets, so ::1 and 8443 give [::1]:8443.
  std::string name =
      (l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host) +
      ":" + std::to_string(l.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes a host name fail the lookup, which is reported as not an IP address. An
  // empty host gives the wildcard addresses through AI_PASSIVE.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(l.port);
  int rc = getaddrinfo(l.host.empty() ? nullptr : l.host.c_str(), port.c_str(),
                       &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Error("listen " + name + ": not an IP address");
  }
  // With no address, prefer IPv6 (which takes IPv4 too on Linux).
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (l.host.empty() && ai->ai_family == AF_INET6) pick = ai;
  }
  Fd fd(::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (fd.valid()) {
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (fd.valid() && pick->ai_family == AF_INET6 && l.host.empty()) {
    // Cleared only for the wildcard socket, so that one socket also takes IPv4 clients as mapped
    // addresses.
    int zero = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  bool ok = fd.valid() &&
            ::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) == 0 &&
            ::listen(fd.get(), 128) == 0;
  // errno is saved before freeaddrinfo, which may change it.
  int err = errno;
  freeaddrinfo(res);
  if (!ok) return Error("listen " + name + ": " + SystemReason(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads the bound address back, so a requested port 0 reports the port the kernel chose.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  PeerText(ss, bound_port);
  return fd;
}

StatusOr<Fd> ListenUnix(const Listener& l) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return Error("listen unix " + l.path + ": " + SystemReason(errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL are copied into sun_path.
  std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
  // A socket file left by an earlier run is replaced; any other file stays.
  struct stat st;
  // lstat looks at the path itself, so a symlink there is neither followed nor removed.
  if (lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(l.path.c_str());
  }
  // The mode is set after bind creates the socket file and before listen, so the file has its mode
  // before any client can connect.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(l.path.c_str(), static_cast<mode_t>(l.mode)) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return Error("listen unix " + l.path + ": " + SystemReason(errno));
  }
  return fd;
}

// Our own authority's answer to an RFC 3161 query, counting a token made
// while the clock was not synchronised.
StatusOr<Bytes> AnswerTimeStampQuery(const Keyring& ring, Metrics& metrics,
                                     std::string_view query) {
  if (ring.stamper == nullptr) return Error("no own time-stamp authority");
  bool unsynchronised = false;
  StatusOr<Bytes> answer =
      ring.stamper->AnswerQuery(AsBytes(query), &unsynchronised);
  // Counted whenever AnswerQuery flags the clock, whether or not an answer came back.
  if (unsynchronised) metrics.UnsynchronisedStamp();
  return answer;
}

}  // namespace

HttpServer::HttpServer(Options options, SignHandler* handler, Metrics* metrics,
                       std::function<std::string()> not_ready)
    : options_(std::move(options)),
      handler_(handler),
      metrics_(metrics),
      not_ready_(std::move(not_ready)) {}

HttpServer::~HttpServer() {
  // Drain runs at most once, so an earlier explicit Drain is harmless. Only unix socket files are
  // removed afterwards.
  Drain();
  for (ListenSocket& s : sockets_) {
    if (s.unix_socket) ::unlink(s.path.c_str());
  }
}

Status HttpServer::Listen(const std::vector<Listener>& listeners) {
  // TLS is on only when a certificate file is configured, and the context then requires at least
  // TLS 1.2.
  if (!options_.tls_cert_file.empty()) {
    ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (ssl_ctx_ == nullptr) return Error("tls: no TLS context");
    SSL_CTX* ctx = ssl_ctx_.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(
            ctx, options_.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tls_key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      // Clears OpenSSL's error queue, so these failures do not show up in later, unrelated OpenSSL
      // calls on this thread.
      ERR_clear_error();
      return Error("tls: cannot load the certificate " +
                   options_.tls_cert_file + " and its key " +
                   options_.tls_key_file);
    }
    if (!options_.tls_client_ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(
              ctx, options_.tls_client_ca_file.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return Error("tls: cannot load client CA certificates " +
                     options_.tls_client_ca_file);
      }
      // With client CAs, each client must present a certificate that verifies against them, or the
      // handshake fails.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    }
  }
  // Stops at the first listener that fails; sockets opened before it stay in sockets_.
  for (const Listener& l : listeners) {
    ListenSocket s;
    s.unix_socket = l.unix_socket;
    s.path = l.path;
    StatusOr<Fd> fd = l.unix_socket ? ListenUnix(l) : ListenTcp(l, &s.port);
    if (!fd.ok()) return fd.status();
    s.fd = std::move(*fd);
    sockets_.push_back(std::move(s));
  }
  return OkStatus();
}

// The port each TCP listener got, in listener order; unix sockets are left out.
std::vector<int> HttpServer::ports() const {
  std::vector<int> out;
  for (const ListenSocket& s : sockets_) {
    if (!s.unix_socket) out.push_back(s.port);
  }
  return out;
}

// Follows Listen. The fds move out of sockets_ into the front, and TLS applies only to TCP
// listeners when a context exists. The workers start before the front, so dispatched work has
// takers; a failing front start is only logged.
void HttpServer::Start() {
  front_ = std::make_unique<HttpFront>(
      options_.limits, ssl_ctx_.get(), metrics_,
      [this](std::unique_ptr<Exchange> ex) { Dispatch(std::move(ex)); });
  for (int i = 0; i < options_.limits.workers; ++i) {
    threads_.emplace_back([this] { WorkerLoop(); });
  }
  threads_.emplace_back([this] { RefusalLoop(); });
  std::vector<FrontListener> listeners;
  for (ListenSocket& s : sockets_) {
    listeners.push_back(FrontListener{std::move(s.fd),
                                      !s.unix_socket && ssl_ctx_ != nullptr,
                                      s.unix_socket ? s.path : std::string()});
  }
  Status st = front_->Start(std::move(listeners));
  if (!st.ok()) LogError(st.message());
}

void HttpServer::Drain() {
  // Runs once, whether called directly or from the destructor.
  if (drained_) return;
  drained_ = true;
  // The front returns once every connection is answered and closed; only
  // then are the workers idle for good.
  if (front_ != nullptr) front_->Drain();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stop_ is set under mu_, so a thread checking its wait predicate cannot miss the
    // notification.
    stop_ = true;
  }
  work_cv_.notify_all();
  refusal_cv_.notify_all();
  // A worker returns only once work_ is empty, so no queued exchange is left uncompleted.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (ListenSocket& s : sockets_) s.fd.reset();
}

void HttpServer::Dispatch(std::unique_ptr<Exchange> ex) {
  // Runs on the front's thread. Capacity counts queued plus running requests: with 4 workers and a
  // queue of 8, a thirteenth request while twelve are present is refused as busy, or as shutting
  // down if it arrived while draining.
  std::unique_lock<std::mutex> lock(mu_);
  if (!ex->refusal) {
    // Room for every worker and the queue.
    if (work_.size() + busy_workers_ <
        static_cast<size_t>(options_.limits.workers + options_.limits.queue)) {
      work_.push_back(std::move(ex));
      work_cv_.notify_one();
      return;
    }
    metrics_->QueueRejected();
    ex->refusal = ex->draining ? Refusal::kShuttingDown : Refusal::kBusy;
  }
  // Refused exchanges, whether from the front or from a full queue, wait here for the refusal
  // thread, up to 256 of them.
  if (refusals_.size() < kMaxWaitingRefusals) {
    refusals_.push_back(std::move(ex));
    refusal_cv_.notify_one();
    return;
  }
  lock.unlock();
  // Refusals come faster than they are audited: closed unanswered.
  ex->status = 0;
  // Completed directly on the front's own thread; status 0 makes the front close the connection
  // without an answer.
  front_->Complete(std::move(ex));
}

void HttpServer::WorkerLoop() {
  while (true) {
    std::unique_ptr<Exchange> ex;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (work_.empty()) return;
      ex = std::move(work_.front());
      work_.pop_front();
      // busy_workers_ rises under the same lock as the pop, so Dispatch never sees a request that
      // is in neither count.
      ++busy_workers_;
    }
    // Route runs outside mu_, so a slow request holds only this worker.
    Route(*ex);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --busy_workers_;
    }
    front_->Complete(std::move(ex));
  }
}

void HttpServer::RefusalLoop() {
  while (true) {
    std::unique_ptr<Exchange> ex;
    {
      std::unique_lock<std::mutex> lock(mu_);
      refusal_cv_.wait(lock, [&] { return stop_ || !refusals_.empty(); });
      if (refusals_.empty()) return;
      ex = std::move(refusals_.front());
      refusals_.pop_front();
    }
    // Refusals, audited ones included, are answered on this one thread, so a burst of them takes
    // no worker.
    AnswerRefusal(*ex, *ex->refusal);
    front_->Complete(std::move(ex));
  }
}

void HttpServer::AnswerRefusal(Exchange& ex, Refusal why) {
  RefusalAnswer a = AnswerOf(why);
  Reply r;
  if (a.audited) {
    Incoming in;
    // The head may be cut short or malformed: its headers as far as they
    // can be read, for the audit line.
    in.appid = HeadHeader(ex.raw_head, "X-Zyv-Appid");
    in.forwarded_for = HeadHeader(ex.raw_head, "X-Forwarded-For");
    in.peer = ex.peer;
    in.arrived = ex.arrived;
    // Audited refusals go through the handler, which shapes the reply. The others get a JSON error
    // built here.
    r = handler_->Refuse(in, a.status, a.message, std::string(a.outcome),
                         a.retry_after);
  } else {
    r = Reply{a.status, ErrorJson(a.status, a.message), a.retry_after,
              std::string(a.outcome)};
  }
  ex.status = r.status;
  ex.content_type = kJson;
  ex.content = std::move(r.body);
  ex.retry_after = r.retry_after;
  // Every refusal closes its connection; Route undoes this for an unknown path.
  ex.close = true;
}

void HttpServer::Route(Exchange& ex) {
  const HttpHead& h = ex.head;
  // HEAD is served like GET on the health, readiness and metrics paths.
  bool get = h.method == "GET" || h.method == "HEAD";
  auto json = [&](int status, std::string body) {
    ex.status = status;
    ex.content_type = kJson;
    ex.content = std::move(body);
  };
  if (h.method == "POST" && h.path == kSignPath) {
    Incoming in;
    in.appid = h.Header("X-Zyv-Appid");
    in.timestamp = h.Header("X-Zyv-Timestamp");
    in.signature = h.Header("X-Zyv-Signature");
    in.forwarded_for = h.Header("X-Forwarded-For");
    in.body = ex.body;
    in.peer = ex.peer;
    in.arrived = ex.arrived;
    // The handler gets the current wall-clock time in whole seconds since the epoch.
    Reply r = handler_->Handle(in, static_cast<int64_t>(std::time(nullptr)));
    json(r.status, std::move(r.body));
    ex.retry_after = r.retry_after;
    return;
  }
  if (h.method == "POST" && !options_.tsa_path.empty() &&
      h.path == options_.tsa_path) {
    // RFC 3161 over HTTP: the query's type is required, the answer is a
    // TimeStampResp (a rejection too) or a bare HTTP error.
    std::string_view type = h.Header("Content-Type");
    // Parameters after ';' are ignored, but the type itself must match exactly, in case and with
    // no blanks.
    if (type.substr(0, type.find(';')) != kTimeStampQuery) {
      ex.status = 415;
      ex.content_type = "text/plain";
      ex.content =
          "a time-stamp query must be " + std::string(kTimeStampQuery) + "\n";
      return;
    }
    // The shared_ptr keeps this keyring alive for the whole answer.
    std::shared_ptr<const Keyring> ring = handler_->keyring();
    StatusOr<Bytes> answer = AnswerTimeStampQuery(*ring, *metrics_, ex.body);
    if (!answer.ok()) {
      LogError(answer.status().message());
      ex.status = 500;
      ex.content_type = "text/plain";
      ex.content = "the time-stamp authority cannot answer\n";
      return;
    }
    ex.status = 200;
    ex.content_type = kTimeStampReply;
    ex.content = ToString(*answer);
    return;
  }
  if (get && h.path == "/healthz") {
    json(200, "{\"status\":\"alive\"}");
    return;
  }
  if (get && h.path == "/readyz") {
    // An empty string means ready. Otherwise the reason goes into the JSON through
    // AppendAuditString, with a limit of 1024.
    std::string why = not_ready_();
    if (why.empty()) {
      json(200, "{\"status\":\"ready\"}");
    } else {
      std::string body = "{\"status\":\"not ready\",\"reason\":";
      AppendAuditString(&body, why, 1024);
      body += "}";
      json(503, std::move(body));
    }
    return;
  }
  if (get && h.path == "/metrics") {
    ex.status = 200;
    // The Prometheus text exposition format.
    ex.content_type = "text/plain; version=0.0.4";
    ex.content = metrics_->Render();
    return;
  }
  // Any other method or path gets the not-found refusal's answer.
  AnswerRefusal(ex, Refusal::kNotFound);
  // A wrong path is no reason to drop a kept-alive connection.
  ex.close = false;
}

}  // namespace tolvex::server
