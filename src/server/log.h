#ifndef TOLVEX_SERVER_LOG_H_
#define TOLVEX_SERVER_LOG_H_

#include <string_view>

// The server's log: one line per event on standard error, which systemd
// puts into the journal. Never a secret. Any thread.
namespace tolvex::server {

void LogInfo(std::string_view text);
void LogError(std::string_view text);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_LOG_H_
