#include <utility>

#include "cert/cert.h"
#include "cert/trust_dir.h"

namespace tolvex::cert {
namespace {

std::vector<CertInfo>& Store() {
  static std::vector<CertInfo> store;
  return store;
}

TrustStoreSummary& Summary() {
  static TrustStoreSummary summary;
  return summary;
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

}  // namespace

std::vector<CertInfo> ReadTrustDir(const std::string& dir) {
  return FromScan(ScanTrustDir(dir));
}

void LoadTrustStore(const std::string& dir) {
  TrustDirScan scan = ScanTrustDir(dir);
  Store() = FromScan(scan);
  Summary() = SummarizeTrustDir(scan);
}

void SetTrustStoreForTesting(std::vector<CertInfo> entries) {
  Summary() = TrustStoreSummary{};
  Summary().listed = true;
  Summary().loaded = entries.size();
  Store() = std::move(entries);
}

const std::vector<CertInfo>& trustStore() { return Store(); }

const TrustStoreSummary& trustStoreSummary() { return Summary(); }

std::vector<CertPtr> TrustedRoots() {
  std::vector<CertPtr> roots;
  roots.reserve(Store().size());
  for (const CertInfo& info : Store()) roots.push_back(info.cert);
  return roots;
}

}  // namespace tolvex::cert
