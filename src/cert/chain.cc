#include <algorithm>
#include <map>
#include <utility>

#include "cert/cert.h"
#include "cert/issued_by.h"

namespace tolvex::cert {
namespace {

// Bounds that keep a signature file full of look-alike certificates from
// making the search long: links after the certificate itself, signature
// checks, and certificates expanded per call.
constexpr int kMaxChainLength = 8;
constexpr int kMaxSignatureChecks = 64;
constexpr int kMaxExpansions = 4096;

struct Candidate {
  const Certificate* cert;
  bool root;
  bool in_path = false;
};

bool DerLess(const Certificate* a, const Certificate* b) {
  return std::lexicographical_compare(a->der().begin(), a->der().end(),
                                      b->der().begin(), b->der().end());
}
bool DerEqual(const Certificate* a, const Certificate* b) {
  return Equal(a->der(), b->der());
}

class ChainSearch {
 public:
  ChainSearch(const Certificate* leaf, const std::vector<CertPtr>& roots,
              const std::vector<CertPtr>& intermediates) {
    // Each distinct certificate once, so that none occurs twice in a chain;
    // a certificate that is also a root is a root.
    std::vector<std::pair<const Certificate*, bool>> all;
    for (const CertPtr& c : roots) {
      if (c) all.push_back({c.get(), true});
    }
    for (const CertPtr& c : intermediates) {
      if (c) all.push_back({c.get(), false});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (DerLess(a.first, b.first)) return true;
      if (DerLess(b.first, a.first)) return false;
      return a.second && !b.second;
    });
    for (size_t i = 0; i < all.size(); ++i) {
      if (i > 0 && DerEqual(all[i - 1].first, all[i].first)) continue;
      if (DerEqual(all[i].first, leaf)) continue;
      candidates_.push_back({all[i].first, all[i].second});
    }
  }

  // Whether x, at position depth of the chain, leads to a root.
  bool Search(const Certificate* x, int depth) {
    if (--expansions_left_ < 0) return false;
    for (Candidate& y : candidates_) {
      if (y.in_path || !Equal(y.cert->subject(), x->issuer())) continue;
      if (!y.root) {
        // Only a CA allowed to sign certificates links a chain, and it
        // needs a root after it within the length bound.
        if (!y.cert->is_ca() ||
            (y.cert->has_key_usage() && !y.cert->key_cert_sign()) ||
            depth + 1 >= kMaxChainLength) {
          continue;
        }
      }
      if (!Issued(x, y.cert)) continue;
      if (y.root) return true;
      y.in_path = true;
      if (Search(y.cert, depth + 1)) return true;
      y.in_path = false;
    }
    return false;
  }

 private:
  bool Issued(const Certificate* x, const Certificate* y) {
    auto key = std::make_pair(x, y);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    if (--checks_left_ < 0) return false;
    bool issued = IssuedBy(*x, *y);
    memo_.emplace(key, issued);
    return issued;
  }

  std::vector<Candidate> candidates_;
  std::map<std::pair<const Certificate*, const Certificate*>, bool> memo_;
  int checks_left_ = kMaxSignatureChecks;
  int expansions_left_ = kMaxExpansions;
};

}  // namespace

bool CertInfo::VerifyRootChain(
    const std::vector<CertPtr>& intermediates) const {
  if (rootCerts.empty() || !cert) return false;
  for (const CertPtr& root : rootCerts) {
    if (root && Equal(root->der(), cert->der())) return true;
  }
  ChainSearch search(cert.get(), rootCerts, intermediates);
  return search.Search(cert.get(), 0);
}

}  // namespace tolvex::cert
