/*
 * Prefixes each message with its level and writes it to standard error as one newline-terminated
 * line.
 */
#include "server/log.h"

#include <string>

#include "base/print.h"

namespace tolvex::server {

void LogInfo(std::string_view text) {
  WriteStderr("info: " + std::string(text) + "\n");
}

void LogError(std::string_view text) {
  WriteStderr("error: " + std::string(text) + "\n");
}

}  // namespace tolvex::server
