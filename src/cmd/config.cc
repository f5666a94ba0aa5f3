/*
 * Turns YAML text into a SignConfig. ParseSignConfig loads the document and catches yaml-cpp's
 * exceptions. Decode walks the top-level mapping and copies the four known scalar keys. KindTag
 * and LinePrefix build error messages that name the node's line and kind.
 */
#include "cmd/config.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>

namespace tolvex::cmd {
namespace {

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

std::string LinePrefix(const YAML::Mark& mark) {
  if (mark.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(mark.line + 1) + ": ";
}

Status KindError(const YAML::Node& node, const std::string& target) {
  return Error(LinePrefix(node.Mark()) + "cannot unmarshal " + KindTag(node) +
               " into " + target);
}

StatusOr<SignConfig> Decode(const YAML::Node& root) {
  SignConfig config;
  // An empty document loads as a null node and yields an all-empty config.
  if (root.IsNull()) return config;
  if (!root.IsMap()) return KindError(root, "SignConfig");
  for (const auto& entry : root) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    // Keys that are lists or mappings are skipped, not rejected.
    if (!key.IsScalar()) continue;
    std::string* member = nullptr;
    const std::string& name = key.Scalar();
    if (name == "host") member = &config.Host;
    if (name == "cert") member = &config.Cert;
    if (name == "appid") member = &config.Appid;
    if (name == "secret") member = &config.Secret;
    if (member == nullptr) continue;
    // A null value leaves the member as it was rather than clearing it.
    if (value.IsNull()) continue;
    if (!value.IsScalar()) return KindError(value, "string");
    // The text as written: 0012 stays 0012 and true stays true.
    *member = value.Scalar();
  }
  return config;
}

}  // namespace

StatusOr<SignConfig> ParseSignConfig(std::string_view text) {
  // yaml-cpp reports malformed input and misuse by exceptions; none of them
  // may leave this unit.
  try {
    return Decode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return Error(LinePrefix(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace tolvex::cmd
