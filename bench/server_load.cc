// Load generator for tolvex-sign-server: CLIENTS threads, each with one
// kept-alive HTTP/1.1 connection (opened again when the server closes it),
// send signing requests made as the client makes them, each over digests
// of its own, for SECONDS seconds. Prints requests a second, latency
// percentiles and refusals. With --junk-bytes N the requests instead carry
// N bytes of body and a wrong request signature (unauthenticated work).
// With --idle N and --slow N, N connections that send nothing and N that
// send one byte of a request head every 0.5 s are held open meanwhile.
//
//   tolvex_server_load PORT APPID SECRET CERT CLIENTS SECONDS [--chunk]
//       [--junk-bytes N] [--idle N] [--slow N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer; its status, or -1 when the connection broke. *close is
// set when the server ends the connection after it.
int ReadAnswer(int fd, std::string* buf, bool* close) {
  size_t head_end;
  char chunk[16384];
  while ((head_end = buf->find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf->append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf->substr(0, head_end);
  size_t cl = head.find("Content-Length: ");
  size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
  *close = head.find("Connection: close") != std::string::npos;
  while (buf->size() < head_end + 4 + len) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf->append(chunk, static_cast<size_t>(n));
  }
  int status = std::stoi(head.substr(9, 3));
  buf->erase(0, head_end + 4 + len);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s PORT APPID SECRET CERT CLIENTS SECONDS [--chunk] "
                 "[--junk-bytes N] [--idle N] [--slow N]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string appid = argv[2], secret = argv[3], cert = argv[4];
  const int clients = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  bool chunk = false;
  size_t junk = 0;
  int idle = 0, slow = 0;
  for (int i = 7; i < argc; ++i) {
    if (std::strcmp(argv[i], "--chunk") == 0) chunk = true;
    if (std::strcmp(argv[i], "--junk-bytes") == 0 && i + 1 < argc) {
      junk = std::strtoul(argv[++i], nullptr, 10);
    }
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    }
    if (std::strcmp(argv[i], "--slow") == 0 && i + 1 < argc) {
      slow = std::atoi(argv[++i]);
    }
  }

  // Held connections: the first idle ones send nothing, the rest trickle.
  std::vector<int> held;
  for (int i = 0; i < idle + slow; ++i) held.push_back(Connect(port));
  std::atomic<bool> stop_trickle{false};
  std::thread trickle([&] {
    const std::string head =
        "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: bench\r\n";
    for (size_t k = 0; !stop_trickle; ++k) {
      for (size_t i = static_cast<size_t>(idle); i < held.size(); ++i) {
        if (held[i] >= 0) {
          (void)::send(held[i], head.data() + k % head.size(), 1, MSG_NOSIGNAL);
        }
      }
      for (int w = 0; w < 10 && !stop_trickle; ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });

  std::atomic<uint64_t> ok{0}, refused{0}, broken{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  const Clock::time_point end =
      Clock::now() +
      std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = -1;
      std::string buf;
      uint64_t n = 0;
      const std::string junk_body(junk, 'j');
      while (Clock::now() < end) {
        if (fd < 0) {
          fd = Connect(port);
          buf.clear();
          if (fd < 0) {
            ++broken;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
        }
        // Digests of this client and request alone: no two requests repeat.
        tolvex::Bytes digest(32, 0);
        uint64_t id = (static_cast<uint64_t>(c) << 40) | ++n;
        std::memcpy(digest.data(), &id, sizeof id);
        uint64_t salt = static_cast<uint64_t>(std::time(nullptr));
        std::memcpy(digest.data() + 8, &salt, sizeof salt);
        tolvex::protocol::PKCS7Req req;
        req.CertNumber = cert;
        req.Data = tolvex::Base64Encode(digest);
        if (chunk) {
          digest[31] = 1;
          req.ChunkData = tolvex::Base64Encode(digest);
        }
        req.TsaType = -1;
        std::string ts = std::to_string(std::time(nullptr));
        std::string sig = tolvex::protocol::RequestSignature(
            tolvex::protocol::CanonicalText(req, appid, ts),
            junk > 0 ? "not-the-secret" : secret);
        std::string body =
            junk > 0 ? junk_body : tolvex::protocol::EncodeRequestJson(req);
        std::string request =
            "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: bench\r\n"
            "Content-Type: application/json\r\nX-Zyv-Appid: " +
            appid + "\r\nX-Zyv-Timestamp: " + ts +
            "\r\nX-Zyv-Signature: " + sig +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body;
        Clock::time_point start = Clock::now();
        bool close = false;
        int status = SendAll(fd, request) ? ReadAnswer(fd, &buf, &close) : -1;
        double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start)
                .count();
        if (status == 200) {
          ++ok;
          latencies[static_cast<size_t>(c)].push_back(ms);
        } else if (status > 0) {
          ++refused;
          if (junk > 0) latencies[static_cast<size_t>(c)].push_back(ms);
        } else {
          ++broken;
        }
        if (status <= 0 || close) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  // Held connections the server has neither answered nor closed.
  int still_open = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 0) == 0) ++still_open;
  }
  stop_trickle = true;
  trickle.join();
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1,
                                      static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "clients=%d ok=%llu refused=%llu broken=%llu per_s=%.1f p50_ms=%.2f "
      "p99_ms=%.2f",
      clients, static_cast<unsigned long long>(ok.load()),
      static_cast<unsigned long long>(refused.load()),
      static_cast<unsigned long long>(broken.load()),
      static_cast<double>(junk > 0 ? refused.load() : ok.load()) / seconds,
      pct(0.50), pct(0.99));
  if (idle + slow > 0) {
    std::printf(" idle=%d slow=%d held_open=%d", idle, slow, still_open);
  }
  std::printf("\n");
  return 0;
}
