#ifndef TOLVEX_CMD_SIGN_H_
#define TOLVEX_CMD_SIGN_H_

#include <cstdint>
#include <string>

#include "base/status.h"

namespace tolvex::cmd {

// The signing run: digests the file at the absolute path, asks the signing
// service at host for its signature with the -tsa value tsa and writes it
// to the path with "_sign" appended. Prints its digest lines; gives an error
// whose message the caller prints.
Status clientSign(const std::string& path, const std::string& host,
                  const std::string& cert, const std::string& appid,
                  const std::string& secret, int64_t tsa);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_SIGN_H_
