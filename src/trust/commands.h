#ifndef TOLVEX_TRUST_COMMANDS_H_
#define TOLVEX_TRUST_COMMANDS_H_

#include <optional>
#include <ostream>
#include <string>

#include "cert/trust_dir.h"
#include "trust/paths.h"
#include "trust/root.h"

namespace tolvex::trust {

// The commands of tolvex-iso-trust, on paths taken inside root. Each writes
// its report to out and its errors (one line each, "tolvex-iso-trust:
// ..."), warnings and notes to err, and gives the exit status: 0 success, 1
// failure. An entry of the trusted directory whose name holds a control
// character is skipped with a warning. add, remove and isolate hold the
// lock kTrustLockFile while they read and change the directory and
// ca-certificates' configuration, so that runs at the same time take turns.

// Every entry of the trusted directory as the tool loads it, with the
// certificate's fields and its state in ca-certificates. A directory that
// does not exist is reported with 0 roots; one that cannot be listed
// otherwise is a failure.
int TrustList(const TrustPaths& paths, const RootDir& root, std::ostream& out,
              std::ostream& err);

// Installs the certificate of file (PEM or DER) as NAME.crt (name: the
// file's base name without extension when not given) and keeps it out of
// ca-certificates: the "!" line is written (the configuration created when
// missing) before the file, so that no moment has the file without its
// line. Nothing is left half-written on failure.
int TrustAdd(const TrustPaths& paths, const RootDir& root,
             const std::string& file, const std::optional<std::string>& name,
             std::ostream& out, std::ostream& err);

// Removes NAME.crt, then its lines in ca-certificates' configuration.
int TrustRemove(const TrustPaths& paths, const RootDir& root,
                const std::string& name, std::ostream& out, std::ostream& err);

// Keeps every *.crt of the directory out of ca-certificates, creating its
// configuration when missing, and reports the ones that are TLS roots now.
// A missing directory is no failure: there is nothing to isolate. With
// quiet_when_empty, a directory that is missing, outside ca-certificates'
// tree or holds no root gets no line (the time-stamp roots', which most
// machines leave empty).
int TrustIsolate(const TrustPaths& paths, const RootDir& root,
                 std::ostream& out, std::ostream& err,
                 bool quiet_when_empty = false);

// The prefix of every error line.
inline constexpr char kTrustProgram[] = "tolvex-iso-trust";

// Writes the error line "tolvex-iso-trust: MESSAGE" to err and gives the
// failure status, 1.
int Fail(std::ostream& err, const std::string& message);

// Opens the entries of the trusted directory inside root, for its scan.
cert::TrustDirOpener TrustDirInRoot(const TrustPaths& paths,
                                    const RootDir& root);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_COMMANDS_H_
