#ifndef TOLVEX_SERVER_MERKLE_H_
#define TOLVEX_SERVER_MERKLE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"

// The Merkle tree of a transparency log (RFC 9162, section 2.1) over the
// audit log's lines: leaf hashes, tree heads, and inclusion and consistency
// proofs, made and checked.
namespace tolvex::server::merkle {

using Hash = std::array<uint8_t, 32>;

// SHA-256(0x00 || data): the hash of one leaf.
Hash LeafHash(std::string_view data);
// SHA-256(0x01 || left || right): the hash of an inner node.
Hash NodeHash(const Hash& left, const Hash& right);
// SHA-256 of nothing: the head of the empty tree.
Hash EmptyRoot();

// The hash of the subtree D[begin:end] when it is at hand, or nothing. The
// subtrees asked for are those the RFC's recursion meets; a caller that does
// not hold one exactly is asked for its two halves.
using NodeSource =
    std::function<std::optional<Hash>(uint64_t begin, uint64_t end)>;

// MTH(D[begin:end]) from the nodes that source holds. Fails with "a subtree
// of the tree is not at hand" when a leaf below it is missing.
StatusOr<Hash> SubtreeHash(uint64_t begin, uint64_t end,
                           const NodeSource& source);

// PATH(index, D[0:size]): the inclusion proof of a leaf. Fails as
// SubtreeHash does, or with "leaf index beyond the tree".
StatusOr<std::vector<Hash>> InclusionProof(uint64_t index, uint64_t size,
                                           const NodeSource& source);
// Whether proof shows that leaf is the index'th leaf of the tree of size
// size whose head is root.
bool VerifyInclusion(uint64_t index, uint64_t size, const Hash& leaf,
                     const std::vector<Hash>& proof, const Hash& root);

// PROOF(old_size, D[0:new_size]): that the tree of old_size leaves is the
// start of the one of new_size. Fails as SubtreeHash does, or with "old
// size beyond the new one".
StatusOr<std::vector<Hash>> ConsistencyProof(uint64_t old_size,
                                             uint64_t new_size,
                                             const NodeSource& source);
// Whether proof shows that the tree with head old_root and old_size leaves
// is the start of the tree with head new_root and new_size leaves.
bool VerifyConsistency(uint64_t old_size, uint64_t new_size,
                       const std::vector<Hash>& proof, const Hash& old_root,
                       const Hash& new_root);

// The leaves from begin on, held as the fewest aligned complete subtrees
// that cover them (at most two per level): O(log n) memory however many
// leaves are appended. From 0 on, these are the subtrees of the set bits of
// the size, largest first, and they give the tree head.
class CompactRange {
 public:
  struct Node {
    uint64_t begin;
    uint64_t end;
    Hash hash;
  };

  explicit CompactRange(uint64_t begin = 0) : begin_(begin), end_(begin) {}
  // The range from 0 of size leaves whose subtrees (largest first) are
  // hashes. Fails with "the subtree hashes do not fit the size".
  static StatusOr<CompactRange> FromHashes(uint64_t size,
                                           const std::vector<Hash>& hashes);

  void Append(const Hash& leaf);
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  // The tree head of D[0:end()]; a range from 0 only.
  Hash Root() const;
  // The node covering exactly [begin, end), if the range holds it.
  std::optional<Hash> Find(uint64_t begin, uint64_t end) const;

 private:
  uint64_t begin_;
  uint64_t end_;
  std::vector<Node> nodes_;
};

}  // namespace tolvex::server::merkle

#endif  // TOLVEX_SERVER_MERKLE_H_
