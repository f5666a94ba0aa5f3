/*
 * Prints the trusted directory as the tool loads it. Each entry is shown as loaded or skipped with
 * the reason, followed by the fields of any certificate found in it, and for .crt files their
 * state in ca-certificates. The scan inspects skipped entries too, so a certificate in a file with
 * the wrong name or format is described, and SkipReason suggests the add command. TlsView supplies
 * the configuration states and links, which TlsState turns into one line per root.
 */
#include <string>

#include "cert/cert_text.h"
#include "cert/trust_dir.h"
#include "trust/commands.h"
#include "trust/name.h"
#include "trust/tls.h"

namespace tolvex::trust {
namespace {

using cert::EntryStatus;
using cert::TrustDirEntry;

// An entry's name or path on one line, whatever bytes it holds.
std::string Shown(const std::string& text) {
  // Bounded to 4096 and kept on one line, so a name holding line breaks cannot split a report
  // line.
  return cert::OneLineText(text, 4096);
}

// The reason after "skipped: ", with what the user can do about it.
std::string SkipReason(const TrustDirEntry& e) {
  std::string text = cert::EntryStatusText(e.status);
  const std::string add = std::string(kTrustProgram) + " add " + Shown(e.path);
  // Only kNotCrt, kNoPem, kNotCertificate, kUnreadable and kTooLarge add a parenthesis. kNotCrt
  // and kNoPem add one only when the scan found a certificate (e.cert or e.der).
  switch (e.status) {
    case EntryStatus::kNotCrt:
      if (e.cert) text += " (holds a certificate: install it with " + add + ")";
      break;
    case EntryStatus::kNoPem:
      if (e.der)
        text += " (holds a DER certificate: convert it with " + add + ")";
      break;
    case EntryStatus::kNotCertificate:
    case EntryStatus::kUnreadable:
      if (!e.detail.empty()) text += " (" + Shown(e.detail) + ")";
      break;
    case EntryStatus::kTooLarge:
      text += " (over " + std::to_string(cert::kMaxTrustFileSize) + " bytes)";
      break;
    default:
      break;
  }
  return text;
}

void Field(std::ostream& out, const std::string& label,
           const std::string& value) {
  std::string padded = "  " + label + ":";
  // Pads "  label:" to 14 columns so the values line up; the longest label, "not before", makes 13
  // characters.
  padded.resize(14, ' ');
  out << padded << value << "\n";
}

std::string TlsState(const TrustPaths& paths, const TlsView& tls,
                     const std::string& name) {
  const std::string link = tls.LinkTo(name);
  const ConfState state = tls.StateOf(name);
  std::string why;
  // Checked in order: enabled, linked or both gives yes with the reasons joined, as in "yes
  // (enabled in CONF, linked from L)". Otherwise a missing configuration gives a plain no, then a
  // disabled entry. Last comes an entry absent from an existing configuration, which isolate would
  // keep out.
  if (state == ConfState::kEnabled) why = "enabled in " + paths.conf;
  if (!link.empty()) why += (why.empty() ? "" : ", ") + ("linked from " + link);
  if (!why.empty()) return "yes (" + why + ")";
  if (!tls.conf_exists()) return "no";
  if (state == ConfState::kDisabled)
    return "no (disabled in " + paths.conf + ")";
  return "no, but not kept out (not in " + paths.conf + "; run " +
         kTrustProgram + " isolate)";
}

}  // namespace

int TrustList(const TrustPaths& paths, const RootDir& root, std::ostream& out,
              std::ostream& err) {
  cert::TrustDirScan scan = cert::ScanTrustDir(
      paths.dir,
      {.inspect_skipped = true, .open = TrustDirInRoot(paths, root)});
  // A directory that does not exist trusts nothing, which is an answer,
  // not a failure (a new image, a machine where no root was added yet).
  const bool missing =
      !scan.listed && scan.error.code() == StatusCode::kNotFound;
  if (!scan.listed && !missing) {
    return Fail(err, "cannot list the trusted directory " + paths.dir + ": " +
                         scan.error.message());
  }
  StatusOr<TlsView> tls = TlsView::Load(paths, root);
  if (!tls.ok()) return Fail(err, tls.status().message());

  out << "directory: " << Shown(paths.dir)
      << (missing ? " (does not exist: no root is trusted)" : "") << "\n";
  // Printed once at the top. When conf_prefix is unset, the per-entry TLS lines are also skipped
  // by the check in the loop.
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
      out << Shown(e.name) << ": loaded\n";
    } else {
      out << Shown(e.name) << ": skipped: " << SkipReason(e) << "\n";
    }
    // With inspect_skipped, e.cert can be set on a skipped entry too, so its fields are shown as
    // well.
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
    // A name with a control character gets a warning instead of a TLS root line.
    if (HasControlCharacter(e.name)) {
      // Shown for what the tool loads, but no line of the configuration
      // can name it.
      err << kTrustProgram << ": " << ControlCharacterSkip(e.path) << "\n";
    } else if (paths.conf_prefix && e.status != EntryStatus::kDirectory &&
               cert::HasCrtExtension(e.name)) {
      Field(out, "TLS root", TlsState(paths, *tls, e.name));
    }
  }
  // Every entry not loaded counts as skipped, directories included.
  out << loaded << " loaded, " << scan.entries.size() - loaded << " skipped\n";
  return 0;
}

}  // namespace tolvex::trust
