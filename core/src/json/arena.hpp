// The block a parsed document's tree lives in, and the shares of it that values hold. Private
// to the JSON module.
//
// A document's tree is laid out in one block whose size the reader computed before asking for
// it. Small blocks are allocations of their own size; from 64 KiB to 1 MiB they are mapped and
// come from a small cache of the process (at most kCacheBytes, whatever the number of threads),
// so that reading one answer after another reuses memory already touched; blocks of 1 MiB or
// more are mapped, so that freeing one gives its pages back to the system at once. The root of a
// tree finds its block from where its children begin. Blocks from 64 KiB up are also registered by
// address, so that a value moved out of such a tree can find its block and keep it alive; a value
// moved out of a smaller tree is copied instead, unless its block was registered later
// (register_arena), as a root does before it first changes so that the values it keeps in place may
// share its block.
//
// Thread safety: all of it may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavolk/core/request_budget.hpp"

namespace tavolk::json::detail {

struct Arena {
  std::atomic<std::uint32_t> refs;
  std::uint32_t source;  // how the block was obtained, so that it goes back the same way
  std::size_t bytes;     // the whole block, this header included
  bool registered;
  // What the block counts against the budget of the request that read it, given back with it.
  BudgetHold hold;

  char* begin() { return reinterpret_cast<char*>(this) + kHeader; }
  static constexpr std::size_t kHeader = 64;
};
static_assert(sizeof(Arena) <= Arena::kHeader);

// The most the cache of freed blocks holds.
inline constexpr std::size_t kCacheBytes = 4 * 1024 * 1024;

// A block with at least `bytes` bytes after its header, holding one share for the caller;
// nullptr when the system has no memory for it.
Arena* new_arena(std::size_t bytes) noexcept;
// Registers a block not registered yet, so that arena_of finds it; false when there is no
// memory for that.
bool register_arena(Arena* arena) noexcept;
// The registered arena whose block holds `p`; nullptr for an address in none.
Arena* arena_of(const void* p) noexcept;
void pin(Arena* arena) noexcept;
// Lets go of one share; the last frees the block.
void unpin(Arena* arena) noexcept;
// The bytes of freed blocks the cache holds now.
std::size_t cached_block_bytes() noexcept;

}  // namespace tavolk::json::detail
