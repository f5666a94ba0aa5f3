/*
 * Prints the contents of the trusted directory for a user. It scans the directory, asking for
 * details on skipped files too, and loads what ca-certificates currently makes of those files. It
 * then prints one status line per entry, followed by that entry's certificate fields when a
 * certificate was read, and its TLS-root state when that applies. It ends with a count of loaded
 * and skipped entries. The return value is 1 when the directory cannot be listed or the TLS view
 * fails to load, and 0 otherwise.
 */
#include <string>

#include "cert/cert_text.h"
#include "cert/trust_dir.h"
#include "cmd/trust_commands.h"
#include "cmd/trust_tls.h"

namespace tolvex::cmd {
namespace {

using cert::EntryStatus;
using cert::TrustDirEntry;

// The reason after "skipped: ", with what the user can do about it.
std::string SkipReason(const TrustDirEntry& e) {
  // Starts from the status's own text and adds a hint only for the statuses that have one. For
  // example, kTooLarge becomes the status text followed by " (over N bytes)", where N is
  // cert::kMaxTrustFileSize. kNotCrt gets the rename hint only when a certificate could still be
  // read from the file.
  std::string text = cert::EntryStatusText(e.status);
  switch (e.status) {
    case EntryStatus::kNotCrt:
      if (e.cert) text += " (holds a certificate: rename it to NAME.crt)";
      break;
    case EntryStatus::kNoPem:
      if (e.der) {
        text += " (holds a DER certificate: install it with " +
                std::string(kTrustProgram) + " add)";
      }
      break;
    case EntryStatus::kNotCertificate:
    case EntryStatus::kUnreadable:
      if (!e.detail.empty()) text += " (" + e.detail + ")";
      break;
    case EntryStatus::kTooLarge:
      text += " (over " + std::to_string(cert::kMaxTrustFileSize) + " bytes)";
      break;
    default:
      break;
  }
  return text;
}

// Pads "  label:" to 14 columns so that values line up. "  not before:" is 13 characters, so one
// space is added. A label longer than 11 characters would be cut by resize.
void Field(std::ostream& out, const std::string& label,
           const std::string& value) {
  std::string padded = "  " + label + ":";
  padded.resize(14, ' ');
  out << padded << value << "\n";
}

// Gives "yes" when either reason holds, and joins both when both do, as in "yes (enabled in CONF,
// linked from LINK)". Otherwise it says why the file is not a root, and suggests isolating it when
// the configuration exists but does not mention it.
std::string TlsState(const TrustPaths& paths, const TlsView& tls,
                     const std::string& name) {
  const std::string link = tls.LinkTo(name);
  const ConfState state = tls.StateOf(name);
  std::string why;
  if (state == ConfState::kEnabled) why = "enabled in " + paths.conf;
  if (!link.empty()) why += (why.empty() ? "" : ", ") + ("linked from " + link);
  if (!why.empty()) return "yes (" + why + ")";
  // This check comes after the "yes" cases, so a link still counts as a root even when the
  // configuration file is missing.
  if (!tls.conf_exists()) return "no";
  if (state == ConfState::kDisabled)
    return "no (disabled in " + paths.conf + ")";
  return "no, but not kept out (not in " + paths.conf + "; run " +
         kTrustProgram + " isolate)";
}

}  // namespace

int TrustList(const TrustPaths& paths, std::ostream& out, std::ostream& err) {
  // inspect_skipped lets skipped entries carry the cert, der and detail values that SkipReason and
  // the field output below read.
  cert::TrustDirScan scan =
      cert::ScanTrustDir(paths.dir, {.inspect_skipped = true});
  if (!scan.listed) {
    err << kTrustProgram << ": cannot list the trusted directory " << paths.dir
        << ": " << scan.error << "\n";
    return 1;
  }
  // Loaded even when conf_prefix is unset. In that case TlsState is never called, because the
  // check at the TLS root line requires conf_prefix.
  StatusOr<TlsView> tls = TlsView::Load(paths);
  if (!tls.ok()) {
    err << kTrustProgram << ": " << tls.status().message() << "\n";
    return 1;
  }

  out << "directory: " << paths.dir << "\n";
  // At most one header remark: either the directory is outside ca-certificates' tree, or the tree
  // applies but has no configuration file.
  if (!paths.conf_prefix) {
    out << "ca-certificates: not concerned (the directory is outside "
        << kCaCertificatesDir << ")\n";
  } else if (!tls->conf_exists()) {
    out << "ca-certificates: not configured (no " << paths.conf << ")\n";
  }
  size_t loaded = 0;
  for (const TrustDirEntry& e : scan.entries) {
    if (e.status == EntryStatus::kLoaded) {
      ++loaded;
      out << e.name << ": loaded\n";
    } else {
      out << e.name << ": skipped: " << SkipReason(e) << "\n";
    }
    // Fields are printed for skipped entries as well, such as a file not named .crt that still
    // holds a certificate.
    if (e.cert) {
      cert::CertText text = cert::DescribeCertificate(*e.cert);
      Field(out, "subject", text.subject);
      Field(out, "issuer", text.issuer);
      Field(out, "not before", text.not_before);
      Field(out, "not after", text.not_after);
      Field(out, "key", text.key);
      Field(out, "sha256", text.sha256);
      Field(out, "CA", e.cert->is_ca() ? "yes" : "no");
    }
    // The TLS root line is printed only for .crt names that are not directories, and only when the
    // directory lies inside ca-certificates' tree.
    if (paths.conf_prefix && e.status != EntryStatus::kDirectory &&
        cert::HasCrtExtension(e.name)) {
      Field(out, "TLS root", TlsState(paths, *tls, e.name));
    }
  }
  // The skipped count is every entry that is not loaded, directories included. For example, 5
  // entries with 3 loaded print "3 loaded, 2 skipped".
  out << loaded << " loaded, " << scan.entries.size() - loaded << " skipped\n";
  return 0;
}

}  // namespace tolvex::cmd
