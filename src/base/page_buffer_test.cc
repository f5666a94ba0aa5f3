#include "base/page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace tolvex {
namespace {

// Sizes below, at and above a huge page, and one that is no whole number of
// small pages: every byte reads as zero and can be written, including the
// last, and a buffer of a huge page or more starts on a huge-page boundary.
TEST(PageBufferTest, ZeroedAndWritableToTheLastByte) {
  for (size_t size : {size_t{1}, size_t{4097}, size_t{1} << 20, size_t{2} << 20,
                      (size_t{32} << 20) + 1}) {
    SCOPED_TRACE(size);
    PageBuffer buffer = PageBuffer::Zeroed(size);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), size);
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i) nonzero += buffer.data()[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    buffer.data()[0] = 1;
    buffer.data()[size - 1] = 2;
    if (size >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % (2 << 20), 0u);
    }
  }
}

TEST(PageBufferTest, EmptySizeAndMovesKeepOneOwner) {
  EXPECT_EQ(PageBuffer::Zeroed(0).data(), nullptr);
  PageBuffer a = PageBuffer::Zeroed(3 << 20);
  uint8_t* data = a.data();
  data[5] = 7;
  PageBuffer b = std::move(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.data()[5], 7);
  PageBuffer c = PageBuffer::Zeroed(10);
  c = std::move(b);  // c's own mapping is released, b's taken over
  EXPECT_EQ(c.data(), data);
  EXPECT_EQ(c.size(), size_t{3} << 20);
}

}  // namespace
}  // namespace tolvex
