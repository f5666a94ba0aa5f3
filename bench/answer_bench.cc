// Peak memory and time of the signing client on hostile answers of the
// signing service: each case's answer is served from a child process on
// loopback, and this process sends one request, decodes the answer and
// decodes its signature text as the signing run does. Reports the growth of
// the peak resident memory over the state before the request, and checks
// it against a small multiple of the answer bound.
//
//   tolvex_answer_bench            all cases, one line each
//   tolvex_answer_bench CASE       one case

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "client/http_client.h"
#include "client/sign.h"

namespace {

using tolvex::client::kMaxAnswerBytes;

struct Case {
  const char* name;
  bool gzip;
  std::function<std::string()> body;
};

// A body just under the bound, so that it is kept and decoded.
constexpr size_t kNear = kMaxAnswerBytes - 64;

std::string Repeat(std::string_view unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() + unit.size() <= size) s.append(unit);
  return s;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"valid answer, 3 MiB signature", false,
       [] {
         std::string head = R"({"code":0,"data":{"sign_data":")";
         size_t n = (kNear - head.size() - 3) / 4 * 4;
         return head + std::string(n, 'Q') + "\"}}";
       }},
      {"gzip of 64 MiB of 0xFF", true,
       [] { return std::string(64u << 20, '\xFF'); }},
      {"4 MiB of 0xFF", false, [] { return std::string(kNear, '\xFF'); }},
      {"0xFF inside a string", false,
       [] {
         return R"({"message":")" + std::string(kNear - 20, '\xFF') + "\"}";
       }},
      {"nested arrays", false, [] { return std::string(kNear, '['); }},
      {"nested objects", false, [] { return Repeat(R"({"a":)", kNear); }},
      {"many members", false,
       [] { return "{" + Repeat(R"("m":[1,{}],)", kNear - 12) + "\"x\":0}"; }},
      {"escaped string", false,
       [] {
         return R"({"message":")" + Repeat("\\u0041", kNear - 20) + "\"}";
       }},
      {"many small numbers", false,
       [] { return "{\"x\":[" + Repeat("1,", kNear - 12) + "1]}"; }},
  };
  return cases;
}

std::string Gzip(const std::string& text) {
  std::string zipped;
  httplib::detail::gzip_compressor gz;
  gz.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    zipped.append(data, n);
    return true;
  });
  return zipped;
}

long PeakKiB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Serves the case's body on 127.0.0.1 until killed; writes the port to fd.
[[noreturn]] void Serve(const Case& c, int fd) {
  std::string body = c.body();
  if (c.gzip) body = Gzip(body);
  httplib::Server server;
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    if (c.gzip) res.set_header("Content-Encoding", "gzip");
    res.set_content(body, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (write(fd, &port, sizeof port) != sizeof port) _exit(1);
  close(fd);
  server.listen_after_bind();
  _exit(0);
}

int RunCase(const Case& c) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Serve(c, fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  close(fds[0]);

  tolvex::client::signService svc = tolvex::client::NewSignService(nullptr);
  // The service's lines go to /dev/null; the report goes to stderr.
  fflush(stdout);
  int saved = dup(1);
  FILE* null = freopen("/dev/null", "w", stdout);
  (void)null;
  const long before = PeakKiB();
  auto start = std::chrono::steady_clock::now();
  tolvex::StatusOr<std::string> text =
      svc.APIPKCS7Sign("http://127.0.0.1:" + std::to_string(port), {}, {});
  std::string outcome;
  if (text.ok()) {
    tolvex::StatusOr<tolvex::Bytes> der = tolvex::Base64Decode(*text);
    outcome = der.ok()
                  ? "signature of " + std::to_string(der->size()) + " bytes"
                  : der.status().message();
  } else {
    outcome = text.status().message();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  const long after = PeakKiB();
  fflush(stdout);
  dup2(saved, 1);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  // Error texts name the URL; the port varies, so only the cause is shown.
  if (size_t at = outcome.find("\": "); at != std::string::npos) {
    outcome = outcome.substr(at + 3);
  }
  if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
  const double growth = (after - before) / 1024.0;
  const double limit = 8.0 * kMaxAnswerBytes / (1 << 20);
  std::fprintf(stderr, "%-32s %9.1f %8lld  %-6s %s\n", c.name, growth,
               static_cast<long long>(ms), growth <= limit ? "met" : "MISSED",
               outcome.c_str());
  return growth <= limit ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "%-32s %9s %8s  %-6s %s\n", "answer", "peak+ MiB", "ms",
               "<=32MiB", "outcome");
  int status = 0;
  for (const Case& c : Cases()) {
    if (argc > 1 && std::strcmp(argv[1], c.name) != 0) continue;
    // Each case in a fresh process: the peak of one must not hide the next.
    pid_t pid = fork();
    if (pid == 0) _exit(RunCase(c));
    int r = 0;
    if (waitpid(pid, &r, 0) != pid || !WIFEXITED(r) || WEXITSTATUS(r) != 0) {
      status = 2;
    }
  }
  return status;
}
