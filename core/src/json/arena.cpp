#include "arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tavolk::json::detail {

namespace {

// Below this a block is an allocation of its own size; from it up to kMapped a block of the
// next power of two, kept by its thread when freed; from kMapped up, pages of its own.
constexpr std::size_t kSmall = 2048;
constexpr std::size_t kMapped = 1024 * 1024;
constexpr int kFirstClass = 12;  // 4 KiB
constexpr int kClasses = 9;      // up to 1 MiB
static_assert(std::size_t{1} << (kFirstClass + kClasses - 1) >= kMapped);
constexpr std::size_t kPage = 4096;
// Mapped blocks this large ask for huge pages: a tree of tens of MiB is written once, in
// order, and a fault for every 4 KiB of it would cost more than the reading.
constexpr std::size_t kHuge = 4 * 1024 * 1024;

enum Source : std::uint32_t { kHeap = 0, kMap = 1, kClass = 2 };

// The blocks a thread freed last, one of each size class.
struct BlockCache {
  void* blocks[kClasses] = {};
  ~BlockCache() {
    for (void* block : blocks) std::free(block);
  }
};
thread_local BlockCache cache;

// The blocks in use, by address.
struct Registry {
  std::mutex mutex;
  std::vector<Arena*> arenas;
};
// Never destroyed: a value may outlive the end of main.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool before(const Arena* a, const void* p) {
  return std::less<const void*>()(a, p);
}

void enrol(Arena* arena) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto at = std::lower_bound(r.arenas.begin(), r.arenas.end(), static_cast<const void*>(arena),
                             before);
  r.arenas.insert(at, arena);
}

void withdraw(Arena* arena) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto at = std::lower_bound(r.arenas.begin(), r.arenas.end(), static_cast<const void*>(arena),
                             before);
  if (at != r.arenas.end() && *at == arena) r.arenas.erase(at);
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
    block = std::exchange(cache.blocks[k - kFirstClass], nullptr);
    if (block == nullptr) block = std::malloc(size);
  } else {
    size = (total + kPage - 1) / kPage * kPage;
    source = kMap;
    block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (size >= kHuge) madvise(block, size, MADV_HUGEPAGE);
  }
  if (block == nullptr) return nullptr;
  Arena* arena = new (block) Arena;
  arena->refs.store(1, std::memory_order_relaxed);
  arena->source = source;
  arena->bytes = size;
  try {
    enrol(arena);
  } catch (...) {
    arena->refs.store(1, std::memory_order_relaxed);
    unpin(arena);
    return nullptr;
  }
  return arena;
}

Arena* arena_of(const void* p) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The first block that begins after p; the one before it is the only one that may hold p.
  auto at = std::upper_bound(r.arenas.begin(), r.arenas.end(), p, [](const void* q, const Arena* a) {
    return std::less<const void*>()(q, a);
  });
  if (at == r.arenas.begin()) return nullptr;
  Arena* arena = *(at - 1);
  const char* start = reinterpret_cast<const char*>(arena);
  if (std::less<const void*>()(p, start + arena->bytes)) return arena;
  return nullptr;
}

void pin(Arena* arena) noexcept {
  arena->refs.fetch_add(1, std::memory_order_relaxed);
}

void unpin(Arena* arena) noexcept {
  if (arena->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  withdraw(arena);
  const std::uint32_t source = arena->source;
  const std::size_t size = arena->bytes;
  arena->~Arena();
  void* block = arena;
  if (source == kMap) {
    munmap(block, size);
  } else if (source >= kClass) {
    void*& slot = cache.blocks[source - kClass];
    if (slot == nullptr) {
      slot = block;
    } else {
      std::free(block);
    }
  } else {
    std::free(block);
  }
}

}  // namespace tavolk::json::detail
