#ifndef TOLVEX_SERVER_SERVER_CONFIG_H_
#define TOLVEX_SERVER_SERVER_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/pkcs11_key.h"

// The YAML configuration of tolvex-sign-server (documented in its manual
// page). Parsing checks form only; files are read when the keys and
// clients are loaded.
namespace tolvex::server {

// Where a secret or PIN comes from: a file of mode 0600 (or stricter), or a
// systemd credential (LoadCredential=) by name.
struct SecretSource {
  std::string file;        // absolute, or relative to the configuration
  std::string credential;  // the name in $CREDENTIALS_DIRECTORY
  std::string where;       // "FILE:LINE: key" of the setting, for messages
};

struct Listener {
  bool unix_socket = false;
  std::string host;  // TCP: an IP address literal ("" for every address)
  int port = 0;
  std::string path;  // Unix: the socket's path
  int mode = 0660;   // Unix: permissions of the socket
};

struct KeyConfig {
  std::string cert_number;
  std::string chain_file;
  std::string key_file;  // empty for a PKCS #11 key
  std::optional<Pkcs11KeySettings> pkcs11;
  SecretSource pin;  // PKCS #11 only
  std::string where;
};

struct ClientConfig {
  std::string appid;
  SecretSource secret;
  std::vector<std::string> certs;
  double rate = 0;  // requests a second; 0: no limit
  double burst = 0;
  std::string where;
};

struct Limits {
  size_t max_body_bytes = 65536;
  size_t max_header_bytes = 16384;
  int read_timeout_ms = 10000;
  int write_timeout_ms = 10000;
  int keep_alive_ms = 5000;
  int workers = 16;
  int queue = 64;
  int64_t timestamp_window = 300;
  size_t replay_cache_entries = 200000;
  // Open connections from one TCP peer address (Unix sockets not counted).
  int max_connections_per_client = 256;
  size_t replay_cache_bytes = 64u << 20;  // answers kept for repeats
};

// Where a time-stamp authority is asked: an RFC 3161 URL (http or https),
// or our own authority (own), called directly.
struct TsaSource {
  bool own = false;
  std::string url;
  std::string where;
};

// A time-stamp authority a request may name by its tsa_type (0 or 1): its
// sources tried in order, each up to 1 + retries times, every try within
// timeout_ms, waits of backoff_ms doubling between the tries of a source.
struct TimestampAuthorityConfig {
  int number = 0;
  std::vector<TsaSource> sources;
  int timeout_ms = 5000;
  int retries = 1;
  int backoff_ms = 200;
  std::string roots_file;     // PEM: the roots its tokens must chain to
  bool sign_without = false;  // when_unavailable: sign_without
  std::string where;
};

// Our own time-stamp authority: signs tokens with a key in a file or on a
// PKCS #11 token.
struct OwnAuthorityConfig {
  std::string key_file;  // empty for a PKCS #11 key
  std::optional<Pkcs11KeySettings> pkcs11;
  SecretSource pin;        // PKCS #11 only
  std::string cert_file;   // PEM: the authority's certificate
  std::string chain_file;  // PEM, optional: certificates tokens carry too
  std::string policy_oid;
  int64_t accuracy_ms = 1000;
  bool allow_unsynchronised_clock = false;
  std::string http_path;  // served on the listeners when not empty
  std::string where;
};

// Where the signatures of recent requests and their first answers are kept
// (replays refused, exact repeats answered): in this process (memory, the
// default, for one node) or in a Redis server that several nodes share.
struct SharedStoreConfig {
  enum class Type { kMemory, kRedis };
  Type type = Type::kMemory;
  std::string host;  // TCP: a host name or address literal
  int port = 6379;
  std::string unix_path;                 // a Unix socket instead of TCP
  std::optional<SecretSource> password;  // none: no AUTH
  std::string user;                      // an ACL user; "": the default user
  std::string key_namespace = "tolvex-sign";  // the prefix of every key
  int timeout_ms = 1000;                      // connect and each command
  int64_t max_entries_per_appid = 100000;
  std::string where;
};

struct ServerConfig {
  std::string path;  // the file read
  std::string node;  // default: the host name
  std::vector<Listener> listeners;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_client_ca_file;  // optional: client certificates required
  std::string audit_file;
  uint64_t audit_max_bytes = 64u << 20;
  // Signed checkpoints of the audit log: none without a key.
  std::string audit_checkpoint_key;   // PEM Ed25519 private key
  std::string audit_checkpoint_name;  // key name and checkpoint origin
  uint64_t audit_checkpoint_every_lines = 1000;
  int audit_checkpoint_every_seconds = 300;
  int readiness_interval_s = 60;
  Limits limits;
  std::vector<KeyConfig> keys;
  std::vector<ClientConfig> clients;
  std::vector<TimestampAuthorityConfig> timestamps;
  std::optional<OwnAuthorityConfig> authority;
  SharedStoreConfig shared_store;
};

// Parses the configuration text read from path (relative file names are
// taken relative to its directory). Fails with "PATH:LINE: KEY: problem".
StatusOr<ServerConfig> ParseServerConfig(std::string_view yaml_text,
                                         const std::string& path);

// Reads (up to 1 MiB) and parses the file at path.
StatusOr<ServerConfig> LoadServerConfig(const std::string& path);

// The secret of source: the file's content without trailing line breaks.
// The file must be a regular file that neither group nor others may access,
// of at most 4 KiB, not empty. Fails with "WHERE: reason", never showing the
// secret.
StatusOr<std::string> ReadSecret(const SecretSource& source);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_SERVER_CONFIG_H_
