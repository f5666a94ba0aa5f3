// tolvex-sign-server: the signing server of tolvex-iso-sign's protocol.
//
//   tolvex-sign-server [serve] [--config FILE] [--port-file FILE]
//   tolvex-sign-server check-config [FILE]
//   tolvex-sign-server audit-verify FILE...

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/print.h"
#include "base/replace_file.h"
#include "server/audit_log.h"
#include "server/http_server.h"
#include "server/keyring.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/repeat_store_factory.h"
#include "server/server_config.h"
#include "server/sign_handler.h"

namespace tolvex::server {
namespace {

constexpr char kDefaultConfig[] = "/etc/tolvex-sign-server/config.yaml";

constexpr char kUsage[] =
    "usage:\n"
    "  tolvex-sign-server [serve] [--config FILE] [--port-file FILE]\n"
    "  tolvex-sign-server check-config [FILE]\n"
    "  tolvex-sign-server audit-verify FILE...\n"
    "  tolvex-sign-server --version\n";

int UsageError() {
  WriteStderr(kUsage);
  return 2;
}

std::string HostName() {
  char buf[256] = "";
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "node";
  return buf;
}

StatusOr<ServerConfig> ReadConfig(const std::string& path) {
  StatusOr<ServerConfig> c = LoadServerConfig(path);
  if (c.ok() && c->node.empty()) c->node = HostName();
  return c;
}

int CheckConfig(const std::string& path) {
  StatusOr<ServerConfig> config = ReadConfig(path);
  if (!config.ok()) {
    WriteStderr(config.status().message() + "\n");
    return 1;
  }
  StatusOr<std::shared_ptr<Keyring>> ring = LoadKeyring(*config);
  if (!ring.ok()) {
    WriteStderr(ring.status().message() + "\n");
    return 1;
  }
  if (config->shared_store.password) {
    StatusOr<std::string> password = ReadSecret(*config->shared_store.password);
    if (!password.ok()) {
      WriteStderr(password.status().message() + "\n");
      return 1;
    }
  }
  WriteStdout(DescribeConfig(*config, **ring));
  WriteStdout(path + ": configuration OK\n");
  return 0;
}

int AuditVerify(const std::vector<std::string>& files) {
  if (files.empty()) return UsageError();
  AuditCheck c = VerifyAuditFiles(files);
  if (!c.ok) {
    WriteStdout(c.message + "\n");
    return 1;
  }
  WriteStdout("audit chain intact: " + std::to_string(c.lines) + " lines in " +
              std::to_string(files.size()) + " file(s)\n");
  return 0;
}

// The keys whose last test signature failed, or "" when all are ready.
std::string NotReady(SignHandler& handler) {
  std::shared_ptr<const Keyring> ring = handler.keyring();
  std::string out;
  for (const auto& k : ring->keys) {
    if (!k->ready) out += (out.empty() ? "key " : ", key ") + k->cert_number;
  }
  if (!out.empty()) out += " failed its test signature";
  return out;
}

void TestKeys(SignHandler& handler, Metrics& metrics) {
  std::shared_ptr<const Keyring> ring = handler.keyring();
  for (const auto& k : ring->keys) {
    bool was = k->ready;
    std::string why;
    bool now = TestSignature(*k, &why);
    handler.SetKeyReady(*k, now);
    if (!now) {
      metrics.KeyError(k->cert_number);
      LogError("key " + k->cert_number + ": test signature failed: " + why);
    } else if (!was) {
      LogInfo("key " + k->cert_number + ": test signature verified again");
    }
  }
}

int Serve(const std::string& config_path, const std::string& port_file) {
  StatusOr<ServerConfig> config = ReadConfig(config_path);
  if (!config.ok()) {
    LogError(config.status().message());
    return 1;
  }
  StatusOr<std::shared_ptr<Keyring>> ring = LoadKeyring(*config);
  if (!ring.ok()) {
    LogError(ring.status().message());
    return 1;
  }
  StatusOr<std::unique_ptr<AuditLog>> audit =
      AuditLog::Open(config->audit_file, config->audit_max_bytes);
  if (!audit.ok()) {
    LogError(audit.status().message());
    return 1;
  }
  Metrics metrics;
  // Unreachable at start is no error: the node is not ready until the
  // store answers.
  StatusOr<std::shared_ptr<RepeatStore>> store =
      MakeRepeatStore(config->shared_store, &metrics);
  if (!store.ok()) {
    LogError(store.status().message());
    return 1;
  }
  SignHandler handler(config->node, config->limits, audit->get(), &metrics);
  handler.SetKeyring(*ring);

  HttpServer::Options options{config->limits, config->tls_cert_file,
                              config->tls_key_file, config->tls_client_ca_file};
  // The path is taken at start; a reload changes the authority behind it.
  if (config->authority) options.tsa_path = config->authority->http_path;
  HttpServer http(options, &handler, &metrics, [&handler, shared = *store] {
    std::string why = NotReady(handler);
    if (shared != nullptr && !shared->Healthy()) {
      why += (why.empty() ? "" : "; ") +
             std::string("the shared store cannot be reached");
    }
    return why;
  });
  Status st = http.Listen(config->listeners);
  if (!st.ok()) {
    LogError(st.message());
    return 1;
  }
  if (!port_file.empty()) {
    std::string text;
    for (int p : http.ports())
      text += (text.empty() ? "" : " ") + std::to_string(p);
    Status written = WriteFileReplacing(port_file, AsBytes(text + "\n"));
    if (!written.ok()) {
      LogError(written.message());
      return 1;
    }
  }
  http.Start();
  std::string where;
  std::vector<int> bound = http.ports();
  size_t tcp = 0;
  for (const Listener& l : config->listeners) {
    if (l.unix_socket) {
      where += " unix:" + l.path;
    } else {
      std::string host =
          l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host;
      where += " " + host + ":" + std::to_string(bound.at(tcp++));
    }
  }
  LogInfo("node " + config->node + " serving " +
          std::to_string((*ring)->keys.size()) + " key(s) and " +
          std::to_string((*ring)->clients.size()) + " client(s) on" + where);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  const int interval = config->readiness_interval_s;
  while (true) {
    timespec ts{interval, 0};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig < 0) {
      if (errno == EAGAIN) TestKeys(handler, metrics);
      continue;
    }
    if (sig == SIGHUP) {
      StatusOr<ServerConfig> fresh = ReadConfig(config_path);
      StatusOr<std::shared_ptr<Keyring>> fresh_ring =
          fresh.ok() ? LoadKeyring(*fresh)
                     : StatusOr<std::shared_ptr<Keyring>>(fresh.status());
      if (!fresh_ring.ok()) {
        LogError("reload failed; the keys and clients in force stay: " +
                 fresh_ring.status().message());
        continue;
      }
      handler.SetKeyring(*fresh_ring);
      LogInfo("reloaded: " + std::to_string((*fresh_ring)->keys.size()) +
              " key(s) and " + std::to_string((*fresh_ring)->clients.size()) +
              " client(s); listeners, TLS, audit file and limits change only "
              "on restart");
      continue;
    }
    LogInfo("stopping: no new connections; finishing the requests in flight");
    http.Drain();
    LogInfo("stopped");
    return 0;
  }
}

}  // namespace
}  // namespace tolvex::server

int main(int argc, char** argv) {
  using namespace tolvex::server;
  // Blocked before any thread starts, so that every thread inherits the
  // mask and the main thread alone takes these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Request bodies of up to a few MiB come and go on many threads: served
  // from mappings of their own at a fixed threshold they go back to the
  // system when freed, instead of glibc raising the threshold and keeping
  // them in its arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "serve";
  if (!args.empty() && !args[0].starts_with("-")) {
    command = args[0];
    args.erase(args.begin());
  }
  if (command == "serve") {
    std::string config = kDefaultConfig, port_file;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--version") {
        tolvex::WriteStdout("tolvex-sign-server " TOLVEX_VERSION "\n");
        return 0;
      }
      if (args[i] == "-h" || args[i] == "--help") {
        tolvex::WriteStdout(kUsage);
        return 0;
      }
      if (i + 1 >= args.size()) return UsageError();
      if (args[i] == "--config") {
        config = args[++i];
      } else if (args[i] == "--port-file") {
        port_file = args[++i];
      } else {
        return UsageError();
      }
    }
    return Serve(config, port_file);
  }
  if (command == "check-config") {
    if (args.size() > 1) return UsageError();
    return CheckConfig(args.empty() ? kDefaultConfig : args[0]);
  }
  if (command == "audit-verify") return AuditVerify(args);
  return UsageError();
}
