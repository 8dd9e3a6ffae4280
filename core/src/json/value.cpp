#include "tavolk/core/json/value.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace tavolk::json {

Number::Number(const Number& other) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  if (other.exact()) set_pointer(new detail::ExactNumber(other.exact_number()));
}

Number& Number::operator=(const Number& other) {
  Number copy(other);
  swap(copy);
  return *this;
}

Number Number::from_text(std::string text, double approximation) {
  if (text.empty()) return from_double(approximation);
  Number n;
  n.bytes_[kKindByte] = static_cast<std::uint8_t>(Kind::Double);
  n.set_pointer(new detail::ExactNumber{approximation, std::move(text)});
  n.bytes_[kExactByte] = 1;
  return n;
}

double Number::as_double() const {
  if (exact()) return exact_number().approximation;
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Double: return std::bit_cast<double>(word());
  }
  return 0;
}

bool Number::operator==(const Number& other) const {
  if (kind() != other.kind() || text() != other.text()) return false;
  switch (kind()) {
    case Kind::Unsigned:
    case Kind::Signed: return word() == other.word();
    case Kind::Double: {
      double a = as_double(), b = other.as_double();
      return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || a == b;
    }
  }
  return false;
}

Value::Value(std::string_view text) : Value() {
  set_type(Type::String);
  if (text.size() <= kInlineText) {
    std::memcpy(cell_.bytes_, text.data(), text.size());
    cell_.bytes_[Number::kKindByte] = static_cast<std::uint8_t>(text.size());
    return;
  }
  auto* box = static_cast<char*>(::operator new(sizeof(std::size_t) + text.size()));
  const std::size_t size = text.size();
  std::memcpy(box, &size, sizeof size);
  std::memcpy(box + sizeof size, text.data(), size);
  cell_.set_pointer(box);
  cell_.bytes_[Number::kKindByte] = kBoxedText;
  cell_.bytes_[Number::kExactByte] = 1;
}

std::string_view Value::as_string() const {
  expect(Type::String);
  const std::uint8_t length = cell_.bytes_[Number::kKindByte];
  if (length != kBoxedText)
    return std::string_view(reinterpret_cast<const char*>(cell_.bytes_), length);
  const char* box = static_cast<const char*>(cell_.pointer());
  std::size_t size;
  std::memcpy(&size, box, sizeof size);
  return std::string_view(box + sizeof size, size);
}

Value::Value(const Value& other) : Value() {
  switch (other.type()) {
    case Type::Null:
    case Type::Bool:
    case Type::Number: cell_ = other.cell_; return;
    case Type::String: *this = Value(other.as_string()); return;
    case Type::Array: hold(Type::Array, new Array(other.as_array())); return;
    case Type::Object: hold(Type::Object, new Object(other.as_object())); return;
  }
}

void Value::release() noexcept {
  switch (type()) {
    case Type::String:
      if (cell_.bytes_[Number::kExactByte] != 0) ::operator delete(cell_.pointer());
      break;
    case Type::Array: delete static_cast<Array*>(cell_.pointer()); break;
    case Type::Object: delete static_cast<Object*>(cell_.pointer()); break;
    case Type::Number: cell_.release(); break;
    case Type::Null:
    case Type::Bool: break;
  }
  cell_.bytes_[Number::kExactByte] = 0;
  set_type(Type::Null);
}

bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Null: return true;
    case Type::Bool: return as_bool() == other.as_bool();
    case Type::Number: return as_number() == other.as_number();
    case Type::String: return as_string() == other.as_string();
    case Type::Array: return as_array() == other.as_array();
    case Type::Object: return as_object() == other.as_object();
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) set(m.first, m.second);
}

Object::Object(const Object& other)
    : members_(other.members_),
      extras_(other.extras_ ? std::make_unique<Extras>(*other.extras_) : nullptr) {}

Object& Object::operator=(const Object& other) {
  Object copy(other);
  *this = std::move(copy);
  return *this;
}

Object::Extras& Object::extras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

const std::vector<Object::Repeat>& Object::repeats() const {
  static const std::vector<Repeat> none;
  return extras_ ? extras_->repeats : none;
}

std::size_t Object::locate(std::string_view key) const {
  if (!extras_ || extras_->slots.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (members_[i].first == key) return i;
    return members_.size();
  }
  const std::vector<std::uint32_t>& slots = extras_->slots;
  std::size_t mask = slots.size() - 1;
  for (std::size_t s = std::hash<std::string_view>{}(key)&mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots[s];
    if (slot == 0) return members_.size();
    if (members_[slot - 1].first == key) return slot - 1;
  }
}

void Object::index_insert(std::size_t position) {
  std::vector<std::uint32_t>& slots = extras_->slots;
  std::size_t mask = slots.size() - 1;
  std::size_t s = std::hash<std::string_view>{}(members_[position].first) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<std::uint32_t>(position + 1);
}

void Object::rebuild_index() {
  std::size_t capacity = 16;
  while (capacity < members_.size() * 2) capacity *= 2;
  extras().slots.assign(capacity, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

const Value* Object::find(std::string_view key) const {
  std::size_t i = locate(key);
  return i == members_.size() ? nullptr : &members_[i].second;
}

Value* Object::find(std::string_view key) {
  std::size_t i = locate(key);
  return i == members_.size() ? nullptr : &members_[i].second;
}

Value& Object::set(std::string key, Value value) {
  std::size_t i = locate(key);
  if (i < members_.size()) {
    members_[i].second = std::move(value);
    return members_[i].second;
  }
  return append(std::move(key), std::move(value));
}

Value& Object::append(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  index_last();
  return members_.back().second;
}

void Object::index_last() {
  const bool indexed = extras_ && !extras_->slots.empty();
  if (indexed && members_.size() * 2 <= extras_->slots.size()) {
    index_insert(members_.size() - 1);
  } else if (members_.size() > kIndexThreshold) {
    rebuild_index();
  }
}

void Object::set_parsed(std::string_view key, Value&& value) {
  std::size_t i = locate(key);
  if (i == members_.size()) {
    // Built in place: a key is copied once, from the text.
    Member& member = members_.emplace_back();
    member.first.assign(key.data(), key.size());
    member.second = std::move(value);
    index_last();
    return;
  }
  members_[i].second = std::move(value);
  extras().repeats.push_back(Repeat{std::string(key), members_.size()});
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(std::string(key), Value());
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

}  // namespace tavolk::json
