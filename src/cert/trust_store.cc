#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cert/cert.h"

namespace tolvex::cert {
namespace {

std::vector<CertInfo>& Store() {
  static std::vector<CertInfo> store;
  return store;
}

bool HasCrtExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos &&
         name.compare(dot, std::string::npos, ".crt") == 0;
}

}  // namespace

std::vector<CertInfo> ReadTrustDir(const std::string& dir) {
  namespace fs = std::filesystem;
  // Names with whether the entry itself (not a link's target) is a directory.
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code type_ec;
    bool is_dir =
        it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), is_dir);
  }
  if (ec) return {};
  std::sort(entries.begin(), entries.end());

  std::vector<CertInfo> store;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir || !HasCrtExtension(name)) continue;
    StatusOr<CertInfo> info = NewCertInfo(dir + "/" + name);
    if (info.ok()) store.push_back(std::move(info).value());
  }
  return store;
}

void LoadTrustStore(const std::string& dir) { Store() = ReadTrustDir(dir); }

void SetTrustStoreForTesting(std::vector<CertInfo> entries) {
  Store() = std::move(entries);
}

const std::vector<CertInfo>& trustStore() { return Store(); }

std::vector<CertPtr> TrustedRoots() {
  std::vector<CertPtr> roots;
  roots.reserve(Store().size());
  for (const CertInfo& info : Store()) roots.push_back(info.cert);
  return roots;
}

}  // namespace tolvex::cert
