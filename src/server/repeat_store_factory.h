#ifndef TOLVEX_SERVER_REPEAT_STORE_FACTORY_H_
#define TOLVEX_SERVER_REPEAT_STORE_FACTORY_H_

#include <memory>

#include "base/status.h"
#include "server/metrics.h"
#include "server/repeat_store.h"
#include "server/server_config.h"

namespace tolvex::server {

// The repeat store that config names: nullptr for memory (the sign
// handler's own), a RedisRepeatStore for redis, connected or trying to.
// Fails only when the password cannot be read ("WHERE: reason"); an
// unreachable server is the store's state, not an error. metrics may be
// null; it must outlive the store.
[[nodiscard]] StatusOr<std::shared_ptr<RepeatStore>> MakeRepeatStore(
    const SharedStoreConfig& config, Metrics* metrics);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REPEAT_STORE_FACTORY_H_
