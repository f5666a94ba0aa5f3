/*
 * Turns the server's YAML configuration into a ServerConfig and reads the secrets it names.
 * LoadServerConfig reads at most 1 MiB and hands the text to ParseServerConfig, which runs a
 * Parser. Each failed check throws a ConfigError worded "path:line: key: problem", and the throw
 * is turned into an Error at that boundary, so the first problem found ends parsing. Sections are
 * read in a fixed order because later checks use earlier results: client certs must name a key's
 * cert number, and a timestamps source of own needs the authority section. ReadSecret resolves a
 * file or credential name and refuses secrets readable by group or others.
 */
#include "server/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file.h"

namespace tolvex::server {
namespace {

// The signing path, which an authority's path must not take.
constexpr std::string_view kSignPathText = "/api/v1/pkcs7/sign";

// A configuration is a few KiB, a secret or PIN a line.
constexpr size_t kMaxFileBytes = 1 << 20;
// The 4096 in ReadSecret's too-large message repeats this value, so the two must change together.
constexpr size_t kMaxSecretBytes = 4096;

// A configuration error: thrown inside this file only, caught by
// ParseServerConfig.
struct ConfigError {
  // Already complete, location included; ParseServerConfig returns it as the Error's text.
  std::string message;
};

class Parser {
 public:
  // dir_ is empty when path has no directory part, as for "server.yaml", and FileName then leaves
  // relative names unchanged.
  Parser(std::string path) : path_(std::move(path)) {
    dir_ = std::filesystem::path(path_).parent_path().string();
  }

  std::string Where(const YAML::Node& n, const std::string& key) const {
    std::string line = n.Mark().line >= 0
                           ? ":" + std::to_string(n.Mark().line + 1)
                           : std::string();
    return path_ + line + ": " + key;
  }
  // Being [[noreturn]], Fail can end a branch that would otherwise need a return, as in Bool.
  [[noreturn]] void Fail(const YAML::Node& n, const std::string& key,
                         const std::string& problem) const {
    throw ConfigError{Where(n, key) + ": " + problem};
  }

  // Refuses keys of m that are not in known: a misspelt key would
  // otherwise silently fall back to a default.
  void OnlyKeys(const YAML::Node& m, const std::string& key,
                std::initializer_list<std::string_view> known) const {
    // Every section passed here must be a mapping, so a scalar or list in its place fails before
    // any key is read.
    if (!m.IsMap()) Fail(m, key, "must be a mapping");
    for (const auto& kv : m) {
      std::string name = kv.first.as<std::string>();
      bool ok = false;
      // Names are matched exactly, so "Workers" is as unknown as "workres".
      for (std::string_view k : known) ok = ok || k == name;
      if (!ok) {
        // The key is "section.name", or the bare name for top-level keys, for example
        // "limits.workres: unknown key".
        Fail(kv.first, key.empty() ? name : key + "." + name, "unknown key");
      }
    }
  }

  std::string Text(const YAML::Node& n, const std::string& key) const {
    // Only scalars pass, so a number such as 8080 is accepted as its text "8080"; a key left empty
    // in YAML is null, not a scalar, and fails here.
    if (!n.IsScalar()) Fail(n, key, "must be a text");
    std::string s = n.as<std::string>();
    if (s.empty()) Fail(n, key, "must not be empty");
    return s;
  }
  std::string FileName(const YAML::Node& n, const std::string& key) const {
    std::string s = Text(n, key);
    // Relative names resolve against the configuration's directory: with /etc/tolvex/server.yaml,
    // "keys/a.pem" becomes "/etc/tolvex/keys/a.pem".
    if (s.front() == '/' || dir_.empty()) return s;
    return dir_ + "/" + s;
  }
  int64_t Int(const YAML::Node& n, const std::string& key, int64_t min,
              int64_t max) const {
    if (!n.IsScalar()) Fail(n, key, "must be a whole number");
    std::string s = n.as<std::string>();
    errno = 0;
    char* end = nullptr;
    // errno catches values beyond long long range, *end catches trailing text such as "10ms", and
    // the min and max checks bound the result.
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
      Fail(n, key,
           "must be a whole number from " + std::to_string(min) + " to " +
               std::to_string(max));
    }
    return v;
  }
  double Rate(const YAML::Node& n, const std::string& key) const {
    if (!n.IsScalar()) Fail(n, key, "must be a number");
    std::string s = n.as<std::string>();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // !(v >= 0) also refuses NaN, which compares false with every number; an infinite value fails
    // the upper bound.
    if (s.empty() || *end != '\0' || !(v >= 0) || v > 1e6) {
      Fail(n, key, "must be a number from 0 to 1000000");
    }
    return v;
  }

  SecretSource Secret(const YAML::Node& m, const std::string& key,
                      const std::string& file_key,
                      const std::string& credential_key) const {
    SecretSource s;
    const YAML::Node f = m[file_key];
    const YAML::Node c = m[credential_key];
    // Exactly one source is allowed, and the error points at the credential key.
    if (f && c) {
      Fail(c, key + "." + credential_key,
           "give " + file_key + " or " + credential_key + ", not both");
    }
    if (f) {
      s.file = FileName(f, key + "." + file_key);
      s.where = Where(f, key + "." + file_key);
    } else if (c) {
      s.credential = Text(c, key + "." + credential_key);
      // ReadSecret joins the name onto CREDENTIALS_DIRECTORY, so it must be a single path
      // component.
      if (s.credential.find('/') != std::string::npos) {
        Fail(c, key + "." + credential_key, "must be a name, not a path");
      }
      s.where = Where(c, key + "." + credential_key);
    } else {
      // With neither key present, the whole mapping is reported.
      Fail(m, key, file_key + " or " + credential_key + " is missing");
    }
    return s;
  }

  Listener ParseListener(const YAML::Node& n, const std::string& key) const {
    OnlyKeys(n, key, {"tcp", "unix", "mode"});
    Listener l;
    if (n["tcp"] && n["unix"]) Fail(n, key, "give tcp or unix, not both");
    if (n["tcp"]) {
      std::string a = Text(n["tcp"], key + ".tcp");
      // The last colon splits address from port, so "[::1]:8080" gives "[::1]" and "8080", and the
      // brackets are stripped below. An empty host, as in ":8080", and port 0 both pass here.
      size_t colon = a.rfind(':');
      if (colon == std::string::npos) {
        Fail(n["tcp"], key + ".tcp", "must be ADDRESS:PORT, as 127.0.0.1:8080");
      }
      l.host = a.substr(0, colon);
      if (l.host.size() >= 2 && l.host.front() == '[' && l.host.back() == ']') {
        l.host = l.host.substr(1, l.host.size() - 2);
      }
      std::string port = a.substr(colon + 1);
      char* end = nullptr;
      long p = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
        Fail(n["tcp"], key + ".tcp", "the port must be 0 to 65535");
      }
      l.port = static_cast<int>(p);
    } else if (n["unix"]) {
      l.unix_socket = true;
      l.path = FileName(n["unix"], key + ".unix");
      // A Unix socket path must fit sun_path's 108 bytes with its terminating NUL, hence 107 at
      // most.
      if (l.path.size() >= 108) {
        Fail(n["unix"], key + ".unix", "the path is longer than 107 bytes");
      }
      // mode is read only in the unix branch.
      if (n["mode"]) {
        std::string m = Text(n["mode"], key + ".mode");
        char* end = nullptr;
        // The mode is read in base 8, so "660" and "0660" give the same value; anything after the
        // digits fails.
        long v = std::strtol(m.c_str(), &end, 8);
        if (*end != '\0' || v < 0 || v > 0777) {
          Fail(n["mode"], key + ".mode", "must be an octal mode such as 0660");
        }
        l.mode = static_cast<int>(v);
      }
    } else {
      Fail(n, key, "tcp or unix is missing");
    }
    return l;
  }

  // The pkcs11: block p of a key (at pk), and the PIN's source into *pin.
  Pkcs11KeySettings ParsePkcs11(const YAML::Node& p, const std::string& pk,
                                SecretSource* pin) const {
    OnlyKeys(p, pk,
             {"module", "token", "key_label", "key_id", "pin_file",
              "pin_credential", "mechanism", "sessions"});
    Pkcs11KeySettings settings;
    // module and token are required, and the key is then found by label, by id, or both.
    if (!p["module"]) Fail(p, pk, "module is missing");
    settings.module = Text(p["module"], pk + ".module");
    if (!p["token"]) Fail(p, pk, "token is missing");
    settings.token_label = Text(p["token"], pk + ".token");
    if (p["key_label"])
      settings.key_label = Text(p["key_label"], pk + ".key_label");
    if (p["key_id"]) {
      std::string hex = Text(p["key_id"], pk + ".key_id");
      if (hex.size() % 2 != 0 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") !=
              std::string::npos) {
        Fail(p["key_id"], pk + ".key_id",
             "must be hexadecimal digits, two per byte");
      }
      // Each pair of hex digits is one byte: "0aFF" gives 0x0a and 0xff. The check above means
      // stoul always sees two hex digits.
      for (size_t i = 0; i < hex.size(); i += 2) {
        settings.key_id.push_back(
            static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
    }
    // At least one of key_label and key_id must be given, so that the key on the token can be
    // found.
    if (settings.key_label.empty() && settings.key_id.empty()) {
      Fail(p, pk, "key_label or key_id is missing");
    }
    // When mechanism is absent, the default of Pkcs11KeySettings stays.
    if (p["mechanism"]) {
      std::string m = Text(p["mechanism"], pk + ".mechanism");
      if (m == "rsa-pkcs") {
        settings.mechanism = Pkcs11Mechanism::kRsaPkcs;
      } else if (m == "sha256-rsa-pkcs") {
        settings.mechanism = Pkcs11Mechanism::kSha256RsaPkcs;
      } else {
        Fail(p["mechanism"], pk + ".mechanism",
             "must be rsa-pkcs or sha256-rsa-pkcs");
      }
    }
    if (p["sessions"]) {
      settings.sessions =
          static_cast<int>(Int(p["sessions"], pk + ".sessions", 1, 256));
    }
    *pin = Secret(p, pk, "pin_file", "pin_credential");
    return settings;
  }

  KeyConfig ParseKey(const YAML::Node& n, const std::string& key) const {
    // A signing key names its certificate number, its chain, and exactly one private-key source.
    OnlyKeys(n, key, {"cert_number", "chain", "key_file", "pkcs11"});
    KeyConfig k;
    // The recorded location lets later errors about this key point back into the configuration.
    k.where = Where(n, key);
    if (!n["cert_number"]) Fail(n, key, "cert_number is missing");
    k.cert_number = Text(n["cert_number"], key + ".cert_number");
    if (!n["chain"]) Fail(n, key, "chain is missing");
    k.chain_file = FileName(n["chain"], key + ".chain");
    // key_file and pkcs11 exclude each other; the error points at the pkcs11 node.
    if (n["key_file"] && n["pkcs11"]) {
      Fail(n["pkcs11"], key, "give key_file or pkcs11, not both");
    }
    if (n["key_file"]) {
      k.key_file = FileName(n["key_file"], key + ".key_file");
    } else if (n["pkcs11"]) {
      k.pkcs11 = ParsePkcs11(n["pkcs11"], key + ".pkcs11", &k.pin);
    } else {
      Fail(n, key, "key_file or pkcs11 is missing");
    }
    return k;
  }

  ClientConfig ParseClient(const YAML::Node& n, const std::string& key) const {
    OnlyKeys(n, key,
             {"appid", "secret_file", "secret_credential", "certs", "rate",
              "burst"});
    ClientConfig c;
    c.where = Where(n, key);
    if (!n["appid"]) Fail(n, key, "appid is missing");
    c.appid = Text(n["appid"], key + ".appid");
    c.secret = Secret(n, key, "secret_file", "secret_credential");
    const YAML::Node certs = n["certs"];
    // A client must list at least one cert number; Parse checks that each one names a configured
    // key.
    if (!certs || !certs.IsSequence() || certs.size() == 0) {
      Fail(certs ? certs : n, key + ".certs",
           "must list the certificate numbers this client may use");
    }
    for (size_t i = 0; i < certs.size(); ++i) {
      c.certs.push_back(
          Text(certs[i], key + ".certs[" + std::to_string(i) + "]"));
    }
    if (n["rate"]) c.rate = Rate(n["rate"], key + ".rate");
    // burst defaults to rate: with rate 5 and no burst, burst is 5. With no rate, burst copies the
    // struct's default rate.
    c.burst = c.rate;
    if (n["burst"]) c.burst = Rate(n["burst"], key + ".burst");
    return c;
  }

  // Only the lowercase texts true and false pass; YAML forms such as yes or True are refused.
  bool Bool(const YAML::Node& n, const std::string& key) const {
    std::string s = Text(n, key);
    if (s == "true") return true;
    if (s == "false") return false;
    Fail(n, key, "must be true or false");
  }

  TimestampAuthorityConfig ParseAuthority(const YAML::Node& n,
                                          const std::string& key,
                                          int number) const {
    OnlyKeys(n, key,
             {"urls", "timeout_ms", "retries", "backoff_ms", "roots",
              "when_unavailable"});
    TimestampAuthorityConfig a;
    // number is 0 or 1, checked by Parse before this call.
    a.number = number;
    a.where = Where(n, key);
    const YAML::Node urls = n["urls"];
    if (!urls || !urls.IsSequence() || urls.size() == 0) {
      Fail(urls ? urls : n, key + ".urls",
           "must list at least one URL (http:// or https://) or own");
    }
    for (size_t i = 0; i < urls.size(); ++i) {
      const std::string k = key + ".urls[" + std::to_string(i) + "]";
      TsaSource source;
      source.url = Text(urls[i], k);
      source.where = Where(urls[i], k);
      // own names this server's own authority; Parse refuses it when there is no authority
      // section.
      if (source.url == "own") {
        source.own = true;
      } else if (!source.url.starts_with("http://") &&
                 !source.url.starts_with("https://")) {
        Fail(urls[i], k, "must be an http:// or https:// URL, or own");
      } else if (source.url.find_first_of(" \t\r\n") != std::string::npos) {
        Fail(urls[i], k, "must not contain white space");
      }
      a.sources.push_back(std::move(source));
    }
    if (n["timeout_ms"]) {
      a.timeout_ms = static_cast<int>(
          Int(n["timeout_ms"], key + ".timeout_ms", 100, 600000));
    }
    if (n["retries"]) {
      a.retries = static_cast<int>(Int(n["retries"], key + ".retries", 0, 10));
    }
    if (n["backoff_ms"]) {
      a.backoff_ms =
          static_cast<int>(Int(n["backoff_ms"], key + ".backoff_ms", 0, 60000));
    }
    // roots is required even when every source is own.
    if (!n["roots"]) {
      Fail(n, key + ".roots",
           "is missing: the roots its tokens must chain to are needed");
    }
    a.roots_file = FileName(n["roots"], key + ".roots");
    if (n["when_unavailable"]) {
      std::string w = Text(n["when_unavailable"], key + ".when_unavailable");
      // Only sign_without sets the flag; fail leaves it as the struct has it.
      if (w == "sign_without") {
        a.sign_without = true;
      } else if (w != "fail") {
        Fail(n["when_unavailable"], key + ".when_unavailable",
             "must be fail or sign_without");
      }
    }
    return a;
  }

  OwnAuthorityConfig ParseOwnAuthority(const YAML::Node& n) const {
    const std::string key = "authority";
    OnlyKeys(n, key,
             {"key_file", "pkcs11", "cert", "chain", "policy", "accuracy_ms",
              "allow_unsynchronised_clock", "http_path"});
    OwnAuthorityConfig a;
    a.where = Where(n, key);
    // key_file and pkcs11 exclude each other; when both are absent, the message names key_file.
    if (n["key_file"] && n["pkcs11"]) {
      Fail(n["pkcs11"], key, "give key_file or pkcs11, not both");
    }
    if (n["pkcs11"]) {
      a.pkcs11 = ParsePkcs11(n["pkcs11"], key + ".pkcs11", &a.pin);
    } else if (n["key_file"]) {
      a.key_file = FileName(n["key_file"], key + ".key_file");
    } else {
      Fail(n, key + ".key_file", "is missing");
    }
    if (!n["cert"]) Fail(n, key + ".cert", "is missing");
    a.cert_file = FileName(n["cert"], key + ".cert");
    if (n["chain"]) a.chain_file = FileName(n["chain"], key + ".chain");
    if (!n["policy"]) Fail(n, key + ".policy", "is missing");
    a.policy_oid = Text(n["policy"], key + ".policy");
    // The OID must hold only digits and dots, have at least one dot and no empty arc: "1.3.6"
    // passes, while "13", ".1", "1." and "1..3" fail.
    if (a.policy_oid.find_first_not_of("0123456789.") != std::string::npos ||
        a.policy_oid.find('.') == std::string::npos ||
        a.policy_oid.front() == '.' || a.policy_oid.back() == '.' ||
        a.policy_oid.find("..") != std::string::npos) {
      Fail(n["policy"], key + ".policy",
           "must be an object identifier in dotted form, as 1.3.6.1.4.1.1.1");
    }
    if (n["accuracy_ms"]) {
      a.accuracy_ms =
          Int(n["accuracy_ms"], key + ".accuracy_ms", 1, 3600 * 1000);
    }
    if (n["allow_unsynchronised_clock"]) {
      a.allow_unsynchronised_clock = Bool(n["allow_unsynchronised_clock"],
                                          key + ".allow_unsynchronised_clock");
    }
    if (n["http_path"]) {
      a.http_path = Text(n["http_path"], key + ".http_path");
      // http_path must start with '/' and hold no space, '?', '#' or backslash. It must also
      // differ from the sign path and from /healthz, /readyz and /metrics.
      if (a.http_path.front() != '/' ||
          a.http_path.find_first_of(" ?#\\") != std::string::npos ||
          a.http_path == kSignPathText || a.http_path == "/healthz" ||
          a.http_path == "/readyz" || a.http_path == "/metrics") {
        Fail(n["http_path"], key + ".http_path",
             "must be a path of its own starting with /, as /tsa");
      }
    }
    return a;
  }

  // The signed checkpoints of the audit log: a key and its name together.
  void ParseCheckpoints(const YAML::Node& audit, ServerConfig* c) {
    // checkpoint_key and checkpoint_name come together: a key without a name, or a name without a
    // key, fails.
    if (audit["checkpoint_key"]) {
      c->audit_checkpoint_key =
          FileName(audit["checkpoint_key"], "audit.checkpoint_key");
      if (!audit["checkpoint_name"]) {
        Fail(audit, "audit.checkpoint_name",
             "is missing: the name the checkpoint key was made with "
             "(audit-keygen NAME FILE)");
      }
    } else if (audit["checkpoint_name"]) {
      Fail(audit["checkpoint_name"], "audit.checkpoint_name",
           "needs audit.checkpoint_key");
    }
    if (audit["checkpoint_name"]) {
      c->audit_checkpoint_name =
          Text(audit["checkpoint_name"], "audit.checkpoint_name");
      for (unsigned char ch : c->audit_checkpoint_name) {
        // Every byte must be above space and not DEL or '+'; ch is unsigned, so bytes from 0x80
        // upward pass.
        if (ch <= 0x20 || ch == 0x7f || ch == '+') {
          Fail(audit["checkpoint_name"], "audit.checkpoint_name",
               "must have no spaces, control characters or \"+\"");
        }
      }
    }
    // From 1 to 100000000 lines.
    if (audit["checkpoint_every_lines"]) {
      c->audit_checkpoint_every_lines = static_cast<uint64_t>(
          Int(audit["checkpoint_every_lines"], "audit.checkpoint_every_lines",
              1, 100000000));
    }
    // From 1 second to one day.
    if (audit["checkpoint_every_seconds"]) {
      c->audit_checkpoint_every_seconds =
          static_cast<int>(Int(audit["checkpoint_every_seconds"],
                               "audit.checkpoint_every_seconds", 1, 86400));
    }
  }

  // Reads the shared_store section; besides type, only the redis type takes keys.
  SharedStoreConfig ParseSharedStore(const YAML::Node& n) const {
    const std::string key = "shared_store";
    OnlyKeys(n, key,
             {"type", "address", "unix", "password_file", "password_credential",
              "user", "namespace", "timeout_ms", "max_entries_per_appid"});
    SharedStoreConfig s;
    s.where = Where(n, key);
    if (!n["type"]) Fail(n, key + ".type", "is missing: memory or redis");
    std::string type = Text(n["type"], key + ".type");
    // The memory type takes no other key and returns at once, with the struct's default type left
    // as it is.
    if (type == "memory") {
      for (const auto& kv : n) {
        std::string name = kv.first.as<std::string>();
        if (name != "type") {
          Fail(kv.first, key + "." + name, "applies to type redis only");
        }
      }
      return s;
    }
    if (type != "redis")
      Fail(n["type"], key + ".type", "must be memory or redis");
    s.type = SharedStoreConfig::Type::kRedis;
    if (n["address"] && n["unix"])
      Fail(n, key, "give address or unix, not both");
    if (n["address"]) {
      const std::string k = key + ".address";
      std::string a = Text(n["address"], k);
      size_t colon = a.rfind(':');
      // Unlike a listener, the store needs a host before the colon and a port from 1; "[::1]:6379"
      // is unbracketed as above.
      if (colon == std::string::npos || colon == 0) {
        Fail(n["address"], k, "must be HOST:PORT, as 127.0.0.1:6379");
      }
      s.host = a.substr(0, colon);
      if (s.host.size() >= 2 && s.host.front() == '[' && s.host.back() == ']') {
        s.host = s.host.substr(1, s.host.size() - 2);
      }
      std::string port = a.substr(colon + 1);
      char* end = nullptr;
      long p = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
        Fail(n["address"], k, "the port must be 1 to 65535");
      }
      s.port = static_cast<int>(p);
    } else if (n["unix"]) {
      s.unix_path = FileName(n["unix"], key + ".unix");
      if (s.unix_path.size() >= 108) {
        Fail(n["unix"], key + ".unix", "the path is longer than 107 bytes");
      }
    } else {
      Fail(n, key, "address or unix is missing");
    }
    // A password is optional, but user needs one, so user is checked after password.
    if (n["password_file"] || n["password_credential"]) {
      s.password = Secret(n, key, "password_file", "password_credential");
    }
    if (n["user"]) {
      s.user = Text(n["user"], key + ".user");
      if (!s.password)
        Fail(n["user"], key + ".user",
             "needs password_file or password_credential");
    }
    if (n["namespace"]) {
      s.key_namespace = Text(n["namespace"], key + ".namespace");
      // The namespace is 1 to 64 bytes from letters, digits, '.', '_' and '-'.
      if (s.key_namespace.size() > 64 ||
          s.key_namespace.find_first_not_of(
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
              "._-") != std::string::npos) {
        Fail(n["namespace"], key + ".namespace",
             "must be up to 64 letters, digits, '.', '_' or '-'");
      }
    }
    // From 10 ms to 60 s.
    if (n["timeout_ms"]) {
      s.timeout_ms = static_cast<int>(
          Int(n["timeout_ms"], key + ".timeout_ms", 10, 60000));
    }
    if (n["max_entries_per_appid"]) {
      s.max_entries_per_appid =
          Int(n["max_entries_per_appid"], key + ".max_entries_per_appid", 16,
              100000000);
    }
    return s;
  }

  ServerConfig Parse(std::string_view text) {
    YAML::Node root;
    try {
      // A syntax error carries a zero-based mark, reported one-based like other errors.
      root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
      throw ConfigError{path_ + ":" + std::to_string(e.mark.line + 1) +
                        ": not YAML: " + e.msg};
    }
    ServerConfig c;
    c.path = path_;
    // An empty document loads as null, not a mapping, and fails here.
    if (!root.IsMap()) Fail(root, "(top level)", "must be a mapping");
    OnlyKeys(root, "",
             {"node", "listen", "tls", "audit", "limits", "readiness_interval",
              "keys", "clients", "timestamps", "authority", "shared_store"});
    // node is optional.
    if (root["node"]) c.node = Text(root["node"], "node");
    const YAML::Node listen = root["listen"];
    if (!listen || !listen.IsSequence() || listen.size() == 0) {
      Fail(listen ? listen : root, "listen",
           "must list at least one address (tcp: or unix:)");
    }
    for (size_t i = 0; i < listen.size(); ++i) {
      c.listeners.push_back(
          ParseListener(listen[i], "listen[" + std::to_string(i) + "]"));
    }
    // tls is optional; when present, cert and key are both needed and client_ca is optional.
    if (const YAML::Node tls = root["tls"]) {
      OnlyKeys(tls, "tls", {"cert", "key", "client_ca"});
      if (!tls["cert"] || !tls["key"])
        Fail(tls, "tls", "cert and key are both needed");
      c.tls_cert_file = FileName(tls["cert"], "tls.cert");
      c.tls_key_file = FileName(tls["key"], "tls.key");
      if (tls["client_ca"])
        c.tls_client_ca_file = FileName(tls["client_ca"], "tls.client_ca");
    }
    const YAML::Node audit = root["audit"];
    // audit is required, and so is its file.
    if (!audit) Fail(root, "audit", "is missing: every request is audited");
    OnlyKeys(audit, "audit",
             {"file", "max_bytes", "checkpoint_key", "checkpoint_name",
              "checkpoint_every_lines", "checkpoint_every_seconds"});
    if (!audit["file"]) Fail(audit, "audit.file", "is missing");
    c.audit_file = FileName(audit["file"], "audit.file");
    if (audit["max_bytes"]) {
      c.audit_max_bytes = static_cast<uint64_t>(
          Int(audit["max_bytes"], "audit.max_bytes", 4096, INT64_MAX));
    }
    ParseCheckpoints(audit, &c);
    if (root["readiness_interval"]) {
      c.readiness_interval_s = static_cast<int>(
          Int(root["readiness_interval"], "readiness_interval", 1, 86400));
    }
    if (const YAML::Node l = root["limits"]) {
      OnlyKeys(l, "limits",
               {"max_body_bytes", "max_header_bytes", "read_timeout_ms",
                "write_timeout_ms", "keep_alive_ms", "workers", "queue",
                "timestamp_window", "replay_cache_entries",
                "replay_cache_bytes", "max_connections_per_client"});
      Limits& x = c.limits;
      // Each limit is optional. When present, Int checks the value against the range and the
      // result is cast to the field's own type; absent limits keep their defaults.
      auto set = [&](const char* name, auto* field, int64_t min, int64_t max) {
        if (l[name]) {
          *field = static_cast<std::remove_pointer_t<decltype(field)>>(
              Int(l[name], std::string("limits.") + name, min, max));
        }
      };
      set("max_body_bytes", &x.max_body_bytes, 1024, 64 << 20);
      set("max_header_bytes", &x.max_header_bytes, 1024, 1 << 20);
      set("read_timeout_ms", &x.read_timeout_ms, 100, 600000);
      set("write_timeout_ms", &x.write_timeout_ms, 100, 600000);
      set("keep_alive_ms", &x.keep_alive_ms, 0, 600000);
      set("workers", &x.workers, 1, 1024);
      set("queue", &x.queue, 0, 65536);
      set("timestamp_window", &x.timestamp_window, 1, 86400);
      set("replay_cache_entries", &x.replay_cache_entries, 16, 100000000);
      set("max_connections_per_client", &x.max_connections_per_client, 1,
          1000000);
      set("replay_cache_bytes", &x.replay_cache_bytes, 65536, INT64_MAX);
    }
    const YAML::Node keys = root["keys"];
    if (!keys || !keys.IsSequence() || keys.size() == 0) {
      Fail(keys ? keys : root, "keys", "must list at least one key");
    }
    // The cert numbers collected here are used to refuse duplicates and, later, to check each
    // client's certs, so keys must be parsed before clients.
    std::set<std::string> numbers;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string key = "keys[" + std::to_string(i) + "]";
      c.keys.push_back(ParseKey(keys[i], key));
      // A duplicate is reported at its second occurrence.
      if (!numbers.insert(c.keys.back().cert_number).second) {
        Fail(keys[i]["cert_number"], key + ".cert_number",
             "certificate number " + c.keys.back().cert_number +
                 " is given twice");
      }
    }
    const YAML::Node clients = root["clients"];
    if (!clients || !clients.IsSequence() || clients.size() == 0) {
      Fail(clients ? clients : root, "clients",
           "must list at least one client");
    }
    std::set<std::string> appids;
    for (size_t i = 0; i < clients.size(); ++i) {
      std::string key = "clients[" + std::to_string(i) + "]";
      c.clients.push_back(ParseClient(clients[i], key));
      const ClientConfig& cl = c.clients.back();
      if (!appids.insert(cl.appid).second) {
        Fail(clients[i]["appid"], key + ".appid",
             "appid " + cl.appid + " is given twice");
      }
      // Every cert number a client lists must belong to a key listed above.
      for (size_t j = 0; j < cl.certs.size(); ++j) {
        if (numbers.count(cl.certs[j]) == 0) {
          Fail(clients[i]["certs"][j],
               key + ".certs[" + std::to_string(j) + "]",
               "no key has certificate number " + cl.certs[j]);
        }
      }
    }
    // authority is parsed before timestamps so that an own source can be checked against it.
    if (const YAML::Node a = root["authority"]) {
      c.authority = ParseOwnAuthority(a);
    }
    if (const YAML::Node s = root["shared_store"]) {
      c.shared_store = ParseSharedStore(s);
    }
    if (const YAML::Node t = root["timestamps"]) {
      // Only the exact keys "0" and "1" pass; the authority's number is the key's first character
      // less '0'.
      if (!t.IsMap()) Fail(t, "timestamps", "must be a mapping of 0 and 1");
      for (const auto& kv : t) {
        std::string number = kv.first.as<std::string>();
        if (number != "0" && number != "1") {
          Fail(kv.first, "timestamps." + number,
               "authorities are numbered 0 and 1");
        }
        // A number already seen is refused, so each authority appears once.
        for (const TimestampAuthorityConfig& seen : c.timestamps) {
          if (seen.number == number[0] - '0') {
            Fail(kv.first, "timestamps." + number, "is given twice");
          }
        }
        TimestampAuthorityConfig a =
            ParseAuthority(kv.second, "timestamps." + number, number[0] - '0');
        for (const TsaSource& s : a.sources) {
          // Any own source fails unless the authority section was given.
          if (s.own && !c.authority) {
            Fail(kv.second, "timestamps." + number,
                 "names own, but no authority: section configures it");
          }
        }
        c.timestamps.push_back(std::move(a));
      }
    }
    return c;
  }

 private:
  std::string path_;
  std::string dir_;
};

}  // namespace

StatusOr<ServerConfig> ParseServerConfig(std::string_view yaml_text,
                                         const std::string& path) {
  try {
    // ConfigError carries Parser's own checks. YAML::Exception covers failures inside yaml-cpp,
    // such as a mapping key that cannot be read as text.
    return Parser(path).Parse(yaml_text);
  } catch (const ConfigError& e) {
    return Error(e.message);
  } catch (const YAML::Exception& e) {
    return Error(path + ": " + e.what());
  }
}

StatusOr<ServerConfig> LoadServerConfig(const std::string& path) {
  // The configuration is read whole, at most kMaxFileBytes.
  StatusOr<Bytes> text = ReadFileBounded(
      path, kMaxFileBytes, {.too_large = path + ": larger than 1 MiB"});
  if (!text.ok()) return text.status();
  return ParseServerConfig(ToString(*text), path);
}

StatusOr<std::string> ReadSecret(const SecretSource& source) {
  std::string path = source.file;
  // A credential name, when set, replaces file: the path becomes CREDENTIALS_DIRECTORY/name, and
  // without that variable nothing is read.
  if (!source.credential.empty()) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
      return Error(source.where +
                   ": CREDENTIALS_DIRECTORY is not set (LoadCredential= in "
                   "the service's unit sets it)");
    }
    path = std::string(dir) + "/" + source.credential;
  }
  // The mode that counts is that of the file read: the opener keeps it.
  struct stat opened {};
  ReadFailure failure;
  BoundedRead how{
      .regular_only = true,
      .too_large = source.where + ": " + path + " is larger than 4096 bytes",
      .open =
          [&](int flags) {
            // O_NOFOLLOW refuses a symbolic link as the last path component; fstat on the same
            // descriptor records the mode of the file actually read.
            int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && ::fstat(fd, &opened) != 0) opened = {};
            return fd;
          },
      .failure = &failure};
  StatusOr<Bytes> bytes = ReadFileBounded(path, kMaxSecretBytes, how);
  if (!bytes.ok()) {
    // The opener reports why the read failed; each cause gets its own message.
    if (failure.kind == ReadFailure::Kind::kNotRegular) {
      return Error(source.where + ": " + path + " is not a regular file");
    }
    // The too-large status already carries the message set in how.
    if (failure.kind == ReadFailure::Kind::kTooLarge) return bytes.status();
    return Error(source.where + ": " + bytes.status().message());
  }
  // Any group or other permission bit refuses the secret: 0640 fails, 0600 and 0400 pass.
  if ((opened.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error(source.where + ": " + path +
                 " may be read by others than its owner; make it mode 0600 "
                 "(chmod 600)");
  }
  std::string text = ToString(*bytes);
  // Only trailing line endings are stripped: "1234\r\n" gives "1234", while other white space
  // stays part of the secret.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  // A file holding nothing but line endings counts as empty.
  if (text.empty()) return Error(source.where + ": " + path + " is empty");
  return text;
}

}  // namespace tolvex::server
