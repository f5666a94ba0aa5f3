/*
 * Drives signService against cpp-httplib servers on local addresses. Recorder keeps each request a
 * server handler sees, Call captures descriptors 1 and 2 around one APIPKCS7Sign, and WaitLog
 * collects the Config callback's reports of waits between attempts. The tests cover Config
 * defaults, unusable URLs, the signed body and headers, retry counts and logging, the handling of
 * redirects, gzip and answer size, cookies, TLS verification, proxy variables, masking of
 * passwords and debug dumps. Each test owns a ProxyEnv through the fixture, and the tests set
 * proxy and CGI variables through it.
 */
#include "client/sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/print.h"
#include "client/retry.h"
#include "client/testing.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"

namespace tolvex::client {
namespace {

using protocol::CanonicalText;
using protocol::EncodeRequestJson;
using protocol::PKCS7Req;
using protocol::RequestSignature;

using testing::FdCapture;
using ::testing::HasSubstr;
using testing::LocalServer;
using testing::ProxyEnv;
using ::testing::StartsWith;

// The route every test server answers on. It must equal the path the client appends to its base
// URL.
constexpr char kPath[] = "/api/v1/pkcs7/sign";

// What a test server saw of one request.
struct Seen {
  // target is the raw request target, which differs from path when a request arrives through a
  // proxy in absolute form.
  std::string method, path, target, body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
  // Whether a header goes out under exactly this spelling.
  bool HasExactName(const std::string& name) const {
    // A linear scan with exact comparison, because the map's own find would match any letter case.
    for (const auto& [n, v] : headers) {
      if (n == name) return true;
    }
    return false;
  }
};

// Server handlers run on the server's threads while the test thread reads, so every access is
// under the lock and All hands back a copy.
class Recorder {
 public:
  void Add(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({req.method, req.path, req.target, req.body, req.headers});
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t Count() { return All().size(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Starts srv answering every POST to path with the JSON body, and records
// each request in rec.
void ServeJson(LocalServer& srv, Recorder& rec, const std::string& body,
               const std::string& path = kPath) {
  // body is copied into the handler; rec is held by reference, so the Recorder must outlive every
  // request this server handles.
  srv.server().Post(
      path, [&rec, body](const httplib::Request& req, httplib::Response& res) {
        rec.Add(req);
        res.set_content(body, "application/json");
      });
  // Handlers are registered before Start so that no request can reach a route that is not yet set.
  srv.Start();
}

// text gzip-compressed, as a service sends it with Content-Encoding gzip.
std::string Gzip(const std::string& text) {
  std::string zipped;
  httplib::detail::gzip_compressor gz;
  // Passing true as the last-chunk flag makes one call produce the complete gzip stream; the
  // callback returning true lets the compressor keep going.
  gz.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    zipped.append(data, n);
    return true;
  });
  return zipped;
}

struct Outcome {
  // StatusOr needs a value at construction, so the field starts as an error that a run always
  // overwrites.
  StatusOr<std::string> result = Error("not run");
  std::string out, err;
};

Outcome Call(signService& svc, const std::string& host, const Header& headers,
             const PKCS7Req& req) {
  Outcome o;
  // Both captures begin before the call, so the progress lines on descriptor 1 and the attempt
  // lines and dumps on descriptor 2 are collected separately.
  FdCapture out(1);
  FdCapture err(2);
  o.result = svc.APIPKCS7Sign(host, headers, req);
  o.err = err.Text();
  o.out = out.Text();
  return o;
}

Outcome Call(signService& svc, const std::string& host) {
  return Call(svc, host, {}, PKCS7Req{});
}

// What every call prints to standard output, whatever its outcome. It is compared exactly, so any
// extra output on descriptor 1 fails these tests.
constexpr char kBothLines[] = "这里吗\n是这里\n";

// Its lines, without their newlines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and a last line without one is still kept. This lets tests count
  // lines and match line endings.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The waits a service object tells its Config's on_attempt_wait about, and
// the threads it tells them on.
class WaitLog {
 public:
  AttemptWaitFn Callback() {
    // The lambda holds this, so the WaitLog must outlive every call made on a service object given
    // this callback. The thread id is kept to check which thread the callback runs on.
    return [this](const AttemptWait& w) {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(w);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<AttemptWait> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<AttemptWait> waits_;
  std::vector<std::thread::id> threads_;
};

// "K of M begins" or "K of M is over", for comparing waits in one go.
std::vector<std::string> WaitWords(const std::vector<AttemptWait>& waits) {
  std::vector<std::string> words;
  for (const AttemptWait& w : waits) {
    // For example, a wait with next_attempt 2, attempts 4 and over false becomes "2 of 4 begins".
    words.push_back(std::to_string(w.next_attempt) + " of " +
                    std::to_string(w.attempts) +
                    (w.over ? " is over" : " begins"));
  }
  return words;
}

class ClientTest : public ::testing::Test {
 protected:
  ProxyEnv env_;
};

TEST_F(ClientTest, NewSignServiceDefaults) {
  Config cfg;
  cfg.Host = "http://example.test/prefix///";
  cfg.Retry = 2;
  cfg.AppID = "app";
  signService svc = NewSignService(&cfg);
  // 5000 is the default a zero ReqTimeout is replaced with.
  EXPECT_EQ(svc.cfg.ReqTimeout, 5000);
  EXPECT_EQ(cfg.ReqTimeout, 0);  // the caller's Config is left as it was
  EXPECT_EQ(svc.cfg.Retry, 2);
  EXPECT_EQ(svc.cfg.AppID, "app");
  // All trailing slashes are removed, but the path "/prefix" itself is kept as part of the base
  // URL.
  EXPECT_EQ(svc.c->base_url(), "http://example.test/prefix");
  cfg.AppID = "changed later";
  EXPECT_EQ(svc.cfg.AppID, "app");  // a copy, not a reference

  cfg.ReqTimeout = 15000;
  signService kept = NewSignService(&cfg);
  EXPECT_EQ(kept.cfg.ReqTimeout, 15000);

  signService absent = NewSignService(nullptr);
  EXPECT_EQ(absent.cfg.Retry, 0);
  EXPECT_EQ(absent.cfg.ReqTimeout, 5000);
  // A null Config gives an empty base URL, so a call with an empty host has no scheme.
  EXPECT_EQ(absent.c->base_url(), "");
}

TEST_F(ClientTest, UnsendableUrlsFailAtOnce) {
  struct Case {
    std::string host;
    std::string error;
  } cases[] = {
      {"", "POST \"/api/v1/pkcs7/sign\": unsupported protocol scheme \"\""},
      {"localhost:9",
       "POST \"localhost:9/api/v1/pkcs7/sign\": unsupported "
       "protocol scheme \"localhost\""},
      {"127.0.0.1:9",
       "POST \"127.0.0.1:9/api/v1/pkcs7/sign\": unsupported "
       "protocol scheme \"\""},
      {"ftp://127.0.0.1:9",
       "POST \"ftp://127.0.0.1:9/api/v1/pkcs7/sign\": unsupported protocol "
       "scheme \"ftp\""},
      {"http://[::1", "POST \"http://[::1/api/v1/pkcs7/sign\": invalid URL: "},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Retry = 3;  // a preparation failure is not retried: no wait, no log
    WaitLog waits;
    cfg.on_attempt_wait = waits.Callback();
    signService svc = NewSignService(&cfg);
    Outcome o = Call(svc, c.host);
    ASSERT_FALSE(o.result.ok()) << c.host;
    EXPECT_THAT(o.result.status().message(), StartsWith(c.error)) << c.host;
    EXPECT_EQ(o.out, kBothLines);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(waits.Waits().empty()) << c.host;
  }
  // An absent Config behaves the same with its single attempt.
  signService absent = NewSignService(nullptr);
  Outcome o = Call(absent, "");
  EXPECT_EQ(o.result.status().message(),
            "POST \"/api/v1/pkcs7/sign\": unsupported protocol scheme \"\"");
}

TEST_F(ClientTest, SendsSignedBodyAndHeaders) {
  Recorder rec;
  LocalServer srv;
  // The "/pre//" in the Host must shrink to "/pre", so the request lands on "/pre" + kPath. This
  // shows the base path is kept and the slashes between it and kPath do not double.
  ServeJson(srv, rec, R"({"code":0,"data":{"sign_data":"U0lH"}})",
            "/pre/api/v1/pkcs7/sign");

  Config cfg;
  cfg.Host = srv.Url() + "/pre//";
  cfg.AppID = "app-1";
  cfg.Secret = "secret";
  signService svc = NewSignService(&cfg);
  PKCS7Req req;
  req.CertNumber = "cert-7";
  req.Data = "q83v+/8AAQ==";
  req.ChunkData = "Zm9v+/==";
  // A negative TsaType checks that the body and the signed canonical text both carry a negative
  // number the same way.
  req.TsaType = -1;
  // The caller tries to set the SDK version and the signature under other letter cases; both must
  // be replaced by the client's own values. x-multi-value checks the joining of repeated values.
  Header headers = {{"x-sdk-version", {"9.9.9"}},
                    {"X-ZYV-SIGNATURE", {"forged"}},
                    {"x-multi-value", {"a", "b"}}};
  // The two clock readings bracket the call, so the timestamp header must fall between them.
  int64_t before = std::time(nullptr);
  Outcome o = Call(svc, "", headers, req);
  int64_t after = std::time(nullptr);

  ASSERT_TRUE(o.result.ok()) << o.result.status().message();
  EXPECT_EQ(*o.result, "U0lH");
  EXPECT_EQ(o.out, kBothLines);
  EXPECT_EQ(o.err, "");
  std::vector<Seen> seen = rec.All();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body, EncodeRequestJson(req));
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  // The body goes out whole with a fixed length, not chunked and without an "Expect" header.
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(s.body.size()));
  EXPECT_EQ(s.Header("Transfer-Encoding"), "<none>");
  EXPECT_EQ(s.Header("Expect"), "<none>");
  EXPECT_EQ(s.Header("Accept"), "<none>");  // only from the second attempt
  EXPECT_THAT(s.Header("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_EQ(s.Header("User-Agent"), "tolvex-iso-sign/" TOLVEX_VERSION);
  EXPECT_EQ(s.Header("X-Multi-Value"), "a, b");
  EXPECT_EQ(s.Header("X-SDK-Version"), "1.0.0");
  EXPECT_EQ(s.Header("X-Zyv-Appid"), "app-1");
  // The names must go out in exactly these spellings, checked apart from their values because
  // Header ignores case.
  for (const char* name :
       {"X-Sdk-Version", "X-Zyv-Appid", "X-Zyv-Timestamp", "X-Zyv-Signature"}) {
    EXPECT_TRUE(s.HasExactName(name)) << name;
  }
  const std::string ts = s.Header("X-Zyv-Timestamp");
  ASSERT_THAT(ts, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_GE(std::stoll(ts), before);
  EXPECT_LE(std::stoll(ts), after);
  // The service recomputes the signature from what it received.
  EXPECT_EQ(s.Header("X-Zyv-Signature"),
            RequestSignature(CanonicalText(req, "app-1", ts), "secret"));
}

TEST_F(ClientTest, HostArgumentBecomesTheBaseUrl) {
  Recorder rec;
  LocalServer srv;
  ServeJson(srv, rec, "{}");
  Config cfg;
  // The configured host is never reached; the call succeeding shows that the host argument
  // replaced it.
  cfg.Host = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  signService svc = NewSignService(&cfg);
  Outcome first = Call(svc, srv.Url() + "///");
  ASSERT_TRUE(first.result.ok()) << first.result.status().message();
  EXPECT_EQ(*first.result, "");  // {} is a success without a signature
  EXPECT_EQ(svc.c->base_url(), srv.Url());
  // An empty host keeps the base URL set by the previous call, so both requests reach srv.
  Outcome later = Call(svc, "");
  EXPECT_TRUE(later.result.ok()) << later.result.status().message();
  EXPECT_EQ(rec.Count(), 2u);
}

TEST_F(ClientTest, AnyCompleteAnswerEndsTheExchange) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;  // the signature, or the error text
    // Rows that do not give a code expect kFailed.
    StatusCode code = StatusCode::kFailed;
  } cases[] = {
      {500, R"({"code":500,"message":"internal error"})", false,
       "internal error"},
      {200, R"({"code":1,"message":""})", false, ""},
      {404, R"({"data":{"sign_data":"QQ=="}})", true, "QQ==", StatusCode::kOk},
      {200, " \n ", false, "unexpected end of JSON input"},
      {502, "<html><body>Bad Gateway</body></html>", false,
       "invalid character '<' looking for beginning of value"},
      // The answer that a signature made before stands, told by its code.
      {200,
       R"({"code":9,"message":"x: Here a same certificate present or p7 is wrong!"})",
       false, "x: Here a same certificate present or p7 is wrong!",
       StatusCode::kAlreadySigned},
      {200,
       R"({"code":0,"message":"Here a same certificate present or p7 is wrong","data":{"sign_data":"QQ=="}})",
       true, "QQ==", StatusCode::kOk},
  };
  for (const Case& c : cases) {
    Recorder rec;
    LocalServer srv;
    srv.server().Post(kPath,
                      [&](const httplib::Request& req, httplib::Response& res) {
                        rec.Add(req);
                        res.status = c.status;
                        // The content type is set to text/html in every case; the body is decoded
                        // as JSON regardless of the type it is labelled with.
                        res.set_content(c.body, "text/html");
                      });
    srv.Start();
    Config cfg;
    cfg.Retry = 3;
    signService svc = NewSignService(&cfg);
    Outcome o = Call(svc, srv.Url());
    EXPECT_EQ(o.result.ok(), c.ok) << c.body;
    EXPECT_EQ(o.result.ok() ? *o.result : o.result.status().message(), c.want)
        << c.body;
    // On success, status() carries kOk, so one comparison covers both kinds of row.
    EXPECT_EQ(o.result.status().code(), c.code) << c.body;
    // Even with Retry 3, a complete answer of any status, a non-zero code or an undecodable body
    // ends the exchange after one request.
    EXPECT_EQ(rec.Count(), 1u) << c.body;
    EXPECT_EQ(o.out, kBothLines);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ClientTest, RefusedConnectionIsTriedRetryPlusOneTimes) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  Config cfg;
  // Retry 5 means 6 attempts, each failing on the closed port and each writing one line to
  // standard error.
  cfg.Retry = 5;
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, url);
  ASSERT_FALSE(o.result.ok());
  const std::string error = o.result.status().message();
  EXPECT_THAT(error, StartsWith("POST \"" + url + kPath + "\": "));
  EXPECT_EQ(o.out, kBothLines);

  std::vector<std::string> lines;
  std::istringstream in(o.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << o.err;
  const std::string stamp =
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )"
      R"(ERROR POST ".*": .+, Attempt [1-6])";
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(stamp));
    // Attempt numbers count from 1 in the order the attempts were made.
    EXPECT_THAT(lines[i], HasSubstr(", Attempt " + std::to_string(i + 1)));
  }
  // The last attempt's error is the one returned.
  EXPECT_THAT(lines.back(), HasSubstr(" ERROR " + error + ", Attempt 6"));
}

// Each wait is told as it begins and when it is over, on the calling thread,
// after the line of the attempt that failed and before the next attempt;
// none follows the last attempt.
TEST_F(ClientTest, WaitsBetweenAttemptsAreToldToTheConfigsCallback) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  Config cfg;
  // With Retry 3 there are 4 attempts and 3 waits. Standard error gets 4 attempt lines plus a
  // "wait" and an "over" line for each of the 3 waits, 10 lines in all.
  cfg.Retry = 3;
  WaitLog waits;
  AttemptWaitFn record = waits.Callback();
  // Marks the wait in standard error, between the attempt lines.
  cfg.on_attempt_wait = [&record](const AttemptWait& w) {
    record(w);
    WriteStderr(std::string(w.over ? "over " : "wait ") +
                std::to_string(w.next_attempt) + "\n");
  };
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, url);
  ASSERT_FALSE(o.result.ok());

  std::vector<std::string> lines = LinesOf(o.err);
  ASSERT_EQ(lines.size(), 10u) << o.err;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The lines come in groups of three: the attempt's line, then the wait that follows it and its
    // end. Attempt 2's line is therefore at index 3.
    const size_t at = static_cast<size_t>(attempt - 1) * 3;
    EXPECT_TRUE(lines[at].ends_with(", Attempt " + std::to_string(attempt)))
        << lines[at];
    // The last attempt is followed by no wait, so its group has only the attempt line.
    if (attempt == 4) break;
    EXPECT_EQ(lines[at + 1], "wait " + std::to_string(attempt + 1));
    EXPECT_EQ(lines[at + 2], "over " + std::to_string(attempt + 1));
  }

  const std::vector<AttemptWait> told = waits.Waits();
  EXPECT_EQ(WaitWords(told),
            (std::vector<std::string>{"2 of 4 begins", "2 of 4 is over",
                                      "3 of 4 begins", "3 of 4 is over",
                                      "4 of 4 begins", "4 of 4 is over"}));
  for (size_t i = 0; i < told.size(); ++i) {
    // The wait after failed attempt k is RetryWait(k, r) for some r.
    const int failed = told[i].next_attempt - 1;
    EXPECT_GE(told[i].wait, RetryWait(failed, 0)) << i;
    // The lowest wait is t/2 raised to the floor, and every wait is below t, so doubling the
    // lowest wait bounds it from above. For k = 1 the wait is exactly 100 ms, under 200 ms.
    EXPECT_LT(told[i].wait, 2 * RetryWait(failed, 0)) << i;
    // i - i % 2 picks the "begins" entry of each pair (i = 3 gives 2), so the "is over" report
    // must carry the same wait.
    EXPECT_EQ(told[i].wait, told[i - i % 2].wait) << i;  // begin and end
  }
  for (std::thread::id id : waits.Threads()) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
}

// The callback belongs to its service object: two exchanging at once each
// hear only of their own waits, and one without a callback tells nobody.
TEST_F(ClientTest, TwoServiceObjectsHearOnlyTheirOwnWaits) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  WaitLog one_log, two_log;
  Config one_cfg;
  // Retry 1 gives 2 attempts and one wait; Retry 2 gives 3 attempts and two waits.
  one_cfg.Retry = 1;
  one_cfg.on_attempt_wait = one_log.Callback();
  Config two_cfg;
  two_cfg.Retry = 2;
  two_cfg.on_attempt_wait = two_log.Callback();
  Config silent_cfg;
  silent_cfg.Retry = 2;
  signService one = NewSignService(&one_cfg);
  signService two = NewSignService(&two_cfg);
  signService silent = NewSignService(&silent_cfg);

  // One capture spans all three threads because they write to the same descriptor 2.
  FdCapture err(2);
  std::thread::id one_thread, two_thread;
  std::thread a([&] {
    one_thread = std::this_thread::get_id();
    EXPECT_FALSE(one.APIPKCS7Sign(url, {}, PKCS7Req{}).ok());
  });
  std::thread b([&] {
    two_thread = std::this_thread::get_id();
    EXPECT_FALSE(two.APIPKCS7Sign(url, {}, PKCS7Req{}).ok());
  });
  std::thread c(
      [&] { EXPECT_FALSE(silent.APIPKCS7Sign(url, {}, PKCS7Req{}).ok()); });
  a.join();
  b.join();
  c.join();
  // Two attempts, then three and three, each with its line.
  EXPECT_EQ(LinesOf(err.Text()).size(), 2u + 3u + 3u);

  EXPECT_EQ(WaitWords(one_log.Waits()),
            (std::vector<std::string>{"2 of 2 begins", "2 of 2 is over"}));
  EXPECT_EQ(WaitWords(two_log.Waits()),
            (std::vector<std::string>{"2 of 3 begins", "2 of 3 is over",
                                      "3 of 3 begins", "3 of 3 is over"}));
  // Each thread id is written inside its thread and read only after join, which orders the write
  // before the read.
  for (std::thread::id id : one_log.Threads()) EXPECT_EQ(id, one_thread);
  for (std::thread::id id : two_log.Threads()) EXPECT_EQ(id, two_thread);
}

TEST_F(ClientTest, TimedOutAttemptIsRepeatedWithTheSameRequest) {
  Recorder rec;
  // The first handler holds the only server thread for 350 ms, past the 300 ms limit, so attempt 1
  // times out. Attempt 2 is sent after the 100 ms wait and is answered once that handler returns.
  LocalServer srv;
  // One server thread: the second attempt (after the 100 ms wait) queues
  // until the first answer, too late for the first attempt, is done. The
  // server never handles two requests at once, which cpp-httplib 0.11 does
  // not do cleanly under ThreadSanitizer.
  srv.server().new_task_queue = [] { return new httplib::ThreadPool(1); };
  srv.server().Post(
      kPath, [&](const httplib::Request& req, httplib::Response& res) {
        rec.Add(req);
        // A count of 1 means this is the first request, the only one made to stall.
        if (rec.Count() == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(350));
        }
        res.set_content(R"({"data":{"sign_data":"T0s="}})", "application/json");
      });
  srv.Start();
  Config cfg;
  cfg.Retry = 1;
  cfg.ReqTimeout = 300;
  cfg.AppID = "a";
  signService svc = NewSignService(&cfg);
  PKCS7Req req;
  req.Data = "AAAA";
  Outcome o = Call(svc, srv.Url(), {}, req);
  ASSERT_TRUE(o.result.ok()) << o.result.status().message();
  EXPECT_EQ(*o.result, "T0s=");
  EXPECT_THAT(o.err, HasSubstr("timed out"));
  EXPECT_THAT(o.err, HasSubstr(", Attempt 1\n"));
  std::vector<Seen> seen = rec.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Accept"), "<none>");
  EXPECT_EQ(seen[1].Header("Accept"), "application/json");
  // The retry resends the same body and the same authentication headers; it is not signed again
  // with a new timestamp.
  EXPECT_EQ(seen[1].body, seen[0].body);
  for (const char* name :
       {"X-Zyv-Timestamp", "X-Zyv-Signature", "X-Zyv-Appid"}) {
    EXPECT_EQ(seen[1].Header(name), seen[0].Header(name)) << name;
  }
}

TEST_F(ClientTest, TimeLimitEndsASlowAnswer) {
  LocalServer srv;
  srv.server().Post(kPath, [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    res.set_content("{}", "application/json");
  });
  srv.Start();
  Config cfg;
  // A 100 ms limit against a 500 ms sleep, with the default Retry 0, so there is one attempt and
  // no wait.
  cfg.ReqTimeout = 100;
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, srv.Url());
  ASSERT_FALSE(o.result.ok());
  EXPECT_THAT(o.result.status().message(),
              StartsWith("POST \"" + srv.Url() + kPath + "\": "));
  EXPECT_THAT(o.result.status().message(), HasSubstr("timed out"));
  EXPECT_EQ(o.err, "");  // no log line without retries
}

TEST_F(ClientTest, RedirectsKeepOrDropTheBody) {
  const std::string body = EncodeRequestJson(PKCS7Req{});
  struct Case {
    int status;
    std::string method, body;  // what the redirect target receives
  } cases[] = {{307, "POST", body},
               {308, "POST", body},
               {303, "GET", ""},
               {302, "GET", ""}};
  for (const Case& c : cases) {
    Recorder rec;
    LocalServer srv;
    srv.server().Post(kPath,
                      [&](const httplib::Request& req, httplib::Response& res) {
                        rec.Add(req);
                        res.status = c.status;
                        res.set_header("Location", "/moved");
                      });
    auto target = [&](const httplib::Request& req, httplib::Response& res) {
      rec.Add(req);
      res.set_content(R"({"data":{"sign_data":"bW92ZWQ="}})",
                      "application/json");
    };
    srv.server().Post("/moved", target);
    // The same handler serves both methods, so whichever method arrives at /moved is recorded and
    // answered.
    srv.server().Get("/moved", target);
    srv.Start();
    signService svc = NewSignService(nullptr);
    for (int call = 0; call < 2; ++call) {
      Outcome o = Call(svc, srv.Url());
      ASSERT_TRUE(o.result.ok()) << c.status << o.result.status().message();
      EXPECT_EQ(*o.result, "bW92ZWQ=");
    }
    std::vector<Seen> seen = rec.All();
    // Two calls, each an original POST plus one request to /moved, make 4 requests in all.
    ASSERT_EQ(seen.size(), 4u) << c.status;
    for (int call = 0; call < 2; ++call) {
      // Each call starts as a POST again, whatever the last one ended as.
      const Seen& first = seen[2 * call];
      const Seen& moved = seen[2 * call + 1];
      EXPECT_EQ(first.method + " " + first.path, std::string("POST ") + kPath);
      EXPECT_EQ(first.body, body);
      EXPECT_EQ(moved.method + " " + moved.path, c.method + " /moved")
          << c.status;
      EXPECT_EQ(moved.body, c.body) << c.status;
    }
  }
}

// A redirect keeps the request with the service it was sent to: another
// host or port fails the attempt and ends the exchange, the attempt line
// written, and the other place never sees the request.
TEST_F(ClientTest, RedirectsToAnotherHostOrPortAreRefused) {
  Recorder elsewhere;
  LocalServer other_host, other_port;
  for (LocalServer* s : {&other_host, &other_port}) {
    s->server().Post(kPath,
                     [&](const httplib::Request& req, httplib::Response& res) {
                       elsewhere.Add(req);
                       res.set_content(R"({"data":{"sign_data":"b3RoZXI="}})",
                                       "application/json");
                     });
  }
  other_host.Start("127.0.0.2");
  other_port.Start();
  const std::string at_other_host =
      "127.0.0.2:" + std::to_string(other_host.port()) + kPath;
  const struct {
    std::string location;
    std::string shown;  // in the message
    const char* refusal;
  } cases[] = {
      {other_host.Url() + kPath, other_host.Url() + kPath,
       "it leaves the signing service's host"},
      {"http://signer:pw@" + at_other_host,
       "http://signer:***@" + at_other_host,
       "it leaves the signing service's host"},
      {other_port.Url() + kPath, other_port.Url() + kPath,
       "it leaves the signing service's port"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    LocalServer srv;
    srv.server().Post(kPath,
                      [&](const httplib::Request& req, httplib::Response& res) {
                        rec.Add(req);
                        res.status = 307;
                        res.set_header("Location", c.location);
                      });
    srv.Start();
    Config cfg;
    // Retry 5 has no effect here: a refused redirect ends the exchange after one attempt.
    cfg.Retry = 5;
    signService svc = NewSignService(&cfg);
    Outcome o = Call(svc, srv.Url());
    const std::string error = "POST \"" + srv.Url() + kPath +
                              "\": redirect to \"" + c.shown +
                              "\" refused: " + c.refusal;
    ASSERT_FALSE(o.result.ok()) << c.location;
    EXPECT_EQ(o.result.status().message(), error);
    EXPECT_EQ(rec.Count(), 1u) << c.location;  // no further attempt
    std::vector<std::string> lines = LinesOf(o.err);
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_TRUE(lines[0].ends_with(" ERROR " + error + ", Attempt 1"))
        << lines[0];
    EXPECT_EQ(o.out, kBothLines);
  }
  EXPECT_EQ(elsewhere.Count(), 0u);
}

// From http to https the same host may be reached on another port; from
// https back to http it may not.
TEST_F(ClientTest, RedirectMayMoveToHttpsOfTheSameHostOnly) {
  testing::TempDir dir;
  testing::TlsFiles tls = testing::MakeTlsFiles(dir);
  Recorder rec;
  LocalServer plain;
  LocalServer secure(std::make_unique<httplib::SSLServer>(
      tls.server_cert.c_str(), tls.server_key.c_str()));
  auto answer = [&](const httplib::Request& req, httplib::Response& res) {
    rec.Add(req);
    res.set_content(R"({"data":{"sign_data":"dGxz"}})", "application/json");
  };
  std::string to_plain, to_secure;
  // The redirect handlers read the target through a pointer, because the targets depend on ports
  // known only after both servers start.
  auto redirect = [](const std::string* to) {
    return [to](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Location", *to);
    };
  };
  plain.server().Post(kPath, redirect(&to_secure));
  plain.server().Post("/moved", answer);
  secure.server().Post(kPath, redirect(&to_plain));
  secure.server().Post("/moved", answer);
  plain.Start();
  secure.Start();
  // These are written after Start but before any request, so the handlers' reads on the server
  // threads come after them.
  to_secure = secure.Url("https") + "/moved";
  to_plain = plain.Url() + "/moved";

  signService svc = NewSignService(nullptr);
  svc.SetCaFileForTesting(tls.ca_cert);
  // The move from http to https goes to another port and keeps the POST and its body under 308.
  Outcome up = Call(svc, plain.Url());
  ASSERT_TRUE(up.result.ok()) << up.result.status().message();
  EXPECT_EQ(*up.result, "dGxz");
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.All()[0].method, "POST");
  EXPECT_EQ(rec.All()[0].body, EncodeRequestJson(PKCS7Req{}));

  // The move from https back to http is refused even though the host and path are the same, so the
  // plain server's /moved gets no request.
  Outcome down = Call(svc, secure.Url("https"));
  ASSERT_FALSE(down.result.ok());
  EXPECT_EQ(down.result.status().message(),
            "POST \"" + secure.Url("https") + kPath + "\": redirect to \"" +
                to_plain + "\" refused: it leaves https");
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(ClientTest, TenRedirectsInARowAtMost) {
  Recorder rec;
  LocalServer srv;
  srv.server().Post(kPath,
                    [&](const httplib::Request& req, httplib::Response& res) {
                      rec.Add(req);
                      res.status = 307;
                      // The Location points back to the same route, so the redirects never end.
                      // The original request plus 10 followed redirects gives 11 requests before
                      // the error.
                      res.set_header("Location", kPath);
                    });
  srv.Start();
  signService svc = NewSignService(nullptr);
  Outcome o = Call(svc, srv.Url());
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(
      o.result.status().message(),
      "POST \"" + srv.Url() + kPath + "\": Maximum (10) redirects followed");
  EXPECT_EQ(rec.Count(), 11u);
}

TEST_F(ClientTest, GzipAnswerIsInflated) {
  LocalServer srv;
  srv.server().Post(
      kPath, [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Accept-Encoding").find("gzip") ==
            std::string::npos) {
          // Answering 400 without gzip in Accept-Encoding makes success prove both that the client
          // asks for gzip and that it inflates the answer.
          res.status = 400;
          return;
        }
        res.set_header("Content-Encoding", "gzip");
        // The content type is deliberately not JSON; decoding still happens because the type is
        // not consulted.
        res.set_content(Gzip(R"({"data":{"sign_data":"Z3ppcA=="}})"),
                        "application/octet-stream");
      });
  srv.Start();
  signService svc = NewSignService(nullptr);
  Outcome o = Call(svc, srv.Url());
  ASSERT_TRUE(o.result.ok()) << o.result.status().message();
  EXPECT_EQ(*o.result, "Z3ppcA==");
}

TEST_F(ClientTest, AnswerBodiesAreBoundedAfterInflation) {
  // JSON white space around "{}": the bound itself still decodes.
  auto padded = [](size_t size) { return "{}" + std::string(size - 2, ' '); };
  const struct {
    std::string body;
    bool gzip;
    bool fits;
    const char* why;
  } cases[] = {
      {padded(kMaxAnswerBytes), false, true, "exactly the bound"},
      {padded(kMaxAnswerBytes + 1), false, false, "one byte more"},
      {padded(kMaxAnswerBytes + (16u << 20)), true, false,
       "small when compressed, too large inflated"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    LocalServer srv;
    srv.server().Post(
        kPath, [&c, &rec](const httplib::Request& req, httplib::Response& res) {
          rec.Add(req);
          if (c.gzip) res.set_header("Content-Encoding", "gzip");
          res.set_content(c.gzip ? Gzip(c.body) : c.body, "application/json");
        });
    srv.Start();
    Config cfg;
    // Retry 1 shows that an oversized answer counts as a failed attempt: 2 requests and 2 log
    // lines.
    cfg.Retry = 1;
    signService svc = NewSignService(&cfg);
    Outcome o = Call(svc, srv.Url());
    if (c.fits) {
      ASSERT_TRUE(o.result.ok())
          << c.why << ": " << o.result.status().message();
      EXPECT_EQ(*o.result, "") << c.why;
      EXPECT_EQ(rec.Count(), 1u) << c.why;
      continue;
    }
    // A failed attempt like any other: logged, then tried again.
    const std::string error = "POST \"" + srv.Url() + kPath +
                              "\": answer body larger than 4194304 bytes";
    ASSERT_FALSE(o.result.ok()) << c.why;
    EXPECT_EQ(o.result.status().message(), error) << c.why;
    EXPECT_EQ(rec.Count(), 2u) << c.why;
    EXPECT_THAT(o.err, HasSubstr(" ERROR " + error + ", Attempt 1\n"));
    EXPECT_THAT(o.err, HasSubstr(" ERROR " + error + ", Attempt 2\n"));
  }
}

TEST_F(ClientTest, CookiesComeBackOnLaterAttemptsAndCalls) {
  Recorder rec;
  LocalServer srv;
  // One server thread, as for the timed-out attempt above: the second
  // attempt queues until the stalled first answer is given up, and the
  // margins (500 ms each way) hold under ThreadSanitizer.
  srv.server().new_task_queue = [] { return new httplib::ThreadPool(1); };
  srv.server().Post(
      kPath, [&](const httplib::Request& req, httplib::Response& res) {
        rec.Add(req);
        if (rec.Count() == 1) {
          // The cookie arrives with the headers, then the answer stalls past
          // the time limit.
          res.set_header("Set-Cookie", "sid=abc; Path=/");
          // The content provider runs only after the headers have been sent, so Set-Cookie reaches
          // the client before the 1500 ms stall passes the 1000 ms limit.
          res.set_chunked_content_provider(
              "application/json", [](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                sink.done();
                return true;
              });
          return;
        }
        res.set_content("{}", "application/json");
      });
  srv.Start();
  Config cfg;
  cfg.Retry = 1;
  cfg.ReqTimeout = 1000;
  signService svc = NewSignService(&cfg);
  Outcome first = Call(svc, srv.Url());
  ASSERT_TRUE(first.result.ok()) << first.result.status().message();
  Outcome second = Call(svc, "");
  ASSERT_TRUE(second.result.ok()) << second.result.status().message();
  std::vector<Seen> seen = rec.All();
  ASSERT_EQ(seen.size(), 3u);
  // Cookies from an answer that timed out are still kept, and they persist in the client across
  // attempts and across calls on the same object.
  EXPECT_EQ(seen[0].Header("Cookie"), "<none>");
  EXPECT_EQ(seen[1].Header("Cookie"), "sid=abc");  // next attempt
  EXPECT_EQ(seen[2].Header("Cookie"), "sid=abc");  // next call
}

TEST_F(ClientTest, HttpsVerifiesTheServerCertificate) {
  testing::TempDir dir;
  testing::TlsFiles tls = testing::MakeTlsFiles(dir);
  LocalServer srv(std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(),
                                                       tls.server_key.c_str()));
  srv.server().Post(kPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"sign_data":"dGxz"}})", "application/json");
  });
  srv.Start();

  signService trusting = NewSignService(nullptr);
  trusting.SetCaFileForTesting(tls.ca_cert);
  Outcome ok = Call(trusting, srv.Url("https"));
  ASSERT_TRUE(ok.result.ok()) << ok.result.status().message();
  EXPECT_EQ(*ok.result, "dGxz");

  // The system's roots do not know the test CA.
  signService plain = NewSignService(nullptr);
  Outcome refused = Call(plain, srv.Url("https"));
  ASSERT_FALSE(refused.result.ok());
  EXPECT_THAT(refused.result.status().message(),
              StartsWith("POST \"" + srv.Url("https") + kPath + "\": "));
  EXPECT_THAT(refused.result.status().message(), HasSubstr("certificate"));
}

// An untrusted certificate, or a trusted one for another host, cannot
// heal by waiting: one attempt, its line written, and no waits.
TEST_F(ClientTest, CertificateThatDoesNotVerifyIsNotRetried) {
  testing::TempDir dir;
  testing::TlsFiles tls = testing::MakeTlsFiles(dir);
  Recorder rec;
  const struct {
    const char* address;  // the certificate names 127.0.0.1 and localhost
    bool trust_ca;
    const char* why;
  } cases[] = {
      {"127.0.0.1", false, "issued by a CA the system does not know"},
      {"127.0.0.2", true, "issued for another host"},
  };
  for (const auto& c : cases) {
    LocalServer srv(std::make_unique<httplib::SSLServer>(
        tls.server_cert.c_str(), tls.server_key.c_str()));
    srv.server().Post(kPath,
                      [&](const httplib::Request& req, httplib::Response& res) {
                        rec.Add(req);
                        res.set_content("{}", "application/json");
                      });
    srv.Start(c.address);
    Config cfg;
    // Retry 5 with one line and no waits shows that a certificate failure ends the exchange at
    // once.
    cfg.Retry = 5;
    WaitLog waits;
    cfg.on_attempt_wait = waits.Callback();
    signService svc = NewSignService(&cfg);
    if (c.trust_ca) svc.SetCaFileForTesting(tls.ca_cert);
    Outcome o = Call(svc, srv.Url("https"));
    ASSERT_FALSE(o.result.ok()) << c.why;
    const std::string error = o.result.status().message();
    EXPECT_THAT(error, HasSubstr("; the server's certificate must be issued "
                                 "for its host name"))
        << c.why;
    std::vector<std::string> lines = LinesOf(o.err);
    ASSERT_EQ(lines.size(), 1u) << c.why << ": " << o.err;
    EXPECT_TRUE(lines[0].ends_with(" ERROR " + error + ", Attempt 1"))
        << lines[0];
    EXPECT_TRUE(waits.Waits().empty()) << c.why;
  }
  // In neither case does a request reach the handler, because each fails during the TLS handshake.
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(ClientTest, UpperCaseHttpProxyIsHonouredUnlessNoProxy) {
  Recorder direct, proxied;
  LocalServer target;
  target.server().Post(kPath, [&](const httplib::Request& req,
                                  httplib::Response& res) {
    direct.Add(req);
    res.set_content(R"({"data":{"sign_data":"direct"}})", "application/json");
  });
  target.Start();
  LocalServer proxy;
  // The proxy answers every path, so the request it forwards in absolute form still finds a route.
  proxy.server().Post(".*", [&](const httplib::Request& req,
                                httplib::Response& res) {
    proxied.Add(req);
    res.set_content(R"({"data":{"sign_data":"proxy"}})", "application/json");
  });
  proxy.Start();

  env_.Set("HTTP_PROXY", proxy.Url());
  signService svc = NewSignService(nullptr);
  Outcome via = Call(svc, target.Url());
  ASSERT_TRUE(via.result.ok()) << via.result.status().message();
  EXPECT_EQ(*via.result, "proxy");
  std::vector<Seen> seen = proxied.All();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy gets the absolute form of the URL.
  EXPECT_EQ(seen[0].target, target.Url() + kPath);

  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    // Each iteration sets both the proxy and one exclusion variable, so only the exclusion differs
    // from the first call.
    ProxyEnv scoped;
    scoped.Set("HTTP_PROXY", proxy.Url());
    scoped.Set(name, "127.0.0.1");
    signService svc2 = NewSignService(nullptr);
    Outcome around = Call(svc2, target.Url());
    ASSERT_TRUE(around.result.ok()) << around.result.status().message();
    EXPECT_EQ(*around.result, "direct") << name;
  }
  // Only the first call went through the proxy; both exclusion cases went straight to the target.
  EXPECT_EQ(proxied.Count(), 1u);
  EXPECT_EQ(direct.Count(), 2u);
}

TEST_F(ClientTest, UpperCaseHttpProxyIsIgnoredUnderCgi) {
  // Under CGI a request header "Proxy: ..." reaches the program as
  // HTTP_PROXY; the lower-case http_proxy cannot be set that way.
  Recorder direct, proxied;
  LocalServer target;
  target.server().Post(kPath, [&](const httplib::Request& req,
                                  httplib::Response& res) {
    direct.Add(req);
    res.set_content(R"({"data":{"sign_data":"direct"}})", "application/json");
  });
  target.Start();
  LocalServer proxy;
  proxy.server().Post(".*", [&](const httplib::Request& req,
                                httplib::Response& res) {
    proxied.Add(req);
    res.set_content(R"({"data":{"sign_data":"proxy"}})", "application/json");
  });
  proxy.Start();
  const struct {
    const char* variable;
    const char* want;
    const char* why;
  } cases[] = {
      {"HTTP_PROXY", "direct", "what a request header may have set"},
      {"http_proxy", "proxy", "the machine's own proxy still applies"},
  };
  for (const auto& c : cases) {
    ProxyEnv scoped;
    // Setting REQUEST_METHOD is what marks the process as running under CGI for this test.
    scoped.Set("REQUEST_METHOD", "POST");
    scoped.Set(c.variable, proxy.Url());
    signService svc = NewSignService(nullptr);
    Outcome o = Call(svc, target.Url());
    ASSERT_TRUE(o.result.ok()) << c.why << ": " << o.result.status().message();
    EXPECT_EQ(*o.result, c.want) << c.why;
  }
  EXPECT_EQ(direct.Count(), 1u);
  EXPECT_EQ(proxied.Count(), 1u);
}

TEST_F(ClientTest, PasswordOfTheHostIsNeverPrinted) {
  const std::string closed =
      "127.0.0.1:" + std::to_string(testing::ClosedPort());
  Config cfg;
  // Retry 2 gives 3 attempts, each with its line, and each line must show the password masked.
  cfg.Retry = 2;
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, "http://signer:pa55word@" + closed);
  ASSERT_FALSE(o.result.ok());
  const std::string shown = "POST \"http://signer:***@" + closed + kPath;
  EXPECT_THAT(o.result.status().message(), StartsWith(shown + "\": "));
  std::istringstream lines(o.err);
  int attempts = 0;
  for (std::string line; std::getline(lines, line); ++attempts) {
    EXPECT_THAT(line, HasSubstr(" ERROR " + shown + "\": ")) << line;
  }
  EXPECT_EQ(attempts, 3);
  // The password must not appear in the message, the error log or the progress output.
  EXPECT_THAT(o.result.status().message() + o.err + o.out,
              ::testing::Not(HasSubstr("pa55word")));

  // A host without its scheme fails at once, still without the password.
  Outcome unsendable = Call(svc, "signer:pa55word@" + closed);
  EXPECT_EQ(unsendable.result.status().message(),
            "POST \"signer:***@" + closed + kPath +
                "\": unsupported protocol scheme \"signer\"");
}

TEST_F(ClientTest, DebugDumpShowsNoPassword) {
  // The service gets the host's credentials; the proxy's come from the
  // environment. Neither appears in the dump, nor does their base64 form.
  Recorder rec;
  LocalServer srv;
  // srv serves as both the proxy and the signing service: the request to it arrives through the
  // proxy from http_proxy, and the ".*" route answers whatever target it is given.
  srv.server().Post(".*", [&](const httplib::Request& req,
                              httplib::Response& res) {
    rec.Add(req);
    res.set_content(R"({"data":{"sign_data":"ZGVidWc="}})", "application/json");
  });
  srv.Start();
  const std::string hostport = "127.0.0.1:" + std::to_string(srv.port());
  env_.Set("http_proxy", "http://carrier:pr0xypass@" + hostport);
  Config cfg;
  cfg.Debug = true;
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, "http://signer:pa55word@" + hostport);
  ASSERT_TRUE(o.result.ok()) << o.result.status().message();
  std::vector<Seen> seen = rec.All();
  ASSERT_EQ(seen.size(), 1u);
  // substr(6) drops the six characters of "Basic ", leaving only the encoded credentials, which
  // must not appear in the dump.
  const std::string basic = "Basic " + Base64Encode(AsBytes("signer:pa55word"));
  EXPECT_EQ(seen[0].Header("Authorization"), basic);
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"),
            "Basic " + Base64Encode(AsBytes("carrier:pr0xypass")));
  EXPECT_THAT(o.err, HasSubstr("> Authorization: Basic ***\r\n"));
  EXPECT_THAT(o.err, HasSubstr("> Proxy-Authorization: Basic ***\r\n"));
  EXPECT_THAT(o.err, HasSubstr("carrier:***@" + hostport));
  for (const std::string& secret :
       {std::string("pa55word"), std::string("pr0xypass"), basic.substr(6),
        Base64Encode(AsBytes("carrier:pr0xypass"))}) {
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(ClientTest, DebugDumpsTheExchangeToStandardError) {
  LocalServer srv;
  srv.server().Post(kPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"sign_data":"ZGVidWc="}})", "application/json");
  });
  srv.Start();
  Config cfg;
  cfg.Debug = true;
  cfg.Secret = "never-shown";
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, srv.Url());
  ASSERT_TRUE(o.result.ok()) << o.result.status().message();
  EXPECT_EQ(o.out, kBothLines);
  // The dump shows the request line, the status line, both bodies (the request body carries the
  // default tsa_type 0) and the signature text.
  EXPECT_THAT(o.err, HasSubstr("> POST /api/v1/pkcs7/sign HTTP/1.1"));
  EXPECT_THAT(o.err, HasSubstr("< HTTP/1.1 200 OK"));
  EXPECT_THAT(o.err, HasSubstr(R"("tsa_type":0})"));
  EXPECT_THAT(o.err, HasSubstr("ZGVidWc="));
  // The secret only feeds the signature, so it must appear nowhere in the dump.
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("never-shown")));
}

TEST_F(ClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  Recorder rec;
  LocalServer srv;
  ServeJson(srv, rec, "{}");
  Config cfg;
  cfg.AppID = "app\r\nX-Injected: 1";
  cfg.Retry = 2;
  signService svc = NewSignService(&cfg);
  Outcome o = Call(svc, srv.Url());
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.status().message(),
            "POST \"" + srv.Url() + kPath +
                "\": invalid header field value for \"X-Zyv-Appid\"");
  // The CR LF in the AppID is caught before sending: no request reaches the server, and despite
  // Retry 2 no attempt line is written.
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace tolvex::client
