#include "input/input_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvex::input {
namespace {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kConfigLimit = 64 * kKiB;
constexpr size_t kSignatureLimit = 64 * kMiB;

// A limit as its message names it: "64 KiB", "64 MiB".
std::string LimitText(size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes / kKiB) + " KiB";
}

enum class Accept { kRegularFile, kRegularFileOrBlockDevice };

// A directory opens without blocking and fails at its first read, with the
// messages it has always given: "failed to sha256 file" in a verification,
// "read PATH: is a directory" in a signing run.
bool Accepted(mode_t mode, Accept accept) {
  return S_ISREG(mode) || S_ISDIR(mode) ||
         (accept == Accept::kRegularFileOrBlockDevice && S_ISBLK(mode));
}

Status NotAccepted(const std::string& path, mode_t mode, Accept accept) {
  if (accept == Accept::kRegularFile) {
    // Its signature would go next to the device node, mostly into /dev.
    if (S_ISBLK(mode)) {
      return Error("sign " + path +
                   ": a block device can be verified but not signed");
    }
    return Error("open " + path + ": not a regular file");
  }
  return Error("open " + path + ": not a regular file or block device");
}

StatusOr<int64_t> BlockDeviceSize(int fd, const std::string& path) {
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    return PathError("stat", path, errno);
  }
  return static_cast<int64_t>(bytes);
}

StatusOr<InputFile> OpenInput(const std::string& path, Accept accept) {
  // Looked at before it is opened: opening a FIFO waits for a writer, and
  // opening a device may act on it (a tape rewinds, a modem hangs up).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !Accepted(st.st_mode, accept)) {
    return NotAccepted(path, st.st_mode, accept);
  }
  int fd;
  do {
    // Should it have been swapped for a FIFO meanwhile, this open does not
    // wait; the check below then refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  InputFile input;
  input.file = File::Adopt(fd, path);
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!Accepted(st.st_mode, accept)) {
    return NotAccepted(path, st.st_mode, accept);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  input.mtime = st.st_mtim;
  input.block_device = S_ISBLK(st.st_mode);
  if (input.block_device) {
    StatusOr<int64_t> size = BlockDeviceSize(fd, path);
    if (!size.ok()) return size.status();
    input.size = *size;
  } else {
    input.size = static_cast<int64_t>(st.st_size);
  }
  return input;
}

// The file must have given exactly the bytes its size promised, and must
// still have that size and modification time: otherwise the digests
// describe no version of the file that ever existed whole.
Status CheckUnchanged(const InputFile& input, int64_t bytes_read) {
  const std::string& path = input.file.name();
  const Status changed = Error("file " + path + " changed while it was hashed");
  if (bytes_read != input.size) return changed;
  struct stat st;
  if (::fstat(input.file.fd(), &st) != 0) {
    return PathError("stat", path, errno);
  }
  int64_t size = static_cast<int64_t>(st.st_size);
  if (input.block_device) {
    StatusOr<int64_t> device_size = BlockDeviceSize(input.file.fd(), path);
    if (!device_size.ok()) return device_size.status();
    size = *device_size;
  }
  if (size != input.size || st.st_mtim.tv_sec != input.mtime.tv_sec ||
      st.st_mtim.tv_nsec != input.mtime.tv_nsec) {
    return changed;
  }
  return OkStatus();
}

// The signature file at path, bounded by its limit.
StatusOr<Bytes> ReadSignature(const std::string& path, bool regular_only) {
  return ReadFileBounded(
      path, kSignatureLimit,
      {.regular_only = regular_only,
       .too_large = "signature file " + path + " is larger than " +
                    LimitText(kSignatureLimit)});
}

}  // namespace

StatusOr<InputFile> OpenFileToSign(const std::string& path) {
  return OpenInput(path, Accept::kRegularFile);
}

StatusOr<InputFile> OpenFileToVerify(const std::string& path) {
  return OpenInput(path, Accept::kRegularFileOrBlockDevice);
}

StatusOr<sha256::FileDigests> DigestUnchanged(
    InputFile& input, const sha256::PassRequest& request) {
  StatusOr<sha256::FileDigests> digests =
      sha256::DigestPass(input.size, input.file, request);
  if (!digests.ok()) return digests.status();
  Status unchanged = CheckUnchanged(input, digests->bytes_read);
  if (!unchanged.ok()) return unchanged;
  return digests;
}

StatusOr<Bytes> WholeDigestToVerify(InputFile& input,
                                    const sha256::ProgressFn& progress) {
  StatusOr<sha256::FileDigests> digests = sha256::DigestPass(
      input.size, input.file, {.whole = true, .progress = progress});
  // A pass for the whole-file digest alone fails only when reading or
  // hashing fails, which the whole-file digest of a path reports so.
  if (!digests.ok()) return Error("failed to sha256 file");
  Status unchanged = CheckUnchanged(input, digests->bytes_read);
  if (!unchanged.ok()) return unchanged;
  return std::move(digests->whole);
}

StatusOr<Bytes> ChunkDigestToVerify(InputFile& input,
                                    const sha256::ProgressFn& progress) {
  StatusOr<sha256::FileDigests> digests = DigestUnchanged(
      input, {.chunk = true, .print_read_error = true, .progress = progress});
  if (!digests.ok()) return digests.status();
  return std::move(digests->chunk);
}

StatusOr<Bytes> ReadConfigFile(const std::string& path) {
  return ReadFileBounded(
      path, kConfigLimit,
      {.too_large = "configuration file " + path + " is larger than " +
                    LimitText(kConfigLimit)});
}

StatusOr<Bytes> ReadSignatureFile(const std::string& path) {
  return ReadSignature(path, /*regular_only=*/false);
}

StatusOr<Bytes> ReadRegularSignatureFile(const std::string& path) {
  return ReadSignature(path, /*regular_only=*/true);
}

}  // namespace tolvex::input
