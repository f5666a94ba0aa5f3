#include <mutex>
#include <utility>

#include "cert/cert.h"
#include "cert/trust_dir.h"

namespace tolvex::cert {
namespace {

struct StoreState {
  std::mutex mu;
  bool loaded = false;
  std::string dir;  // "" : nothing to load
  std::vector<CertInfo> store;
  TrustStoreSummary summary;
};

StoreState& State() {
  static auto* state = new StoreState();
  return *state;
}

std::vector<CertInfo> FromScan(const TrustDirScan& scan) {
  std::vector<CertInfo> store;
  for (const TrustDirEntry& entry : scan.entries) {
    if (entry.status == EntryStatus::kLoaded) {
      store.push_back(CertInfo{entry.cert, {}});
    }
  }
  return store;
}

// Fills the store from dir; the caller holds the lock.
void LoadLocked(StoreState& s, const std::string& dir) {
  TrustDirScan scan = ScanTrustDir(dir);
  s.store = FromScan(scan);
  s.summary = SummarizeTrustDir(scan);
  s.loaded = true;
}

StoreState& Loaded() {
  LoadTrustStoreOnce();
  return State();
}

}  // namespace

void SetTrustStoreDir(const std::string& dir) {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir = dir;
  s.loaded = false;
  s.store.clear();
  s.summary = TrustStoreSummary{};
}

void LoadTrustStoreOnce() {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.loaded || s.dir.empty()) return;
  LoadLocked(s, s.dir);
}

void LoadTrustStore(const std::string& dir) {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  LoadLocked(s, dir);
}

void SetTrustStoreForTesting(std::vector<CertInfo> entries) {
  StoreState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.summary = TrustStoreSummary{};
  s.summary.listed = true;
  s.summary.loaded = entries.size();
  s.store = std::move(entries);
  s.loaded = true;
}

const TrustStoreSummary& TrustedRootsSummary() { return Loaded().summary; }

std::vector<CertPtr> TrustedRoots() {
  const std::vector<CertInfo>& store = Loaded().store;
  std::vector<CertPtr> roots;
  roots.reserve(store.size());
  for (const CertInfo& info : store) roots.push_back(info.cert);
  return roots;
}

}  // namespace tolvex::cert
