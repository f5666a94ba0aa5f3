// tolvex-sign-service: a local signing service for tests and demonstrations.
//
//   tolvex-sign-service init DIR [--kind rsa|sm2] [--tls] [--port N]
//   tolvex-sign-service serve --config FILE [--port N] [--port-file FILE]
//       [--max-seconds N] [--fault NAME] [--delay-ms N] [--redirect-to URL]

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/print.h"
#include "sign_service/demo_pki.h"
#include "sign_service/faults.h"
#include "sign_service/server.h"
#include "sign_service/service_config.h"

namespace tolvex::signservice {
namespace {

std::string UsageText() {
  return "usage:\n"
         "  tolvex-sign-service init DIR [--kind rsa|sm2] [--tls] [--port N]\n"
         "  tolvex-sign-service serve --config FILE [--port N] [--port-file "
         "F]\n"
         "      [--max-seconds N] [--fault " +
         std::string(FaultNames()) +
         "] [--delay-ms N]\n"
         "      [--redirect-to URL]\n"
         "  tolvex-sign-service --help\n";
}

void Usage() { WriteStderr(UsageText()); }

int Fail(const std::string& message) {
  WriteStderr("tolvex-sign-service: " + message + "\n");
  return 1;
}

// Accepts only a whole base-10 integer within [min, max]. For example, "80" with max 65535 gives
// 80, "70000" fails the range, and "8a" fails because used stops at 1. stoll throws when there are
// no digits or on overflow, and both cases are caught and return false.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used != text.size() || v < min || v > max) return false;
    *out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int Init(const std::vector<std::string>& args) {
  // The first argument is the output directory and must not look like a flag.
  if (args.empty() || args[0].starts_with("-")) {
    Usage();
    return 2;
  }
  DemoOptions o;
  o.dir = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options that take a value need a following argument. A missing or invalid value falls
    // through to the usage branch.
    bool has_value = i + 1 < args.size();
    int64_t n = 0;
    if (a == "--tls") {
      o.tls = true;
    } else if (a == "--kind" && has_value &&
               (args[i + 1] == "rsa" || args[i + 1] == "sm2")) {
      // Consumes the value as well, so the loop continues after it.
      o.sm2 = args[++i] == "sm2";
    } else if (a == "--port" && has_value &&
               ParseInt(args[i + 1], 0, 65535, &n)) {
      o.port = static_cast<int>(n);
      ++i;
    } else {
      Usage();
      return 2;
    }
  }
  Status st = WriteDemo(o);
  if (!st.ok()) return Fail(st.message());
  WriteStdout("demo PKI and configurations written to " + o.dir + "\n");
  return 0;
}

// Waits for SIGINT or SIGTERM, or until max_seconds pass (0: no limit).
// The signals are blocked in every thread, so only this wait sees them.
void WaitForStop(int64_t max_seconds) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGUSR1 is in the set only so that Serve can wake this wait when the server ends without a
  // stop signal.
  sigaddset(&set, SIGUSR1);
  if (max_seconds <= 0) {
    // Retries on EINTR. Any signal in the set ends the wait.
    while (sigwaitinfo(&set, nullptr) < 0 && errno == EINTR) {
    }
    return;
  }
  // A relative timeout: max_seconds 30 waits up to 30 seconds for a signal, then returns so the
  // stopper can shut the server down.
  timespec ts{static_cast<time_t>(max_seconds), 0};
  while (sigtimedwait(&set, nullptr, &ts) < 0 && errno == EINTR) {
  }
}

int Serve(const std::vector<std::string>& args) {
  std::string config_path, port_file;
  // port -1 means not given, which keeps the configuration's port. 0 asks for any free port.
  int64_t port = -1, max_seconds = 0;
  ServerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Every serve option takes a value, so an option with nothing after it is a usage error.
    if (i + 1 >= args.size()) {
      Usage();
      return 2;
    }
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--config") {
      config_path = v;
    } else if (a == "--port-file") {
      port_file = v;
    } else if (a == "--port") {
      ok = ParseInt(v, 0, 65535, &port);
    } else if (a == "--max-seconds") {
      ok = ParseInt(v, 0, INT32_MAX, &max_seconds);
    } else if (a == "--delay-ms") {
      ok = ParseInt(v, 0, INT32_MAX, &options.slow_delay_ms);
    } else if (a == "--redirect-to") {
      options.redirect_to = v;
    } else if (a == "--fault") {
      std::optional<Fault> f = ParseFault(v);
      ok = f.has_value();
      if (ok) options.fault = *f;
    } else {
      ok = false;
    }
    if (!ok) {
      Usage();
      return 2;
    }
  }
  if (config_path.empty()) {
    Usage();
    return 2;
  }
  StatusOr<ServiceConfig> config = LoadServiceConfig(config_path);
  if (!config.ok()) return Fail(config.status().message());
  // --port overrides the configured port only when it was given.
  if (port >= 0) config->port = static_cast<int>(port);

  StatusOr<std::unique_ptr<SignServer>> server =
      SignServer::Create(*config, options);
  if (!server.ok()) return Fail(server.status().message());
  // Bind runs before the port file and the "listening on" line are written, so a caller reading
  // either sees the real port, even when 0 was asked for.
  StatusOr<int> bound = (*server)->Bind();
  if (!bound.ok()) return Fail(bound.status().message());
  if (!port_file.empty()) {
    Status st = WritePortFile(port_file, *bound);
    if (!st.ok()) return Fail(st.message());
  }
  WriteStdout(std::string(options.fault == Fault::kRefuse ? "refusing on "
                                                          : "listening on ") +
              (*server)->BaseUrl() + "\n");

  // Set by the stopper before it calls Stop, so a Serve that returns because of Stop does not
  // trigger the SIGUSR1 below.
  std::atomic<bool> stopper_done = false;
  std::thread stopper([&] {
    WaitForStop(max_seconds);
    stopper_done = true;
    (*server)->Stop();
  });
  (*server)->Serve();
  // Serve can return before the stopper has woken. SIGUSR1, which is blocked and in the stopper's
  // wait set, then ends its wait so join does not hang.
  if (!stopper_done) pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  return 0;
}

}  // namespace
}  // namespace tolvex::signservice

int main(int argc, char** argv) {
  using namespace tolvex::signservice;
  // Blocked before any thread starts, so that every thread inherits the mask
  // and the stopper thread alone receives these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // Every thread created later inherits this mask, so these signals stay pending until the
  // stopper's sigwaitinfo or sigtimedwait picks them up.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a closed connection then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Usage();
    return 2;
  }
  // Explicit help goes to stdout and exits 0. A usage error goes to stderr and exits 2.
  if (args[0] == "--help" || args[0] == "-h") {
    tolvex::WriteStdout(UsageText());
    return 0;
  }
  std::string command = args[0];
  args.erase(args.begin());
  // The subcommand is removed first, so Init and Serve see only their own arguments.
  if (command == "init") return Init(args);
  if (command == "serve") return Serve(args);
  Usage();
  return 2;
}
