#include "tavolk/core/json/value.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace tavolk::json {

Number::Number(const Number& other)
    : unsigned_(other.unsigned_),
      kind_(other.kind_),
      exact_text_(other.exact_text_),
      value_type_(other.value_type_) {
  if (exact_text_) exact_ = new detail::ExactNumber(*other.exact_);
}

Number::Number(Number&& other) noexcept
    : unsigned_(other.unsigned_),
      kind_(other.kind_),
      exact_text_(other.exact_text_),
      value_type_(other.value_type_) {
  other.exact_text_ = false;
}

Number& Number::operator=(const Number& other) {
  Number copy(other);
  swap(copy);
  return *this;
}

Number& Number::operator=(Number&& other) noexcept {
  Number taken(std::move(other));
  swap(taken);
  return *this;
}

void Number::swap(Number& other) noexcept {
  std::swap(unsigned_, other.unsigned_);
  std::swap(kind_, other.kind_);
  std::swap(exact_text_, other.exact_text_);
  std::swap(value_type_, other.value_type_);
}

Number Number::from_unsigned(std::uint64_t value) {
  Number n;
  n.kind_ = Kind::Unsigned;
  n.unsigned_ = value;
  return n;
}

Number Number::from_signed(std::int64_t value) {
  if (value >= 0) return from_unsigned(static_cast<std::uint64_t>(value));
  Number n;
  n.kind_ = Kind::Signed;
  n.signed_ = value;
  return n;
}

Number Number::from_double(double value) {
  Number n;
  n.kind_ = Kind::Double;
  n.double_ = value;
  return n;
}

Number Number::from_text(std::string text, double approximation) {
  if (text.empty()) return from_double(approximation);
  Number n;
  n.kind_ = Kind::Double;
  n.exact_ = new detail::ExactNumber{approximation, std::move(text)};
  n.exact_text_ = true;
  return n;
}

double Number::as_double() const {
  if (exact_text_) return exact_->approximation;
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Double: return double_;
  }
  return 0;
}

const std::string& Number::text() const {
  static const std::string none;
  return exact_text_ ? exact_->text : none;
}

bool Number::operator==(const Number& other) const {
  if (kind_ != other.kind_ || text() != other.text()) return false;
  switch (kind_) {
    case Kind::Unsigned: return unsigned_ == other.unsigned_;
    case Kind::Signed: return signed_ == other.signed_;
    case Kind::Double: {
      double a = as_double(), b = other.as_double();
      return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || a == b;
    }
  }
  return false;
}

Value::Value(const Value& other) : Value() {
  switch (other.type()) {
    case Type::Null: return;
    case Type::Bool: *this = Value(other.as_bool()); return;
    case Type::Number: cell_ = other.cell_; return;
    case Type::String: hold(Type::String, new std::string(other.as_string())); return;
    case Type::Array: hold(Type::Array, new Array(other.as_array())); return;
    case Type::Object: hold(Type::Object, new Object(other.as_object())); return;
  }
}

void Value::release() noexcept {
  switch (type()) {
    case Type::String: delete &as_string(); break;
    case Type::Array: delete &as_array(); break;
    case Type::Object: delete &as_object(); break;
    case Type::Number: cell_.release(); break;
    case Type::Null:
    case Type::Bool: break;
  }
  cell_.value_type_ = static_cast<std::uint8_t>(Type::Null);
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
  const bool indexed = extras_ && !extras_->slots.empty();
  if (indexed && members_.size() * 2 <= extras_->slots.size()) {
    index_insert(members_.size() - 1);
  } else if (members_.size() > kIndexThreshold) {
    rebuild_index();
  }
  return members_.back().second;
}

void Object::set_parsed(std::string key, Value value) {
  std::size_t i = locate(key);
  if (i == members_.size()) {
    append(std::move(key), std::move(value));
    return;
  }
  members_[i].second = std::move(value);
  extras().repeats.push_back(Repeat{std::move(key), members_.size()});
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(std::string(key), Value());
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

}  // namespace tavolk::json
