/*
 * Builds and checks hashes of a Merkle tree whose subtree hashes come from a caller's NodeSource,
 * and keeps a compact range of complete subtrees for appending leaves. SubtreeHash asks the source
 * for a span first and splits it in two only when the source has nothing for it. Path and SubProof
 * walk the same splits to collect the sibling hashes of inclusion and consistency proofs, deepest
 * first. The verifiers rebuild roots from those hashes by bit arithmetic on index and size, with
 * no source. CompactRange keeps its nodes left to right, merging neighbours as leaves are
 * appended, and Root folds them from the right.
 */
#include "server/merkle.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <string>

namespace tolvex::server::merkle {
namespace {

// The largest power of two below n (n > 1): where the RFC splits a tree.
uint64_t Split(uint64_t n) { return std::bit_floor(n - 1); }

Status Missing() { return Error("a subtree of the tree is not at hand"); }

// Appends the siblings of leaf m (counted from a) on the way down D[a:b]. The recursion descends
// before pushing, so the first hash is the one next to the leaf. Example: size 5, index 4 gives k
// = 4 and sibling D[0:4]; then D[4:5] is a single leaf, so the proof is that one hash.
Status Path(uint64_t m, uint64_t a, uint64_t b, const NodeSource& source,
            std::vector<Hash>* out) {
  // A single leaf has no sibling below it, which ends the descent.
  if (b - a == 1) return OkStatus();
  uint64_t k = Split(b - a);
  StatusOr<Hash> sibling =
      m < k ? SubtreeHash(a + k, b, source) : SubtreeHash(a, a + k, source);
  if (!sibling.ok()) return sibling.status();
  Status st = m < k ? Path(m, a, a + k, source, out)
                    : Path(m - k, a + k, b, source, out);
  if (!st.ok()) return st;
  out->push_back(*sibling);
  return OkStatus();
}

// whole stays true only while the old tree is the left edge of every subtree met; if m then fills
// D[a:b] exactly, the verifier already holds that hash as the old root, so nothing is pushed.
// Example: old 3, new 7 descends D[0:4] (whole), D[2:4] (m 1, not whole), D[2:3], giving D[2:3],
// D[3:4], D[0:2], D[4:7].
Status SubProof(uint64_t m, uint64_t a, uint64_t b, bool whole,
                const NodeSource& source, std::vector<Hash>* out) {
  if (m == b - a) {
    if (whole) return OkStatus();
    StatusOr<Hash> h = SubtreeHash(a, b, source);
    if (!h.ok()) return h.status();
    out->push_back(*h);
    return OkStatus();
  }
  uint64_t k = Split(b - a);
  Status st = m <= k ? SubProof(m, a, a + k, whole, source, out)
                     : SubProof(m - k, a + k, b, false, source, out);
  if (!st.ok()) return st;
  StatusOr<Hash> h =
      m <= k ? SubtreeHash(a + k, b, source) : SubtreeHash(a, a + k, source);
  if (!h.ok()) return h.status();
  out->push_back(*h);
  return OkStatus();
}

}  // namespace

// The 0x00 prefix keeps a leaf's hash apart from an inner node's, which starts with 0x01, so leaf
// data cannot pass for two joined child hashes.
Hash LeafHash(std::string_view data) {
  std::string buf(1, '\0');
  buf.append(data);
  Hash h;
  SHA256(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), h.data());
  return h;
}

Hash NodeHash(const Hash& left, const Hash& right) {
  // One prefix byte and two 32-byte hashes: 65 bytes.
  uint8_t buf[1 + 2 * sizeof(Hash)];
  buf[0] = 0x01;
  std::copy(left.begin(), left.end(), buf + 1);
  std::copy(right.begin(), right.end(), buf + 1 + left.size());
  Hash h;
  SHA256(buf, sizeof buf, h.data());
  return h;
}

Hash EmptyRoot() {
  Hash h;
  SHA256(nullptr, 0, h.data());
  return h;
}

// The exact span is asked for first, so a source holding inner nodes cuts the recursion short. A
// single leaf the source lacks cannot be split and fails. An empty or reversed span fails too,
// which also keeps the width above 1 for Split.
StatusOr<Hash> SubtreeHash(uint64_t begin, uint64_t end,
                           const NodeSource& source) {
  if (end <= begin) return Missing();
  if (std::optional<Hash> h = source(begin, end)) return *h;
  if (end - begin == 1) return Missing();
  uint64_t k = Split(end - begin);
  StatusOr<Hash> left = SubtreeHash(begin, begin + k, source);
  if (!left.ok()) return left;
  StatusOr<Hash> right = SubtreeHash(begin + k, end, source);
  if (!right.ok()) return right;
  return NodeHash(*left, *right);
}

StatusOr<std::vector<Hash>> InclusionProof(uint64_t index, uint64_t size,
                                           const NodeSource& source) {
  // An index equal to size is already past the last leaf.
  if (index >= size) return Error("leaf index beyond the tree");
  std::vector<Hash> out;
  Status st = Path(index, 0, size, source, &out);
  if (!st.ok()) return st;
  return out;
}

bool VerifyInclusion(uint64_t index, uint64_t size, const Hash& leaf,
                     const std::vector<Hash>& proof, const Hash& root) {
  if (index >= size) return false;
  // fn is the node's index at the current level and sn the last index there; each level halves
  // both. A proof hash goes on the left when fn is odd or is the last node of an incomplete level.
  // The inner loop then climbs levels where the node has no right sibling. Example: index 4, size
  // 5 takes D[0:4] on the left, fn and sn fall 4, 2, 1, 0, and sn ends at 0.
  uint64_t fn = index, sn = size - 1;
  Hash r = leaf;
  for (const Hash& p : proof) {
    // More proof hashes than levels above the leaf.
    if (sn == 0) return false;
    if ((fn & 1) != 0 || fn == sn) {
      r = NodeHash(p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = NodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && r == root;
}

StatusOr<std::vector<Hash>> ConsistencyProof(uint64_t old_size,
                                             uint64_t new_size,
                                             const NodeSource& source) {
  if (old_size > new_size) return Error("old size beyond the new one");
  std::vector<Hash> out;
  // An empty old tree, or one equal to the new, needs no hashes.
  if (old_size == 0 || old_size == new_size) return out;
  Status st = SubProof(old_size, 0, new_size, true, source, &out);
  if (!st.ok()) return st;
  return out;
}

bool VerifyConsistency(uint64_t old_size, uint64_t new_size,
                       const std::vector<Hash>& proof, const Hash& old_root,
                       const Hash& new_root) {
  if (old_size > new_size) return false;
  // Every tree extends the empty one.
  if (old_size == 0) return proof.empty();
  if (old_size == new_size) return proof.empty() && old_root == new_root;
  std::vector<Hash> path;
  // A power-of-two old tree is one complete subtree whose hash SubProof leaves out, so old_root is
  // put first to start both folds.
  if (std::has_single_bit(old_size)) path.push_back(old_root);
  path.insert(path.end(), proof.begin(), proof.end());
  if (path.empty()) return false;
  // Starting from the last old and last new leaf, shifting while fn is odd climbs past levels
  // where the old edge is a right child, to the node whose hash is path[0].
  uint64_t fn = old_size - 1, sn = new_size - 1;
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  // fr rebuilds the old root and sr the new one from the same start; hashes right of the old edge
  // feed only sr. Example 3 to 7: sr takes D[3:4], both take D[0:2] on the left, then sr takes
  // D[4:7].
  Hash fr = path[0], sr = path[0];
  for (size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return false;
    if ((fn & 1) != 0 || fn == sn) {
      fr = NodeHash(c, fr);
      sr = NodeHash(c, sr);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = NodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return fr == old_root && sr == new_root && sn == 0;
}

StatusOr<CompactRange> CompactRange::FromHashes(
    uint64_t size, const std::vector<Hash>& hashes) {
  // A range from 0 holds one subtree per set bit of its size, so the counts must match.
  if (static_cast<size_t>(std::popcount(size)) != hashes.size()) {
    return Error("the subtree hashes do not fit the size");
  }
  CompactRange r(0);
  size_t i = 0;
  // High bits first lays the subtrees out left to right, largest first: size 6 gives [0,4) then
  // [4,6).
  for (int bit = 63; bit >= 0; --bit) {
    uint64_t width = uint64_t{1} << bit;
    if ((size & width) == 0) continue;
    r.nodes_.push_back({r.end_, r.end_ + width, hashes[i++]});
    r.end_ += width;
  }
  return r;
}

void CompactRange::Append(const Hash& leaf) {
  nodes_.push_back({end_, end_ + 1, leaf});
  ++end_;
  // Two neighbours of one width merge when the left one starts a subtree
  // of twice that width.
  while (nodes_.size() >= 2) {
    Node& left = nodes_[nodes_.size() - 2];
    const Node& right = nodes_.back();
    uint64_t width = left.end - left.begin;
    // Example: nodes [0,2) and [2,3) plus leaf 3 give [2,3),[3,4), merged into [2,4) since 2 % 2
    // == 0, then with [0,2) into [0,4). Each merge can expose another pair, hence the loop.
    if (right.end - right.begin != width || left.begin % (2 * width) != 0) {
      break;
    }
    left.hash = NodeHash(left.hash, right.hash);
    left.end = right.end;
    nodes_.pop_back();
  }
}

Hash CompactRange::Root() const {
  if (nodes_.empty()) return EmptyRoot();
  Hash h = nodes_.back().hash;
  // Folds right to left, each larger node to the left joining the hash built so far, as the tree
  // splits off its largest left subtree first: size 6 gives NodeHash([0,4), [4,6)).
  for (size_t i = nodes_.size() - 1; i-- > 0;) h = NodeHash(nodes_[i].hash, h);
  return h;
}

std::optional<Hash> CompactRange::Find(uint64_t begin, uint64_t end) const {
  // A linear scan; the node list stays short.
  for (const Node& n : nodes_) {
    if (n.begin == begin && n.end == end) return n.hash;
  }
  return std::nullopt;
}

}  // namespace tolvex::server::merkle
