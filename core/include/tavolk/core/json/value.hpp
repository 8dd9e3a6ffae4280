// The one JSON value type of the system. Objects keep their members in insertion order
// (records are written in field order, reports keep the order the engine chose), with a
// hash index once an object grows past a few members so that building and looking up
// large objects stays linear. Numbers remember whether they came as an unsigned integer, a
// signed integer or a double; a number whose digits a double cannot hold keeps its source
// text and is written back exactly.
//
// Thread safety: a plain value type. Const access from several threads is safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavolk::json {

class Value;

namespace detail {
// The source text of a number that a double cannot carry exactly, with the double readers see.
struct ExactNumber {
  double approximation;
  std::string text;
};
}  // namespace detail

// A JSON number in the three shapes the readers tell apart. Sixteen bytes: the value itself (or,
// for an exact number, its boxed text) and the kind; the last byte is its Value's type.
class Number {
 public:
  enum class Kind : std::uint8_t { Unsigned, Signed, Double };

  Number() noexcept : bytes_{} { bytes_[kTypeByte] = kNumberType; }
  Number(const Number& other);
  Number(Number&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kExactByte] = 0;
  }
  Number& operator=(const Number& other);
  Number& operator=(Number&& other) noexcept {
    Number taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~Number() { release(); }

  static Number from_unsigned(std::uint64_t value) {
    Number n;
    n.bytes_[kKindByte] = static_cast<std::uint8_t>(Kind::Unsigned);
    n.set_word(value);
    return n;
  }
  // Non-negative values are stored as Unsigned, so equal integers compare equal.
  static Number from_signed(std::int64_t value) {
    if (value >= 0) return from_unsigned(static_cast<std::uint64_t>(value));
    Number n;
    n.bytes_[kKindByte] = static_cast<std::uint8_t>(Kind::Signed);
    n.set_word(static_cast<std::uint64_t>(value));
    return n;
  }
  static Number from_double(double value) {
    Number n;
    n.bytes_[kKindByte] = static_cast<std::uint8_t>(Kind::Double);
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    n.set_word(bits);
    return n;
  }
  // A number whose exact decimal text must survive (a NUMERIC column, an integer beyond
  // 64 bits). `text` must be a valid JSON number; `approximation` is what readers see.
  static Number from_text(std::string text, double approximation);

  Kind kind() const { return static_cast<Kind>(bytes_[kKindByte]); }
  std::uint64_t as_unsigned() const { return word(); }
  std::int64_t as_signed() const { return static_cast<std::int64_t>(word()); }
  double as_double() const;
  // The source text kept for an exact number, empty otherwise.
  const std::string& text() const { return exact() ? exact_number().text : no_text(); }

  bool operator==(const Number& other) const;

 private:
  friend class Value;

  // The layout, shared with Value: bytes 0-7 the value, the ExactNumber or a Value's box (or
  // bytes 0-12 a short text); then the kind (a short text's length), whether bytes 0-7 hold
  // something owned (an ExactNumber, or a Value's box), and the Value's type. One byte tells
  // whether there is anything to free, so dropping a scalar costs no call.
  static constexpr std::size_t kKindByte = 13;
  static constexpr std::size_t kExactByte = 14;
  static constexpr std::size_t kTypeByte = 15;
  static constexpr std::uint8_t kNumberType = 2;  // Value::Type::Number

  std::uint64_t word() const {
    std::uint64_t w;
    std::memcpy(&w, bytes_, sizeof w);
    return w;
  }
  void set_word(std::uint64_t w) { std::memcpy(bytes_, &w, sizeof w); }
  void* pointer() const {
    void* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void set_pointer(const void* p) { std::memcpy(bytes_, &p, sizeof p); }
  bool exact() const { return bytes_[kExactByte] != 0; }
  static const std::string& no_text() {
    static const std::string none;
    return none;
  }
  const detail::ExactNumber& exact_number() const {
    return *static_cast<const detail::ExactNumber*>(pointer());
  }
  void release() noexcept {
    if (exact()) delete static_cast<detail::ExactNumber*>(pointer());
    bytes_[kExactByte] = 0;
  }
  void swap(Number& other) noexcept {
    unsigned char held[sizeof bytes_];
    std::memcpy(held, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, held, sizeof bytes_);
  }

  alignas(8) unsigned char bytes_[16];
};

// One member of an object. Named like std::pair's fields so that structured bindings and
// pair-style code read the same; a struct of our own because a pair of a type that is still
// being declared cannot be instantiated yet.
struct Member;

// An object: members in insertion order, each key at most once.
class Object {
 public:
  using Member = json::Member;

  // A key that parsing met again after its first member: the later value took the first
  // one's place, and `before` is how many members the object had when the repeat came, so
  // a record reader can refuse it ("duplicate field") where reading the text would have.
  struct Repeat {
    std::string key;
    std::size_t before = 0;
  };
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept = default;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept = default;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets `key`, keeping its place when it exists and appending it otherwise.
  Value& set(std::string key, Value value);
  // The member named `key`, appended as null when missing.
  Value& operator[](std::string_view key);
  // Sets `key` as parsing does: a key already present keeps its place, takes the new value
  // and is noted as a repeat.
  void set_parsed(std::string_view key, Value&& value);
  // The repeats noted by set_parsed, in the order they came.
  const std::vector<Repeat>& repeats() const;

  // Makes room for `members` members, so that building an object of known keys appends
  // without moving the ones already set.
  void reserve(std::size_t members);
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const Member& at(std::size_t i) const;

  bool operator==(const Object& other) const;

 private:
  static constexpr std::size_t kIndexThreshold = 8;

  // What only some objects need, allocated when first needed: the key index of a large
  // object and the repeats parsing noted.
  struct Extras {
    // Open-addressing table of positions + 1 (0 = empty slot).
    std::vector<std::uint32_t> slots;
    std::vector<Repeat> repeats;
  };

  std::size_t locate(std::string_view key) const;
  // REQUIRES: `key` is not among the members.
  Value& append(std::string key, Value value);
  // Indexes the last member, or builds the index once the object grows past the threshold.
  void index_last();
  void index_insert(std::size_t position);
  void rebuild_index();
  Extras& extras();

  std::vector<Member> members_;
  std::unique_ptr<Extras> extras_;
};

using Array = std::vector<Value>;

// Sixteen bytes, whatever it holds: numbers, booleans and texts of up to 13 bytes in place;
// longer texts, arrays and objects boxed. A large document costs little more than its leaves.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() noexcept { set_type(Type::Null); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool value) noexcept : Value() {
    cell_.bytes_[0] = value ? 1 : 0;
    set_type(Type::Bool);
  }
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I value)
      : cell_(std::is_signed_v<I> ? Number::from_signed(static_cast<std::int64_t>(value))
                                  : Number::from_unsigned(static_cast<std::uint64_t>(value))) {}
  Value(double value) : cell_(Number::from_double(value)) {}
  Value(Number value) noexcept : cell_(std::move(value)) { set_type(Type::Number); }
  Value(std::string_view value);
  Value(const std::string& value) : Value(std::string_view(value)) {}
  Value(const char* value) : Value(std::string_view(value)) {}
  Value(Array value);
  Value(Object value);

  Value(const Value& other);
  Value(Value&& other) noexcept : cell_(std::move(other.cell_)) { other.set_type(Type::Null); }
  Value& operator=(const Value& other) {
    Value copy(other);
    cell_.swap(copy.cell_);
    return *this;
  }
  // Through a temporary, so that assigning a value its own child does not free the child first.
  Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    cell_.swap(taken.cell_);
    return *this;
  }
  ~Value() {
    if (cell_.bytes_[Number::kExactByte] != 0) release();
  }

  Type type() const { return static_cast<Type>(cell_.bytes_[Number::kTypeByte]); }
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
    return cell_.bytes_[0] != 0;
  }
  const Number& as_number() const {
    expect(Type::Number);
    return cell_;
  }
  std::string_view as_string() const;
  const Array& as_array() const {
    expect(Type::Array);
    return *static_cast<const Array*>(cell_.pointer());
  }
  Array& as_array() {
    expect(Type::Array);
    return *static_cast<Array*>(cell_.pointer());
  }
  const Object& as_object() const {
    expect(Type::Object);
    return *static_cast<const Object*>(cell_.pointer());
  }
  Object& as_object() {
    expect(Type::Object);
    return *static_cast<Object*>(cell_.pointer());
  }

  // The member `key` of an object; null for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  // A text longer than fits in place: its length, then its bytes, in one allocation.
  static constexpr std::size_t kInlineText = Number::kKindByte;
  static constexpr std::uint8_t kBoxedText = 0xff;

  void expect(Type type) const {
    if (this->type() != type) throw std::bad_variant_access();
  }
  void set_type(Type type) { cell_.bytes_[Number::kTypeByte] = static_cast<std::uint8_t>(type); }
  void hold(Type type, void* box) noexcept {
    cell_.set_pointer(box);
    cell_.bytes_[Number::kExactByte] = 1;
    set_type(type);
  }
  // Frees what the value owns and leaves it null.
  void release() noexcept;

  // The number, or for the other types their payload in its bytes and their type in its last.
  Number cell_;
};

static_assert(sizeof(Number) == 16);
static_assert(sizeof(Value) == 16, "a value stays at 16 bytes: large documents are mostly values");

struct Member {
  std::string first;
  Value second;

  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete: some compilers instantiate vector members eagerly.
inline Value::Value(Array value) : Value() {
  hold(Type::Array, new Array(std::move(value)));
}
inline Value::Value(Object value) : Value() {
  hold(Type::Object, new Object(std::move(value)));
}

inline const Member& Object::at(std::size_t i) const {
  return members_[i];
}
inline void Object::reserve(std::size_t members) {
  members_.reserve(members);
}
inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}

}  // namespace tavolk::json
