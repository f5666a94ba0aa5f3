#include <algorithm>
#include <map>
#include <utility>

#include "cert/cert.h"
#include "cert/issued_by.h"

namespace tolvex::cert {
namespace {

// Bounds that keep a signature file full of look-alike certificates from
// making the search long: links after the certificate itself, signature
// checks, and certificates expanded per call. The signature checks also
// draw on the verification's budget, shared by all its chain checks.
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
              const std::vector<CertPtr>& intermediates, VerifyBudget* budget)
      : budget_(budget) {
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
    // By subject, so that the issuers of a certificate are found without
    // comparing every candidate's name (names may be long).
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Candidate& a, const Candidate& b) {
                       return NameLess(a.cert->subject(), b.cert->subject());
                     });
  }

  const Certificate* anchor() const { return anchor_; }

  // Whether x, at position depth of the chain, leads to a root; below counts
  // the links from the leaf up to x that are not self-issued, x included and
  // the leaf not (0 for the leaf itself).
  bool Search(const Certificate* x, int depth, int below) {
    if (--expansions_left_ < 0 || budget_->spent()) return false;
    auto first = std::partition_point(
        candidates_.begin(), candidates_.end(), [x](const Candidate& c) {
          return NameLess(c.cert->subject(), x->issuer());
        });
    for (auto it = first;
         it != candidates_.end() && Equal(it->cert->subject(), x->issuer());
         ++it) {
      Candidate& y = *it;
      if (y.in_path) continue;
      if (!y.root && !MayLink(*y.cert, depth, below)) continue;
      if (!Issued(x, y.cert)) {
        if (budget_->spent()) return false;
        continue;
      }
      if (y.root) {
        anchor_ = y.cert;
        return true;
      }
      y.in_path = true;
      if (Search(y.cert, depth + 1, below + (y.cert->self_issued() ? 0 : 1))) {
        return true;
      }
      y.in_path = false;
      if (budget_->spent()) return false;
    }
    return false;
  }

 private:
  static bool NameLess(ByteView a, ByteView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

  // Whether y may stand at position depth + 1 as a link that is not an
  // anchor: a CA allowed to sign certificates, with a root after it within
  // the length bound, no unknown critical extension, and a path length
  // constraint that allows the below links under it.
  static bool MayLink(const Certificate& y, int depth, int below) {
    return y.is_ca() && (!y.has_key_usage() || y.key_cert_sign()) &&
           depth + 1 < kMaxChainLength && !y.has_unknown_critical_extension() &&
           (y.path_len() < 0 || below <= y.path_len());
  }

  bool Issued(const Certificate* x, const Certificate* y) {
    auto key = std::make_pair(x, y);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    if (--checks_left_ < 0) return false;
    bool issued = IssuedBy(*x, *y, budget_);
    // A check refused by the budget was not made; the search ends anyway.
    if (!budget_->spent()) memo_.emplace(key, issued);
    return issued;
  }

  VerifyBudget* budget_;
  // The root that ended the chain found.
  const Certificate* anchor_ = nullptr;
  std::vector<Candidate> candidates_;
  std::map<std::pair<const Certificate*, const Certificate*>, bool> memo_;
  int checks_left_ = kMaxSignatureChecks;
  int expansions_left_ = kMaxExpansions;
};

}  // namespace

bool CertInfo::VerifyRootChain(
    const std::vector<CertPtr>& intermediates) const {
  VerifyBudget budget;
  return VerifyRootChain(intermediates, &budget);
}

bool CertInfo::VerifyRootChain(const std::vector<CertPtr>& intermediates,
                               VerifyBudget* budget, CertPtr* anchor) const {
  if (rootCerts.empty() || !cert) return false;
  for (const CertPtr& root : rootCerts) {
    if (root && Equal(root->der(), cert->der())) {
      if (anchor != nullptr) *anchor = root;
      return true;
    }
  }
  if (cert->has_unknown_critical_extension()) return false;
  ChainSearch search(cert.get(), rootCerts, intermediates, budget);
  if (!search.Search(cert.get(), 0, 0)) return false;
  if (anchor != nullptr) {
    // The search names the root by the candidate it kept, the first of
    // rootCerts with that DER.
    for (const CertPtr& root : rootCerts) {
      if (root && Equal(root->der(), search.anchor()->der())) {
        *anchor = root;
        break;
      }
    }
  }
  return true;
}

}  // namespace tolvex::cert
