/*
 * Parses the signing configuration from YAML text into a SignConfig, and checks its service
 * address. ParseSignConfig loads the text with yaml-cpp and hands the root to Decode. It turns any
 * exception into an error prefixed with "yaml: PATH:" and, where the reader gives a position, a
 * one-based line. KindError builds the same prefix for nodes of the wrong shape. CheckServiceHost
 * works separately on a config already decoded.
 */
#include "sign/config.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>

#include "client/redact.h"
#include "flags/quote.h"

namespace tolvex::sign {
namespace {

// Anything that is neither a list nor a map is reported as !!str, so a top-level number gives
// "cannot unmarshal !!str into SignConfig".
std::string KindTag(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

std::string LinePrefix(std::string_view path, const YAML::Mark& mark) {
  std::string prefix = "yaml: " + std::string(path) + ": ";
  if (mark.is_null()) return prefix;
  return prefix + "line " + std::to_string(mark.line + 1) + ": ";
}

Status KindError(std::string_view path, const YAML::Node& node,
                 const std::string& target) {
  return Error(LinePrefix(path, node.Mark()) + "cannot unmarshal " +
               KindTag(node) + " into " + target);
}

StatusOr<SignConfig> Decode(const YAML::Node& root, std::string_view path) {
  SignConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) return KindError(path, root, "SignConfig");
  for (const auto& entry : root) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    // Non-scalar keys cannot name a member and are skipped, as are unknown keys below, whatever
    // the shape of their value.
    if (!key.IsScalar()) continue;
    std::string* member = nullptr;
    const std::string& name = key.Scalar();
    if (name == "host") member = &config.Host;
    if (name == "cert") member = &config.Cert;
    if (name == "appid") member = &config.Appid;
    if (name == "secret") member = &config.Secret;
    if (member == nullptr) continue;
    // A null value, such as "host:" with nothing after it, leaves the member empty.
    if (value.IsNull()) continue;
    if (!value.IsScalar()) return KindError(path, value, "string");
    // The text as written: 0012 stays 0012 and true stays true.
    *member = value.Scalar();
  }
  return config;
}

}  // namespace

StatusOr<SignConfig> ParseSignConfig(std::string_view text,
                                     std::string_view path) {
  // yaml-cpp reports malformed input and misuse by exceptions; none of them
  // may leave this unit.
  try {
    return Decode(YAML::Load(std::string(text)), path);
  } catch (const YAML::Exception& e) {
    return Error(LinePrefix(path, e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Error("yaml: " + std::string(path) + ": " + e.what());
  }
}

Status CheckServiceHost(const SignConfig& config, std::string_view path) {
  const std::string& host = config.Host;
  if (host.empty()) {
    return Error(std::string(path) +
                 ": host is empty; it must be the signing service's address, "
                 "beginning with https:// or http://");
  }
  // Schemes compare without regard to case, as URLs define them.
  auto starts_with = [&host](std::string_view scheme) {
    if (host.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (starts_with("https://") || starts_with("http://")) return OkStatus();
  return Error(std::string(path) + ": host " +
               flags::Quote(client::RedactUrl(host)) +
               " does not begin with https:// or http://");
}

}  // namespace tolvex::sign
