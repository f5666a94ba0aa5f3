#include "cmd/verify.h"

namespace tolvex::cmd {

Status verify(ByteView, ByteView, ByteView) {
  return Error("signature verification is not built yet");
}

}  // namespace tolvex::cmd
