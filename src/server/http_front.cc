/*
 * Runs an epoll loop on one thread that accepts connections, reads HTTP/1.x requests, and hands
 * each complete request or refusal to dispatch as an Exchange. It writes back the answers that
 * other threads return through Complete. Each connection moves through the Phase values:
 * handshake, idle, head, body, working, writing, then back to idle when kept alive or to linger
 * before it closes. Other threads touch only done_ under mu_, the eventfd wake_ and draining_; the
 * rest belongs to the loop's thread. deadlines_, ordered by time and id, bounds each epoll_wait
 * and drives Expire.
 */
#include "server/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/log.h"
#include "server/sign_handler.h"

namespace tolvex::server {
namespace {

// Keys of the epoll set below this are the wake-up and the listeners.
constexpr uint64_t kWakeKey = 0;
// Listener i is registered under key i + 1, so its key stays below 2^32; connection ids count up
// from 2^32, so the two never collide.
constexpr uint64_t kFirstConnection = uint64_t{1} << 32;
// How long a closing connection still reads what the client sends, so that
// the answer arrives before a reset would drop it.
constexpr auto kLinger = std::chrono::milliseconds(500);
// 64 KiB of dropped bytes ends a linger early.
constexpr size_t kLingerBytes = 64 << 10;
// Requests on one kept-alive connection before it is closed.
constexpr int kMaxRequestsPerConnection = 100;
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
// Sent when an HTTP/1.1 client asks for it and its body has not already arrived.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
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
    case 415:
      return "Unsupported Media Type";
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

// For a family other than IPv4 or IPv6, the text is empty and the port is 0.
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
  }
  return buf;
}

// The whole answer: status line, headers and, unless for HEAD, the body.
std::string Serialize(const Exchange& ex, bool close, bool http10,
                      bool head_only) {
  // The status line always says HTTP/1.1, even when it answers a 1.0 request.
  std::string out = "HTTP/1.1 " + std::to_string(ex.status) + " ";
  out += ReasonPhrase(ex.status);
  out += "\r\n";
  if (!ex.content_type.empty()) {
    out += "Content-Type: " + ex.content_type + "\r\n";
  }
  // The real body length is given even for HEAD, where the body is left out.
  out += "Content-Length: " + std::to_string(ex.content.size()) + "\r\n";
  if (ex.retry_after > 0) {
    out += "Retry-After: " + std::to_string(ex.retry_after) + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_only) out += ex.content;
  return out;
}

// 65536 when the descriptor limit is unknown or unlimited; otherwise 64 below the soft limit (1024
// gives 960), and 64 when the limit is 128 or less.
size_t MaxConnections() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) {
    return 65536;
  }
  // Room for the listeners, the audit log, keys, time-stamp peers.
  return r.rlim_cur > 128 ? static_cast<size_t>(r.rlim_cur) - 64 : 64;
}

}  // namespace

enum class HttpFront::Phase {
  kHandshake,  // TLS handshake, before the first request
  kIdle,       // waiting for a request's first byte
  kHead,       // its head arriving
  kBody,       // its body arriving
  kWorking,    // with a worker: nothing is read
  kWriting,    // its answer leaving
  kLinger,     // closing: what the client still sends is read and dropped
};

struct HttpFront::Conn {
  Conn(uint64_t id, Fd fd, SSL_CTX* ctx) : id(id), io(std::move(fd), ctx) {}
  uint64_t id;
  Connection io;
  std::string peer;
  int peer_port = 0;
  bool counted = false;  // in per_client_
  Phase phase = Phase::kIdle;
  // The mask epoll was last given; it is 0 at registration, so Watch can skip repeated calls.
  uint32_t events = 0;
  Clock::time_point deadline = Clock::time_point::max();
  std::string in;  // read, not yet taken by a request
  // How much of in the search for the head's end has covered.
  size_t head_scanned = 0;
  std::unique_ptr<Exchange> ex;  // the request being read
  ChunkedDecoder chunked;
  // Answer bytes, with out_pos of them already sent.
  std::string out;
  size_t out_pos = 0;
  bool close_after = false;
  bool http10 = false;
  bool head_only = false;
  int served = 0;
  size_t lingered = 0;
};

HttpFront::HttpFront(Limits limits, SSL_CTX* ssl_ctx, Metrics* metrics,
                     std::function<void(std::unique_ptr<Exchange>)> dispatch)
    : limits_(limits),
      ssl_ctx_(ssl_ctx),
      metrics_(metrics),
      dispatch_(std::move(dispatch)),
      max_connections_(MaxConnections()) {}

HttpFront::~HttpFront() { Drain(); }

// The eventfd gets key 0 and each listener key i + 1, matching the dispatch in Run.
Status HttpFront::Start(std::vector<FrontListener> listeners) {
  listeners_ = std::move(listeners);
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_.valid() || !wake_.valid()) {
    return Error("epoll: " + SystemReason(errno));
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeKey;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e) != 0) {
    return Error("epoll: " + SystemReason(errno));
  }
  for (size_t i = 0; i < listeners_.size(); ++i) {
    int flags = fcntl(listeners_[i].fd.get(), F_GETFL);
    fcntl(listeners_[i].fd.get(), F_SETFL, flags | O_NONBLOCK);
    e.events = EPOLLIN;
    e.data.u64 = i + 1;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listeners_[i].fd.get(), &e) !=
        0) {
      return Error("epoll: " + SystemReason(errno));
    }
  }
  // The thread starts only after every registration succeeded; an earlier error leaves no thread
  // running.
  thread_ = std::thread([this] { Run(); });
  return OkStatus();
}

// Callable from any thread: the eventfd write wakes epoll_wait, and counts add up until Run reads
// them.
void HttpFront::Complete(std::unique_ptr<Exchange> exchange) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_.push_back(std::move(exchange));
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HttpFront::Drain() {
  // Only the first Drain wakes the loop; each call waits for the thread to end.
  if (!draining_.exchange(true) && wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void HttpFront::Run() {
  std::vector<epoll_event> events(256);
  while (true) {
    // StartDraining runs once; the loop then ends when the last connection has closed.
    if (draining_ && !drained_listeners_) StartDraining();
    if (drained_listeners_ && conns_.empty()) return;
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(60);
    if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
    if (listening_paused_) next = std::min(next, resume_listening_);
    // Rounding up keeps the wait from ending just short of a deadline and spinning; the wait is at
    // most 60 seconds.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    int timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
    int n = epoll_wait(epoll_.get(), events.data(),
                       static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      LogError("epoll: " + SystemReason(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      } else if (key < kFirstConnection) {
        Accept(static_cast<size_t>(key - 1));
      } else if (auto it = conns_.find(key); it != conns_.end()) {
        OnEvents(*it->second, events[i].events);
      }
    }
    // Swapping under the lock lets Answer run without holding mu_, so Complete is never held up by
    // writes.
    std::vector<std::unique_ptr<Exchange>> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done.swap(done_);
    }
    for (std::unique_ptr<Exchange>& ex : done) {
      // An answer for a connection that has since closed is discarded.
      auto it = conns_.find(ex->connection);
      if (it != conns_.end()) Answer(*it->second, std::move(ex));
    }
    Expire(Clock::now());
  }
}

void HttpFront::StartDraining() {
  drained_listeners_ = true;
  for (FrontListener& l : listeners_) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, l.fd.get(), nullptr);
    l.fd.reset();
  }
  std::vector<uint64_t> idle;
  for (const auto& [id, c] : conns_) {
    // Connections with no request begun close at once; the others finish, and draining_ makes
    // Answer close them afterwards.
    if (c->phase == Phase::kHandshake ||
        (c->phase == Phase::kIdle && c->in.empty())) {
      idle.push_back(id);
    }
  }
  for (uint64_t id : idle) Close(id);
}

void HttpFront::Accept(size_t index) {
  FrontListener& l = listeners_[index];
  // A listener closed by StartDraining may still have an event in the batch.
  if (!l.fd.valid()) return;
  // A bounded batch, so that a flood of connections does not starve the
  // ones already open.
  for (int batch = 0; batch < 64; ++batch) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    Fd fd(::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                    SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // Out of descriptors: stop accepting a little rather than spin.
        listening_paused_ = true;
        resume_listening_ = Clock::now() + std::chrono::milliseconds(100);
        for (FrontListener& p : listeners_) {
          if (p.fd.valid()) {
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, p.fd.get(), nullptr);
          }
        }
      }
      return;
    }
    // Over the process-wide limit the connection is dropped with no answer.
    if (conns_.size() >= max_connections_) {
      metrics_->ConnectionRefused("too_many");
      continue;
    }
    bool unix_socket = !l.unix_path.empty();
    int port = 0;
    std::string peer =
        unix_socket ? "unix:" + l.unix_path : PeerText(ss, &port);
    if (!unix_socket) {
      int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Only TCP peers are limited and counted per address; Unix socket connections are neither.
      if (per_client_[peer] >= limits_.max_connections_per_client) {
        RefusePerClient(std::move(fd), l.tls, peer);
        continue;
      }
    }
    uint64_t id = kFirstConnection + next_id_++;
    auto c =
        std::make_unique<Conn>(id, std::move(fd), l.tls ? ssl_ctx_ : nullptr);
    c->peer = std::move(peer);
    c->peer_port = port;
    if (!unix_socket) {
      c->counted = true;
      ++per_client_[c->peer];
    }
    c->phase = l.tls ? Phase::kHandshake : Phase::kIdle;
    Conn& ref = *c;
    conns_.emplace(id, std::move(c));
    epoll_event e{};
    e.data.u64 = id;
    // Registered with no events, matching c->events of 0, so that Watch below really sets EPOLLIN.
    // If this fails, Close undoes the per-client count.
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ref.io.fd(), &e) != 0) {
      Close(id);
      continue;
    }
    // The read timeout from accept covers the TLS handshake and the wait for the first byte.
    SetDeadline(
        ref, Clock::now() + std::chrono::milliseconds(limits_.read_timeout_ms));
    Watch(ref, EPOLLIN);
  }
}

void HttpFront::RefusePerClient(Fd fd, bool tls, const std::string& peer) {
  metrics_->ConnectionRefused("per_client");
  ++refused_since_log_;
  Clock::time_point now = Clock::now();
  if (now - last_refusal_log_ >= kRefusalLogInterval) {
    LogError("refused " + std::to_string(refused_since_log_) +
             " connection(s), the latest from " + peer + ": more than " +
             std::to_string(limits_.max_connections_per_client) +
             " open from one address (limits.max_connections_per_client)");
    refused_since_log_ = 0;
    last_refusal_log_ = now;
  }
  // Over TLS nothing can be said before a handshake we will not spend.
  if (tls) return;
  // The refused plain connection gets a Conn of its own, not counted per client, that only writes
  // a 429-style answer and then lingers.
  uint64_t id = kFirstConnection + next_id_++;
  auto c = std::make_unique<Conn>(id, std::move(fd), nullptr);
  c->peer = peer;
  Conn& ref = *c;
  conns_.emplace(id, std::move(c));
  epoll_event e{};
  e.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ref.io.fd(), &e) != 0) {
    Close(id);
    return;
  }
  RefusalAnswer a = AnswerOf(Refusal::kPerClient);
  Exchange answer;
  answer.status = a.status;
  answer.content_type = "application/json";
  answer.content = ErrorJson(a.status, a.message);
  answer.retry_after = a.retry_after;
  // Closing, in HTTP/1.1 form, with the whole body.
  ref.out = Serialize(answer, true, false, false);
  ref.close_after = true;
  ref.phase = Phase::kWriting;
  SetDeadline(ref, now + std::chrono::milliseconds(limits_.write_timeout_ms));
  Flush(ref);
}

void HttpFront::Watch(Conn& c, uint32_t events) {
  if (c.events == events) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = c.id;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.io.fd(), &e);
  c.events = events;
}

void HttpFront::SetDeadline(Conn& c, Clock::time_point when) {
  // deadlines_ is keyed by time and id, so the old entry can be erased only with the exact old
  // time.
  if (c.deadline != Clock::time_point::max()) {
    deadlines_.erase({c.deadline, c.id});
  }
  c.deadline = when;
  if (when != Clock::time_point::max()) deadlines_.insert({when, c.id});
}

void HttpFront::Expire(Clock::time_point now) {
  if (listening_paused_ && now >= resume_listening_) {
    listening_paused_ = false;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (!listeners_[i].fd.valid()) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i + 1;
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listeners_[i].fd.get(), &e);
    }
  }
  // Each pass removes the first entry, because Refuse and Close both clear the connection's
  // deadline, so the loop ends.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    uint64_t id = deadlines_.begin()->second;
    // at() cannot miss: Close clears a connection's deadline before erasing it.
    Conn& c = *conns_.at(id);
    if (c.phase == Phase::kHead || c.phase == Phase::kBody) {
      Refuse(c, Refusal::kTimedOut);
    } else {
      // No request begun, an answer the client does not take, or the end
      // of a linger.
      Close(id);
    }
  }
}

void HttpFront::Close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  SetDeadline(c, Clock::time_point::max());
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.io.fd(), nullptr);
  if (c.counted) {
    auto p = per_client_.find(c.peer);
    // An address is erased at zero, so per_client_ holds only addresses with open connections.
    if (p != per_client_.end() && --p->second <= 0) per_client_.erase(p);
  }
  // This destroys the Conn; callers must not touch it afterwards.
  conns_.erase(it);
}

void HttpFront::OnEvents(Conn& c, uint32_t events) {
  switch (c.phase) {
    case Phase::kHandshake: {
      Connection::Io io = c.io.Handshake();
      if (io == Connection::Io::kDone) {
        c.phase = Phase::kIdle;
        Watch(c, EPOLLIN);
        // Request bytes may already sit in the TLS session, where epoll does not report them.
        ReadInput(c);
      } else if (io == Connection::Io::kWantRead) {
        Watch(c, EPOLLIN);
      } else if (io == Connection::Io::kWantWrite) {
        Watch(c, EPOLLOUT);
      } else {
        Close(c.id);
      }
      return;
    }
    case Phase::kIdle:
    case Phase::kHead:
    case Phase::kBody:
      // While a request arrives, an unfinished 100 Continue is sent first when the socket turns
      // writable.
      if (c.out_pos < c.out.size() && (events & EPOLLOUT) != 0) {
        Flush(c);
        return;
      }
      ReadInput(c);
      return;
    case Phase::kWorking:
      // Nothing is watched but what epoll always reports: the client reset
      // or closed both ways. Its answer, when it comes, finds no connection.
      if ((events & (EPOLLHUP | EPOLLERR)) != 0) Close(c.id);
      return;
    case Phase::kWriting:
      Flush(c);
      return;
    case Phase::kLinger: {
      std::string dropped;
      // Lingering bytes are read and thrown away; the connection closes on the client's end, an
      // error or too many bytes.
      Connection::Io io = c.io.Read(&dropped, 16384);
      c.lingered += dropped.size();
      if (io == Connection::Io::kClosed || io == Connection::Io::kError ||
          c.lingered > kLingerBytes) {
        Close(c.id);
      }
      return;
    }
  }
}

void HttpFront::ReadInput(Conn& c) {
  // A head is read up to one byte past its limit; a body of known length
  // straight into its own buffer once the bytes read ahead are used up (one
  // copy, as it comes from the kernel); a chunked one through the buffer.
  const size_t chunked_cap = limits_.max_body_bytes + (64 << 10);
  while (true) {
    std::string* into = &c.in;
    size_t max = 0;
    if (c.phase == Phase::kIdle || c.phase == Phase::kHead) {
      // The room left up to one byte past the head limit. With a limit of 8192 and 8000 bytes
      // buffered, that is 193. The extra byte lets Advance tell a head over the limit.
      max = limits_.max_header_bytes + 1 -
            std::min(c.in.size(), limits_.max_header_bytes + 1);
    } else if (c.phase == Phase::kBody && !c.ex->head.chunked) {
      // Body bytes still in in must go through Advance first, so the body keeps its order.
      if (!c.in.empty()) break;
      into = &c.ex->body;
      max = c.ex->head.content_length - c.ex->body.size();
    } else if (c.phase == Phase::kBody) {
      // The chunked buffer may hold up to 64 KiB of framing on top of the body limit.
      max = chunked_cap - std::min(c.in.size(), chunked_cap);
    }
    // Zero room means the buffer is full or the body is whole; Advance decides what follows.
    if (max == 0) break;
    size_t before = into->size();
    Connection::Io io = c.io.Read(into, max);
    if (io == Connection::Io::kClosed || io == Connection::Io::kError) {
      // The client went away before its request was whole: nobody to
      // answer.
      Close(c.id);
      return;
    }
    // TLS may need to write to read on (a key update); an interim answer
    // may still be leaving.
    bool out = io == Connection::Io::kWantWrite || c.out_pos < c.out.size();
    Watch(c, out ? EPOLLIN | EPOLLOUT : EPOLLIN);
    size_t got = into->size() - before;
    Advance(c);
    // Fewer bytes than asked for: the socket is drained. Otherwise more may
    // wait, perhaps inside the TLS session where epoll cannot see them.
    if (got < max || (c.phase != Phase::kIdle && c.phase != Phase::kHead &&
                      c.phase != Phase::kBody)) {
      return;
    }
  }
  // Reached when no room is left, so the buffered bytes are processed.
  Advance(c);
}

void HttpFront::Advance(Conn& c) {
  const auto read_timeout = std::chrono::milliseconds(limits_.read_timeout_ms);
  while (true) {
    switch (c.phase) {
      case Phase::kIdle: {
        if (c.in.empty()) return;
        c.phase = Phase::kHead;
        c.head_scanned = 0;
        c.ex = std::make_unique<Exchange>();
        c.ex->connection = c.id;
        c.ex->peer = c.peer;
        c.ex->peer_port = c.peer_port;
        c.ex->arrived = Clock::now();
        c.chunked = ChunkedDecoder();
        // One deadline from the first byte for head and body together.
        SetDeadline(c, c.ex->arrived + read_timeout);
        break;
      }
      case Phase::kHead: {
        // Searching again from 3 bytes before the last end finds a CRLFCRLF split across reads
        // without rescanning the whole head.
        size_t from = c.head_scanned > 3 ? c.head_scanned - 3 : 0;
        size_t end = c.in.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          c.head_scanned = c.in.size();
          // Refused only when more than the limit has arrived with no end of head found.
          if (c.in.size() > limits_.max_header_bytes) {
            c.ex->raw_head = c.in.substr(0, limits_.max_header_bytes);
            Refuse(c, Refusal::kHeadersTooLarge);
          }
          return;
        }
        size_t head_len = end + 4;
        c.ex->raw_head =
            c.in.substr(0, std::min(head_len, limits_.max_header_bytes));
        if (head_len > limits_.max_header_bytes) {
          Refuse(c, Refusal::kHeadersTooLarge);
          return;
        }
        HeadVerdict v = ParseHead(std::string_view(c.in).substr(0, head_len),
                                  limits_.max_body_bytes, &c.ex->head);
        if (v != HeadVerdict::kOk) {
          Refuse(c, v == HeadVerdict::kTooLarge ? Refusal::kTooLarge
                                                : Refusal::kMalformed);
          return;
        }
        c.phase = Phase::kBody;
        const HttpHead& h = c.ex->head;
        size_t ahead = c.in.size() - head_len;
        // When the whole body came with the head, no 100 Continue is sent.
        bool complete = !h.chunked && ahead >= h.content_length;
        if (!h.chunked) {
          // The body's bytes read with the head move once, into its buffer.
          size_t take = std::min(ahead, h.content_length);
          c.ex->body.reserve(h.content_length);
          c.ex->body.append(c.in, head_len, take);
          c.in.erase(0, head_len + take);
        } else {
          c.in.erase(0, head_len);
        }
        if (h.expect_continue && !complete && h.minor_version == 1) {
          c.out += kContinue;
          Flush(c);
          // Flush may have closed or changed the connection, so the body is read only if it is
          // still in kBody.
          if (c.phase != Phase::kBody) return;
        }
        break;
      }
      case Phase::kBody: {
        Exchange& ex = *c.ex;
        if (!ex.head.chunked) {
          size_t take =
              std::min(ex.head.content_length - ex.body.size(), c.in.size());
          ex.body.append(c.in, 0, take);
          c.in.erase(0, take);
          if (ex.body.size() < ex.head.content_length) return;
        } else {
          size_t used = 0;
          ChunkedDecoder::State s =
              c.chunked.Feed(c.in, limits_.max_body_bytes, &ex.body, &used);
          c.in.erase(0, used);
          if (s == ChunkedDecoder::State::kNeedMore) return;
          if (s != ChunkedDecoder::State::kComplete) {
            Refuse(c, s == ChunkedDecoder::State::kTooLarge
                          ? Refusal::kTooLarge
                          : Refusal::kMalformed);
            return;
          }
        }
        Submit(c);
        return;
      }
      default:
        return;
    }
  }
}

void HttpFront::Submit(Conn& c) {
  c.phase = Phase::kWorking;
  SetDeadline(c, Clock::time_point::max());
  // While a worker has the request, nothing is read; only hang-ups and errors are reported.
  Watch(c, 0);
  c.http10 = c.ex->head.minor_version == 0;
  c.head_only = c.ex->head.method == "HEAD";
  c.ex->draining = draining_;
  dispatch_(std::move(c.ex));
}

void HttpFront::Refuse(Conn& c, Refusal why) {
  // Expire may refuse a head that was never found complete.
  if (c.ex->raw_head.empty()) {
    // A head cut short still names its client, for the audit line.
    c.ex->raw_head = c.in.substr(0, limits_.max_header_bytes);
  }
  // What follows on the connection cannot be trusted to start a request.
  c.close_after = true;
  c.phase = Phase::kWorking;
  SetDeadline(c, Clock::time_point::max());
  Watch(c, 0);
  // A refusal is answered in full HTTP/1.1 form and always closes.
  c.http10 = false;
  c.head_only = false;
  c.ex->refusal = why;
  c.ex->draining = draining_;
  dispatch_(std::move(c.ex));
}

void HttpFront::Answer(Conn& c, std::unique_ptr<Exchange> ex) {
  if (c.phase != Phase::kWorking) return;
  ++c.served;
  // For example, the 100th answer on one connection closes it, as does any refusal, a keep-alive
  // of 0 or draining.
  c.close_after = c.close_after || ex->close || ex->refusal.has_value() ||
                  !ex->head.keep_alive || draining_ ||
                  c.served >= kMaxRequestsPerConnection ||
                  limits_.keep_alive_ms == 0;
  // A status of 0 means no answer was produced; the connection just closes.
  if (ex->status == 0) {
    // Nobody could answer (every refusal slot taken): just close.
    Close(c.id);
    return;
  }
  c.out += Serialize(*ex, c.close_after, c.http10, c.head_only);
  c.phase = Phase::kWriting;
  SetDeadline(
      c, Clock::now() + std::chrono::milliseconds(limits_.write_timeout_ms));
  Flush(c);
}

void HttpFront::Flush(Conn& c) {
  size_t written = 0;
  Connection::Io io =
      c.io.Write(std::string_view(c.out).substr(c.out_pos), &written);
  c.out_pos += written;
  if (io == Connection::Io::kError || io == Connection::Io::kClosed) {
    Close(c.id);
    return;
  }
  if (c.out_pos < c.out.size()) {
    // A TLS write may need to read first; otherwise the socket must become writable.
    uint32_t want = io == Connection::Io::kWantRead ? EPOLLIN : EPOLLOUT;
    // While the request still arrives, reading goes on alongside the 100 Continue.
    if (c.phase != Phase::kWriting) want |= EPOLLIN;
    Watch(c, want);
    return;
  }
  c.out.clear();
  c.out_pos = 0;
  if (c.phase != Phase::kWriting) {
    // The interim 100 Continue went out; the request is still arriving.
    Watch(c, EPOLLIN);
    return;
  }
  if (c.close_after) {
    Linger(c);
    return;
  }
  // Kept alive: waiting for the next request holds nothing but the socket.
  c.phase = Phase::kIdle;
  c.http10 = false;
  c.head_only = false;
  SetDeadline(c,
              Clock::now() + std::chrono::milliseconds(limits_.keep_alive_ms));
  Watch(c, EPOLLIN);
  // A pipelined request may be waiting in the buffer, or inside the TLS
  // session where epoll cannot see it.
  ReadInput(c);
}

void HttpFront::Linger(Conn& c) {
  // Ending the sending half and then reading for up to 500 ms or 64 KiB keeps a reset from
  // dropping an answer the client has not yet read.
  c.io.ShutdownWrite();
  c.phase = Phase::kLinger;
  // Buffered bytes of a further request are discarded; no new request starts on this connection.
  c.in.clear();
  c.lingered = 0;
  SetDeadline(c, Clock::now() + kLinger);
  Watch(c, EPOLLIN);
}

}  // namespace tolvex::server
