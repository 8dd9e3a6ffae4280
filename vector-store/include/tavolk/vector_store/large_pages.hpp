// Storage for the arrays a search reads at random: the vectors and the layer-0 links. A search
// reads a few lines from each of thousands of places spread over tens of megabytes; on 4 KiB
// pages nearly every one of those reads also misses the TLB and waits for a page walk of its
// own. From 4 MiB up, an array gets a mapping of its own, aligned to 2 MiB and advised for
// transparent huge pages before its first page is touched, so that the kernel backs it with
// 2 MiB pages where it can; smaller arrays come from the heap as usual. Freeing unmaps, so
// the pages go back to the system at once.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <vector>

namespace tavolk::vector_store {

// Arrays of at least this many bytes are mapped on their own.
inline constexpr std::size_t kLargePageArrayBytes = 4u << 20;

// `bytes` of zero-filled memory, mapped and advised as above; throws std::bad_alloc when the
// system refuses. REQUIRES: bytes >= kLargePageArrayBytes.
void* map_large_pages(std::size_t bytes);
// Unmaps what map_large_pages(bytes) gave.
void unmap_large_pages(void* block, std::size_t bytes);

template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargePageArrayBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(map_large_pages(bytes));
  }
  void deallocate(T* block, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargePageArrayBytes) return std::allocator<T>().deallocate(block, n);
    unmap_large_pages(block, bytes);
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace tavolk::vector_store
