#ifndef TOLVEX_CMD_VERIFY_H_
#define TOLVEX_CMD_VERIFY_H_

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::cmd {

// The signature check: verifies the content of a signature file against the
// file's whole-file digest or its chunk digest (exactly one is not empty).
// A failing signature has printed its message already when this returns.
Status verify(ByteView sign_file, ByteView digest, ByteView chunk_digest);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_VERIFY_H_
