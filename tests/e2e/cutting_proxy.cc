/*
 * Minimal HTTP/1.1 plumbing for end-to-end tests. ReadHttpMessage reads one message up to its
 * blank line, then reads Content-Length more body bytes, and Exchange sends a request over a fresh
 * loopback connection and reads the reply. CuttingProxy runs a background thread that serves one
 * accepted connection at a time: it records the request, relays it upstream, and either returns
 * the answer or resets the client while its cut count lasts. The serving thread and Requests()
 * share the recorded requests under mu_, and the destructor sets stop_ before joining that thread.
 */
#include "cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tolvex::e2e {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

// One read of fd into *out within deadline; false at its end or timeout.
bool ReadSome(int fd, std::string* out,
              std::chrono::steady_clock::time_point deadline) {
  // The budget is recomputed on each call, so all reads for one message share a single deadline
  // rather than each getting the full wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  // An expired deadline, a poll timeout and a poll error all end the read just as a closed peer
  // does.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
    return false;
  }
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out->append(buf, static_cast<size_t>(n));
  return true;
}

void WriteAllTo(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // Stops at the first send that returns 0 or less; MSG_NOSIGNAL keeps a peer that has closed
    // from raising SIGPIPE in the test process.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket() failure and a refused connect raise the same runtime_error.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" +
                             std::to_string(port));
  }
  return fd;
}

}  // namespace

int HttpMessage::Status() const {
  if (!head.starts_with("HTTP/1.")) return 0;
  // Offset 9 skips "HTTP/1.x " so atoi reads the code, e.g. "HTTP/1.1 503 Busy" gives 503.
  return std::atoi(head.c_str() + 9);
}

std::string HttpMessage::Header(const std::string& name) const {
  const std::string want = Lower(name) + ":";
  // Begins after the start line, so only header lines are compared; each step takes the text
  // between one CRLF and the next, or to the end of head.
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // Comparing the lowered name plus its colon lets "content-length:" match "Content-Length: 12"
    // but not "Content-Length-X: 12".
    if (Lower(line).starts_with(want)) {
      size_t v = want.size();
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    at = end;
  }
  return "";
}

HttpMessage ReadHttpMessage(int fd) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string data;
  size_t blank;
  while ((blank = data.find("\r\n\r\n")) == std::string::npos) {
    // Any shortfall before the blank line yields an empty HttpMessage, which callers detect
    // through head.empty().
    if (!ReadSome(fd, &data, deadline)) return {};
  }
  HttpMessage m;
  m.head = data.substr(0, blank);
  m.body = data.substr(blank + 4);
  // A missing or unparsable Content-Length gives 0, so the body is just whatever arrived after the
  // blank line.
  const size_t length =
      std::strtoul(m.Header("Content-Length").c_str(), nullptr, 10);
  // Bytes past the length that came in the same read stay in body.
  while (m.body.size() < length) {
    if (!ReadSome(fd, &m.body, deadline)) return {};
  }
  return m;
}

HttpMessage Exchange(int port, const std::string& request) {
  int fd = ConnectLoopback(port);
  WriteAllTo(fd, request);
  HttpMessage answer = ReadHttpMessage(fd);
  ::close(fd);
  return answer;
}

CuttingProxy::CuttingProxy(int upstream_port, int cut)
    : upstream_port_(upstream_port), cut_(cut) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the test proxy cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // The thread starts only after port_ is set, so port() is usable as soon as construction
  // returns.
  thread_ = std::thread([this] { Serve(); });
}

CuttingProxy::~CuttingProxy() {
  // Serve checks stop_ at least every 100 ms through its poll timeout, so join returns once any
  // connection in progress is done.
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::vector<HttpMessage> CuttingProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void CuttingProxy::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    HttpMessage request = ReadHttpMessage(client);
    if (!request.head.empty()) {
      {
        // Recorded before forwarding, so Requests() includes it even when the upstream is
        // unreachable or the answer is then cut.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      HttpMessage answer;
      try {
        // An unreachable upstream leaves answer empty, and the client then gets no bytes before
        // its connection closes.
        answer = Exchange(upstream_port_, request.Raw());
      } catch (const std::runtime_error&) {
      }
      // With cut 2, the first two requests that arrive whole are forwarded but their answers
      // dropped; the third and later get the upstream's answer.
      if (cut_ > 0) {
        --cut_;
        // Closing with a zero linger time resets the connection.
        linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (!answer.head.empty()) {
        WriteAllTo(client, answer.Raw());
      }
    }
    ::close(client);
  }
}

}  // namespace tolvex::e2e
