// tolvex-sign-server: the signing server of tolvex-iso-sign's protocol.
//
//   tolvex-sign-server [serve] [--config FILE] [--port-file FILE]
//   tolvex-sign-server check-config [FILE]
//   tolvex-sign-server audit-verify [--key PUB [--checkpoint OLD]] DIR|FILE...
//   tolvex-sign-server audit-keygen NAME FILE

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/print.h"
#include "base/replace_file.h"
#include "server/audit_files.h"
#include "server/audit_log.h"
#include "server/audit_verify.h"
#include "server/http_server.h"
#include "server/keyring.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/repeat_store_factory.h"
#include "server/server_config.h"
#include "server/sign_handler.h"

namespace tolvex::server {
namespace {

// Used by serve and by check-config when no path is given.
constexpr char kDefaultConfig[] = "/etc/tolvex-sign-server/config.yaml";

constexpr char kUsage[] =
    "usage:\n"
    "  tolvex-sign-server [serve] [--config FILE] [--port-file FILE]\n"
    "  tolvex-sign-server check-config [FILE]\n"
    "  tolvex-sign-server audit-verify [--key PUB [--checkpoint OLD]] "
    "DIR|FILE...\n"
    "  tolvex-sign-server audit-keygen NAME FILE\n"
    "  tolvex-sign-server --version\n";

// Exit status 2 marks a bad command line, apart from status 1 for failures at run time.
int UsageError() {
  WriteStderr(kUsage);
  return 2;
}

std::string HostName() {
  char buf[256] = "";
  // One byte is held back, so the zero-filled last byte still ends a truncated name; on error or
  // an empty name the node is called "node".
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "node";
  return buf;
}

StatusOr<ServerConfig> ReadConfig(const std::string& path) {
  StatusOr<ServerConfig> c = LoadServerConfig(path);
  // The host name is used only when the configuration leaves the node name empty.
  if (c.ok() && c->node.empty()) c->node = HostName();
  return c;
}

// The checkpoint settings of config, its key loaded. Fails with the key's
// error.
StatusOr<AuditCheckpoints> LoadCheckpoints(const ServerConfig& config) {
  AuditCheckpoints c;
  // The intervals are always copied; with no checkpoint key the result has no signer, which Serve
  // and DescribeCheckpoints read as checkpoints being off.
  c.every_lines = config.audit_checkpoint_every_lines;
  c.every = std::chrono::seconds(config.audit_checkpoint_every_seconds);
  if (config.audit_checkpoint_key.empty()) return c;
  StatusOr<NoteSigner> signer = NoteSigner::Load(config.audit_checkpoint_name,
                                                 config.audit_checkpoint_key);
  if (!signer.ok()) {
    return Error("audit.checkpoint_key: " + signer.status().message());
  }
  c.signer = std::make_shared<const NoteSigner>(std::move(*signer));
  // The second place: the system log, whose copy outlives the file.
  c.publish = [](const std::string& note) {
    // The note is passed as a "%s" argument, so its text is never read as a format.
    syslog(LOG_DAEMON | LOG_NOTICE, "%s", CheckpointLogLine(note).c_str());
  };
  return c;
}

std::string DescribeCheckpoints(const AuditCheckpoints& c) {
  if (c.signer == nullptr) {
    return "audit checkpoints: none (no audit.checkpoint_key); the log is "
           "held by its hash chain alone\n";
  }
  return "audit checkpoints: every " + std::to_string(c.every_lines) +
         " lines or " + std::to_string(c.every.count()) +
         " s, at rotation and at stop, signed by " + c.signer->VerifierKey() +
         ", also sent to syslog\n";
}

// Runs the same loading as Serve up to listening: config, keyring with its test signatures,
// checkpoint key and shared-store password. It stops with status 1 at the first failure, and
// prints the description only when all of them load.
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
  StatusOr<AuditCheckpoints> checkpoints = LoadCheckpoints(*config);
  if (!checkpoints.ok()) {
    WriteStderr(checkpoints.status().message() + "\n");
    return 1;
  }
  if (config->shared_store.password) {
    // The password is read only to prove it can be read, and is then discarded.
    StatusOr<std::string> password = ReadSecret(*config->shared_store.password);
    if (!password.ok()) {
      WriteStderr(password.status().message() + "\n");
      return 1;
    }
  }
  WriteStdout(DescribeConfig(*config, **ring));
  WriteStdout(DescribeCheckpoints(*checkpoints));
  WriteStdout(path + ": configuration OK\n");
  return 0;
}

int AuditVerify(std::vector<std::string> args) {
  std::string key_arg, old_arg;
  // Options are taken off the front in pairs; an option with no value or an unknown one is a usage
  // error, and --checkpoint is accepted only together with --key.
  while (!args.empty() && args[0].starts_with("--")) {
    if (args.size() < 2) return UsageError();
    if (args[0] == "--key") {
      key_arg = args[1];
    } else if (args[0] == "--checkpoint") {
      old_arg = args[1];
    } else {
      return UsageError();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || (!old_arg.empty() && key_arg.empty())) {
    return UsageError();
  }
  std::vector<std::string> files = args;
  std::error_code ec;
  // A single directory argument expands to the audit files inside it; any other arguments are
  // taken as the list of files.
  if (args.size() == 1 && std::filesystem::is_directory(args[0], ec)) {
    StatusOr<std::vector<std::string>> found =
        AuditLogFilesInDirectory(args[0]);
    if (!found.ok()) {
      WriteStdout(found.status().message() + "\n");
      return 1;
    }
    files = std::move(*found);
  }
  std::optional<NoteVerifier> key;
  std::optional<Checkpoint> old;
  if (!key_arg.empty()) {
    // The key itself, or a file that holds it.
    std::string text = key_arg;
    // Text containing '+' is taken as the key itself; otherwise it is a path, read with a cap of
    // 4096 bytes.
    if (key_arg.find('+') == std::string::npos) {
      StatusOr<Bytes> read = ReadFileBounded(key_arg, 4096);
      if (!read.ok()) {
        WriteStdout(read.status().message() + "\n");
        return 1;
      }
      text = ToString(*read);
    }
    StatusOr<NoteVerifier> parsed = ParseVerifierKey(text);
    if (!parsed.ok()) {
      WriteStdout(key_arg + ": " + parsed.status().message() + "\n");
      return 1;
    }
    key = std::move(*parsed);
    if (!old_arg.empty()) {
      StatusOr<Checkpoint> read = ReadKeptCheckpoint(old_arg, *key);
      if (!read.ok()) {
        WriteStdout(read.status().message() + "\n");
        return 1;
      }
      old = *read;
    }
  }
  // The hash chain over all the files is checked first; the signed checkpoints are checked only
  // when a key was given.
  AuditCheck c = VerifyAuditFiles(files);
  if (!c.ok) {
    WriteStdout(c.message + "\n");
    return 1;
  }
  WriteStdout("audit chain intact: " + std::to_string(c.lines) + " lines in " +
              std::to_string(files.size()) + " file(s)\n");
  if (!key) return 0;
  TreeCheck t = VerifyAuditTree(files, *key, old);
  if (!t.ok) {
    WriteStdout(t.message + "\n");
    return 1;
  }
  std::string out = "audit tree intact from " + t.start + ": ";
  if (t.checkpoints == 0) {
    out += "no checkpoint signed by " + key->name + " yet\n";
  } else {
    out += std::to_string(t.checkpoints) + " checkpoint(s) signed by " +
           key->name + " verified, the last of " + std::to_string(t.last_size) +
           " lines\n";
  }
  if (old) {
    out += "checkpoint given (" + std::to_string(old->size) + " lines): " +
           (t.old_checked ? "the log's checkpoints extend it (consistency "
                            "proof)\n"
                          : "the log's first lines match it\n");
  }
  // Lines after the last checkpoint are reported, because only they are not covered by a
  // signature.
  out += std::to_string(t.after_last) +
         (t.checkpoints == 0 ? " lines not yet under a checkpoint"
                             : " lines after the last checkpoint") +
         " (a tail lost in a crash leaves fewer lines, never different "
         "ones)\n";
  WriteStdout(out);
  return 0;
}

// Makes the audit key: the private key in file (mode 0600, never
// replacing a file), the verifier key in FILE.pub and on standard output.
int AuditKeygen(const std::vector<std::string>& args) {
  if (args.size() != 2) return UsageError();
  StatusOr<UniquePtr<EVP_PKEY>> key = NewEd25519Key();
  // Each step passes the earlier failure through its own StatusOr, so one check on signer reports
  // the first error.
  StatusOr<std::string> pem = key.ok() ? PrivateKeyPem(key->get())
                                       : StatusOr<std::string>(key.status());
  StatusOr<NoteSigner> signer = pem.ok()
                                    ? NoteSigner::Make(args[0], std::move(*key))
                                    : StatusOr<NoteSigner>(pem.status());
  if (!signer.ok()) {
    WriteStderr(signer.status().message() + "\n");
    return 1;
  }
  const std::string& path = args[1];
  // O_EXCL refuses an existing file, so an earlier private key is never overwritten; mode 0600
  // keeps it owner-only.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  int err = fd.valid() ? WriteAll(fd.get(), AsBytes(*pem)) : errno;
  // The private key is synced to disk before the .pub file is written.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    WriteStderr(path + ": " + SystemReason(err) + "\n");
    return 1;
  }
  std::string vkey = signer->VerifierKey() + "\n";
  Status pub = WriteFileReplacing(path + ".pub", AsBytes(vkey));
  if (!pub.ok()) {
    WriteStderr(pub.message() + "\n");
    return 1;
  }
  WriteStdout(vkey);
  return 0;
}

// The keys whose last test signature failed, or "" when all are ready.
std::string NotReady(SignHandler& handler) {
  // Holding the shared_ptr keeps this keyring alive even if a reload swaps it during the loop.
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
    // was is read before the test, so recovery is logged only on a false-to-true change, while a
    // failure is logged and counted on every round.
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

// Loads config, keyring, checkpoints, audit log, metrics and repeat store in that order and exits
// 1 at the first failure. It then listens, writes the port file, starts serving and waits on
// signals until SIGTERM or SIGINT.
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
  StatusOr<AuditCheckpoints> checkpoints = LoadCheckpoints(*config);
  if (!checkpoints.ok()) {
    LogError(checkpoints.status().message());
    return 1;
  }
  if (checkpoints->signer == nullptr) {
    LogInfo("audit checkpoints: none (no audit.checkpoint_key)");
  }
  StatusOr<std::unique_ptr<AuditLog>> audit = AuditLog::Open(
      config->audit_file, config->audit_max_bytes, std::move(*checkpoints));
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
  // audit, metrics and store are declared before handler and http, so they are destroyed after
  // both.
  SignHandler handler(config->node, config->limits, audit->get(), &metrics,
                      *store);
  handler.SetKeyring(*ring);

  HttpServer::Options options{config->limits, config->tls_cert_file,
                              config->tls_key_file, config->tls_client_ca_file};
  // The path is taken at start; a reload changes the authority behind it.
  if (config->authority) options.tsa_path = config->authority->http_path;
  // The readiness check returns "" when ready; otherwise it gives the reasons joined by "; ". The
  // store is captured as its own shared_ptr.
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
    // Written after Listen, so the file holds the ports as bound.
    Status written = WriteFileReplacing(port_file, AsBytes(text + "\n"));
    if (!written.ok()) {
      LogError(written.message());
      return 1;
    }
  }
  http.Start();
  std::string where;
  std::vector<int> bound = http.ports();
  // bound has one port per TCP listener in configuration order; tcp advances only for TCP
  // listeners, skipping the unix sockets.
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

  // These are the signals blocked in main, so sigtimedwait receives them here synchronously.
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
      // EAGAIN means the interval passed with no signal, which triggers a round of key tests; any
      // other error just waits again.
      if (errno == EAGAIN) TestKeys(handler, metrics);
      continue;
    }
    if (sig == SIGHUP) {
      StatusOr<ServerConfig> fresh = ReadConfig(config_path);
      // A config that fails to parse is carried forward as the keyring's error, so one check
      // covers both.
      StatusOr<std::shared_ptr<Keyring>> fresh_ring =
          fresh.ok() ? LoadKeyring(*fresh)
                     : StatusOr<std::shared_ptr<Keyring>>(fresh.status());
      if (!fresh_ring.ok()) {
        LogError("reload failed; the keys and clients in force stay: " +
                 fresh_ring.status().message());
        continue;
      }
      // Only the keyring is swapped; requests already in flight keep the old one through their
      // shared_ptr.
      handler.SetKeyring(*fresh_ring);
      // The listeners' paths are fixed at start: the new authority answers
      // on the path served, and a path of its own waits for a restart.
      const std::string fresh_path =
          fresh->authority ? fresh->authority->http_path : std::string();
      // A changed time-stamp path is only reported, because the listeners are already set up.
      if (fresh_path != options.tsa_path) {
        LogError("reloaded: authority.http_path takes effect on restart; " +
                 (options.tsa_path.empty()
                      ? std::string("no time-stamp path is served")
                      : options.tsa_path + " is served"));
      }
      LogInfo("reloaded: " + std::to_string((*fresh_ring)->keys.size()) +
              " key(s) and " + std::to_string((*fresh_ring)->clients.size()) +
              " client(s); listeners, TLS, audit file and limits change only "
              "on restart");
      continue;
    }
    LogInfo("stopping: no new connections; finishing the requests in flight");
    // SIGTERM and SIGINT both end here: Drain stops new connections and finishes the requests in
    // flight, and the exit status is 0.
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
  // Set before any thread starts, so every thread inherits the mask and only the main thread takes
  // these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Ignored so that writing to a closed connection returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Request bodies of up to a few MiB come and go on many threads: served
  // from mappings of their own at a fixed threshold they go back to the
  // system when freed, instead of glibc raising the threshold and keeping
  // them in its arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "serve";
  // A first argument that does not start with '-' is the command; otherwise serve is assumed, so
  // "--config FILE" alone serves.
  if (!args.empty() && !args[0].starts_with("-")) {
    command = args[0];
    args.erase(args.begin());
  }
  if (command == "serve") {
    std::string config = kDefaultConfig, port_file;
    // --version and --help act wherever they appear; every other option needs a following value,
    // so a trailing "--config" is a usage error.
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
    // Takes at most one path.
    if (args.size() > 1) return UsageError();
    return CheckConfig(args.empty() ? kDefaultConfig : args[0]);
  }
  if (command == "audit-verify") return AuditVerify(args);
  if (command == "audit-keygen") return AuditKeygen(args);
  return UsageError();
}
