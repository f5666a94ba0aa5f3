/*
 * Tests the HTTP server end to end over real loopback TCP and Unix sockets. The fixture turns a
 * test configuration into a keyring, an audit log, a sign handler and a listening, started server.
 * RawClient sends raw bytes and reads until the server closes. Post, StatusOf and BodyOf build a
 * signing request and pull apart the answer. Each test then checks the status line, the JSON body,
 * the number of audit lines and the rendered metrics text. The tests cover signing, probes, size
 * and time limits, slow clients, busy refusals, ambiguous framing, the per-address cap, draining
 * and TLS.
 */
#include "server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/sign.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::Digest;
using testing::MakeRequest;
using testing::TempDir;

// A client socket that writes raw bytes and reads until the server closes
// or time runs out.
class RawClient {
 public:
  explicit RawClient(int port) {
    // The connect result is checked with EXPECT rather than ASSERT, because ASSERT cannot be used
    // in a constructor; a failed connect lets the test go on and fail later on the answer.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  explicit RawClient(const std::string& unix_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and `a` was zeroed by `{}`, so an over-long path
    // is cut but still ends in a NUL.
    std::strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // True while the server has neither answered nor closed.
  bool Untouched() const {
    // A zero timeout makes this a snapshot. POLLIN is raised both by answer bytes and by the
    // peer's close, so a result of 0 means neither has happened yet.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // A failed or zero-length send ends the write quietly, so a test can still read an answer
      // the server sent before closing early.
      if (n <= 0) return;  // the server may have answered and closed
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the peer closes, or until ms pass.
  std::string ReadAll(int ms = 5000) {
    std::string out;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (true) {
      // The time left is recomputed on each pass, so the whole read, not each poll, is bounded by
      // ms. A poll timeout, an error or a recv of 0 on close all end the loop with whatever was
      // read.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now())
              .count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// Connection: close makes the server end the connection after answering, so ReadAll returns on the
// close instead of waiting out its timeout.
std::string Post(const testing::TestRequest& r) {
  return "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: test\r\nContent-Type: "
         "application/json\r\nX-Zyv-Appid: " +
         r.appid + "\r\nX-Zyv-Timestamp: " + r.timestamp +
         "\r\nX-Zyv-Signature: " + r.signature +
         "\r\nConnection: close\r\nContent-Length: " +
         std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

int StatusOf(const std::string& answer) {
  // An empty or non-HTTP answer gives -1, so a connection that closed without answering fails the
  // status check instead of throwing.
  if (!answer.starts_with("HTTP/1.1 ")) return -1;
  // "HTTP/1.1 " is nine characters, so the three digits after it are the status; "HTTP/1.1 404 Not
  // Found" gives 404.
  return std::stoi(answer.substr(9, 3));
}

nlohmann::json BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, on which
  // is_object() is false, so the test can check it rather than crash.
  return nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Only the three TLS file paths are taken from `tls`. The limits always come from the parsed
  // configuration, and tsa_path is left empty.
  void Start(const std::string& limits, HttpServer::Options tls = {}) {
    testing::TestPki pki(dir_.path());
    std::string yaml = testing::ConfigYaml(dir_.path(), limits);
    // The 21 characters are exactly the TCP listener line, which is put back followed by a Unix
    // listener. The TCP listener stays first, so ports().at(0) is its port.
    yaml.replace(yaml.find("  - tcp: 127.0.0.1:0\n"), 21,
                 "  - tcp: 127.0.0.1:0\n  - unix: " + dir_ / "s.sock" + "\n");
    auto config = ParseServerConfig(yaml, dir_ / "config.yaml");
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto ring = LoadKeyring(*config);
    ASSERT_TRUE(ring.ok());
    auto audit = AuditLog::Open(config->audit_file, 1 << 20);
    ASSERT_TRUE(audit.ok());
    audit_ = std::move(*audit);
    handler_ = std::make_unique<SignHandler>("n1", config->limits, audit_.get(),
                                             &metrics_);
    handler_->SetKeyring(*ring);
    server_ = std::make_unique<HttpServer>(
        HttpServer::Options{config->limits, tls.tls_cert_file, tls.tls_key_file,
                            tls.tls_client_ca_file},
        handler_.get(), &metrics_, [this] { return not_ready_; });
    Status st = server_->Listen(config->listeners);
    ASSERT_TRUE(st.ok()) << st.message();
    server_->Start();
    port_ = server_->ports().at(0);
  }
  // The server is destroyed first, while the handler, audit log and metrics it holds pointers to
  // still exist.
  void TearDown() override { server_.reset(); }

  size_t AuditCount() {
    std::string t = ::tolvex::testkit::ReadText(dir_ / "audit.jsonl");
    // The audit file holds one JSON object per line, so counting newlines counts audited requests.
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }

  TempDir dir_;
  Metrics metrics_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<SignHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  std::string not_ready_;
  int port_ = 0;
};

TEST_F(HttpServerTest, SignsOverTcpAndUnixSocketAndAnswersProbes) {
  Start("");
  for (bool unix_socket : {false, true}) {
    auto c = unix_socket ? RawClient(dir_ / "s.sock") : RawClient(port_);
    // The two requests sign different digests, so both are real signings that the metrics below
    // count as 2.
    c.Send(Post(MakeRequest(testing::kRsaCert, Digest(unix_socket ? 1 : 2))));
    std::string a = c.ReadAll();
    EXPECT_EQ(StatusOf(a), 200) << a;
    EXPECT_EQ(BodyOf(a)["code"], 0);
  }
  auto get = [&](const std::string& path) {
    RawClient c(port_);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return c.ReadAll();
  };
  EXPECT_EQ(StatusOf(get("/healthz")), 200);
  EXPECT_EQ(StatusOf(get("/readyz")), 200);
  not_ready_ = "key 2001 failed its test signature";
  std::string r = get("/readyz");
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_EQ(BodyOf(r)["reason"], not_ready_);
  std::string m = get("/metrics");
  EXPECT_NE(m.find("tolvex_sign_requests_total{outcome=\"signed\"} 2"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("tolvex_sign_request_seconds_count 2"), std::string::npos);
  // An unknown path is a refusal in the protocol's form, audited.
  std::string nf = get("/api/v1/other");
  EXPECT_EQ(StatusOf(nf), 404);
  EXPECT_EQ(BodyOf(nf)["message"], msg::kNotFound);
  // Three audit lines: the two signings and the 404. The health, readiness and metrics probes add
  // none.
  EXPECT_EQ(AuditCount(), 3u);
}

// Limits: each ends in the protocol's error answer and an audit line, in a
// bounded time.
TEST_F(HttpServerTest, LimitsOfSizeAndTime) {
  // With these limits, a declared length of 1048576, an 8192-byte chunk (0x2000) and a 4096-byte
  // header each exceed their bound. The two incomplete requests must time out after 300 ms.
  Start(
      "limits:\n  read_timeout_ms: 300\n  max_body_bytes: 4096\n"
      "  max_header_bytes: 2048\n");
  struct Case {
    const char* reason;
    std::string request;
    int status;
    std::string_view message;
  } cases[] = {
      {"a body larger than allowed",
       "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\nContent-Length: "
       "1048576\r\n\r\n" +
           std::string(8192, 'x'),
       413, msg::kBodyTooLarge},
      {"a chunked body larger than allowed",
       "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2000\r\n" +
           std::string(8192, 'x') + "\r\n",
       413, msg::kBodyTooLarge},
      {"headers larger than allowed",
       "POST /api/v1/pkcs7/sign HTTP/1.1\r\nX-Pad: " + std::string(4096, 'p') +
           "\r\n\r\n",
       431, msg::kHeadersTooLarge},
      {"headers that never end",
       "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\n", 408, msg::kTimeout},
      {"a body that never comes",
       "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\nContent-Length: "
       "100\r\n\r\n{",
       408, msg::kTimeout},
      {"no HTTP", "HELLO\r\n\r\n", 400, msg::kBadRequest},
  };
  size_t audited = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto start = std::chrono::steady_clock::now();
    RawClient client(port_);
    client.Send(c.request);
    std::string a = client.ReadAll(3000);
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(StatusOf(a), c.status) << a.substr(0, 200);
    ASSERT_TRUE(BodyOf(a).is_object()) << a.substr(0, 300);
    EXPECT_EQ(BodyOf(a)["code"], c.status);
    EXPECT_EQ(BodyOf(a)["message"], c.message);
    // Two seconds leaves room for the 300 ms read limit but not for the client's own 3 s read
    // timeout, so a server that never closed would fail here.
    EXPECT_LT(took, 2.0) << "the connection must end within the read limit";
    // Every refusal, timeouts included, must add exactly one audit line.
    EXPECT_EQ(AuditCount(), ++audited);
  }
}

// A client that sends a byte now and then still loses its worker when the
// read limit of the whole request has passed.
TEST_F(HttpServerTest, TricklingClientCannotHoldAWorker) {
  // The head is 43 bytes, and one byte every 20 ms would take about 860 ms. The loop stops at 700
  // ms, well past the 400 ms limit for the whole request, so the server must cut off a client that
  // is still sending.
  Start("limits:\n  read_timeout_ms: 400\n  workers: 1\n  queue: 4\n");
  RawClient slow(port_);
  std::string head = "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\n";
  auto start = std::chrono::steady_clock::now();
  for (char ch : head) {
    slow.Send(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() - start >
        std::chrono::milliseconds(700))
      break;
  }
  std::string a = slow.ReadAll(2000);
  EXPECT_EQ(StatusOf(a), 408) << a;
  // The one worker is free again.
  RawClient next(port_);
  next.Send(Post(MakeRequest(testing::kRsaCert, Digest(7))));
  // With workers: 1, this success shows the timed-out connection no longer holds the only worker.
  EXPECT_EQ(StatusOf(next.ReadAll()), 200);
}

// A worker waits on a time-stamp authority that accepts and never answers;
// with one worker and no queue, the next whole request is refused as busy.
TEST_F(HttpServerTest, FullQueueAnswers503WithRetryAfter) {
  // This socket listens but never accepts. Connections to it complete in the backlog and are never
  // answered, so a time-stamp request to it waits for the full timeout.
  int hole = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(hole, 8), 0);
  ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
  Start(
      "limits:\n  workers: 1\n  queue: 0\ntimestamps:\n  0:\n"
      "    urls: [http://127.0.0.1:" +
      std::to_string(ntohs(a.sin_port)) +
      "/]\n    timeout_ms: 1500\n    retries: 0\n"
      "    roots: rsa-chain.pem\n");
  RawClient busy(port_);  // holds the only worker
  busy.Send(Post(
      testing::WithTsaType(MakeRequest(testing::kRsaCert, Digest(80)), 0)));
  // The pause lets the first request reach the only worker. With queue: 0 the next whole request
  // then has nowhere to go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RawClient refused(port_);
  refused.Send(Post(MakeRequest(testing::kRsaCert, Digest(8))));
  std::string answer = refused.ReadAll(3000);
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_EQ(BodyOf(answer)["message"], msg::kBusy);
  EXPECT_NE(metrics_.Render().find("tolvex_sign_queue_rejected_total 1"),
            std::string::npos);
  // With timeout_ms 1500 and no retries, the held request ends with the time-stamp-unavailable
  // answer once the worker gives up.
  EXPECT_EQ(BodyOf(busy.ReadAll(5000))["message"], msg::kTsaUnavailable);
  ::close(hole);
}

// Idle connections, and clients that send one byte of their head every half
// second, hold no worker: requests made meanwhile are answered while those
// are still open (their read limit is 10 s).
TEST_F(HttpServerTest, IdleAndSlowClientsHoldNoWorker) {
  Start("limits:\n  workers: 2\n  queue: 2\n  read_timeout_ms: 10000\n");
  struct Case {
    const char* reason;
    int idle;
    int slow;
  } cases[] = {
      {"20 idle connections, ten times the workers", 20, 0},
      {"100 clients sending a header byte every 0.5 s", 0, 100},
  };
  // Each request signs a new digest taken from this counter, across both cases.
  int fill = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.idle + c.slow; ++i) {
      held.push_back(std::make_unique<RawClient>(port_));
    }
    std::atomic<bool> stop{false};
    // The idle connections come first in `held` and never get a byte. The rest get the next byte
    // of the head each round, taken cyclically by k % 43. At one byte per 0.5 s the head never
    // completes within the test.
    std::thread trickle([&] {
      const std::string head =
          "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\n";
      for (size_t k = 0; !stop; ++k) {
        for (size_t i = c.idle; i < held.size(); ++i) {
          held[i]->Send(head.substr(k % head.size(), 1));
        }
        // The pause is cut into 50 ms steps so that setting stop ends the thread within about 50
        // ms.
        for (int w = 0; w < 10 && !stop; ++w) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
    for (int r = 0; r < 4; ++r) {
      RawClient client(port_);
      client.Send(Post(MakeRequest(testing::kRsaCert, Digest(fill++))));
      // Four requests answered in turn, with 2 workers and 20 or 100 connections open, show that
      // open connections hold no worker.
      EXPECT_EQ(StatusOf(client.ReadAll(8000)), 200);
    }
    // None of the held connections may have been answered or closed. Their 10 s read limit has not
    // passed.
    for (const auto& h : held) EXPECT_TRUE(h->Untouched());
    stop = true;
    trickle.join();
  }
}

// Framing that two readers of a request could take differently is refused
// with the malformed-request answer and the connection closed, so nothing
// after it is read as a request; nothing is signed.
TEST_F(HttpServerTest, AmbiguousFramingIsRefusedAndClosed) {
  Start("");
  testing::TestRequest r = MakeRequest(testing::kRsaCert, Digest(60));
  std::string len = std::to_string(r.body.size());
  auto head = [&](const std::string& framing) {
    return "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\nX-Zyv-Appid: " +
           r.appid + "\r\nX-Zyv-Timestamp: " + r.timestamp +
           "\r\nX-Zyv-Signature: " + r.signature + "\r\n" + framing + "\r\n";
  };
  char size[32];
  // Chunk sizes are hexadecimal, so the body length is written with %zx and followed by the
  // zero-length last chunk.
  std::snprintf(size, sizeof size, "%zx", r.body.size());
  std::string chunked = std::string(size) + "\r\n" + r.body + "\r\n0\r\n\r\n";
  struct Case {
    const char* reason;
    std::string request;
    int status;
  } cases[] = {
      {"Content-Length beside chunked: the length hides the rest",
       head("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") + chunked,
       400},
      {"a signed length", head("Content-Length: +" + len + "\r\n") + r.body,
       400},
      {"a space inside the length",
       head("Content-Length: " + len.substr(0, 1) + " " + len.substr(1) +
            "\r\n") +
           r.body,
       400},
      {"a length that is no number",
       head("Content-Length: " + len + "x\r\n") + r.body, 400},
      {"two different lengths",
       head("Content-Length: " + len + "\r\nContent-Length: 1" + len + "\r\n") +
           r.body,
       400},
      {"chunked alone is fine",
       head("Transfer-Encoding: chunked\r\nConnection: close\r\n") + chunked,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    RawClient client(port_);
    client.Send(c.request);
    // Read until the server closes: a refusal ends the connection.
    std::string a = client.ReadAll(3000);
    ASSERT_EQ(StatusOf(a), c.status) << a.substr(0, 300);
    if (c.status == 400) {
      EXPECT_EQ(BodyOf(a)["message"], msg::kBadRequest);
      EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
  std::string audit = ::tolvex::testkit::ReadText(dir_ / "audit.jsonl");
  // Six lines: the five refusals and the one signed request.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 6);
  // find and rfind agree only when "signed" occurs at most once, so no refused request was signed.
  EXPECT_EQ(audit.find("\"outcome\":\"signed\""),
            audit.rfind("\"outcome\":\"signed\""))
      << "only the last request is signed";
}

// Connections from one address beyond the limit are answered busy at once
// and closed; Unix socket peers are not counted; a closed connection makes
// room again.
TEST_F(HttpServerTest, ConnectionsPerAddressAreCapped) {
  Start("limits:\n  max_connections_per_client: 3\n");
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::make_unique<RawClient>(port_));
  RawClient over(port_);
  over.Send(Post(MakeRequest(testing::kRsaCert, Digest(70))));
  std::string a = over.ReadAll(3000);
  EXPECT_EQ(StatusOf(a), 503) << a;
  EXPECT_NE(a.find("\r\nRetry-After: 1\r\n"), std::string::npos) << a;
  EXPECT_EQ(BodyOf(a)["message"], msg::kBusy);
  EXPECT_NE(
      metrics_.Render().find(
          "tolvex_sign_connections_refused_total{reason=\"per_client\"} 1"),
      std::string::npos);
  // The Unix socket connection is not counted against the per-address limit, so it is served while
  // the three TCP connections stay open.
  RawClient local(dir_ / "s.sock");
  local.Send(Post(MakeRequest(testing::kRsaCert, Digest(71))));
  EXPECT_EQ(StatusOf(local.ReadAll()), 200);
  // Closing one held connection frees a place. The server notices the close on its own schedule,
  // so the loop below retries for up to 50 × 100 ms, each time with a new digest.
  held.pop_back();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient next(port_);
    next.Send(Post(MakeRequest(testing::kRsaCert, Digest(72 + attempt))));
    status = StatusOf(next.ReadAll());
  }
  EXPECT_EQ(status, 200);
}

// Draining answers the request in flight and refuses new connections.
TEST_F(HttpServerTest, DrainFinishesWhatIsInFlight) {
  Start("limits:\n  read_timeout_ms: 2000\n");
  RawClient inflight(port_);
  testing::TestRequest r = MakeRequest(testing::kRsaCert, Digest(9));
  std::string req = Post(r);
  // Holding back the last 5 bytes leaves the body incomplete, so the request is still in flight on
  // the front when the drain starts.
  inflight.Send(req.substr(0, req.size() - 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread drain([&] { server_->Drain(); });
  // The pause lets Drain close the listening sockets before the connect below, which must then
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The listening socket is closed: a new connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // The rest arrives about 300 ms after the start, well within the 2000 ms read limit, so the
  // request completes during the drain and is answered.
  inflight.Send(req.substr(req.size() - 5));
  EXPECT_EQ(StatusOf(inflight.ReadAll()), 200);
  // Drain returns only after the in-flight request has been answered and every thread joined.
  drain.join();
}

// TLS on the TCP listener: the client signs through it when it trusts the
// server's certificate; with client certificates required, a client without
// one does not get through the handshake.
TEST_F(HttpServerTest, ServesTheClientOverTls) {
  testkit::CertSpec ca_template;
  ca_template.common_name = "Server TLS Test CA";
  ca_template.ca = true;
  ca_template.key_cert_sign = true;
  auto ca = testkit::IssueCert(
      ca_template, std::move(testkit::NewKey(testkit::KeyType::kP256)).value());
  ASSERT_TRUE(ca.ok());
  testkit::CertSpec server_cert;
  server_cert.common_name = "127.0.0.1";
  server_cert.extensions.push_back(
      {"2.5.29.17", false, Bytes{0x30, 0x06, 0x87, 0x04, 127, 0, 0, 1}});
  auto tls = testkit::IssueCert(
      server_cert, std::move(testkit::NewKey(testkit::KeyType::kP256)).value(),
      &*ca);
  ASSERT_TRUE(tls.ok());
  testing::WriteText(dir_ / "tls.crt", tls->pem);
  testing::WritePrivate(dir_ / "tls.key",
                        *testkit::PrivateKeyPem(tls->key.get()));
  testing::WriteText(dir_ / "ca.pem", ca->pem);

  for (bool client_certs : {false, true}) {
    SCOPED_TRACE(client_certs ? "client certificates required" : "plain TLS");
    // The previous server is destroyed before the next Start builds a new one.
    server_.reset();
    Start("", HttpServer::Options{{},
                                  dir_ / "tls.crt",
                                  dir_ / "tls.key",
                                  client_certs ? dir_ / "ca.pem" : ""});
    client::Config cfg;
    cfg.AppID = testing::kAppId;
    cfg.Secret = testing::kSecret;
    client::signService s = client::NewSignService(&cfg);
    s.SetCaFileForTesting(dir_ / "ca.pem");
    protocol::PKCS7Req req;
    req.CertNumber = testing::kSm2Cert;
    req.Data = testing::B64(Digest(client_certs ? 41 : 42));
    req.ChunkData = testing::B64(Digest(43));
    ::tolvex::testkit::FdCapture out(STDOUT_FILENO);  // the client's two lines
    StatusOr<std::string> sig =
        s.APIPKCS7Sign("https://127.0.0.1:" + std::to_string(port_), {}, req);
    // Signing succeeds only when no client certificate is required, so the required case fails at
    // the handshake.
    EXPECT_EQ(sig.ok(), !client_certs) << sig.status().message();
  }
}

}  // namespace
}  // namespace tolvex::server
