/*
 * Turns the service's YAML text into a ServiceConfig. ParseServiceConfig loads the YAML and turns
 * syntax exceptions into "config: " errors. FromNode then reads the top-level keys in a fixed
 * order: listen, port, prefix, timestamp_window, apps, signers, tls; it returns at the first
 * problem. Text and Integer read scalar members and fill in defaults. Resolve makes relative key,
 * chain and TLS file names relative to base_dir, which LoadServiceConfig sets to the file's own
 * directory.
 */
#include "sign_service/service_config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "base/file.h"

namespace tolvex::signservice {
namespace {

// Empty and absolute names are returned unchanged, and so is any name when base_dir is empty. For
// example, "/srv/demo" and "keys/signer.key" give "/srv/demo/keys/signer.key". lexically_normal
// folds "." and ".." without touching the disk.
std::string Resolve(const std::string& base_dir, const std::string& name) {
  if (name.empty() || name.front() == '/' || base_dir.empty()) return name;
  return (std::filesystem::path(base_dir) / name).lexically_normal().string();
}

// A scalar member as text; absent or null gives fallback. Lists and maps
// are refused, so a misplaced indentation does not pass silently.
StatusOr<std::string> Text(const YAML::Node& map, const char* key,
                           std::string fallback = "") {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return fallback;
  if (!n.IsScalar())
    return Error(std::string("config: ") + key + " must be a scalar");
  // The text as written, so an unquoted 0012 stays "0012" rather than becoming a number.
  return n.Scalar();
}

// An absent key, a null value and an empty string all give fallback. std::stoll must use the whole
// text: "8443" gives 8443; "80x" stops early; "http" and values outside int64 throw. Each of those
// failures ends in the same "must be an integer" error.
StatusOr<int64_t> Integer(const YAML::Node& map, const char* key,
                          int64_t fallback) {
  StatusOr<std::string> text = Text(map, key);
  if (!text.ok()) return text.status();
  if (text->empty()) return fallback;
  try {
    size_t used = 0;
    int64_t v = std::stoll(*text, &used, 10);
    if (used == text->size()) return v;
  } catch (const std::exception&) {
  }
  return Error(std::string("config: ") + key + " must be an integer");
}

StatusOr<ServiceConfig> FromNode(const YAML::Node& root,
                                 const std::string& base_dir) {
  if (!root.IsMap()) return Error("config: the top level must be a mapping");
  ServiceConfig cfg;

  StatusOr<std::string> listen = Text(root, "listen", cfg.listen);
  if (!listen.ok()) return listen.status();
  if (!IsLoopbackAddress(*listen)) {
    return Error("config: listen must be a loopback address");
  }
  cfg.listen = *listen;

  StatusOr<int64_t> port = Integer(root, "port", 0);
  if (!port.ok()) return port.status();
  // 0 is allowed and means any free port.
  if (*port < 0 || *port > 65535) return Error("config: port out of range");
  cfg.port = static_cast<int>(*port);

  StatusOr<std::string> prefix = Text(root, "prefix");
  if (!prefix.ok()) return prefix.status();
  cfg.prefix = *prefix;
  while (!cfg.prefix.empty() && cfg.prefix.back() == '/') cfg.prefix.pop_back();
  if (!cfg.prefix.empty() && cfg.prefix.front() != '/') {
    return Error("config: prefix must begin with /");
  }

  StatusOr<int64_t> window = Integer(root, "timestamp_window", 300);
  if (!window.ok()) return window.status();
  if (*window < 0)
    return Error("config: timestamp_window must not be negative");
  cfg.timestamp_window = *window;

  YAML::Node apps = root["apps"];
  if (!apps || !apps.IsSequence() || apps.size() == 0) {
    return Error("config: apps must be a non-empty list");
  }
  std::set<std::string> appids;
  for (const YAML::Node& a : apps) {
    if (!a.IsMap()) return Error("config: each app must be a mapping");
    StatusOr<std::string> appid = Text(a, "appid");
    if (!appid.ok()) return appid.status();
    StatusOr<std::string> secret = Text(a, "secret");
    if (!secret.ok()) return secret.status();
    // Only the appid must be non-empty. A missing secret reads as "" and is accepted.
    if (appid->empty()) return Error("config: an app has no appid");
    if (!appids.insert(*appid).second) {
      return Error("config: appid listed twice");
    }
    cfg.apps.push_back({*appid, *secret});
  }

  YAML::Node signers = root["signers"];
  if (!signers || !signers.IsSequence() || signers.size() == 0) {
    return Error("config: signers must be a non-empty list");
  }
  std::set<std::string> numbers;
  for (const YAML::Node& s : signers) {
    if (!s.IsMap()) return Error("config: each signer must be a mapping");
    StatusOr<std::string> number = Text(s, "cert_number");
    StatusOr<std::string> key = Text(s, "key");
    StatusOr<std::string> chain = Text(s, "chain");
    // All three members are read first, and the first error is returned in the order number, key,
    // chain. cert_number may be empty; only duplicates are refused.
    for (const auto* r : {&number, &key, &chain}) {
      if (!r->ok()) return r->status();
    }
    if (key->empty() || chain->empty()) {
      return Error("config: a signer needs key and chain");
    }
    if (!numbers.insert(*number).second) {
      return Error("config: cert_number listed twice");
    }
    cfg.signers.push_back(
        {*number, Resolve(base_dir, *key), Resolve(base_dir, *chain)});
  }

  // An absent or null tls key leaves both file names empty, which means plain HTTP. When tls is
  // given, it needs both cert and key.
  YAML::Node tls = root["tls"];
  if (tls && !tls.IsNull()) {
    if (!tls.IsMap()) return Error("config: tls must be a mapping");
    StatusOr<std::string> cert = Text(tls, "cert");
    StatusOr<std::string> key = Text(tls, "key");
    if (!cert.ok()) return cert.status();
    if (!key.ok()) return key.status();
    if (cert->empty() || key->empty()) {
      return Error("config: tls needs cert and key");
    }
    cfg.tls_cert_file = Resolve(base_dir, *cert);
    cfg.tls_key_file = Resolve(base_dir, *key);
  }
  return cfg;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

StatusOr<ServiceConfig> ParseServiceConfig(std::string_view yaml_text,
                                           const std::string& base_dir) {
  try {
    // Only YAML::Exception is caught, which covers syntax errors such as an unclosed list.
    return FromNode(YAML::Load(std::string(yaml_text)), base_dir);
  } catch (const YAML::Exception& e) {
    return Error(std::string("config: ") + e.what());
  }
}

StatusOr<ServiceConfig> LoadServiceConfig(const std::string& path) {
  StatusOr<Bytes> text = ReadWholeFile(path);
  if (!text.ok()) return text.status();
  std::string dir = std::filesystem::path(path).parent_path().string();
  // For a bare name such as "svc.yaml" the parent is empty, so "." is used. A key "k" then
  // resolves to "./k", which normalises to "k", relative to the current directory.
  return ParseServiceConfig(ToString(*text), dir.empty() ? "." : dir);
}

}  // namespace tolvex::signservice
