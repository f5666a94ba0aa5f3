/*
 * Runs the signing service over HTTP or HTTPS on a loopback address, with fault behaviours that
 * tests can switch on. Create checks the address, builds the ServiceHandler and the httplib
 * server, and Route registers the POST routes; callers then Bind, run Serve on one thread and call
 * Stop from another. The sign handler turns headers and body into a Request for
 * ServiceHandler::Handle and applies the delay or gzip faults. It leaves an outcome string in a
 * thread-local that LogRequest turns into one stderr line per request. stopped_, mu_ and
 * stopped_cv_ let Stop cut short a delay or the kRefuse wait.
 */
#include "sign_service/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/print.h"

namespace tolvex::signservice {
namespace {

// The outcome of the request being handled on this worker thread. httplib
// calls the logger on the thread that ran the handler, right after it, so
// the handler leaves its outcome here for the log line.
thread_local std::string current_outcome;

// httplib takes route patterns as regular expressions; the prefix is a
// plain path.
std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each regex metacharacter gets a backslash, so the prefix "/v1.0" becomes "/v1\.0" and the
    // dot matches only itself.
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// The appid as a client sent it, made safe for one log line.
std::string LogSafe(std::string_view s) {
  std::string out;
  // Keeps at most 64 characters. Space, control characters and any byte outside printable ASCII
  // become '?', so a client value cannot split or fake a log line. An empty value is logged as
  // "-".
  for (char c : s.substr(0, 64)) {
    out.push_back(c > ' ' && c < 0x7f ? c : '?');
  }
  return out.empty() ? "-" : out;
}

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The microseconds within the current second, printed after the seconds, for example ".000123".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    now.time_since_epoch())
                    .count() %
                1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  // exchange reads and clears the outcome in one step, so a later request on this thread that
  // matches no route does not inherit it. An empty outcome means no handler ran.
  std::string outcome = std::exchange(current_outcome, "");
  if (outcome.empty()) outcome = "no route";
  WriteStderr(UtcNow() + " " + req.method + " " + LogSafe(req.path) +
              " appid=" + LogSafe(req.get_header_value("X-Zyv-Appid")) + " " +
              std::to_string(res.status) + " " + outcome + "\n");
}

// A gzip member holding data. The compressor is the one httplib uses for
// its own answers.
bool Gzip(const std::string& data, std::string* out) {
  httplib::detail::gzip_compressor gz;
  out->clear();
  // true marks the final block, so the output is a complete gzip member. The callback appends each
  // chunk and returns true to go on.
  return gz.compress(data.data(), data.size(), true,
                     [out](const char* p, size_t n) {
                       out->append(p, n);
                       return true;
                     });
}

// Picks a free port on address and releases it again.
StatusOr<int> FreePort(const std::string& address, int port) {
  // A colon in the address means an IPv6 literal.
  bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket: " + SystemReason(errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int got = -1;
  // With port 0 the kernel picks a port, and getsockname reads that choice back. A nonzero port is
  // checked only for being free.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    got = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // errno is saved before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (got < 0) return Error("bind " + address + ": " + SystemReason(err));
  return got;
}

}  // namespace

StatusOr<std::unique_ptr<SignServer>> SignServer::Create(
    const ServiceConfig& config, const ServerOptions& options) {
  // Any non-loopback listen address is rejected before anything else is built.
  if (!IsLoopbackAddress(config.listen)) {
    return Error("config: listen must be a loopback address");
  }
  StatusOr<std::unique_ptr<ServiceHandler>> handler =
      ServiceHandler::Create(config, options.fault);
  if (!handler.ok()) return handler.status();
  std::unique_ptr<SignServer> server(
      new SignServer(config, options, std::move(*handler)));
  // An empty tls_cert_file selects plain HTTP. Otherwise both the certificate and the key file
  // must load.
  if (config.tls_cert_file.empty()) {
    server->http_ = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(
        config.tls_cert_file.c_str(), config.tls_key_file.c_str());
    if (!tls->is_valid()) {
      return Error("tls: cannot load " + config.tls_cert_file + " and " +
                   config.tls_key_file);
    }
    server->http_ = std::move(tls);
  }
  server->Route();
  return server;
}

SignServer::SignServer(const ServiceConfig& config,
                       const ServerOptions& options,
                       std::unique_ptr<ServiceHandler> handler)
    : config_(config), options_(options), handler_(std::move(handler)) {}

SignServer::~SignServer() = default;

void SignServer::Route() {
  const std::string path = config_.prefix + std::string(kSignPath);
  auto sign = [this](const httplib::Request& req, httplib::Response& res) {
    // Delay returns false when Stop comes during the wait. The request then gets a 503 and is not
    // signed.
    if (options_.fault == Fault::kSlow && !Delay()) {
      res.status = 503;
      current_outcome = "stopped while delayed";
      return;
    }
    Request in{req.get_header_value("X-Zyv-Appid"),
               req.get_header_value("X-Zyv-Timestamp"),
               req.get_header_value("X-Zyv-Signature"), req.body,
               req.remote_addr};
    // The current Unix time in seconds goes to Handle alongside the client's timestamp header.
    Answer a = handler_->Handle(in, static_cast<int64_t>(std::time(nullptr)));
    res.status = a.status;
    if (a.retry_after > 0) {
      res.set_header("Retry-After", std::to_string(a.retry_after));
    }
    if (options_.fault == Fault::kGzip) {
      std::string packed;
      if (Gzip(a.body, &packed)) {
        a.body = std::move(packed);
        res.set_header("Content-Encoding", "gzip");
        // If compression fails, the answer goes out uncompressed and the outcome lacks ", gzip".
        a.outcome += ", gzip";
      }
    }
    res.set_content(a.body, a.content_type);
    current_outcome = std::move(a.outcome);
  };
  // --redirect-to takes precedence over kRedirect. Every sign request gets a 307 to redirect_to
  // plus the same path, and no sign handler is registered on this server.
  if (!options_.redirect_to.empty()) {
    const std::string target = options_.redirect_to + path;
    http_->Post(RegexEscape(path),
                [target](const httplib::Request&, httplib::Response& res) {
                  res.status = 307;
                  res.set_header("Location", target);
                  current_outcome = "redirected to " + target;
                });
  } else if (options_.fault == Fault::kRedirect) {
    // The Location is a bare path under kRedirectPrefix on this same server, and the second route
    // serves sign there, so a client that follows the 307 gets a real answer.
    const std::string target = std::string(kRedirectPrefix) + path;
    http_->Post(RegexEscape(path),
                [target](const httplib::Request&, httplib::Response& res) {
                  res.status = 307;
                  res.set_header("Location", target);
                  current_outcome = "redirected to " + target;
                });
    http_->Post(RegexEscape(target), sign);
  } else {
    http_->Post(RegexEscape(path), sign);
  }
  http_->set_logger(LogRequest);
  // Idle connections close after 1 second and reads time out after 10. Bodies above 1 << 20 =
  // 1048576 bytes are refused.
  http_->set_keep_alive_timeout(1);
  http_->set_read_timeout(10);
  http_->set_payload_max_length(1 << 20);
}

bool SignServer::Delay() {
  std::unique_lock<std::mutex> lock(mu_);
  // With a predicate, wait_for returns true once stopped_ is set. Negated, true means the full
  // slow_delay_ms passed.
  return !stopped_cv_.wait_for(
      lock, std::chrono::milliseconds(options_.slow_delay_ms),
      [this] { return stopped_.load(); });
}

StatusOr<int> SignServer::Bind() {
  // kRefuse only reserves and releases a port and records it in port_ for BaseUrl. http_ is never
  // bound, so connections are refused.
  if (options_.fault == Fault::kRefuse) {
    StatusOr<int> port = FreePort(config_.listen, config_.port);
    if (port.ok()) port_ = *port;
    return port;
  }
  int port = config_.port;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or a negative value on failure.
    port = http_->bind_to_any_port(config_.listen);
  } else if (!http_->bind_to_port(config_.listen, port)) {
    port = -1;
  }
  if (port < 0) {
    return Error("bind " + config_.listen + ":" + std::to_string(config_.port) +
                 ": cannot listen");
  }
  port_ = port;
  return port;
}

void SignServer::Serve() {
  // serving_ tells Stop that listen_after_bind may be about to start, so Stop waits for the accept
  // loop before calling stop.
  serving_ = true;
  if (stopped_) return;
  if (options_.fault == Fault::kRefuse) {
    std::unique_lock<std::mutex> lock(mu_);
    // Under kRefuse, Serve just blocks until Stop sets stopped_.
    stopped_cv_.wait(lock, [this] { return stopped_.load(); });
    return;
  }
  http_->listen_after_bind();
  serving_ = false;
}

void SignServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  // httplib ignores stop() until its accept loop runs; Serve may be just
  // about to start it.
  const bool listens = options_.fault != Fault::kRefuse;
  // At most 400 checks 5 ms apart, about 2 seconds. Under kRefuse the httplib server never runs,
  // so Stop does not wait.
  for (int i = 0; listens && i < 400 && serving_ && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  http_->stop();
}

std::string SignServer::BaseUrl() const {
  // An IPv6 literal gets brackets, so "::1" gives "[::1]".
  std::string host = config_.listen.find(':') != std::string::npos
                         ? "[" + config_.listen + "]"
                         : config_.listen;
  return std::string(config_.tls_cert_file.empty() ? "http" : "https") + "://" +
         host + ":" + std::to_string(port_) + config_.prefix;
}

Status WritePortFile(const std::string& path, int port) {
  // The number is written to path.tmp and then renamed over path, so a reader polling path sees
  // either no file or the whole number with its newline.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    // flush reports a failed open or write through the stream state.
    if (!f.flush()) return Error("write " + tmp + ": cannot write");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Error("rename " + tmp + ": " + ec.message());
  return OkStatus();
}

}  // namespace tolvex::signservice
