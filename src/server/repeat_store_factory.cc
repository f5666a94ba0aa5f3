/*
 * Builds the repeat store that a shared-store configuration names. The memory type yields an empty
 * pointer, so the sign handler keeps its own store. Otherwise a Redis-backed store is built from
 * the configuration's connection options, key namespace and per-appid cap.
 */
#include "server/repeat_store_factory.h"

#include "server/redis_repeat_store.h"

namespace tolvex::server {

StatusOr<std::shared_ptr<RepeatStore>> MakeRepeatStore(
    const SharedStoreConfig& config, Metrics* metrics) {
  if (config.type == SharedStoreConfig::Type::kMemory) {
    return std::shared_ptr<RepeatStore>();
  }
  RedisStoreOptions options;
  options.endpoint.host = config.host;
  options.endpoint.port = config.port;
  options.endpoint.unix_path = config.unix_path;
  options.endpoint.user = config.user;
  options.endpoint.timeout_ms = config.timeout_ms;
  if (config.password) {
    StatusOr<std::string> password = ReadSecret(*config.password);
    // A password that cannot be read is the only failure, and ReadSecret's message already names
    // where the source was configured.
    if (!password.ok()) return password.status();
    options.endpoint.password = std::move(*password);
  }
  options.key_namespace = config.key_namespace;
  options.max_entries_per_appid = config.max_entries_per_appid;
  return std::shared_ptr<RepeatStore>(
      std::make_shared<RedisRepeatStore>(std::move(options), metrics));
}

}  // namespace tolvex::server
