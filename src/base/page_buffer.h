#ifndef TOLVEX_BASE_PAGE_BUFFER_H_
#define TOLVEX_BASE_PAGE_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace tolvex {

// A large read buffer of zeros, mapped from anonymous memory and asked for in
// transparent huge pages where the system offers them on request, so that
// first touching a few MiB costs a handful of page faults instead of one per
// 4 KiB page. Owns its mapping; moves, never copies.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // size bytes of zeros (size > 0); an empty buffer, data() null, when the
  // system has no memory to map.
  static PageBuffer Zeroed(size_t size);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;  // the whole mapping, data_ lies inside it
  size_t map_size_ = 0;
};

// Asks for transparent huge pages over the part of [data, data + size) that
// whole huge pages cover, for a large buffer that another allocator made
// and that is not touched yet. Only a request: nothing fails.
void AdviseHugePages(void* data, size_t size);

}  // namespace tolvex

#endif  // TOLVEX_BASE_PAGE_BUFFER_H_
