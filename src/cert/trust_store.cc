/*
 * Keeps one process-wide trust store behind a mutex. SetTrustStoreDir names a directory and clears
 * the store, LoadTrustStoreOnce reads that directory the first time it is asked, and
 * LoadTrustStore reads a given directory at once. ReadTrustStore keeps only the entries that
 * ScanTrustDir marked loaded, in scan order.
 */
#include "cert/trust_store.h"

#include <mutex>
#include <utility>

namespace tolvex::cert {
namespace {

struct StoreState {
  std::mutex mu;
  bool loaded = false;
  std::string dir;  // "" : nothing to load
  TrustStore store;
};

StoreState& State() {
  // Allocated and never deleted, so the state outlives static destruction and the reference from
  // ProcessTrustStore stays usable at exit.
  static auto* state = new StoreState();
  return *state;
}

}  // namespace

TrustStore TrustStoreOf(std::vector<CertPtr> roots) {
  TrustStore store;
  store.summary.listed = true;
  store.summary.loaded = roots.size();
  store.roots = std::move(roots);
  return store;
}

TrustStore ReadTrustStore(const std::string& dir) {
  TrustDirScan scan = ScanTrustDir(dir);
  TrustStore store;
  for (const TrustDirEntry& entry : scan.entries) {
    if (entry.status == EntryStatus::kLoaded) store.roots.push_back(entry.cert);
  }
  store.summary = SummarizeTrustDir(scan);
  return store;
}

void SetTrustStoreDir(const std::string& dir) {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir = dir;
  s.loaded = false;
  s.store = TrustStore{};
}

void LoadTrustStoreOnce() {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // With an empty dir, loaded stays false, so the store remains the empty value that
  // SetTrustStoreDir left.
  if (s.loaded || s.dir.empty()) return;
  s.store = ReadTrustStore(s.dir);
  s.loaded = true;
}

void LoadTrustStore(const std::string& dir) {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.store = ReadTrustStore(dir);
  s.loaded = true;
}

const TrustStore& ProcessTrustStore() {
  LoadTrustStoreOnce();
  return State().store;
}

}  // namespace tolvex::cert
