#include "server/merkle.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace tolvex::server::merkle {
namespace {

std::string Hex(const Hash& h) {
  return HexLower(ByteView(h.data(), h.size()));
}

// Every leaf at hand, no inner node: each subtree is hashed from its leaves.
struct Leaves {
  std::vector<Hash> hashes;
  explicit Leaves(int n) {
    for (int i = 0; i < n; ++i)
      hashes.push_back(LeafHash("line " + std::to_string(i)));
  }
  NodeSource Source() const {
    return [this](uint64_t b, uint64_t e) -> std::optional<Hash> {
      if (e - b == 1 && e <= hashes.size()) return hashes[b];
      return std::nullopt;
    };
  }
};

TEST(MerkleTest, HashesOfTheEmptyTreeAndLeafAreSha256sOfTheirPrefixes) {
  EXPECT_EQ(Hex(EmptyRoot()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(LeafHash("")),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  EXPECT_EQ(Hex(CompactRange().Root()), Hex(EmptyRoot()));
}

// The writer's compact range gives the head that the leaves give, and its
// subtrees (one per set bit of the size) rebuild it.
TEST(MerkleTest, CompactRangeKeepsOneSubtreePerSetBit) {
  const Leaves leaves(70);
  CompactRange range;
  for (uint64_t n = 1; n <= leaves.hashes.size(); ++n) {
    range.Append(leaves.hashes[n - 1]);
    StatusOr<Hash> head = SubtreeHash(0, n, leaves.Source());
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(range.Root(), *head) << n;
    EXPECT_EQ(range.nodes().size(), static_cast<size_t>(std::popcount(n)));
    std::vector<Hash> hashes;
    for (const auto& node : range.nodes()) hashes.push_back(node.hash);
    StatusOr<CompactRange> again = CompactRange::FromHashes(n, hashes);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Root(), *head);
  }
  EXPECT_FALSE(CompactRange::FromHashes(6, {EmptyRoot()}).ok());
}

TEST(MerkleTest, ProofsVerifyAndAnyChangeFailsThem) {
  const Leaves leaves(33);
  for (uint64_t n = 1; n <= leaves.hashes.size(); ++n) {
    Hash root = *SubtreeHash(0, n, leaves.Source());
    for (uint64_t i = 0; i < n; ++i) {
      StatusOr<std::vector<Hash>> p = InclusionProof(i, n, leaves.Source());
      ASSERT_TRUE(p.ok());
      EXPECT_TRUE(VerifyInclusion(i, n, leaves.hashes[i], *p, root));
      // Another leaf, another index, or a changed step.
      EXPECT_FALSE(VerifyInclusion(i, n, LeafHash("other"), *p, root));
      if (n > 1) {
        EXPECT_FALSE(
            VerifyInclusion((i + 1) % n, n, leaves.hashes[i], *p, root));
        (*p)[0][0] ^= 1;
        EXPECT_FALSE(VerifyInclusion(i, n, leaves.hashes[i], *p, root));
      }
    }
    for (uint64_t m = 1; m <= n; ++m) {
      Hash old_root = *SubtreeHash(0, m, leaves.Source());
      StatusOr<std::vector<Hash>> p = ConsistencyProof(m, n, leaves.Source());
      ASSERT_TRUE(p.ok());
      EXPECT_TRUE(VerifyConsistency(m, n, *p, old_root, root)) << m << " " << n;
      Hash other = old_root;
      other[0] ^= 1;
      EXPECT_FALSE(VerifyConsistency(m, n, *p, other, root)) << m << " " << n;
      EXPECT_FALSE(VerifyConsistency(m, n, *p, old_root, other));
    }
  }
  EXPECT_FALSE(InclusionProof(3, 3, leaves.Source()).ok());
  EXPECT_FALSE(ConsistencyProof(4, 3, leaves.Source()).ok());
}

// A reader of the log holds only the compact range at the old size and one
// from there on, and still makes the proof that all the leaves make.
TEST(MerkleTest, ConsistencyProofFromTwoCompactRanges) {
  const Leaves leaves(45);
  for (uint64_t m = 1; m < leaves.hashes.size(); ++m) {
    CompactRange before;
    for (uint64_t i = 0; i < m; ++i) before.Append(leaves.hashes[i]);
    CompactRange after(m);
    for (uint64_t n = m + 1; n <= leaves.hashes.size(); ++n) {
      after.Append(leaves.hashes[n - 1]);
      NodeSource bounded = [&](uint64_t b, uint64_t e) {
        std::optional<Hash> h = before.Find(b, e);
        return h ? h : after.Find(b, e);
      };
      StatusOr<std::vector<Hash>> p = ConsistencyProof(m, n, bounded);
      ASSERT_TRUE(p.ok()) << m << " " << n;
      EXPECT_EQ(*p, *ConsistencyProof(m, n, leaves.Source()));
    }
  }
}

}  // namespace
}  // namespace tolvex::server::merkle
