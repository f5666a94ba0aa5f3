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

#include <cerrno>
#include <ctime>

#include "base/file.h"
#include "server/log.h"

namespace tolvex::server {
namespace {

// The connection a worker thread serves, for the error handler, which
// httplib calls without it.
thread_local Connection* tl_conn = nullptr;
// Set when httplib refused the request being served: what follows on the
// connection cannot be trusted to start a request, so it is closed.
thread_local bool tl_refused = false;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kTimeStampQuery = "application/timestamp-query";
constexpr std::string_view kTimeStampReply = "application/timestamp-reply";

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The value of header name in a raw request head, or "".
std::string HeadHeader(std::string_view head, std::string_view name) {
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
  std::string name =
      (l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host) +
      ":" + std::to_string(l.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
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
    int zero = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  bool ok = fd.valid() &&
            ::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) == 0 &&
            ::listen(fd.get(), 128) == 0;
  int err = errno;
  freeaddrinfo(res);
  if (!ok) return Error("listen " + name + ": " + SystemReason(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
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
  std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
  // A socket file left by an earlier run is replaced; any other file stays.
  struct stat st;
  if (lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(l.path.c_str());
  }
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
  if (unsynchronised) metrics.UnsynchronisedStamp();
  return answer;
}

}  // namespace

HttpServer::HttpServer(Options options, SignHandler* handler, Metrics* metrics,
                       std::function<std::string()> not_ready)
    : options_(std::move(options)),
      handler_(handler),
      metrics_(metrics),
      not_ready_(std::move(not_ready)) {
  Route();
}

HttpServer::~HttpServer() {
  Drain();
  for (ListenSocket& s : sockets_) {
    if (s.unix_socket) ::unlink(s.path.c_str());
  }
}

void HttpServer::Route() {
  const Limits& l = options_.limits;
  set_payload_max_length(l.max_body_bytes);
  keep_alive_max_count_ = 100;
  keep_alive_timeout_sec_ = std::max(1, l.keep_alive_ms / 1000);

  // The body is read here rather than by httplib, into one buffer of the
  // declared length: a body that grows by doubling would hold up to twice
  // its size while it is read.
  Post(
      std::string(kSignPath),
      HandlerWithContentReader([this](const httplib::Request& req,
                                      httplib::Response& res,
                                      const httplib::ContentReader& reader) {
        std::string body;
        std::string length = req.get_header_value("Content-Length");
        if (!length.empty()) {
          body.reserve(
              std::min<size_t>(std::strtoull(length.c_str(), nullptr, 10),
                               options_.limits.max_body_bytes));
        }
        bool overflow = false;
        bool complete = reader([&](const char* data, size_t n) {
          if (body.size() + n > options_.limits.max_body_bytes) {
            overflow = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
        Incoming in;
        in.appid = req.get_header_value("X-Zyv-Appid");
        in.timestamp = req.get_header_value("X-Zyv-Timestamp");
        in.signature = req.get_header_value("X-Zyv-Signature");
        in.forwarded_for = req.get_header_value("X-Forwarded-For");
        in.body = body;
        in.peer = req.remote_addr;
        in.arrived =
            tl_conn != nullptr ? tl_conn->request_start() : Clock::now();
        Reply r;
        if (!complete) {
          tl_refused = true;
          bool large = overflow || (tl_conn != nullptr && tl_conn->too_large());
          r = large ? handler_->Refuse(in, 413, msg::kBodyTooLarge, "too_large")
              : tl_conn != nullptr && tl_conn->timed_out()
                  ? handler_->Refuse(in, 408, msg::kTimeout, "timeout")
                  : handler_->Refuse(in, 400, msg::kBadRequest, "bad_request");
        } else {
          r = handler_->Handle(in, static_cast<int64_t>(std::time(nullptr)));
        }
        res.status = r.status;
        if (r.retry_after > 0) {
          res.set_header("Retry-After", std::to_string(r.retry_after));
        }
        res.set_content(r.body, std::string(kJson));
      }));
  if (!options_.tsa_path.empty()) {
    Post(options_.tsa_path, [this](const httplib::Request& req,
                                   httplib::Response& res) {
      // RFC 3161 over HTTP: the query's type is required, the answer is a
      // TimeStampResp (a rejection too) or a bare HTTP error.
      std::string type = req.get_header_value("Content-Type");
      if (type.substr(0, type.find(';')) != kTimeStampQuery) {
        res.status = 415;
        res.set_content(
            "a time-stamp query must be " + std::string(kTimeStampQuery) + "\n",
            "text/plain");
        return;
      }
      std::shared_ptr<const Keyring> ring = handler_->keyring();
      StatusOr<Bytes> answer = AnswerTimeStampQuery(*ring, *metrics_, req.body);
      if (!answer.ok()) {
        LogError(answer.status().message());
        res.status = 500;
        res.set_content("the time-stamp authority cannot answer\n",
                        "text/plain");
        return;
      }
      res.set_content(ToString(*answer), std::string(kTimeStampReply));
    });
  }
  Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"alive\"}", std::string(kJson));
  });
  Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    std::string why = not_ready_();
    if (why.empty()) {
      res.set_content("{\"status\":\"ready\"}", std::string(kJson));
    } else {
      res.status = 503;
      std::string body = "{\"status\":\"not ready\",\"reason\":";
      AppendAuditString(&body, why, 1024);
      body += "}";
      res.set_content(body, std::string(kJson));
    }
  });
  Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_->Render(), "text/plain; version=0.0.4");
  });
  // Refusals that httplib makes itself (unknown path, malformed request,
  // too large a body, a body that did not arrive in time) get the
  // protocol's error form and an audit line.
  set_error_handler(HandlerWithResponse([this](const httplib::Request& req,
                                               httplib::Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    tl_refused = true;
    Incoming in;
    in.appid = req.get_header_value("X-Zyv-Appid");
    in.forwarded_for = req.get_header_value("X-Forwarded-For");
    in.peer = req.remote_addr;
    in.arrived = tl_conn != nullptr ? tl_conn->request_start() : Clock::now();
    Reply r;
    if (tl_conn != nullptr && tl_conn->too_large()) {
      r = handler_->Refuse(in, 413, msg::kBodyTooLarge, "too_large");
    } else if (tl_conn != nullptr && tl_conn->timed_out()) {
      r = handler_->Refuse(in, 408, msg::kTimeout, "timeout");
    } else if (res.status == 413) {
      r = handler_->Refuse(in, 413, msg::kBodyTooLarge, "too_large");
    } else if (res.status == 404) {
      r = handler_->Refuse(in, 404, msg::kNotFound, "not_found");
    } else if (res.status == 414) {
      r = handler_->Refuse(in, 431, msg::kHeadersTooLarge, "headers_too_large");
    } else {
      r = handler_->Refuse(in, res.status >= 500 ? 500 : 400, msg::kBadRequest,
                           "bad_request");
    }
    res.status = r.status;
    res.set_content(r.body, std::string(kJson));
    return HandlerResponse::Handled;
  }));
}

Status HttpServer::Listen(const std::vector<Listener>& listeners) {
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
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    }
  }
  for (const Listener& l : listeners) {
    ListenSocket s;
    s.unix_socket = l.unix_socket;
    s.path = l.path;
    StatusOr<Fd> fd = l.unix_socket ? ListenUnix(l) : ListenTcp(l, &s.port);
    if (!fd.ok()) return fd.status();
    s.fd = std::move(*fd);
    sockets_.push_back(std::move(s));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return Error("pipe: " + SystemReason(errno));
  }
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  return OkStatus();
}

std::vector<int> HttpServer::ports() const {
  std::vector<int> out;
  for (const ListenSocket& s : sockets_) {
    if (!s.unix_socket) out.push_back(s.port);
  }
  return out;
}

void HttpServer::Start() {
  for (int i = 0; i < options_.limits.workers; ++i) {
    threads_.emplace_back([this] { WorkerLoop(); });
  }
  threads_.emplace_back([this] { RejectLoop(); });
  for (size_t i = 0; i < sockets_.size(); ++i) {
    accept_threads_.emplace_back([this, i] { AcceptLoop(i); });
  }
}

void HttpServer::Drain() {
  if (draining_.exchange(true)) {
    // Already drained or draining: nothing more to start.
  } else if (wake_write_.valid()) {
    const uint8_t c = 1;
    (void)WriteAll(wake_write_.get(), ByteView(&c, 1));
  }
  for (std::thread& t : accept_threads_) t.join();
  accept_threads_.clear();
  for (ListenSocket& s : sockets_) s.fd.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_workers_ = true;
  }
  cv_.notify_all();
  reject_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void HttpServer::AcceptLoop(size_t index) {
  const ListenSocket& s = sockets_[index];
  while (!draining_) {
    pollfd p[2] = {{s.fd.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0 || draining_) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    Fd fd(::accept4(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                    SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait a little rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (!s.unix_socket) {
      int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Accepted a{std::move(fd), !s.unix_socket && ssl_ctx_ != nullptr, "", 0};
    a.peer = s.unix_socket ? "unix:" + s.path : PeerText(ss, &a.peer_port);
    std::unique_lock<std::mutex> lock(mu_);
    // Room for every worker and the queue, whether or not a worker is
    // already waiting (at start-up none may be yet).
    if (queue_.size() + busy_workers_ <
        static_cast<size_t>(options_.limits.workers + options_.limits.queue)) {
      queue_.push_back(std::move(a));
      cv_.notify_one();
    } else if (reject_queue_.size() < 64) {
      metrics_->QueueRejected();
      reject_queue_.push_back(std::move(a));
      reject_cv_.notify_one();
    } else {
      // Closed as a goes, after the lock.
      metrics_->QueueRejected();
    }
  }
}

void HttpServer::WorkerLoop() {
  while (true) {
    Accepted a;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_workers_ || !queue_.empty(); });
      if (queue_.empty()) return;
      a = std::move(queue_.front());
      queue_.pop_front();
      ++busy_workers_;
    }
    Serve(std::move(a));
    std::lock_guard<std::mutex> lock(mu_);
    --busy_workers_;
  }
}

void HttpServer::RejectLoop() {
  while (true) {
    Accepted a;
    {
      std::unique_lock<std::mutex> lock(mu_);
      reject_cv_.wait(lock,
                      [&] { return stop_workers_ || !reject_queue_.empty(); });
      if (reject_queue_.empty()) return;
      a = std::move(reject_queue_.front());
      reject_queue_.pop_front();
    }
    Reject(std::move(a));
  }
}

void HttpServer::RefuseRaw(Connection& conn, int status,
                           std::string_view message, const std::string& outcome,
                           int retry_after) {
  Incoming in;
  in.appid = HeadHeader(conn.buffered(), "X-Zyv-Appid");
  in.forwarded_for = HeadHeader(conn.buffered(), "X-Forwarded-For");
  std::string ip;
  int port = 0;
  conn.get_remote_ip_and_port(ip, port);
  in.peer = ip;
  in.arrived = conn.request_start();
  Reply r = handler_->Refuse(in, status, message, outcome, retry_after);
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     StatusText(r.status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(r.body.size()) + "\r\n";
  if (retry_after > 0)
    head += "Retry-After: " + std::to_string(retry_after) + "\r\n";
  head += "Connection: close\r\n\r\n";
  conn.BeginRequest(
      Clock::now(), 0,
      std::chrono::milliseconds(options_.limits.write_timeout_ms));
  if (conn.WriteAll(head + r.body)) conn.Linger(500);
}

void HttpServer::Reject(Accepted a) {
  Connection conn(std::move(a.fd), a.tls ? ssl_ctx_.get() : nullptr, a.peer,
                  a.peer_port);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  if (a.tls && !conn.Handshake(deadline)) return;
  bool started = false;
  Connection::HeadStatus head =
      conn.ReadHead(deadline, std::chrono::milliseconds(1000),
                    options_.limits.max_header_bytes, &started);
  if (!started) return;
  (void)head;
  RefuseRaw(conn, 503, draining_ ? msg::kShuttingDown : msg::kBusy, "busy", 1);
}

void HttpServer::Serve(Accepted a) {
  const Limits& l = options_.limits;
  const auto read_timeout = std::chrono::milliseconds(l.read_timeout_ms);
  Connection conn(std::move(a.fd), a.tls ? ssl_ctx_.get() : nullptr, a.peer,
                  a.peer_port);
  if (a.tls && !conn.Handshake(Clock::now() + read_timeout)) return;
  tl_conn = &conn;
  Clock::time_point first_byte_deadline = Clock::now() + read_timeout;
  for (int served = 0; served < 100; ++served) {
    bool started = false;
    Connection::HeadStatus head = conn.ReadHead(
        first_byte_deadline, read_timeout, l.max_header_bytes, &started);
    if (head == Connection::HeadStatus::kClosed) break;
    if (head == Connection::HeadStatus::kTooLarge) {
      RefuseRaw(conn, 431, msg::kHeadersTooLarge, "headers_too_large", 0);
      break;
    }
    if (head == Connection::HeadStatus::kTimedOut) {
      RefuseRaw(conn, 408, msg::kTimeout, "timeout", 0);
      break;
    }
    // A body declared larger than allowed is refused before it is read.
    std::string length = HeadHeader(conn.buffered(), "Content-Length");
    if (!length.empty() &&
        (length.size() > 12 ||
         std::strtoull(length.c_str(), nullptr, 10) > l.max_body_bytes)) {
      RefuseRaw(conn, 413, msg::kBodyTooLarge, "too_large", 0);
      break;
    }
    // The head is complete; the body must follow within the same limit.
    conn.BeginRequest(conn.request_start() + read_timeout,
                      l.max_body_bytes + 1024,
                      std::chrono::milliseconds(l.write_timeout_ms));
    bool close = draining_ || served == 99;
    if (!close) {
      // A worker kept by an idle client is a worker others wait for.
      std::lock_guard<std::mutex> lock(mu_);
      close = !queue_.empty();
    }
    bool connection_closed = false;
    tl_refused = false;
    bool ok = process_request(conn, close, connection_closed, nullptr);
    if (!ok || close || connection_closed || tl_refused || conn.timed_out() ||
        conn.too_large() || conn.write_failed()) {
      break;
    }
    first_byte_deadline =
        Clock::now() + std::chrono::milliseconds(l.keep_alive_ms);
  }
  tl_conn = nullptr;
}

}  // namespace tolvex::server
