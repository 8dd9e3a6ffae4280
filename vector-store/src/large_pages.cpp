#include "tavolk/vector_store/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tavolk::vector_store {
namespace {

constexpr std::size_t kHugePage = 2u << 20;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* map_large_pages(std::size_t bytes) {
  const std::size_t length = whole_huge_pages(bytes);
  // One huge page more than needed, so that a start on a 2 MiB boundary lies within; the
  // unused ends are unmapped again.
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (base + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (start > base) munmap(mapped, start - base);
  const std::uintptr_t end = start + length;
  if (base + length + kHugePage > end)
    munmap(reinterpret_cast<void*>(end), base + length + kHugePage - end);
  // Only advice: where the kernel has no huge pages to give, the array lives on small ones.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void unmap_large_pages(void* block, std::size_t bytes) {
  munmap(block, whole_huge_pages(bytes));
}

}  // namespace tavolk::vector_store
