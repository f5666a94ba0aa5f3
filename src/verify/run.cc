/*
 * Runs the verifier's command line. Main hands arguments in the older signing tool's form to
 * sign::Main, and parses the rest and dispatches on the parsed mode. Files checks each named file
 * against FILE_sign or one given signature. ManifestRun checks the manifest's own signature first
 * and only then each file it lists. Show inspects signature files without verifying them. Files
 * and ManifestRun print through a Printer, which folds every verdict's exit status into the run's
 * status with CombinedStatus. Show does the same folding itself.
 */
#include "verify/run.h"

#include <algorithm>
#include <string_view>

#include "base/print.h"
#include "input/input_file.h"
#include "sign/run.h"
#include "verify/args.h"
#include "verify/check.h"
#include "verify/manifest.h"
#include "verify/show.h"
#include "verify/verdict.h"

namespace tolvex::verify {
namespace {

// Prints verdicts as the options ask and keeps the exit status.
class Printer {
 public:
  explicit Printer(const Args& args) : args_(args) {}

  // The status is combined before the quiet check, so a verdict that quiet mode hides still
  // counts. Quiet hides only verdicts whose status is 0.
  void Print(const Verdict& v) {
    const int status = ExitStatus(v.reason);
    status_ = CombinedStatus(status_, status);
    if (args_.verbosity == Verbosity::kQuiet && status == 0) return;
    WriteStdout(args_.json
                    ? VerdictJson(v)
                    : VerdictText(v, args_.verbosity == Verbosity::kVerbose));
  }

  int status() const { return status_; }

 private:
  // Held by reference, so a Printer must not outlive the Args it was built from.
  const Args& args_;
  int status_ = 0;
};

// Whether file is the signature of another of the files given: FILE_sign
// beside FILE, as in "tolvex-iso-verify image.iso image.iso_sign", the form
// other verifiers take. It is then FILE's signature, not a file to verify.
bool SignatureOfAnother(const std::string& file,
                        const std::vector<std::string>& files) {
  // For the files {"a.iso", "a.iso_sign"}, "a.iso_sign" strips to "a.iso", which is listed, so it
  // is treated as a signature. A lone "b_sign" is still verified as a file.
  constexpr std::string_view kSuffix = "_sign";
  if (!file.ends_with(kSuffix)) return false;
  const std::string signed_file = file.substr(0, file.size() - kSuffix.size());
  return std::find(files.begin(), files.end(), signed_file) != files.end();
}

int Files(const Args& args) {
  Printer printer(args);
  for (const std::string& file : args.files) {
    // Skipping applies only when no signature was given. With one given, every file, FILE_sign
    // names included, is checked against it.
    if (args.signature.empty() && SignatureOfAnother(file, args.files)) {
      continue;
    }
    SignaturePath sig = args.signature.empty()
                            ? SignaturePath{file + "_sign", true}
                            : SignaturePath{args.signature, false};
    printer.Print(CheckSignedFile(file, sig, args.require_timestamp));
  }
  return printer.status();
}

int ManifestRun(const Args& args) {
  Printer printer(args);
  const SignaturePath sig = args.signature.empty()
                                ? SignaturePath{args.manifest + "_sign", true}
                                : SignaturePath{args.signature, false};
  // CheckManifest fills content, and only that buffer is parsed below. The manifest file is not
  // read a second time here.
  Bytes content;
  Verdict manifest =
      CheckManifest(args.manifest, sig, &content, args.require_timestamp);
  printer.Print(manifest);
  // Nothing the manifest lists is read unless its signature is good.
  if (manifest.reason != Reason::kOk) return printer.status();

  Manifest parsed = ParseManifest(ToString(content));
  // The lines in their order, errors among them.
  size_t e = 0;
  size_t verified = 0;
  size_t listed = 0;
  const auto print_errors_before = [&](size_t line) {
    for (; e < parsed.errors.size() && parsed.errors[e].line < line; ++e) {
      printer.Print(ManifestLineVerdict(args.manifest, parsed.errors[e]));
    }
  };
  for (const ManifestEntry& entry : parsed.entries) {
    print_errors_before(entry.line);
    ++listed;
    Verdict v = CheckListed(args.manifest, entry, args.ignore_missing);
    // A kSkipped verdict counts as listed but not verified.
    if (v.reason != Reason::kSkipped) ++verified;
    printer.Print(v);
  }
  // SIZE_MAX flushes every error that comes after the last entry.
  print_errors_before(SIZE_MAX);
  // A list with no entries and no bad lines is malformed. One with only bad lines has already
  // reported them and gets no extra verdict. Entries that were all skipped give kNothingVerified,
  // so an all-missing list cannot exit 0.
  if (listed == 0 && parsed.errors.empty()) {
    Verdict none;
    none.file = args.manifest;
    none.manifest = args.manifest;
    none.reason = Reason::kMalformed;
    none.message = "BAD: it lists no file";
    printer.Print(none);
  } else if (listed > 0 && verified == 0) {
    Verdict none;
    none.file = args.manifest;
    none.manifest = args.manifest;
    none.reason = Reason::kNothingVerified;
    none.message = "BAD: no listed file was verified: every one is missing";
    printer.Print(none);
  }
  return printer.status();
}

int Show(const Args& args) {
  int status = 0;
  for (const std::string& path : args.files) {
    StatusOr<Bytes> content = input::ReadSignatureFile(path);
    if (!content.ok()) {
      Verdict v;
      v.file = path;
      v.signature = path;
      // A missing file and an unreadable one map to different reasons, which ExitStatus may rank
      // differently.
      v.reason = content.status().code() == StatusCode::kNotFound
                     ? Reason::kMissingSignature
                     : Reason::kUnreadable;
      v.message = "cannot read: " + content.status().message();
      v.detail = content.status().message();
      status = CombinedStatus(status, ExitStatus(v.reason));
      WriteStdout(args.json ? VerdictJson(v) : VerdictText(v, false));
      continue;
    }
    ShownFile shown = InspectSignatureFile(path, *content);
    // Any structural problem folds status 1 into the result, and the file's description is still
    // printed.
    if (!shown.problems.empty()) status = CombinedStatus(status, 1);
    WriteStdout(args.json ? ShownJson(shown) : ShownText(shown));
  }
  return status;
}

}  // namespace

int Main(const std::vector<std::string>& args, const std::string& trust_dir) {
  // Old-form arguments skip ParseArgs entirely, so sign::Main's own exit codes apply to them.
  if (IsOldForm(args)) return sign::Main(args);
  StatusOr<Args> parsed = ParseArgs(args);
  if (!parsed.ok()) {
    WriteStderr(std::string(kProgram) + ": " + parsed.status().message() +
                "\n" + std::string(UsageText()) + "Run '" + kProgram +
                " --help' for the options.\n");
    return 2;
  }
  switch (parsed->mode) {
    case Mode::kHelp:
      WriteStdout(HelpText(trust_dir));
      return 0;
    case Mode::kVersion:
      WriteStdout(std::string(kProgram) + " " + TOLVEX_VERSION + "\n");
      return 0;
    case Mode::kFiles:
      return Files(*parsed);
    case Mode::kManifest:
      return ManifestRun(*parsed);
    case Mode::kShow:
      return Show(*parsed);
  }
  // Reached only for a mode value outside the handled enumerators, which is treated like a usage
  // error.
  return 2;
}

}  // namespace tolvex::verify
