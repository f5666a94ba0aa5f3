/*
 * A five-string clientSign that ignores its arguments and always returns an error.
 */
#include "cmd/sign.h"

namespace tolvex::cmd {

Status clientSign(const std::string&, const std::string&, const std::string&,
                  const std::string&, const std::string&) {
  return Error("signing is not built yet");
}

}  // namespace tolvex::cmd
