// How values lay out what does not fit in their sixteen bytes; shared by the value code and the
// fast reader, which writes the same layout into a document's arena. Private to the JSON module.
//
// Owned (heap) containers: a buffer of an OwnedPrefix then the cells, 16 bytes a value and 32 a
// member; an object's prefix points to its ObjectExtras (key index, repeats) when it has any.
//
// Containers in an arena: the cells alone, exactly as many as the container holds. An object
// flagged kIndexed has its key index just before its members: the slots, then their count as
// one 8-byte word. One flagged kHasRepeats has its repeats just after its last member: their
// count as one 8-byte word, then the repeats.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk::json::detail {

// An object of more members than this keeps a key index.
inline constexpr std::size_t kIndexThreshold = 8;

// Flags of an arena object (byte kFlagsAt).
inline constexpr std::uint8_t kIndexed = 1;
inline constexpr std::uint8_t kHasRepeats = 2;

struct OwnedPrefix {
  // The capacity in cells of the buffer; while it waits to be freed, the cells left to look at.
  std::uint64_t word;
  // An object's ObjectExtras (or nullptr); an array's share of the arena its cells stood in
  // before it took its own level (or nullptr); while it waits to be freed, the next buffer.
  void* link;
};
static_assert(sizeof(OwnedPrefix) == 16);

struct Arena;

struct ObjectExtras {
  ObjectExtras() = default;
  ObjectExtras(const ObjectExtras&) = delete;
  ObjectExtras& operator=(const ObjectExtras&) = delete;
  ~ObjectExtras();

  // Open addressing: the position + 1 of a member (0 = empty), a power of two of them.
  std::vector<std::uint32_t> slots;
  std::vector<Object::Repeat> repeats;
  // Where the members stood before they last moved, kept until they move again (a buffer) or
  // the object goes (an arena's cells, shared), so that a value found there just before the
  // move is still there to read: `o["k"] = o["j"]` finds "j" before "k" makes room.
  OwnedPrefix* retired = nullptr;
  Arena* retired_arena = nullptr;
};

inline OwnedPrefix* owned_prefix(const Cell& c) {
  return static_cast<OwnedPrefix*>(pointer(c)) - 1;
}
// REQUIRES: an owned object.
inline ObjectExtras*& object_extras(const Cell& c) {
  return reinterpret_cast<ObjectExtras*&>(owned_prefix(c)->link);
}

// A new owned buffer of `capacity` zeroed cells of `cell_bytes` (null values, empty keys) for
// the container `c`, which takes it; its size is left as it was.
Cell* new_owned_buffer(Cell& c, std::size_t capacity, std::size_t cell_bytes);

std::uint64_t key_hash(std::string_view key);
// The slots of an index for `members` members.
std::size_t index_slots_for(std::size_t members);
void index_insert(std::uint32_t* slots, std::size_t count, std::string_view key,
                  std::size_t position);
void build_index(std::vector<std::uint32_t>& slots, const Member* members, std::size_t n);
// An object's key index (empty for none) and repeats, wherever the object lives.
std::span<const std::uint32_t> object_index(const Cell& c);
std::span<const Object::Repeat> object_repeats(const Cell& c);

// A key looked for among a few members, compared as the cells of short keys compare: their
// first fourteen bytes (text, zeros, length), two words.
class KeyProbe {
 public:
  explicit KeyProbe(std::string_view key) : key_(key) {
    if (key.size() <= kInlineText) {
      unsigned char bytes[16] = {};
      std::memcpy(bytes, key.data(), key.size());
      bytes[kLengthAt] = static_cast<unsigned char>(key.size());
      std::memcpy(&low_, bytes, 8);
      std::memcpy(&high_, bytes + 8, 8);
      short_ = true;
    }
  }
  bool matches(const Key& candidate) const {
    const Cell& c = reinterpret_cast<const Cell&>(candidate);
    if (short_) {
      std::uint64_t low, high;
      std::memcpy(&low, c.b, 8);
      std::memcpy(&high, c.b + 8, 8);
      return low == low_ && ((high ^ high_) & kFourteenBytes) == 0;
    }
    return c.b[kLengthAt] == kLongText && text_of(c) == key_;
  }

 private:
  static constexpr std::uint64_t kFourteenBytes = 0x0000ffffffffffffull;
  std::string_view key_;
  std::uint64_t low_ = 0, high_ = 0;
  bool short_ = false;
};

// A number cell's parts.
inline bool exact_number(const Cell& c) {
  return c.b[kFlagsAt] == kExactMark;
}
inline std::string_view exact_text_of(const Cell& c) {
  return {static_cast<const char*>(pointer(c)) + sizeof(double), size(c)};
}

}  // namespace tavolk::json::detail
