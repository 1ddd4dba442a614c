#pragma once
// Byte buffers that start on a memory page, for the blocks that whole files are read into. The
// kernel copies file data from the page cache into the block; when the block starts a few
// bytes past a page boundary, as a large malloc'ed one does, that copy can take several times
// longer on some processors than into a page-aligned block.
#include <cstddef>
#include <cstdint>
#include <new>
#include <unistd.h>
#include <vector>

namespace pellaro {

// The system's memory page size, asked once.
inline std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Hands out memory that starts on a page; throws std::bad_alloc as operator new does.
template <class T>
struct PageAlignedAllocator {
  using value_type = T;

  PageAlignedAllocator() = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{page_size()}));
  }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block, std::align_val_t{page_size()}); }

  template <class U>
  bool operator==(const PageAlignedAllocator<U>&) const noexcept { return true; }
};

using PageAlignedBytes = std::vector<std::uint8_t, PageAlignedAllocator<std::uint8_t>>;

}  // namespace pellaro
