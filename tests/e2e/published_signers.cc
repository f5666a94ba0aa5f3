/*
 * Creates three signers, each a pooled-key root with a leaf under it, and keeps the RSA and SM2
 * roots in a trust directory while the object lives. The constructor first clears dead processes'
 * files of the prefix, then writes each root through PublishFile and records its path. The
 * destructor removes only recorded paths, so it never touches another process's files.
 */
#include "published_signers.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "run_tool.h"

namespace tolvex::e2e {

Signer MakeSigner(testkit::KeyType type, const std::string& name,
                  int key_index) {
  testkit::Issued root = Must(testkit::MakeRoot(
      type, name + " " + std::to_string(getpid()), key_index));
  testkit::Issued leaf = Must(testkit::MakeLeaf(type, name + " Signer", root));
  return {std::move(root), std::move(leaf)};
}

PublishedSigners::PublishedSigners(const std::string& trust_dir,
                                   const std::string& name,
                                   const std::string& file_prefix)
    : rsa(MakeSigner(testkit::KeyType::kRsa2048, name + " RSA", 0)),
      sm2(MakeSigner(testkit::KeyType::kSm2, name + " SM2", 0)),
      untrusted(
          MakeSigner(testkit::KeyType::kRsa2048, name + " Untrusted", 1)) {
  std::filesystem::create_directories(trust_dir);
  RemoveStaleRoots(trust_dir, file_prefix);
  // Names take the form prefix, pid, "-", which RemoveStaleRoots matches, so a later run removes
  // them if this process is killed.
  const std::string tag =
      trust_dir + "/" + file_prefix + std::to_string(getpid());
  Publish(tag + "-rsa.crt", rsa.root.pem);
  Publish(tag + "-sm2.crt", sm2.root.pem);
}

PublishedSigners::~PublishedSigners() {
  for (const std::string& p : published_) std::remove(p.c_str());
}

void PublishedSigners::Publish(const std::string& path,
                               const std::string& pem) {
  PublishFile(path, pem);
  published_.push_back(path);
}

}  // namespace tolvex::e2e
