#include "arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace tavolk::json::detail {

namespace {

// Below this a block is an allocation of its own size (the heap reuses those well, and a
// small document kept for long wastes nothing); from it up to kMapped a mapped block of the
// next power of two, a few of which the process keeps when freed; from kMapped up, pages of
// its own, given back at once.
constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kMapped = 1024 * 1024;
constexpr int kFirstClass = 17;  // 128 KiB, the class above kSmall
constexpr int kClasses = 4;      // up to 1 MiB
static_assert(std::size_t{1} << (kFirstClass + kClasses - 1) >= kMapped);
constexpr std::size_t kPage = 4096;
// Mapped blocks this large ask for huge pages: a tree of tens of MiB is written once, in
// order, and a fault for every 4 KiB of it would cost more than the reading.
constexpr std::size_t kHuge = 4 * 1024 * 1024;
// Only a range that starts at a multiple of this can be one huge page, so a huge block starts
// there: the system places a mapping where it likes, and one that starts just past such a
// multiple has its first and last megabytes in small pages, a fault for each 4 KiB.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

enum Source : std::uint32_t { kHeap = 0, kMap = 1, kClass = 2 };

// The freed blocks the process keeps, so that reading one answer after another reuses pages
// already touched. One cache for all threads, bounded in bytes, so that however many threads
// have read at once, what they leave behind is at most kCacheBytes; the blocks are mapped, so
// that one the cache has no room for goes back to the system rather than to a thread's heap.
constexpr std::size_t kSlots = 4;
struct BlockCache {
  std::mutex mutex;
  void* blocks[kClasses][kSlots] = {};
  std::size_t counts[kClasses] = {};
  std::size_t bytes = 0;
};
// Never destroyed: a document may be read or freed while threads end, or after main returns.
BlockCache& cache() {
  static BlockCache* c = new BlockCache;
  return *c;
}

std::size_t class_bytes(int k) {
  return std::size_t{1} << (kFirstClass + k);
}

void* map_block(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

// A mapped block of `size` bytes (a multiple of kPage) that starts at a multiple of kHugePage
// and asks for huge pages: a larger range is mapped, and what lies before and after the block
// given back at once.
void* map_huge_block(std::size_t size) {
  void* range = map_block(size + kHugePage);
  if (range == nullptr) return nullptr;
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(range);
  const std::uintptr_t start = (from + kHugePage - 1) / kHugePage * kHugePage;
  if (start != from) munmap(range, start - from);
  // What is left after the block: never nothing, as the mapping starts at a page.
  munmap(reinterpret_cast<void*>(start + size), from + kHugePage - start);
  void* block = reinterpret_cast<void*>(start);
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void* take_cached(int k) {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.counts[k] == 0) return nullptr;
  c.bytes -= class_bytes(k);
  return std::exchange(c.blocks[k][--c.counts[k]], nullptr);
}

// Keeps a freed block of class `k`, or gives it back when the cache is full.
void give_cached(int k, void* block) {
  BlockCache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.counts[k] < kSlots && c.bytes + class_bytes(k) <= kCacheBytes) {
      c.blocks[k][c.counts[k]++] = block;
      c.bytes += class_bytes(k);
      return;
    }
  }
  munmap(block, class_bytes(k));
}

// The registered blocks in use, by address.
struct Registry {
  std::mutex mutex;
  std::map<std::uintptr_t, Arena*> arenas;
};
// Never destroyed: a value may outlive the end of main.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::uintptr_t address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

void enrol(Arena* arena) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.arenas.emplace(address(arena), arena);
}

void withdraw(Arena* arena) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.arenas.erase(address(arena));
}

}  // namespace

Arena* new_arena(std::size_t bytes) noexcept {
  if (bytes > (std::size_t{1} << 48)) return nullptr;
  const std::size_t total = bytes + Arena::kHeader;
  void* block = nullptr;
  std::uint32_t source = kHeap;
  std::size_t size = total;
  if (total < kSmall) {
    block = std::malloc(total);
  } else if (total < kMapped) {
    const int k = std::max(kFirstClass, static_cast<int>(std::bit_width(total - 1)));
    size = std::size_t{1} << k;
    source = kClass + static_cast<std::uint32_t>(k - kFirstClass);
    block = take_cached(k - kFirstClass);
    if (block == nullptr) block = map_block(size);
  } else {
    size = (total + kPage - 1) / kPage * kPage;
    source = kMap;
    block = size >= kHuge ? map_huge_block(size) : map_block(size);
  }
  if (block == nullptr) return nullptr;
  Arena* arena = new (block) Arena;
  arena->refs.store(1, std::memory_order_relaxed);
  arena->source = source;
  arena->bytes = size;
  arena->registered = false;
  if (total >= kSmall && !register_arena(arena)) {
    unpin(arena);
    return nullptr;
  }
  return arena;
}

bool register_arena(Arena* arena) noexcept {
  if (arena->registered) return true;
  try {
    enrol(arena);
  } catch (...) {
    return false;
  }
  arena->registered = true;
  return true;
}

Arena* arena_of(const void* p) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The first block that begins after p; the one before it is the only one that may hold p.
  auto at = r.arenas.upper_bound(address(p));
  if (at == r.arenas.begin()) return nullptr;
  --at;
  if (address(p) < at->first + at->second->bytes) return at->second;
  return nullptr;
}

void pin(Arena* arena) noexcept {
  arena->refs.fetch_add(1, std::memory_order_relaxed);
}

void unpin(Arena* arena) noexcept {
  if (arena->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (arena->registered) withdraw(arena);
  const std::uint32_t source = arena->source;
  const std::size_t size = arena->bytes;
  arena->~Arena();
  void* block = arena;
  if (source == kMap) {
    munmap(block, size);
  } else if (source >= kClass) {
    give_cached(static_cast<int>(source - kClass), block);
  } else {
    std::free(block);
  }
}

std::size_t cached_block_bytes() noexcept {
  BlockCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.bytes;
}

}  // namespace tavolk::json::detail
