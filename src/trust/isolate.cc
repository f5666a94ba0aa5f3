/*
 * Puts every *.crt of the trusted directory behind a "!" line in ca-certificates' configuration.
 * Holding the trust lock, it lists entry names and loads the TLS view (configuration text, states
 * and links). It collects the entries not yet disabled and those acting as TLS roots now, writes
 * the configuration once with ConfDisableAll, then reports. The lock Fd lives until the function
 * returns, so the listing, the view and the write all happen under it.
 */
#include <fcntl.h>

#include <string>
#include <vector>

#include "cert/trust_dir.h"
#include "trust/commands.h"
#include "trust/conf.h"
#include "trust/lock.h"
#include "trust/name.h"
#include "trust/tls.h"

namespace tolvex::trust {

int TrustIsolate(const TrustPaths& paths, const RootDir& root,
                 std::ostream& out, std::ostream& err, bool quiet_when_empty) {
  // Without conf_prefix no configuration line can name these files; this is answered before the
  // lock is taken.
  if (!paths.conf_prefix) {
    if (quiet_when_empty) return 0;
    out << "nothing to isolate: " << paths.dir << " is outside "
        << kCaCertificatesDir << ", which ca-certificates reads\n";
    return 0;
  }
  StatusOr<Fd> lock = LockTrustCommand(paths, root);
  if (!lock.ok()) return Fail(err, lock.status().message());
  // Names are all it takes: no file is read.
  cert::TrustDirScan scan =
      cert::ListTrustDir(paths.dir, TrustDirInRoot(paths, root));
  if (!scan.listed) {
    if (scan.error.code() == StatusCode::kNotFound) {
      if (quiet_when_empty) return 0;
      out << "nothing to isolate: " << paths.dir << " does not exist\n";
      return 0;
    }
    return Fail(err, "cannot list the trusted directory " + paths.dir + ": " +
                         scan.error.message());
  }
  StatusOr<TlsView> tls = TlsView::Load(paths, root);
  if (!tls.ok()) return Fail(err, tls.status().message());

  std::vector<std::string> kept_out;
  std::vector<std::string> enabled;
  size_t roots = 0;
  for (const cert::TrustDirEntry& e : scan.entries) {
    // A line break in a name would write a line of its own, one that could
    // enable another certificate.
    if (HasControlCharacter(e.name)) {
      err << kTrustProgram << ": " << ControlCharacterSkip(e.path) << "\n";
      continue;
    }
    // Only .crt files that are not directories count as roots.
    if (e.status == cert::EntryStatus::kDirectory ||
        !cert::HasCrtExtension(e.name)) {
      continue;
    }
    ++roots;
    const std::string entry = ConfEntry(paths, e.name);
    const std::string link = tls->LinkTo(e.name);
    const ConfState state = tls->StateOf(e.name);
    // A root acting as a TLS root now is reported once; a link, when present, is named rather than
    // the configuration line.
    if (!link.empty()) {
      enabled.push_back(entry + " (linked from " + link + ")");
    } else if (state == ConfState::kEnabled) {
      enabled.push_back(entry + " (enabled in " + paths.conf + ")");
    }
    // Both kAbsent and kEnabled need a "!" line; entries already disabled need no change.
    if (state != ConfState::kDisabled) kept_out.push_back(entry);
  }

  // roots counts only .crt files with clean names, so a directory holding only other files stays
  // silent too.
  if (quiet_when_empty && roots == 0) return 0;
  // Nothing is written when there is no configuration and no entry to keep out.
  if (!tls->conf_exists() && kept_out.empty()) {
    out << "ca-certificates is not configured (no " << paths.conf
        << "): nothing to isolate\n";
  } else if (!kept_out.empty()) {
    // Without a configuration, one is made: ca-certificates installed later
    // would otherwise enable every root here.
    const std::string conf = ConfDisableAll(
        tls->conf_exists() ? tls->conf_text() : std::string(), kept_out);
    if (Status s = WriteConf(root, paths.conf_in, conf); !s.ok()) {
      return Fail(err, "cannot update " + paths.conf + ": " + s.message());
    }
    if (!tls->conf_exists()) out << CreatedConfLine(paths) << "\n";
    for (const std::string& e : kept_out) {
      out << "kept out of ca-certificates: !" << e << "\n";
    }
  } else {
    // Every root is already disabled, so the file is left untouched.
    out << "all " << roots << " roots of " << paths.dir
        << " are kept out of ca-certificates\n";
  }
  // These were collected before the write, so they show the state the command found, with the
  // command that rebuilds the roots.
  if (!enabled.empty()) {
    for (const std::string& e : enabled) out << "TLS root now: " << e << "\n";
    out << "drop them from the TLS roots with: " << UpdateCommand(paths)
        << "\n";
  }
  return 0;
}

}  // namespace tolvex::trust
