/*
 * Parses the command line of tolvex-iso-trust and dispatches to the list, add, remove and isolate
 * commands. TrustMain checks help first, then the leading options, then the command and its
 * argument count. Only after all of that does it open the root directory and call a command, so a
 * usage error leaves the filesystem alone. --tsa switches the TrustPaths to the time-stamp
 * directory beside the trusted one, while isolate walks both directories itself.
 */
#include "trust/cli.h"

#include <algorithm>
#include <optional>

#include "cert/trust_dir.h"
#include "trust/commands.h"
#include "trust/paths.h"
#include "trust/root.h"

namespace tolvex::trust {
namespace {

// Writes the problem line and then the whole usage to err; 2 is the usage-error exit status that
// TrustMain passes on.
int UsageError(const std::string& trust_dir, std::ostream& err,
               const std::string& problem) {
  err << kTrustProgram << ": " << problem << "\n" << TrustUsage(trust_dir);
  return 2;
}

}  // namespace

std::string TrustUsage(const std::string& trust_dir) {
  // trust_dir is a std::string, so the first literal plus trust_dir builds one string and every
  // later literal appends to it.
  return "Usage: tolvex-iso-trust [--root DIR] COMMAND [ARGS]\n"
         "\n"
         "Manages the trusted root certificates of tolvex-iso-sign in\n"
         "  " +
         trust_dir +
         "\n"
         "and keeps them out of the system's TLS roots (ca-certificates).\n"
         "\n"
         "and the trusted time-stamp roots of tolvex-iso-verify in\n"
         "  " +
         cert::TsaDirBeside(trust_dir) +
         "\n"
         "\n"
         "Commands:\n"
         "  list             show every entry of the directory: loaded, or "
         "skipped\n"
         "                   and why, with subject, issuer, validity, key, "
         "SHA-256\n"
         "                   fingerprint and whether it is a TLS root\n"
         "  add FILE [NAME]  install the certificate in FILE (PEM or DER) as\n"
         "                   NAME.crt (default: FILE's name without "
         "extension)\n"
         "                   and keep it out of ca-certificates\n"
         "  remove NAME      remove NAME.crt and its line in "
         "/etc/ca-certificates.conf\n"
         "  isolate          keep every *.crt of both directories out of "
         "ca-certificates\n"
         "                   and report those that are TLS roots now\n"
         "  list, add and remove work on the time-stamp roots' directory "
         "with --tsa\n"
         "  (given before or after the command).\n"
         "\n"
         "Options:\n"
         "  --root DIR       work inside DIR: the directory, "
         "/etc/ca-certificates.conf\n"
         "                   and /etc/ssl/certs are taken below it\n"
         "  -h, --help       show this help and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "Exit status: 0 success, 1 failure, 2 usage error.\n";
}

int TrustMain(const std::vector<std::string>& args,
              const std::string& trust_dir, std::ostream& out,
              std::ostream& err) {
  // Help wins wherever it stands, up to a "--".
  for (const std::string& a : args) {
    // Words after "--" are operands, so a file named -h there is read, not taken as help.
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      out << TrustUsage(trust_dir);
      return 0;
    }
  }
  std::string root;
  bool tsa = false;
  size_t i = 0;
  // Leaves i at the command. A non-option breaks, "--" breaks past itself, and --version answers
  // only when it comes before the command.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") {
      out << kTrustProgram << " " << TOLVEX_VERSION << "\n";
      return 0;
    }
    if (a == "--root") {
      if (i + 1 == args.size()) {
        return UsageError(trust_dir, err, "--root needs a directory");
      }
      // The next word is taken as the directory even when it starts with "-"; an empty one is
      // refused by the check at the loop's end.
      root = args[++i];
    } else if (a.rfind("--root=", 0) == 0) {
      root = a.substr(7);
    } else if (a == "--tsa") {
      // continue skips the empty-root check, which belongs to the two --root forms only; root
      // stays empty when no --root is given.
      tsa = true;
      continue;
    } else if (a == "--") {
      ++i;
      break;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(trust_dir, err, "unknown option " + a);
    } else {
      break;
    }
    // Reached only after a --root form, so it refuses "--root=" and an empty word after "--root".
    if (root.empty()) {
      return UsageError(trust_dir, err, "--root needs a directory");
    }
  }
  if (i == args.size()) return UsageError(trust_dir, err, "no command given");
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + i + 1, args.end());
  // --tsa may follow the command, before its arguments.
  if (!rest.empty() && rest[0] == "--tsa") {
    // Only the first word after the command is checked, before "--" is dropped, so "add -- --tsa"
    // keeps --tsa as a file name.
    tsa = true;
    rest.erase(rest.begin());
  }
  // "--" ends the options of a command, so that a file may start with "-".
  if (!rest.empty() && rest[0] == "--") rest.erase(rest.begin());
  const std::string tsa_dir = cert::TsaDirBeside(trust_dir);
  const TrustPaths paths = MakeTrustPaths(root, tsa ? tsa_dir : trust_dir);

  // A --tsa given after isolate has already been stripped from rest, so this check sees both
  // placements.
  if (command == "isolate" && tsa) {
    return UsageError(trust_dir, err,
                      "isolate covers the time-stamp roots already; no --tsa");
  }
  if (command == "list" || command == "isolate") {
    if (!rest.empty()) {
      return UsageError(trust_dir, err,
                        command + " takes no arguments, got " + rest[0]);
    }
  } else if (command == "add") {
    if (rest.empty() || rest.size() > 2) {
      return UsageError(trust_dir, err, "add needs FILE and an optional NAME");
    }
  } else if (command == "remove") {
    if (rest.size() != 1) {
      return UsageError(trust_dir, err, "remove needs one NAME");
    }
  } else {
    return UsageError(trust_dir, err, "unknown command " + command);
  }
  // Opened only after the command line has passed every check.
  StatusOr<RootDir> root_dir = RootDir::Open(paths.root);
  if (!root_dir.ok()) {
    err << kTrustProgram
        << ": cannot use the root directory: " << root_dir.status().message()
        << "\n";
    return 1;
  }
  if (command == "list") return TrustList(paths, *root_dir, out, err);
  if (command == "isolate") {
    // The time-stamp roots must never become TLS roots either.
    int status = TrustIsolate(paths, *root_dir, out, err);
    // Both passes run even when the first fails, and the larger status is returned, so a failure
    // of either gives 1.
    return std::max(
        status, TrustIsolate(MakeTrustPaths(root, tsa_dir), *root_dir, out, err,
                             /*quiet_when_empty=*/true));
  }
  if (command == "add") {
    std::optional<std::string> name;
    if (rest.size() == 2) name = rest[1];
    return TrustAdd(paths, *root_dir, rest[0], name, out, err);
  }
  return TrustRemove(paths, *root_dir, rest[0], out, err);
}

}  // namespace tolvex::trust
