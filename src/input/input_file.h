#ifndef TOLVEX_INPUT_INPUT_FILE_H_
#define TOLVEX_INPUT_INPUT_FILE_H_

#include <time.h>

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "base/status.h"
#include "sha256/digest_pass.h"
#include "sha256/sha256.h"

namespace tolvex::input {

// The file of -f, open for its digests, with what it was when opened.
struct InputFile {
  File file;
  int64_t size = 0;  // bytes; for a block device its size in bytes
  bool block_device = false;
  struct timespec mtime {};
};

// Opens the file to sign: a regular file, or a directory, whose digest then
// fails at reading. Never opens anything else, so that a FIFO or a device
// is refused without blocking or side effects. Fails with "open PATH:
// reason", "open PATH: not a regular file" or, for a block device, "sign
// PATH: a block device can be verified but not signed".
StatusOr<InputFile> OpenFileToSign(const std::string& path);

// Opens the file to verify: a regular file, a directory (as above) or a
// block device (sized with BLKGETSIZE64), without blocking. Fails with
// "open PATH: reason" or "open PATH: not a regular file or block device".
StatusOr<InputFile> OpenFileToVerify(const std::string& path);

// One digest pass over input (DigestPass with request), then the check that
// the file did not change meanwhile: the bytes read must be the size taken
// at opening, and the size and modification time must still be those.
// Fails with DigestPass's errors, "stat PATH: reason" or
// "file PATH changed while it was hashed".
StatusOr<sha256::FileDigests> DigestUnchanged(
    InputFile& input, const sha256::PassRequest& request);

// The verification run's digest of a file below the chunk threshold: the
// whole-file digest, failing with "failed to sha256 file" when reading
// fails and with DigestUnchanged's own errors otherwise.
StatusOr<Bytes> WholeDigestToVerify(InputFile& input,
                                    const sha256::ProgressFn& progress = {});

// The verification run's digest of a larger file: the chunk digest, failing
// as DigestPass does for it (a read error printed first) or with
// DigestUnchanged's own errors.
StatusOr<Bytes> ChunkDigestToVerify(InputFile& input,
                                    const sha256::ProgressFn& progress = {});

// The configuration file (at most 64 KiB) and the signature file (at most
// 64 MiB), read in memory bounded by their limit. Fail with the open or
// read error, or with "configuration file PATH is larger than 64 KiB" and
// "signature file PATH is larger than 64 MiB". ReadRegularSignatureFile
// also refuses anything but a regular file, as ReadFileBounded's
// regular_only does.
StatusOr<Bytes> ReadConfigFile(const std::string& path);
StatusOr<Bytes> ReadSignatureFile(const std::string& path);
StatusOr<Bytes> ReadRegularSignatureFile(const std::string& path);

}  // namespace tolvex::input

#endif  // TOLVEX_INPUT_INPUT_FILE_H_
