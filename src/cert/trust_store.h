#ifndef TOLVEX_CERT_TRUST_STORE_H_
#define TOLVEX_CERT_TRUST_STORE_H_

#include <string>
#include <vector>

#include "cert/cert.h"
#include "cert/trust_dir.h"

namespace tolvex::cert {

// The trusted certificates that a signer's chain is checked against, and
// what their load found (for the message about an untrusted signer). A
// value: the verification functions borrow one for the length of a call.
struct TrustStore {
  // The rootCerts of a signer's chain check, in store order.
  std::vector<CertPtr> roots;
  TrustStoreSummary summary;
};

// A store of exactly roots, from no directory: its summary says the roots
// were listed and loaded, and names no directory.
TrustStore TrustStoreOf(std::vector<CertPtr> roots);

// The store that ScanTrustDir (cert/trust_dir.h) loads from dir now, with
// the summary of that load. Prints nothing; any thread may call it.
TrustStore ReadTrustStore(const std::string& dir);

// The process's trusted store, the one the programs verify with: named at
// start-up, loaded when a verification first asks for it.

// Start-up: names the directory that the process's store is loaded from,
// once, when it is first needed (LoadTrustStoreOnce or ProcessTrustStore);
// reads nothing, so that a run that verifies nothing never pays for the
// roots. A store loaded before is forgotten. Runs before any reader of the
// store.
void SetTrustStoreDir(const std::string& dir);

// Loads the process's store from the directory of SetTrustStoreDir unless
// it is loaded already (by this, ProcessTrustStore or LoadTrustStore);
// without a directory the store stays empty. Prints nothing. Thread-safe.
void LoadTrustStoreOnce();

// Replaces the process's store by ReadTrustStore(dir) at once; not
// thread-safe against readers.
void LoadTrustStore(const std::string& dir);

// The process's store, loaded first if needed (LoadTrustStoreOnce). The
// reference stays valid, and the store unchanged, until the next
// SetTrustStoreDir or LoadTrustStore. Thread-safe.
const TrustStore& ProcessTrustStore();

}  // namespace tolvex::cert

#endif  // TOLVEX_CERT_TRUST_STORE_H_
