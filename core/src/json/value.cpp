/*
 * Manages the storage behind JSON values, where a value is a fixed-size cell that holds its
 * content inline or points to bytes in an arena or on the heap. Flags in the cell say who lets go
 * of those bytes: a pinned cell holds a share of an arena, an owned one has a heap block of its
 * own. Arrays and objects are prepared for a change first and then written in an owned buffer,
 * whose prefix keeps the capacity and one link; thaw makes such a buffer out of a pinned
 * container. Copying, comparing and freeing walk trees with explicit stacks or lists, so nesting
 * depth costs no call stack.
 */
#include "tavolk/core/json/value.hpp"

#include <bit>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "arena.hpp"
#include "value_layout.hpp"

namespace tavolk::json {

namespace detail {

namespace {

// A value's own bytes come from operator new, so that a value built for a request counts against
// its budget (request_budget.hpp) like any other block.
void* allocate(std::size_t bytes) {
  return ::operator new(bytes);
}

void deallocate(void* bytes) noexcept {
  ::operator delete(bytes);
}

// Tells whether the cell's pointer is in use, as opposed to the content lying in the cell itself.
// A container of size 0 still counts when its pointer is set, because an emptied array keeps its
// buffer.
bool has_payload(const Cell& c) {
  switch (c.b[kTypeAt]) {
    case kStringType: return c.b[kLengthAt] == kLongText;
    case kNumberType: return c.b[kFlagsAt] == kExactMark;
    case kArrayType:
    case kObjectType: return size(c) != 0 || pointer(c) != nullptr;
    default: return false;
  }
}

// The arena a pinned cell keeps alive. A root's children are its arena's first allocation
// (after an object's key index); anything else is found by its address.
Arena* arena_held(const Cell& c) noexcept {
  const char* p = static_cast<const char*>(pointer(c));
  if (!(c.b[kStorageAt] & kRoot)) return arena_of(p);
  // The key index lies in front of the members as the slots, then an 8-byte slot count. With 64
  // slots the first allocation therefore begins 8 + 64 * 4 = 264 bytes before the first member,
  // and the arena's header lies just before that.
  if (c.b[kTypeAt] == kObjectType && (c.b[kFlagsAt] & kIndexed)) {
    std::uint64_t slots;
    std::memcpy(&slots, p - sizeof slots, sizeof slots);
    p -= sizeof slots + slots * sizeof(std::uint32_t);
  }
  return reinterpret_cast<Arena*>(const_cast<char*>(p) - Arena::kHeader);
}

// Lets go of what `c` holds: its arena share, or its owned bytes; an owned container's buffer is
// put on `head`, its cells to be looked at in turn.
void let_go(const Cell& c, OwnedPrefix*& head) noexcept {
  // Cells with neither flag hold nothing to give back, whether their content is inline or their
  // bytes belong to someone else. The cell itself is not cleared, so it must not be used as a
  // holder afterwards.
  const std::uint8_t where = storage(c);
  if (where & kPinned) {
    unpin(arena_held(c));
    return;
  }
  if (!(where & kOwned)) return;
  const std::uint8_t type = c.b[kTypeAt];
  if (type != kArrayType && type != kObjectType) {
    deallocate(pointer(c));
    return;
  }
  OwnedPrefix* buffer = owned_prefix(c);
  // The link must be read before it is overwritten below, since it is the one way to the extras or
  // the kept arena. The capacity in `word` gives way to the number of live cells, two for each
  // member of an object, so unused room at the end of the buffer is not looked at.
  if (type == kObjectType) {
    delete static_cast<ObjectExtras*>(buffer->link);
    buffer->word = 2 * std::uint64_t{size(c)};
  } else {
    if (buffer->link != nullptr) unpin(static_cast<Arena*>(buffer->link));
    buffer->word = size(c);
  }
  buffer->link = head;
  head = buffer;
}

// Frees the buffers on `head` and all they hold. A buffer waiting to be freed keeps in its prefix
// words the count of cells to look at and the next buffer, so that freeing a tree of any depth
// takes no memory and no recursion.
void free_buffers(OwnedPrefix* head) noexcept {
  // The head moves on before the cells are looked at, because let_go pushes nested buffers on it.
  // For [[1],[2]] the outer buffer is taken off, both inner ones are put on, the outer one is
  // freed, and then the inner ones follow. A buffer is freed only after its last cell has been
  // read.
  while (head != nullptr) {
    OwnedPrefix* buffer = head;
    head = static_cast<OwnedPrefix*>(buffer->link);
    const Cell* cells = reinterpret_cast<const Cell*>(buffer + 1);
    for (std::uint64_t i = 0; i < buffer->word; ++i) let_go(cells[i], head);
    deallocate(buffer);
  }
}

// One container being copied: the cells still to copy from `from` into `to`.
struct CopyFrame {
  const Cell* from;
  Cell* to;
  std::size_t left;
};

// Copies one cell. A non-empty container gets an owned buffer of zeros (null cells, which
// free to nothing if the copy stops there) and is queued for its children.
void copy_one(Cell& to, const Cell& from, std::vector<CopyFrame>& frames) {
  // The plain copy brings over type, size and inline content, but also the source's pointer. The
  // ownership flags are cleared at once, so that a throw from an allocation below does not leave
  // `to` claiming bytes that belong to `from`. kOwned is set only when the new pointer is in
  // place.
  to = from;
  to.b[kStorageAt] = from.b[kStorageAt] & kRepeated;
  if (!has_payload(from)) {
    if (from.b[kTypeAt] == kArrayType || from.b[kTypeAt] == kObjectType) set_pointer(to, nullptr);
    return;
  }
  switch (from.b[kTypeAt]) {
    case kStringType: {
      const std::string_view text = text_of(from);
      void* bytes = allocate(text.size());
      std::memcpy(bytes, text.data(), text.size());
      set_pointer(to, bytes);
      to.b[kStorageAt] |= kOwned;
      return;
    }
    case kNumberType: {
      const std::uint32_t length = size(from);
      // The record is the double followed by the number's text; the cell's size counts the text
      // alone.
      void* record = allocate(sizeof(double) + length);
      std::memcpy(record, pointer(from), sizeof(double) + length);
      set_pointer(to, record);
      to.b[kStorageAt] |= kOwned;
      return;
    }
    case kArrayType: {
      const std::uint32_t n = size(from);
      if (n == 0) {
        set_pointer(to, nullptr);
        return;
      }
      Cell* cells = new_owned_buffer(to, n, sizeof(Cell));
      frames.push_back({static_cast<const Cell*>(pointer(from)), cells, n});
      return;
    }
    case kObjectType: {
      const std::uint32_t n = size(from);
      if (n == 0) {
        set_pointer(to, nullptr);
        to.b[kFlagsAt] = 0;
        return;
      }
      // The index and repeat flags describe tables laid out around the members in an arena. An
      // owned object keeps both in its extras, so the flags must not carry over.
      to.b[kFlagsAt] = 0;
      Cell* cells = new_owned_buffer(to, n, 2 * sizeof(Cell));
      const Member* members = static_cast<const Member*>(pointer(from));
      const std::span<const Object::Repeat> repeats = object_repeats(from);
      if (n > kIndexThreshold || !repeats.empty()) {
        // The extras are linked to the buffer before they are filled, so that releasing `to` also
        // frees them if an assignment throws.
        auto* extras = new ObjectExtras;
        object_extras(to) = extras;
        extras->repeats.assign(repeats.begin(), repeats.end());
        // Built from the source's members, because the copy's cells are still zeros at this point.
        // Positions are the same in both, so the slots are right for the copy once its cells are
        // filled.
        if (n > kIndexThreshold) build_index(extras->slots, members, n);
      }
      frames.push_back({static_cast<const Cell*>(pointer(from)), cells, 2 * std::size_t{n}});
      return;
    }
    default: return;
  }
}

}  // namespace

// Gives `c` a zeroed buffer with its prefix in front and marks it owned. Capacity counts units of
// `cell_bytes`: one cell for an array element, two for a member. The old pointer is overwritten
// without being freed and the size is left to the caller, so whatever `c` held must already be let
// go or kept elsewhere.
Cell* new_owned_buffer(Cell& c, std::size_t capacity, std::size_t cell_bytes) {
  auto* prefix = static_cast<OwnedPrefix*>(allocate(sizeof(OwnedPrefix) + capacity * cell_bytes));
  prefix->word = capacity;
  prefix->link = nullptr;
  Cell* cells = reinterpret_cast<Cell*>(prefix + 1);
  std::memset(static_cast<void*>(cells), 0, capacity * cell_bytes);
  set_pointer(c, cells);
  c.b[kStorageAt] = (c.b[kStorageAt] & kRepeated) | kOwned;
  return cells;
}

// Takes the key 16 bytes a round and the last 0 to 16 bytes in a final step: a 20-byte key gets
// one round and then 4 bytes in `a`, with `b` zero. The length goes into the hash too, which sets
// apart keys that differ only in trailing zero bytes. The seed is random, so hashes mean nothing
// outside this process.
std::uint64_t key_hash(std::string_view key) {
  // Seeded once per process, so that a server cannot pick keys that all meet in one slot.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32 | device()) | 1;
  }();
  auto mix = [](std::uint64_t a, std::uint64_t b) {
    // The high half of the 128-bit product is folded into the low half, so that the low bits,
    // which pick the slot, depend on all of the product.
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint64_t h = seed ^ (n * 0xa0761d6478bd642full);
  while (n > 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mix(a ^ 0xe7037ed1a0b428dbull, b ^ h);
    p += 16;
    n -= 16;
  }
  std::uint64_t a = 0, b = 0;
  if (n > 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, n - 8);
  } else {
    std::memcpy(&a, p, n);
  }
  h = mix(a ^ 0xe7037ed1a0b428dbull, b ^ h);
  return mix(h ^ 0x8ebc6af09c88c6e3ull, key.size() ^ 0x589965cc75374cc3ull);
}

// Gives a power of two, at least 16 and at least twice the member count: 40 members need 80 and
// get 128. The power of two lets a mask stand in for a remainder, and the half left free is what
// ends a probe for an absent key.
std::size_t index_slots_for(std::size_t members) {
  std::size_t slots = 16;
  while (slots < members * 2) slots *= 2;
  return slots;
}

// Linear probing: with 16 slots, a key whose place is 15 goes to slot 0 if 15 is taken. A slot
// holds the position plus one, as 0 marks a free slot. Equal keys are not looked for, and the loop
// needs at least one free slot to end.
void index_insert(std::uint32_t* slots, std::size_t count, std::string_view key,
                  std::size_t position) {
  const std::size_t mask = count - 1;
  std::size_t s = key_hash(key) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<std::uint32_t>(position + 1);
}

void build_index(std::vector<std::uint32_t>& slots, const Member* members, std::size_t n) {
  slots.assign(index_slots_for(n), 0);
  for (std::size_t i = 0; i < n; ++i) index_insert(slots.data(), slots.size(), members[i].first, i);
}

// Finds the slots in either layout: an owned object has them in its extras, any other has them in
// front of its members, found by stepping back over the count. 128 slots begin 8 + 512 = 520 bytes
// before the first member. An empty span means there is no index and the members must be scanned.
std::span<const std::uint32_t> object_index(const Cell& c) {
  if (storage(c) & kOwned) {
    const ObjectExtras* extras = object_extras(c);
    if (extras == nullptr) return {};
    return extras->slots;
  }
  if (!(c.b[kFlagsAt] & kIndexed)) return {};
  const char* members = static_cast<const char*>(pointer(c));
  std::uint64_t count;
  std::memcpy(&count, members - sizeof count, sizeof count);
  return {reinterpret_cast<const std::uint32_t*>(members - sizeof count - 4 * count),
          static_cast<std::size_t>(count)};
}

std::span<const Object::Repeat> object_repeats(const Cell& c) {
  if (storage(c) & kOwned) {
    const ObjectExtras* extras = object_extras(c);
    if (extras == nullptr) return {};
    return extras->repeats;
  }
  if (!(c.b[kFlagsAt] & kHasRepeats)) return {};
  // Outside an owned object the repeats follow the last member, an 8-byte count first and then the
  // entries.
  const char* after = static_cast<const char*>(pointer(c)) + size(c) * sizeof(Member);
  std::uint64_t count;
  std::memcpy(&count, after, sizeof count);
  return {reinterpret_cast<const Object::Repeat*>(after + sizeof count),
          static_cast<std::size_t>(count)};
}

// Makes a string cell that owns its text. Up to kInlineText bytes lie in the cell, with their
// number in the length byte; longer text goes to the heap and the length byte holds kLongText
// instead.
Cell text_cell(std::string_view text) {
  Cell c = empty_cell(kStringType);
  if (text.size() <= kInlineText) {
    if (!text.empty()) std::memcpy(c.b, text.data(), text.size());
    c.b[kLengthAt] = static_cast<std::uint8_t>(text.size());
    return c;
  }
  if (text.size() >= (std::uint64_t{1} << 40)) throw std::length_error("JSON text too long");
  void* bytes = allocate(text.size());
  std::memcpy(bytes, text.data(), text.size());
  set_pointer(c, bytes);
  const std::uint64_t n = text.size();
  // Only five bytes of the length are kept, which is why 2^40 is refused above. On a little-endian
  // machine these are the low five: a length of 300 is stored as 2c 01 00 00 00.
  std::memcpy(c.b + 8, &n, 5);
  c.b[kLengthAt] = kLongText;
  c.b[kStorageAt] = kOwned;
  return c;
}

// The cell keeps its old bytes, pointer included, so the caller must overwrite it or stop using
// it; a second release would free the same block again.
void release(Cell& c) noexcept {
  OwnedPrefix* head = nullptr;
  let_go(c, head);
  free_buffers(head);
}

// Makes a deep copy, depth first, with `frames` as the stack. Whatever `to` held is overwritten
// and not released. If a child fails to copy, the part already built is released, its cells not
// yet reached being zeros, and `to` becomes null before the exception goes on.
void copy(Cell& to, const Cell& from) {
  std::vector<CopyFrame> frames;
  copy_one(to, from, frames);
  try {
    while (!frames.empty()) {
      CopyFrame& top = frames.back();
      if (top.left == 0) {
        frames.pop_back();
        continue;
      }
      const Cell& source = *top.from++;
      Cell& target = *top.to++;
      --top.left;
      copy_one(target, source, frames);  // may push, which moves `top`
    }
  } catch (...) {
    release(to);
    to = empty_cell(kNullType);
    throw;
  }
}

// Makes `to` an independent holder of a value that lies in a document. When the value's bytes are
// in an arena that can be found by address, one share is enough, whatever the size of the subtree.
// `to` must hold nothing beforehand, as it is overwritten.
void take_resident(Cell& to, const Cell& from) noexcept {
  to = from;
  to.b[kStorageAt] = from.b[kStorageAt] & kRepeated;
  if (!has_payload(from)) return;
  if (Arena* arena = arena_of(pointer(from))) {
    pin(arena);
    // kRoot is not set, since the pointer may lie anywhere in the arena; arena_held will then look
    // the arena up by address.
    to.b[kStorageAt] |= kPinned;
    return;
  }
  // A small document's value: copied, at no more cost than its document. (Moves promise not
  // to throw: the copy is charged to the request softly, and running out of memory for so
  // little ends the program, as it would anywhere.)
  RequestBudget::Soft moves_do_not_throw;
  copy(to, from);
}

namespace {

// `to` becomes a cell of the container's own level that takes `from`'s place: its bytes, and a
// share of the arena they lie in when it holds anything there.
void share_child(Cell& to, const Cell& from, Arena* arena) noexcept {
  to = from;
  to.b[kStorageAt] = from.b[kStorageAt] & kRepeated;
  // A child whose content is inline needs no share: of the members "a": 1 and "b": [2], only the
  // array pins the arena.
  if (!has_payload(from)) return;
  pin(arena);
  to.b[kStorageAt] |= kPinned;
}

}  // namespace

// Only the container's own level is copied: each child keeps what it holds in the arena and
// takes a share of it, so that a change copies the path it changes and nothing below it.
void thaw(Cell& c) {
  // `c` must be a pinned container. It stays untouched until the finished cell is assigned to it
  // at the end, so a throw on the way leaves the old value in place. Its own share of the arena is
  // not given back but handed to the new buffer, so only the children add to the count.
  Arena* arena = arena_held(c);
  // Its children find it by their address from now on.
  if (!register_arena(arena)) throw std::bad_alloc();
  const std::uint32_t n = size(c);
  const Cell* from = static_cast<const Cell*>(pointer(c));
  if (c.b[kTypeAt] == kArrayType) {
    Cell owned = empty_cell(kArrayType);
    Cell* cells = new_owned_buffer(owned, n, sizeof(Cell));
    set_size(owned, n);
    for (std::uint32_t i = 0; i < n; ++i) share_child(cells[i], from[i], arena);
    // The old cells stay readable while the array lives: the share it held is kept.
    owned_prefix(owned)->link = arena;
    c = owned;
    return;
  }
  auto extras = std::make_unique<ObjectExtras>();
  const std::span<const Object::Repeat> repeats = object_repeats(c);
  extras->repeats.assign(repeats.begin(), repeats.end());
  // Members keep their positions, so the slots can be copied without hashing a key again. If there
  // were none, the list stays empty: locate then scans, and the next append builds an index.
  if (n > kIndexThreshold) {
    const std::span<const std::uint32_t> slots = object_index(c);
    extras->slots.assign(slots.begin(), slots.end());
  }
  Cell owned = empty_cell(kObjectType);
  Cell* cells = new_owned_buffer(owned, n, sizeof(Member));
  set_size(owned, n);
  for (std::size_t i = 0; i < 2 * std::size_t{n}; ++i) share_child(cells[i], from[i], arena);
  // The old cells stay readable while the object lives: the share it held is kept.
  extras->retired_arena = arena;
  object_extras(owned) = extras.release();
  c = owned;
}

// The retired buffer is freed as bare bytes. Its cells were moved bytewise into the buffer that
// replaced it, so letting go of them here would free their content twice.
ObjectExtras::~ObjectExtras() {
  deallocate(retired);
  if (retired_arena != nullptr) unpin(retired_arena);
}

namespace {

double double_of(const Cell& c) {
  double d;
  if (exact_number(c)) {
    std::memcpy(&d, pointer(c), sizeof d);
  } else {
    d = std::bit_cast<double>(word(c));
  }
  return d;
}

// Numbers of different kinds are unequal even when their values match: an unsigned 1 is not the
// double 1.0. Numbers with exact text must also agree in that text, so 1.0 and 1.00 differ when
// both are kept exactly.
bool same_number(const Cell& a, const Cell& b) {
  const auto kind = static_cast<Number::Kind>(a.b[kKindAt]);
  if (kind != static_cast<Number::Kind>(b.b[kKindAt])) return false;
  if (exact_number(a) != exact_number(b)) return false;
  if (exact_number(a) && exact_text_of(a) != exact_text_of(b)) return false;
  switch (kind) {
    case Number::Kind::Unsigned:
    case Number::Kind::Signed: return word(a) == word(b);
    case Number::Kind::Double: {
      const double p = double_of(a), q = double_of(b);
      // Equal bits let a NaN equal itself, which == would deny; the == lets 0.0 equal -0.0, whose
      // bits differ.
      return std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(q) || p == q;
    }
  }
  return false;
}

struct CompareFrame {
  const Cell* a;
  const Cell* b;
  std::size_t left;
};

// Whether two cells are equal, a container only as far as its size: its children are queued.
bool same_cell(const Cell& a, const Cell& b, std::vector<CompareFrame>& frames) {
  const std::uint8_t type = a.b[kTypeAt];
  if (type != b.b[kTypeAt]) return false;
  switch (type) {
    case kNullType: return true;
    case kBoolType: return a.b[0] == b.b[0];
    case kNumberType: return same_number(a, b);
    case kStringType: return text_of(a) == text_of(b);
    case kArrayType:
    case kObjectType: {
      if (size(a) != size(b)) return false;
      if (size(a) == 0) return true;
      // An object is compared as a flat run of key and value cells, so member order counts:
      // {"a":1,"b":2} does not equal {"b":2,"a":1}.
      const std::size_t cells = std::size_t{size(a)} * (type == kObjectType ? 2 : 1);
      frames.push_back(
          {static_cast<const Cell*>(pointer(a)), static_cast<const Cell*>(pointer(b)), cells});
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Walks both trees in step and stops at the first difference. Matching sizes are checked before a
// frame is pushed, so one count serves both sides.
bool equal(const Cell& a, const Cell& b) {
  std::vector<CompareFrame> frames;
  if (!same_cell(a, b, frames)) return false;
  while (!frames.empty()) {
    CompareFrame& top = frames.back();
    if (top.left == 0) {
      frames.pop_back();
      continue;
    }
    // The frame is advanced before its cells are compared, because same_cell may push a frame and
    // leave `top` dangling.
    const Cell& x = *top.a++;
    const Cell& y = *top.b++;
    --top.left;
    if (!same_cell(x, y, frames)) return false;
  }
  return true;
}

void read_only() {
  throw std::logic_error("a parsed JSON document is read-only: copy the value to change it");
}

}  // namespace detail

using namespace detail;

// --- numbers ---------------------------------------------------------------------------------

Number Number::from_text(std::string_view text, double approximation) {
  // Without text the result is a plain double. Otherwise the text is kept beside its
  // approximation: "1.10" gives a 12-byte record, 8 for the double and 4 for the text. The kind is
  // Double even if the text looks like an integer.
  if (text.empty()) return from_double(approximation);
  if (text.size() > 0xffffffffu) throw std::length_error("JSON number text too long");
  Number n;
  n.cell_.b[kKindAt] = static_cast<std::uint8_t>(Kind::Double);
  auto* record = static_cast<char*>(allocate(sizeof(double) + text.size()));
  std::memcpy(record, &approximation, sizeof(double));
  std::memcpy(record + sizeof(double), text.data(), text.size());
  set_pointer(n.cell_, record);
  set_size(n.cell_, static_cast<std::uint32_t>(text.size()));
  n.cell_.b[kFlagsAt] = kExactMark;
  n.cell_.b[kStorageAt] = kOwned;
  return n;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double Number::as_double() const {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Double: return double_of(cell_);
  }
  return 0;
}

// The view points into the number's own record, so it must not outlive the number. It is empty for
// a number that has no exact text.
std::string_view Number::exact_text() const {
  return exact() ? exact_text_of(cell_) : std::string_view();
}

bool Number::operator==(const Number& other) const {
  return equal(cell_, other.cell_);
}

// --- keys ------------------------------------------------------------------------------------

std::string operator+(const std::string& a, const Key& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b.view());
  return out;
}
std::string operator+(std::string&& a, const Key& b) {
  a.append(b.view());
  return std::move(a);
}
std::string operator+(const char* a, const Key& b) {
  // The temporary string picks the overload that appends in place, so no second string is built.
  return std::string(a) + b;
}
std::string operator+(const Key& a, const std::string& b) {
  std::string out(a.view());
  out.append(b);
  return out;
}
std::string operator+(const Key& a, const char* b) {
  std::string out(a.view());
  out.append(b);
  return out;
}
std::ostream& operator<<(std::ostream& out, const Key& key) {
  return out << key.view();
}

// --- arrays ----------------------------------------------------------------------------------

Array::Array(std::initializer_list<Value> items) : Array() {
  reserve(items.size());
  for (const Value& item : items) push_back(item);
}

// An array without a buffer of its own has no room to spare, so its size is reported and the next
// append has to grow.
Array::size_type Array::capacity() const noexcept {
  if (storage(cell_) & kOwned) return owned_prefix(cell_)->word;
  return size();
}

Value& Array::at(size_type i) {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}
const Value& Array::at(size_type i) const {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}

void Array::grow_to(size_type count) {
  if (count <= capacity()) return;
  if (count > 0xffffffffu) throw std::length_error("JSON array too long");
  // No elements are copied here, so this branch is for an array that has none yet. Callers run
  // prepare_change first.
  if (!(storage(cell_) & kOwned)) {
    const std::uint32_t n = detail::size(cell_);
    new_owned_buffer(cell_, count, sizeof(Cell));
    set_size(cell_, n);
    return;
  }
  OwnedPrefix* prefix = owned_prefix(cell_);
  auto* grown = static_cast<OwnedPrefix*>(allocate(sizeof(OwnedPrefix) + count * sizeof(Cell)));
  // Elements move as raw bytes, with no constructor or destructor run, and the old buffer is then
  // freed without looking at its cells. The prefix goes along to keep its link, which may hold an
  // arena share; only the capacity needs correcting. References to elements are invalid
  // afterwards.
  std::memcpy(static_cast<void*>(grown), prefix,
              sizeof(OwnedPrefix) + detail::size(cell_) * sizeof(Cell));
  deallocate(prefix);
  grown->word = count;
  set_pointer(cell_, grown + 1);
}

void Array::reserve(size_type count) {
  // Enough capacity is not reason enough to return when the cell is resident or pinned: it still
  // has to be made changeable.
  if (count <= capacity() && !(cell_.b[kStorageAt] & (kResident | kPinned))) return;
  prepare_change(cell_);
  grow_to(count);
}

// Room grows 0, 4, 8, 16 and so on, which keeps the average cost of an append constant. The size
// is raised only after the slot is filled, so a throw while growing does not expose an unfilled
// element.
Value& Array::append(Value&& value) {
  prepare_change(cell_);
  const size_type n = size();
  if (n == capacity()) grow_to(std::max<size_type>(4, n * 2));
  Value* slot = new (data() + n) Value(std::move(value));
  set_size(cell_, static_cast<std::uint32_t>(n + 1));
  return *slot;
}

void Array::pop_back() {
  prepare_change(cell_);
  // The array must not be empty, as n - 1 would wrap round.
  const size_type n = size();
  drop(reinterpret_cast<Cell&>(data()[n - 1]));
  set_size(cell_, static_cast<std::uint32_t>(n - 1));
}

void Array::clear() {
  resize(0);
}

void Array::resize(size_type count) {
  if (count == size() && !(cell_.b[kStorageAt] & kResident)) return;
  prepare_change(cell_);
  const size_type n = size();
  if (count < n) {
    for (size_type i = count; i < n; ++i) drop(reinterpret_cast<Cell&>(data()[i]));
  } else {
    grow_to(count);
    // Zeroed cells are null values, so new elements need no construction. The bytes must be
    // cleared again even in a fresh buffer's old room, since dropped elements may have left theirs
    // behind.
    std::memset(static_cast<void*>(data() + n), 0, (count - n) * sizeof(Cell));
  }
  set_size(cell_, static_cast<std::uint32_t>(count));
}

Array::iterator Array::insert(const_iterator position, Value value) {
  // The iterator is turned into an index first, because preparing or growing may move the elements
  // to another buffer.
  const auto at = static_cast<size_type>(position - cbegin());
  prepare_change(cell_);
  const size_type n = size();
  if (n == capacity()) grow_to(std::max<size_type>(4, n * 2));
  Value* cells = data();
  std::memmove(static_cast<void*>(cells + at + 1), cells + at, (n - at) * sizeof(Cell));
  // After the shift this slot still has the bytes of the element that moved up. It must be
  // constructed anew, since an assignment would release content the moved cell now holds.
  new (cells + at) Value(std::move(value));
  set_size(cell_, static_cast<std::uint32_t>(n + 1));
  return cells + at;
}

Array::iterator Array::erase(const_iterator position) {
  return erase(position, position + 1);
}

Array::iterator Array::erase(const_iterator first, const_iterator last) {
  // Both iterators become indexes before prepare_change, which may replace the buffer they point
  // into.
  const auto from = static_cast<size_type>(first - cbegin());
  const auto to = static_cast<size_type>(last - cbegin());
  prepare_change(cell_);
  const size_type n = size();
  Value* cells = data();
  // Dropping comes before the shift, which overwrites these cells. Erasing [1, 3) from five
  // elements drops 1 and 2, moves the last two down to 1 and 2, and leaves a size of 3.
  for (size_type i = from; i < to; ++i) drop(reinterpret_cast<Cell&>(cells[i]));
  std::memmove(static_cast<void*>(cells + from), cells + to, (n - to) * sizeof(Cell));
  set_size(cell_, static_cast<std::uint32_t>(n - (to - from)));
  return cells + from;
}

// --- objects ---------------------------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) : Object() {
  reserve(members.size());
  // Going through set means a key given twice yields one member, at its first position with its
  // last value.
  for (const Member& m : members) set(m.first, m.second);
}

// Returns the member's position, or size() when the key is absent. The position holds only until
// the object next changes.
std::size_t Object::locate(std::string_view key) const {
  const std::size_t n = size();
  const Member* m = members();
  const std::span<const std::uint32_t> slots = object_index(cell_);
  if (slots.empty()) {
    const KeyProbe probe(key);
    for (std::size_t i = 0; i < n; ++i)
      if (probe.matches(m[i].first)) return i;
    return n;
  }
  const std::size_t mask = slots.size() - 1;
  // Starts at the key's own slot and steps on past other keys. A free slot proves the key absent,
  // because index_insert would have used it; keeping the index at most half full guarantees that
  // one is met.
  for (std::size_t s = key_hash(key) & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots[s];
    if (slot == 0) return n;
    if (m[slot - 1].first.view() == key) return slot - 1;
  }
}

const Value* Object::find(std::string_view key) const {
  const std::size_t i = locate(key);
  return i == size() ? nullptr : &members()[i].second;
}

Value* Object::find(std::string_view key) {
  // Preparation comes before the lookup, as the caller can write through the pointer returned.
  prepare_access(cell_);
  const std::size_t i = locate(key);
  return i == size() ? nullptr : &members()[i].second;
}

void Object::grow_to(std::size_t count) {
  if (storage(cell_) & kOwned) {
    OwnedPrefix* prefix = owned_prefix(cell_);
    if (count <= prefix->word) return;
    if (count > 0xffffffffu) throw std::length_error("JSON object too large");
    ObjectExtras* extras = object_extras(cell_);
    if (extras == nullptr) {
      extras = new ObjectExtras;
      object_extras(cell_) = extras;
    }
    // Not reallocated: the old buffer is kept until the next move (ObjectExtras).
    auto* grown = static_cast<OwnedPrefix*>(allocate(sizeof(OwnedPrefix) + count * sizeof(Member)));
    grown->word = count;
    grown->link = extras;
    std::memcpy(static_cast<void*>(grown + 1), prefix + 1, size() * sizeof(Member));
    deallocate(extras->retired);
    extras->retired = prefix;
    set_pointer(cell_, grown + 1);
    return;
  }
  // Empty: its first buffer.
  if (count == 0) return;
  // Flags left from an arena layout would be wrong for a buffer that has no tables around it.
  cell_.b[kFlagsAt] = 0;
  new_owned_buffer(cell_, count, sizeof(Member));
}

void Object::reserve(std::size_t count) {
  prepare_change(cell_);
  grow_to(count);
}

// Adds a member without looking for the key, so callers must have prepared the object and found
// the key absent; a second equal key would be shadowed by the first.
Value& Object::append(Key&& key, Value&& value) {
  const std::size_t n = size();
  const std::size_t capacity = storage(cell_) & kOwned ? owned_prefix(cell_)->word : 0;
  if (n == capacity) grow_to(std::max<std::size_t>(4, n * 2));
  Member* member = new (members() + n) Member{std::move(key), std::move(value)};
  set_size(cell_, static_cast<std::uint32_t>(n + 1));
  // The index: built once the object grows past the threshold, then rebuilt whenever it is
  // half full.
  if (n + 1 > kIndexThreshold) {
    ObjectExtras*& extras = object_extras(cell_);
    if (extras == nullptr) extras = new ObjectExtras;
    // 128 slots serve up to 64 members; the 65th needs 130, so all are hashed again into 256. The
    // size already counts the new member, so a rebuild includes it and no separate insert is
    // needed.
    if (extras->slots.empty() || (n + 1) * 2 > extras->slots.size()) {
      build_index(extras->slots, members(), n + 1);
    } else {
      index_insert(extras->slots.data(), extras->slots.size(), member->first, n);
    }
  }
  return member->second;
}

// The key is copied before the object changes: it may lie in this very tree, which the
// change may move or free.
Value& Object::set(std::string_view key, Value value) {
  Key own(key);
  prepare_change(cell_);
  const std::size_t i = locate(own);
  // The member keeps its key and position, so the index stays right.
  if (i < size()) {
    members()[i].second = std::move(value);
    return members()[i].second;
  }
  return append(std::move(own), std::move(value));
}

// A lookup changes nothing: what it finds stays where it is (in a parsed tree, read-only).
Value& Object::operator[](std::string_view key) {
  prepare_access(cell_);
  const std::size_t i = locate(key);
  if (i < size()) return members()[i].second;
  // Only a missing key reaches this point and needs a changeable object. The key is copied before
  // prepare_change for the same reason as in set, and the new member starts with a default Value.
  Key own(key);
  prepare_change(cell_);
  return append(std::move(own), Value());
}

// A repeated key replaces the value at its first position and leaves a record of the repeat. For
// {"a":1,"b":2,"a":3} the result is a = 3, b = 2 with the record {0, 2}: member 0 came again when
// there were two members.
void Object::set_parsed(std::string_view key, Value&& value) {
  prepare_change(cell_);
  const std::size_t i = locate(key);
  if (i == size()) {
    append(Key(key), std::move(value));
    return;
  }
  Member& member = members()[i];
  member.second = std::move(value);
  // The mark on the key limits this to one record a key, so a third "a" changes the value alone.
  if (member.first.cell_.b[kStorageAt] & kRepeated) return;
  member.first.cell_.b[kStorageAt] |= kRepeated;
  ObjectExtras*& extras = object_extras(cell_);
  if (extras == nullptr) extras = new ObjectExtras;
  extras->repeats.push_back(
      Repeat{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(size())});
}

std::span<const Object::Repeat> Object::repeats() const {
  // The span points into the object's storage and must not be kept across a change.
  return object_repeats(cell_);
}

}  // namespace tavolk::json
