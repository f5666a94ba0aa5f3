/*
 * Parses the verifier's command line into Args and supplies its usage and help texts. ParseArgs
 * first scans for --help or --version, which win wherever they stand up to "--". It then walks the
 * options, collecting files, and finally checks which options exclude each other before choosing
 * the mode. IsOldForm separately tells whether the arguments use the older option names.
 */
#include "verify/args.h"

#include <array>
#include <optional>

#include "verify/time_stamp.h"

namespace tolvex::verify {
namespace {

// Names IsOldForm matches after one or two leading dashes, with any "=value" cut off.
constexpr std::array<std::string_view, 5> kOldOptions = {"f", "s", "conf",
                                                         "tsa", "h"};

// The name of a long option "--name" or "--name=value"; nullopt for anything
// else.
std::optional<std::string_view> LongName(std::string_view arg) {
  // Needs at least one character after "--". For "--show=a.sig" the '=' is at 6, so the name is
  // the 4 characters "show"; "--=x" gives an empty name, which ParseArgs reports as unknown.
  if (arg.size() < 3 || arg.substr(0, 2) != "--") return std::nullopt;
  return arg.substr(2, arg.find('=') == std::string_view::npos
                           ? std::string_view::npos
                           : arg.find('=') - 2);
}

}  // namespace

// Matches "-f", "--conf" and "-tsa=x" alike. It does not know which options take values, so an
// "-h" given as a value counts too; the scan stops at "--".
bool IsOldForm(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    std::string_view name = a;
    if (name.size() < 2 || name[0] != '-') continue;
    name.remove_prefix(name.substr(0, 2) == "--" ? 2 : 1);
    name = name.substr(0, name.find('='));
    for (std::string_view old : kOldOptions) {
      if (name == old) return true;
    }
  }
  return false;
}

StatusOr<Args> ParseArgs(const std::vector<std::string>& args) {
  // Help and version win wherever they stand, up to a "--".
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-help") return Args{.mode = Mode::kHelp};
    if (a == "--version") return Args{.mode = Mode::kVersion};
  }
  Args out;
  bool show = false;
  bool quiet = false;
  bool verbose = false;
  bool signature_given = false;
  bool manifest_given = false;
  size_t i = 0;
  // i lives outside the loop so that, after a "--", the remaining arguments are taken as files
  // below.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" and anything not starting with '-' is a file.
    if (a.size() < 2 || a[0] != '-') {
      out.files.push_back(a);
      continue;
    }
    if (a == "-q") {
      quiet = true;
      continue;
    }
    if (a == "-v") {
      verbose = true;
      continue;
    }
    // Single-dash words other than -q and -v, like "-f", get no name here and are refused as
    // unknown.
    std::optional<std::string_view> name = LongName(a);
    if (!name) return Error("unknown option " + a);
    const bool attached = a.find('=') != std::string::npos;
    // The value of an option that takes one: after "=", or the next
    // argument whatever it looks like.
    const auto value = [&](std::string* into) -> Status {
      if (attached) {
        *into = a.substr(a.find('=') + 1);
      } else if (i + 1 < args.size()) {
        *into = args[++i];
      } else {
        return Error("--" + std::string(*name) + " needs a value");
      }
      if (into->empty()) {
        return Error("--" + std::string(*name) + " needs a value");
      }
      return OkStatus();
    };
    // Flags refuse "=value", so "--json=yes" is an error. Repeating a flag is allowed, unlike
    // --signature and --manifest.
    const auto flag = [&](bool* into) -> Status {
      if (attached) {
        return Error("--" + std::string(*name) + " takes no value");
      }
      *into = true;
      return OkStatus();
    };
    Status status;
    if (*name == "signature") {
      if (signature_given) return Error("--signature given twice");
      signature_given = true;
      status = value(&out.signature);
    } else if (*name == "manifest") {
      if (manifest_given) return Error("--manifest given twice");
      manifest_given = true;
      status = value(&out.manifest);
    } else if (*name == "show") {
      // --show=SIG names a file as well.
      if (attached) {
        std::string file;
        status = value(&file);
        if (status.ok()) out.files.push_back(file);
      }
      show = true;
    } else if (*name == "ignore-missing") {
      status = flag(&out.ignore_missing);
    } else if (*name == "require-timestamp") {
      status = flag(&out.require_timestamp);
    } else if (*name == "json") {
      status = flag(&out.json);
    } else if (*name == "quiet") {
      status = flag(&quiet);
    } else if (*name == "verbose") {
      status = flag(&verbose);
    } else {
      return Error("unknown option --" + std::string(*name));
    }
    if (!status.ok()) return status;
  }
  // Everything after "--" is a file, even "--help".
  for (; i < args.size(); ++i) out.files.push_back(args[i]);

  if (quiet && verbose)
    return Error("--quiet and --verbose exclude each other");
  out.verbosity = quiet     ? Verbosity::kQuiet
                  : verbose ? Verbosity::kVerbose
                            : Verbosity::kNormal;
  // The checks run in a fixed order, so with several conflicts only the first is reported.
  if (show) {
    if (manifest_given)
      return Error("--show and --manifest exclude each other");
    if (signature_given) {
      return Error(
          "--show takes the signature files themselves, not --signature");
    }
    if (out.ignore_missing) return Error("--ignore-missing needs --manifest");
    if (out.require_timestamp) {
      return Error("--require-timestamp asks a verification, not --show");
    }
    if (out.files.empty()) return Error("no signature file given to --show");
    out.mode = Mode::kShow;
    return out;
  }
  // The files come from SUMS, so none may be named on the command line.
  if (manifest_given) {
    if (!out.files.empty()) {
      return Error("--manifest checks the files SUMS lists; got " +
                   out.files.front() + " as well");
    }
    out.mode = Mode::kManifest;
    return out;
  }
  // Repeated here because the --show branch has returned and the manifest branch has not run.
  if (out.ignore_missing) return Error("--ignore-missing needs --manifest");
  if (out.files.empty()) return Error("no FILE given");
  if (signature_given && out.files.size() > 1) {
    return Error("--signature names the signature of one FILE; got " +
                 std::to_string(out.files.size()) + " files");
  }
  return out;
}

std::string_view UsageText() {
  return "Usage: tolvex-iso-verify [OPTIONS] FILE...\n"
         "       tolvex-iso-verify [OPTIONS] --signature SIG FILE\n"
         "       tolvex-iso-verify [OPTIONS] --manifest SUMS "
         "[--ignore-missing]\n"
         "       tolvex-iso-verify [--json] --show FILE_sign...\n"
         "       tolvex-iso-verify -f FILE -s SIGN_PATH   "
         "(tolvex-iso-sign's form)\n";
}

// The time-stamp roots are shown from the directory TsaDirBeside derives from trust_dir.
std::string HelpText(const std::string& trust_dir) {
  return std::string(UsageText()) +
         "\n"
         "Verifies each FILE against its PKCS #7 signature FILE_sign beside "
         "it (or SIG),\n"
         "and prints one verdict per file (FILE_sign given beside its FILE "
         "is its\n"
         "signature, not a file to verify). A signer is accepted only when "
         "its\n"
         "certificate chains to a trusted root in\n"
         "  " +
         trust_dir +
         "\n"
         "A time-stamp token in the signature is checked against the "
         "time-stamp roots in\n"
         "  " +
         TsaDirBeside(trust_dir) +
         "\n"
         "and the signer's certificates must have been valid at its time.\n"
         "\n"
         "Options:\n"
         "  --signature SIG   the signature of the one FILE, kept elsewhere\n"
         "  --manifest SUMS   verify SUMS against SUMS_sign (or SIG), then "
         "every file\n"
         "                    it lists (sha256sum format), relative to "
         "SUMS's directory\n"
         "  --ignore-missing  with --manifest: skip listed files that do not "
         "exist\n"
         "  --require-timestamp  a good signature without a time-stamp token "
         "is bad\n"
         "  --show            print what the signature files hold, without "
         "verifying\n"
         "  --json            one JSON object per file on standard output, "
         "nothing else\n"
         "  -q, --quiet       print failures only\n"
         "  -v, --verbose     print the digests, the signer and the root as "
         "well\n"
         "  --help            show this help and exit\n"
         "  --version         show the version and exit\n"
         "\n"
         "Exit status: 0 all good, 1 a bad or untrusted signature (or a "
         "malformed\n"
         "one), 2 usage error, 3 an input could not be read; with several "
         "files, 1\n"
         "if any signature is bad, else 3 if any input could not be read.\n";
}

}  // namespace tolvex::verify
