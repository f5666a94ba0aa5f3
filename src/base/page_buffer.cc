#include "base/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace tolvex {
namespace {

// The huge page size of x86-64 and of most 64-bit ARM kernels. Where it is
// another, the buffer is still correct, only its pages are small.
constexpr size_t kHugePage = 2 << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { Release(); }

void PageBuffer::Release() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  data_ = nullptr;
  size_ = 0;
}

void AdviseHugePages(void* data, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = RoundUp(begin, kHugePage);
  const uintptr_t end = (begin + size) / kHugePage * kHugePage;
  if (data == nullptr || end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

PageBuffer PageBuffer::Zeroed(size_t size) {
  PageBuffer buffer;
  if (size == 0) return buffer;
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t length =
      RoundUp(size, page > 0 ? static_cast<size_t>(page) : size_t{4096});
  // Only a huge page that lies wholly inside the mapping can back it, so a
  // buffer of a huge page or more starts on a huge-page boundary: the mapping
  // is larger by one huge page, and the start is moved up to the boundary.
  const bool huge = length >= kHugePage;
  const size_t map_size = huge ? length + kHugePage : length;
  void* map = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return buffer;
  auto* start = static_cast<uint8_t*>(map);
  if (huge) {
    const auto address = reinterpret_cast<uintptr_t>(start);
    start += RoundUp(address, kHugePage) - address;
    // Only a request: a kernel without transparent huge pages refuses it,
    // and the buffer works all the same.
    (void)::madvise(start, length, MADV_HUGEPAGE);
  }
  buffer.map_ = map;
  buffer.map_size_ = map_size;
  buffer.data_ = start;
  buffer.size_ = size;
  return buffer;
}

}  // namespace tolvex
