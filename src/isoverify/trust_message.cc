/*
 * Builds the one-line refusal for a signer that does not chain to the trusted store. The detail
 * gives the signer's subject and issuer. Loaded then says how many trusted certificates the store
 * summary counts and from where, or why none loaded. Skipped appends the first directory entry the
 * store passed over, with a hint. Every directory and file name goes through Shown to stay on one
 * bounded line, and UntrustedSignerMessage only puts kMsgNotTrusted in front of the detail.
 */
#include "isoverify/trust_message.h"

#include "cert/cert_text.h"
#include "isoverify/messages.h"

namespace tolvex::isoverify {
namespace {

using cert::EntryStatus;

// Length bound handed to cert::OneLineText for each path or name placed in the message.
constexpr size_t kMaxShown = 256;

std::string Shown(const std::string& text) {
  return cert::OneLineText(text, kMaxShown);
}

std::string Loaded(const cert::TrustStoreSummary& store) {
  // Roots given without a directory leave dir empty, so no " loaded from" part is added.
  const std::string from =
      store.dir.empty() ? "" : " loaded from " + Shown(store.dir);
  // A count is checked first: loaded 1 gives "the 1 trusted certificate", loaded 3 gives "any of
  // the 3 trusted certificates".
  if (store.loaded > 0) {
    return "it does not chain to " +
           (store.loaded == 1 ? std::string("the 1 trusted certificate")
                              : "any of the " + std::to_string(store.loaded) +
                                    " trusted certificates") +
           from;
  }
  if (store.dir.empty()) return "no trusted certificate is loaded";
  // The directory could not be listed: kNotFound reads as "does not exist", while any other error
  // carries its own message.
  if (!store.listed) {
    return "no trusted certificate is loaded: " + Shown(store.dir) +
           (store.error.code() == StatusCode::kNotFound
                ? " does not exist"
                : " cannot be read (" + store.error.message() + ")");
  }
  // Listed, but nothing in it loaded.
  return "no trusted certificate is loaded: " + Shown(store.dir) +
         " holds no *.crt file with a PEM certificate";
}

std::string Skipped(const cert::TrustStoreSummary& store) {
  // Nothing skipped adds nothing, so the detail ends with Loaded's text.
  if (!store.first_skipped) return "";
  const cert::TrustDirEntry& e = *store.first_skipped;
  // The hint names the entry's full path, so it can be run as printed.
  const std::string add = "tolvex-iso-trust add " + Shown(e.path);
  std::string why;
  switch (e.status) {
    case EntryStatus::kNotCrt:
      why =
          "only *.crt files holding PEM are read (install it with " + add + ")";
      break;
    case EntryStatus::kNoPem:
      // Raw DER gets a conversion hint; other files without PEM get none.
      why = e.der ? "it holds DER without PEM armour (convert it with " + add +
                        ")"
                  : "it holds no PEM block";
      break;
    case EntryStatus::kNotCertificate:
      why = "its first PEM block is not a certificate the tool accepts";
      break;
    case EntryStatus::kUnreadable:
      why =
          "it cannot be read" + (e.detail.empty() ? "" : " (" + e.detail + ")");
      break;
    case EntryStatus::kTooLarge:
      why = "it is larger than 1 MiB";
      break;
    case EntryStatus::kNotRegular:
      why = "it is not a regular file";
      break;
    // These statuses give no skip text, even when first_skipped points at such an entry.
    case EntryStatus::kLoaded:
    case EntryStatus::kDirectory:
      return "";
  }
  // Begins with "; " so it can follow Loaded's text directly.
  return "; " + Shown(e.name) + " is skipped: " + why;
}

}  // namespace

std::string UntrustedSignerDetail(const cert::Certificate& signer,
                                  const cert::TrustStoreSummary& store) {
  return "subject \"" + cert::NameText(signer.subject()) + "\", issuer \"" +
         cert::NameText(signer.issuer()) + "\"; " + Loaded(store) +
         Skipped(store);
}

std::string UntrustedSignerMessage(const cert::Certificate& signer,
                                   const cert::TrustStoreSummary& store) {
  return std::string(kMsgNotTrusted) + ": " +
         UntrustedSignerDetail(signer, store);
}

}  // namespace tolvex::isoverify
