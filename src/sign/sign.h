#ifndef TOLVEX_SIGN_SIGN_H_
#define TOLVEX_SIGN_SIGN_H_

#include <cstdint>
#include <string>

#include "base/status.h"

namespace tolvex::sign {

// The signing run: digests the file at the absolute path, asks the signing
// service at host for its signature with the -tsa value tsa, checks that the
// answer is a signature of the file (with every step of a verification but
// the chain to the trusted store) and writes it to the path with "_sign"
// appended. When host_check (the configuration's verdict on host) failed,
// the service is not asked and its message stands for the transfer error.
// Prints its digest lines and the reason of a failed request; gives an
// error whose message the caller prints.
Status clientSign(const std::string& path, const std::string& host,
                  const std::string& cert, const std::string& appid,
                  const std::string& secret, int64_t tsa,
                  const Status& host_check);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_SIGN_H_
