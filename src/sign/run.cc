#include "sign/run.h"

#include <ctime>
#include <deque>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"
#include "base/print.h"
#include "base/status.h"
#include "cert/trust_store.h"
#include "flags/flags.h"
#include "input/input_file.h"
#include "input/progress.h"
#include "sha256/digest_pass.h"
#include "sha256/sha256.h"
#include "sign/config.h"
#include "sign/options.h"
#include "sign/paths.h"
#include "sign/sign.h"
#include "sign/usage.h"
#include "sign/verify.h"

namespace tolvex::sign {
namespace {

// Whole seconds since the Unix epoch; elapsed times are differences of two.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The verification run's file stays open until the process ends, as the
// design keeps it (its run never closes the file). Nothing in the run needs
// it after the digest; it is kept because what it changes shows outside the
// process only: a block device, or a file removed meanwhile, stays held
// until exit, and its close (which a network file system may fail) is left
// to the exit, unreported, as it always was. The reference stays valid as
// long.
input::InputFile& KeepOpenUntilExit(input::InputFile file) {
  static auto* kept = new std::deque<input::InputFile>();
  kept->push_back(std::move(file));
  return kept->back();
}

// Steps of the signing run up to and including clientSign; the caller
// prints the error.
Status SignSteps(const Options& options) {
  StatusOr<std::string> conf_path = AbsolutePath(options.conf);
  if (!conf_path.ok()) return conf_path.status();
  StatusOr<Bytes> conf_text = input::ReadConfigFile(*conf_path);
  if (!conf_text.ok()) return conf_text.status();
  StatusOr<SignConfig> config =
      ParseSignConfig(ToString(*conf_text), *conf_path);
  if (!config.ok()) return config.status();
  StatusOr<std::string> path = AbsolutePath(options.f);
  if (!path.ok()) return path.status();
  // A host that cannot be reached fails at the request step, after the
  // digest lines, with a message that names the file and the key.
  return clientSign(*path, config->Host, config->Cert, config->Appid,
                    config->Secret, options.tsa,
                    CheckServiceHost(*config, *conf_path));
}

// The signing run; true when it succeeded.
bool SignRun(const Options& options) {
  int64_t start = Now();
  Status status = SignSteps(options);
  if (!status.ok()) {
    PrintLine({status});
    return false;
  }
  PrintLine({"all time:", Now() - start});
  return true;
}

// Steps of the verification run from its paths to verify, printing the
// digest lines; the caller prints the error.
Status VerifySteps(const Options& options) {
  StatusOr<std::string> path = AbsolutePath(options.f);
  if (!path.ok()) return path.status();
  StatusOr<std::string> sign_path = AbsolutePath(options.s);
  if (!sign_path.ok()) return sign_path.status();
  StatusOr<input::InputFile> opened = input::OpenFileToVerify(*path);
  if (!opened.ok()) return opened.status();
  input::InputFile& file = KeepOpenUntilExit(std::move(*opened));
  const int64_t size = file.size;

  Bytes digest;
  Bytes chunk_digest;
  if (size < sha256::chunkThreshold) {
    StatusOr<Bytes> d = input::WholeDigestToVerify(file);
    if (!d.ok()) return d.status();
    digest = std::move(*d);
    PrintLine({*path, "\n[digest]:", digest, "\n[fileSize]:", size});
  } else {
    int64_t chunk_start = Now();
    input::ProgressLine progress(size, input::kChunkDigestLabel);
    StatusOr<Bytes> d = input::ChunkDigestToVerify(file, progress.Callback());
    progress.Erase();
    if (!d.ok()) return d.status();
    chunk_digest = std::move(*d);
    PrintLine({"chunkTime: ", Now() - chunk_start});
    PrintLine({*path, "\n[digestChunk]:", chunk_digest, "\n[fileSize]:", size});
  }

  StatusOr<Bytes> sign_file = input::ReadSignatureFile(*sign_path);
  if (!sign_file.ok()) return sign_file.status();
  int64_t verify_start = Now();
  // A refused signature's message is printed by verify and, as the error
  // returned here, once more by VerifyRun: the design prints it twice.
  Status status = verify(*sign_file, digest, chunk_digest);
  if (!status.ok()) return status;
  PrintLine({"verify time:", Now() - verify_start});
  return OkStatus();
}

// The verification run; true when it succeeded.
bool VerifyRun(const Options& options) {
  // The trusted roots are read before the run's clock starts, as they were
  // at start-up, so that no elapsed time printed counts them.
  cert::LoadTrustStoreOnce();
  int64_t start = Now();
  Status status = VerifySteps(options);
  if (!status.ok()) {
    PrintLine({status});
    return false;
  }
  PrintLine({"all time:", Now() - start});
  return true;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  Options options;
  flags::FlagSet flags;
  RegisterOptions(flags, &options);
  flags.SetUsage([&flags] { usage(flags); });
  switch (flags.Parse(args)) {
    case flags::ParseOutcome::kHelp:
      return 0;
    case flags::ParseOutcome::kError:
      return 2;
    case flags::ParseOutcome::kOk:
      break;
  }
  if (options.h) {
    usage(flags);
    return 0;
  }

  bool result = false;
  if (!options.f.empty() && !options.conf.empty()) {
    // A failed signing run ends the sequence: nothing is verified.
    if (!SignRun(options)) return 255;
    result = true;
  }
  if (!options.f.empty() && !options.s.empty()) {
    if (VerifyRun(options)) result = true;
  }
  return result ? 0 : 255;
}

}  // namespace tolvex::sign
