// The one JSON value type of the system. Objects keep their members in insertion order
// (records are written in field order, reports keep the order the engine chose), with a
// hash index once an object grows past a few members so that building and looking up
// large objects stays linear. Numbers remember whether they came as an unsigned integer, a
// signed integer or a double; a number whose digits a double cannot hold keeps its source
// text and is written back exactly.
//
// Where a value's payload lives. Every value is sixteen bytes; what does not fit in them lives
// - on the heap, owned by the value (values built by hand, and every copy), or
// - in the arena of a parsed document: `parse` lays a whole tree out in one block, each
//   container's children side by side at their final size, and the tree's values *reside* in
//   it. A document's arena is freed at once, without a walk, when the last value that keeps
//   it alive goes: the root that `parse` answered, and any value moved out of a large tree
//   (which takes a share of the arena instead of a copy; one moved out of a tree below 64 KiB
//   is copied). Either way a value moved out never dangles.
//   The values inside a parsed tree are read-only. Assigning to one, or growing or shrinking
//   one of its containers, throws std::logic_error; copy the value first to change it. The
//   root itself (and a value moved out of the tree) may be changed: its first change copies
//   its own level onto the heap, each child there keeping its place in the arena with a share
//   of it, so that a change copies the path it changes and nothing below it. A lookup
//   (`find`, `operator[]` of a key that is there, iterating) changes nothing and moves nothing:
//   what it finds stays where it is, and in a parsed tree read-only. A container that shares
//   its children with a parsed tree (a value moved out of one, or a level below one that
//   changed) copies its own level at its first access that may change them (any non-const
//   one: `at`, `[]`, `find`, iterating), as a shared string does; from then on it is owned.
//   A value kept past the request that parsed it (profile records, session state) is a copy
//   made on purpose, so that no long-lived value holds a whole answer's arena.
// Writing, comparing, copying and destroying a value never recurse, however deep it is.
//
// Thread safety: const access from several threads is safe, copies included. A value that
// shares an arena may be moved to and destroyed on any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavolk::json {

class Value;
class Array;
class Object;
struct Member;

namespace detail {

struct Builder;

// The sixteen bytes of every value, and of the Number, Array, Object and Key inside one:
//   0-7   the payload word: a number's bits, a boolean, the first bytes of a short text, or the
//         address of what lies elsewhere (a long text's bytes, an exact number's record, a
//         container's first child)
//   8-12  a long text's length (40 bits); a container's size in 8-11, its layout flags in 12;
//         an exact number's text length in 8-11 and its mark in 12; more bytes of a short text
//   13    a number's kind; a text's length when it is short, kLongText otherwise
//   14    where the payload lives (kOwned, kPinned, kResident, kRoot) and a key's kRepeated mark
//   15    the type
struct Cell {
  alignas(8) unsigned char b[16];
};

inline constexpr std::size_t kFlagsAt = 12;
inline constexpr std::size_t kLengthAt = 13;
inline constexpr std::size_t kKindAt = 13;
inline constexpr std::size_t kStorageAt = 14;
inline constexpr std::size_t kTypeAt = 15;

inline constexpr std::uint8_t kOwned = 1;     // on the heap, freed with the value
inline constexpr std::uint8_t kPinned = 2;    // in an arena the value keeps alive
inline constexpr std::uint8_t kResident = 4;  // the value itself lies in an arena: read-only
inline constexpr std::uint8_t kStorage = 7;
inline constexpr std::uint8_t kRoot = 8;  // pinned as its tree's root: the arena is before it
inline constexpr std::uint8_t kRepeated = 0x80;  // a key that parsing met again

inline constexpr std::size_t kInlineText = 13;
inline constexpr std::uint8_t kLongText = 0xff;

inline constexpr std::uint8_t kNullType = 0;
inline constexpr std::uint8_t kBoolType = 1;
inline constexpr std::uint8_t kNumberType = 2;
inline constexpr std::uint8_t kStringType = 3;
inline constexpr std::uint8_t kArrayType = 4;
inline constexpr std::uint8_t kObjectType = 5;

inline constexpr std::uint8_t kExactMark = 1;  // byte 12 of a number with a kept text

inline std::uint64_t word(const Cell& c) {
  std::uint64_t w;
  std::memcpy(&w, c.b, sizeof w);
  return w;
}
inline void set_word(Cell& c, std::uint64_t w) {
  std::memcpy(c.b, &w, sizeof w);
}
inline void* pointer(const Cell& c) {
  void* p;
  std::memcpy(&p, c.b, sizeof p);
  return p;
}
inline void set_pointer(Cell& c, const void* p) {
  std::memcpy(c.b, &p, sizeof p);
}
inline std::uint32_t size(const Cell& c) {
  std::uint32_t n;
  std::memcpy(&n, c.b + 8, sizeof n);
  return n;
}
inline void set_size(Cell& c, std::uint32_t n) {
  std::memcpy(c.b + 8, &n, sizeof n);
}
inline std::uint8_t storage(const Cell& c) {
  return c.b[kStorageAt] & kStorage;
}
inline Cell empty_cell(std::uint8_t type) {
  Cell c{};
  c.b[kTypeAt] = type;
  return c;
}

// The text of a String cell (a value's or a key's).
inline std::string_view text_of(const Cell& c) {
  const std::uint8_t length = c.b[kLengthAt];
  if (length != kLongText) return {reinterpret_cast<const char*>(c.b), length};
  std::uint64_t n = 0;
  std::memcpy(&n, c.b + 8, 5);
  return {static_cast<const char*>(pointer(c)), static_cast<std::size_t>(n)};
}
// A String cell holding `text`: in place when short, else copied onto the heap.
Cell text_cell(std::string_view text);

// What a cell holds beyond its sixteen bytes is freed (or its arena let go of); the cell's
// bytes are left as they were. Never recurses.
void release(Cell& c) noexcept;
// `to` becomes a copy of `from` that owns all it holds. Never recurses.
void copy(Cell& to, const Cell& from);
// `to` takes what the resident `from` holds: its bytes, and a share of its arena when it holds
// anything there (a copy, out of a document too small to have its arena registered).
void take_resident(Cell& to, const Cell& from) noexcept;
// A container that shares an arena becomes owned, so that it may change: its own level is
// copied, its children sharing the arena. Never recurses.
void thaw(Cell& c);
bool equal(const Cell& a, const Cell& b);
[[noreturn]] void read_only();

// `to` (whose bytes are not yet a value) takes `from`, which is left empty of its type, or as it
// was when it is resident.
inline void take(Cell& to, Cell& from) noexcept {
  if (from.b[kStorageAt] & kResident) {
    take_resident(to, from);
    return;
  }
  to = from;
  from = empty_cell(from.b[kTypeAt]);
}
inline void copy_cell(Cell& to, const Cell& from) {
  if ((from.b[kStorageAt] & kStorage) == 0) {
    to = from;
    return;
  }
  copy(to, from);
}
inline void drop(Cell& c) noexcept {
  if (c.b[kStorageAt] & (kOwned | kPinned)) release(c);
}
// Before a change: refused for a resident cell; a shared container is copied out first.
inline void prepare_change(Cell& c) {
  if (c.b[kStorageAt] & kResident) read_only();
  if (c.b[kStorageAt] & kPinned) thaw(c);
}
// Before handing out what may change a container's children: a container that shares them
// with a parsed tree (one moved out of it, or a level below one that changed) takes its own
// level first. A root's children stay where they are, read-only: a lookup into a parsed tree
// moves nothing.
inline void prepare_access(Cell& c) {
  if ((c.b[kStorageAt] & (kPinned | kRoot)) == kPinned) thaw(c);
}

}  // namespace detail

// A JSON number in the three shapes the readers tell apart. Sixteen bytes: the value itself (or,
// for an exact number, its text and the double readers see) and the kind.
class Number {
 public:
  enum class Kind : std::uint8_t { Unsigned, Signed, Double };

  Number() noexcept : cell_(detail::empty_cell(detail::kNumberType)) {}
  Number(const Number& other) { detail::copy_cell(cell_, other.cell_); }
  Number(Number&& other) noexcept { detail::take(cell_, other.cell_); }
  Number& operator=(const Number& other) {
    Number copy(other);
    return *this = std::move(copy);
  }
  Number& operator=(Number&& other) {
    if (cell_.b[detail::kStorageAt] & detail::kResident) detail::read_only();
    Number taken(std::move(other));
    std::swap(cell_, taken.cell_);
    return *this;
  }
  ~Number() { detail::drop(cell_); }

  static Number from_unsigned(std::uint64_t value) {
    Number n;
    n.cell_.b[detail::kKindAt] = static_cast<std::uint8_t>(Kind::Unsigned);
    detail::set_word(n.cell_, value);
    return n;
  }
  // Non-negative values are stored as Unsigned, so equal integers compare equal.
  static Number from_signed(std::int64_t value) {
    if (value >= 0) return from_unsigned(static_cast<std::uint64_t>(value));
    Number n;
    n.cell_.b[detail::kKindAt] = static_cast<std::uint8_t>(Kind::Signed);
    detail::set_word(n.cell_, static_cast<std::uint64_t>(value));
    return n;
  }
  static Number from_double(double value) {
    Number n;
    n.cell_.b[detail::kKindAt] = static_cast<std::uint8_t>(Kind::Double);
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    detail::set_word(n.cell_, bits);
    return n;
  }
  // A number whose exact decimal text must survive (a NUMERIC column, an integer beyond
  // 64 bits). `text` must be a valid JSON number; `approximation` is what readers see.
  static Number from_text(std::string_view text, double approximation);

  Kind kind() const { return static_cast<Kind>(cell_.b[detail::kKindAt]); }
  std::uint64_t as_unsigned() const { return detail::word(cell_); }
  std::int64_t as_signed() const { return static_cast<std::int64_t>(detail::word(cell_)); }
  double as_double() const;
  // Whether the number keeps its source text, and that text (empty otherwise).
  bool exact() const { return cell_.b[detail::kFlagsAt] == detail::kExactMark; }
  std::string_view exact_text() const;
  std::string text() const { return std::string(exact_text()); }

  bool operator==(const Number& other) const;

 private:
  friend class Value;
  friend struct detail::Builder;
  detail::Cell cell_;
};

// An object's key: a text of sixteen bytes, in place when short. Reads as a std::string_view
// (and converts to a std::string), so code written for string keys reads the same.
class Key {
 public:
  Key() noexcept : cell_(detail::empty_cell(detail::kStringType)) {}
  Key(std::string_view text) : cell_(detail::text_cell(text)) {}
  Key(const std::string& text) : Key(std::string_view(text)) {}
  Key(const char* text) : Key(std::string_view(text)) {}
  Key(const Key& other) { detail::copy_cell(cell_, other.cell_); }
  Key(Key&& other) noexcept { detail::take(cell_, other.cell_); }
  Key& operator=(const Key& other) {
    Key copy(other);
    return *this = std::move(copy);
  }
  Key& operator=(Key&& other) {
    if (cell_.b[detail::kStorageAt] & detail::kResident) detail::read_only();
    Key taken(std::move(other));
    std::swap(cell_, taken.cell_);
    return *this;
  }
  ~Key() { detail::drop(cell_); }

  std::string_view view() const noexcept { return detail::text_of(cell_); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }

  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const { return view()[i]; }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }
  std::size_t find(std::string_view part, std::size_t from = 0) const {
    return view().find(part, from);
  }
  std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
  std::string_view substr(std::size_t from, std::size_t count = std::string_view::npos) const {
    return view().substr(from, count);
  }

  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  friend class Object;
  friend struct detail::Builder;
  detail::Cell cell_;
};

std::string operator+(const std::string& a, const Key& b);
std::string operator+(std::string&& a, const Key& b);
std::string operator+(const char* a, const Key& b);
std::string operator+(const Key& a, const std::string& b);
std::string operator+(const Key& a, const char* b);
std::ostream& operator<<(std::ostream& out, const Key& key);

// An array: its values side by side. The interface of a std::vector<Value>, for the part of
// it that code here uses.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept : cell_(detail::empty_cell(detail::kArrayType)) {}
  Array(std::initializer_list<Value> items);
  // `count` nulls.
  explicit Array(size_type count);
  // A range of values of another array. Not the template below: whether a pointer is an
  // iterator is asked before Value is complete, and the answer may not change later.
  Array(const_iterator first, const_iterator last);
  template <class It>
  requires(!std::is_pointer_v<It> && std::input_iterator<It>) Array(It first, It last) : Array() {
    if constexpr (std::forward_iterator<It>)
      reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  Array(const Array& other) { detail::copy_cell(cell_, other.cell_); }
  Array(Array&& other) noexcept { detail::take(cell_, other.cell_); }
  Array& operator=(const Array& other) {
    Array copy(other);
    return *this = std::move(copy);
  }
  Array& operator=(Array&& other) {
    if (cell_.b[detail::kStorageAt] & detail::kResident) detail::read_only();
    Array taken(std::move(other));
    std::swap(cell_, taken.cell_);
    return *this;
  }
  ~Array() { detail::drop(cell_); }

  size_type size() const noexcept { return detail::size(cell_); }
  bool empty() const noexcept { return size() == 0; }
  size_type capacity() const noexcept;
  Value* data() {
    detail::prepare_access(cell_);
    return static_cast<Value*>(detail::pointer(cell_));
  }
  const Value* data() const noexcept { return static_cast<const Value*>(detail::pointer(cell_)); }
  iterator begin() { return data(); }
  iterator end();
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  Value& operator[](size_type i);
  const Value& operator[](size_type i) const noexcept;
  // std::out_of_range past the end.
  Value& at(size_type i);
  const Value& at(size_type i) const;
  Value& front();
  const Value& front() const noexcept;
  Value& back();
  const Value& back() const noexcept;

  void reserve(size_type count);
  void push_back(const Value& value);
  void push_back(Value&& value);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back();
  void clear();
  // Cuts the array to `count` values or adds nulls up to it.
  void resize(size_type count);
  iterator insert(const_iterator position, Value value);
  iterator erase(const_iterator position);
  iterator erase(const_iterator first, const_iterator last);

  bool operator==(const Array& other) const { return detail::equal(cell_, other.cell_); }

 private:
  friend class Value;
  friend struct detail::Builder;
  // Room for `count` values, as an owned buffer. REQUIRES: the array may change.
  void grow_to(size_type count);
  Value& append(Value&& value);
  detail::Cell cell_;
};

// One member of an object. Named like std::pair's fields so that structured bindings and
// pair-style code read the same.
struct Member;

// An object: members in insertion order, each key at most once.
class Object {
 public:
  using Member = json::Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  // A key that parsing met again after its first member: the later value took the first
  // one's place. `member` is its position and `before` how many members the object had when
  // it first came again, so that a record reader can refuse it ("duplicate field") where
  // reading the text would have. One for each key, however often it came.
  struct Repeat {
    std::uint32_t member = 0;
    std::uint32_t before = 0;
  };

  Object() noexcept : cell_(detail::empty_cell(detail::kObjectType)) {}
  Object(std::initializer_list<Member> members);
  Object(const Object& other) { detail::copy_cell(cell_, other.cell_); }
  Object(Object&& other) noexcept { detail::take(cell_, other.cell_); }
  Object& operator=(const Object& other) {
    Object copy(other);
    return *this = std::move(copy);
  }
  Object& operator=(Object&& other) {
    if (cell_.b[detail::kStorageAt] & detail::kResident) detail::read_only();
    Object taken(std::move(other));
    std::swap(cell_, taken.cell_);
    return *this;
  }
  ~Object() { detail::drop(cell_); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets `key`, keeping its place when it exists and appending it otherwise.
  Value& set(std::string_view key, Value value);
  // The member named `key`, appended as null when missing. One that is there is answered
  // where it is: in a parsed tree it stays read-only (`set` changes it).
  Value& operator[](std::string_view key);
  // Sets `key` as parsing does: a key already present keeps its place, takes the new value
  // and is noted as a repeat (once).
  void set_parsed(std::string_view key, Value&& value);
  // The repeats noted by parsing, in the order they first came.
  std::span<const Repeat> repeats() const;

  // Makes room for `members` members, so that building an object of known keys appends
  // without moving the ones already set.
  void reserve(std::size_t members);
  std::size_t size() const noexcept { return detail::size(cell_); }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const noexcept { return members(); }
  const_iterator end() const noexcept;
  iterator begin() { return mutable_members(); }
  iterator end();
  const Member& at(std::size_t i) const;
  Member& at(std::size_t i);

  bool operator==(const Object& other) const { return detail::equal(cell_, other.cell_); }

 private:
  friend class Value;
  friend struct detail::Builder;
  friend void detail::copy(detail::Cell&, const detail::Cell&);
  friend void detail::release(detail::Cell&) noexcept;

  Member* members() const noexcept { return static_cast<Member*>(detail::pointer(cell_)); }
  Member* mutable_members() {
    detail::prepare_access(cell_);
    return members();
  }
  // The position of `key`, or size() when it is missing.
  std::size_t locate(std::string_view key) const;
  // REQUIRES: `key` is missing and the object may change.
  Value& append(Key&& key, Value&& value);
  void grow_to(std::size_t count);
  detail::Cell cell_;
};

// Sixteen bytes, whatever it holds: numbers, booleans and texts of up to 13 bytes in place;
// longer texts, arrays and objects elsewhere (see the top of this file).
class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() noexcept : cell_(detail::empty_cell(detail::kNullType)) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool value) noexcept : cell_(detail::empty_cell(detail::kBoolType)) {
    cell_.b[0] = value ? 1 : 0;
  }
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I value)
      : Value(std::is_signed_v<I> ? Number::from_signed(static_cast<std::int64_t>(value))
                                  : Number::from_unsigned(static_cast<std::uint64_t>(value))) {}
  Value(double value) noexcept : Value(Number::from_double(value)) {}
  Value(Number value) noexcept { detail::take(cell_, value.cell_); }
  Value(std::string_view value) : cell_(detail::text_cell(value)) {}
  Value(const std::string& value) : Value(std::string_view(value)) {}
  Value(const char* value) : Value(std::string_view(value)) {}
  Value(const Key& value) : Value(value.view()) {}
  Value(Array value) noexcept { detail::take(cell_, value.cell_); }
  Value(Object value) noexcept { detail::take(cell_, value.cell_); }

  Value(const Value& other) { detail::copy_cell(cell_, other.cell_); }
  // A value moved out of a parsed tree leaves the tree as it was and shares its arena.
  Value(Value&& other) noexcept {
    detail::take(cell_, other.cell_);
    if (!(other.cell_.b[detail::kStorageAt] & detail::kResident))
      other.cell_ = detail::empty_cell(detail::kNullType);
  }
  Value& operator=(const Value& other) {
    Value copy(other);
    return *this = std::move(copy);
  }
  // Through a temporary, so that assigning a value its own child does not free the child first.
  Value& operator=(Value&& other) {
    if (cell_.b[detail::kStorageAt] & detail::kResident) detail::read_only();
    Value taken(std::move(other));
    std::swap(cell_, taken.cell_);
    return *this;
  }
  ~Value() { detail::drop(cell_); }

  Type type() const { return static_cast<Type>(cell_.b[detail::kTypeAt]); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // The value as the type asked for; std::bad_variant_access when it holds another, so that
  // a server's answer of an unexpected shape is never read through the wrong bytes. A text
  // lives as long as its value, unchanged.
  bool as_bool() const {
    expect(Type::Bool);
    return cell_.b[0] != 0;
  }
  const Number& as_number() const {
    expect(Type::Number);
    return number_;
  }
  std::string_view as_string() const {
    expect(Type::String);
    return detail::text_of(cell_);
  }
  const Array& as_array() const {
    expect(Type::Array);
    return array_;
  }
  Array& as_array() {
    expect(Type::Array);
    return array_;
  }
  const Object& as_object() const {
    expect(Type::Object);
    return object_;
  }
  Object& as_object() {
    expect(Type::Object);
    return object_;
  }

  // The member `key` of an object; null for a missing key or a value that is no object.
  const Value* find(std::string_view key) const {
    return is_object() ? object_.find(key) : nullptr;
  }

  bool operator==(const Value& other) const { return detail::equal(cell_, other.cell_); }

 private:
  friend struct detail::Builder;
  void expect(Type type) const {
    if (this->type() != type) throw std::bad_variant_access();
  }

  // One set of bytes seen as each type it may hold; each of these is those bytes and nothing
  // else, so what one of them wrote another reads.
  union {
    detail::Cell cell_;
    Number number_;
    Array array_;
    Object object_;
  };
};

static_assert(sizeof(Number) == 16);
static_assert(sizeof(Key) == 16);
static_assert(sizeof(Array) == 16);
static_assert(sizeof(Object) == 16);
static_assert(sizeof(Value) == 16, "a value stays at 16 bytes: large documents are mostly values");

struct Member {
  Key first;
  Value second;

  bool operator==(const Member&) const = default;
};
static_assert(sizeof(Member) == 32);

inline Array::iterator Array::end() {
  return data() + size();
}
inline Array::const_iterator Array::end() const noexcept {
  return data() + size();
}
inline Value& Array::operator[](size_type i) {
  return data()[i];
}
inline const Value& Array::operator[](size_type i) const noexcept {
  return data()[i];
}
inline Value& Array::front() {
  return data()[0];
}
inline const Value& Array::front() const noexcept {
  return data()[0];
}
inline Value& Array::back() {
  return data()[size() - 1];
}
inline const Value& Array::back() const noexcept {
  return data()[size() - 1];
}

inline Object::const_iterator Object::end() const noexcept {
  return members() + size();
}
inline Object::iterator Object::end() {
  return mutable_members() + size();
}
inline const Member& Object::at(std::size_t i) const {
  return members()[i];
}
inline Member& Object::at(std::size_t i) {
  return mutable_members()[i];
}

inline Array::Array(size_type count) : Array() {
  resize(count);
}
inline Array::Array(const_iterator first, const_iterator last) : Array() {
  reserve(static_cast<size_type>(last - first));
  for (; first != last; ++first) emplace_back(*first);
}

inline void Array::push_back(const Value& value) {
  append(Value(value));
}
inline void Array::push_back(Value&& value) {
  // Moved out before the array grows: `value` may be one of its own.
  append(Value(std::move(value)));
}
template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  // Made before the array grows: an argument may be one of its own values.
  return append(Value(std::forward<Args>(args)...));
}

}  // namespace tavolk::json
