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
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavolk::json {

class Value;

// A JSON number in the three shapes the readers tell apart.
class Number {
 public:
  enum class Kind { Unsigned, Signed, Double };

  Number() : kind_(Kind::Unsigned), unsigned_(0) {}
  static Number from_unsigned(std::uint64_t value);
  // Non-negative values are stored as Unsigned, so equal integers compare equal.
  static Number from_signed(std::int64_t value);
  static Number from_double(double value);
  // A number whose exact decimal text must survive (a NUMERIC column, an integer beyond
  // 64 bits). `text` must be a valid JSON number; `approximation` is what readers see.
  static Number from_text(std::string text, double approximation);

  Kind kind() const { return kind_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_signed() const { return signed_; }
  double as_double() const;
  // The source text kept for an exact number, empty otherwise.
  const std::string& text() const { return text_; }

  bool operator==(const Number& other) const;

 private:
  Kind kind_;
  union {
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double double_;
  };
  std::string text_;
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

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets `key`, keeping its place when it exists and appending it otherwise.
  Value& set(std::string key, Value value);
  // The member named `key`, appended as null when missing.
  Value& operator[](std::string_view key);
  // Sets `key` as parsing does: a key already present keeps its place, takes the new value
  // and is noted as a repeat.
  void set_parsed(std::string key, Value value);
  // The repeats noted by set_parsed, in the order they came.
  const std::vector<Repeat>& repeats() const { return repeats_; }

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

  std::size_t locate(std::string_view key) const;
  void index_insert(std::size_t position);
  void rebuild_index();

  std::vector<Member> members_;
  // Open-addressing table of positions + 1 (0 = empty slot); empty while the object is
  // small enough for a linear scan.
  std::vector<std::uint32_t> slots_;
  std::vector<Repeat> repeats_;
};

using Array = std::vector<Value>;

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value();
  Value(std::nullptr_t);
  Value(bool value);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I value);
  Value(double value);
  Value(Number value);
  Value(std::string value);
  Value(std::string_view value);
  Value(const char* value);
  Value(Array value);
  Value(Object value);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // REQUIRES: the value has the type asked for.
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member `key` of an object; null for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string first;
  Value second;

  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete: some compilers instantiate the members of the
// containers inside a Value as soon as a constructor body is seen.
inline Value::Value() : data_(nullptr) {}
inline Value::Value(std::nullptr_t) : data_(nullptr) {}
inline Value::Value(bool value) : data_(value) {}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) inline Value::Value(I value)
    : data_(std::is_signed_v<I> ? Number::from_signed(static_cast<std::int64_t>(value))
                                : Number::from_unsigned(static_cast<std::uint64_t>(value))) {}
inline Value::Value(double value) : data_(Number::from_double(value)) {}
inline Value::Value(Number value) : data_(std::move(value)) {}
inline Value::Value(std::string value) : data_(std::move(value)) {}
inline Value::Value(std::string_view value) : data_(std::string(value)) {}
inline Value::Value(const char* value) : data_(std::string(value)) {}
inline Value::Value(Array value) : data_(std::move(value)) {}
inline Value::Value(Object value) : data_(std::move(value)) {}

// Also defined here: some compilers instantiate vector members eagerly.
inline const Member& Object::at(std::size_t i) const {
  return members_[i];
}
inline void Object::reserve(std::size_t members) { members_.reserve(members); }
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
