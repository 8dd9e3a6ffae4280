#include "tavolk/core/json/value.hpp"

#include <bit>
#include <cmath>
#include <functional>

namespace tavolk::json {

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
  Number n = from_double(approximation);
  n.text_ = std::move(text);
  return n;
}

double Number::as_double() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Double: return double_;
  }
  return 0;
}

bool Number::operator==(const Number& other) const {
  if (kind_ != other.kind_ || text_ != other.text_) return false;
  switch (kind_) {
    case Kind::Unsigned: return unsigned_ == other.unsigned_;
    case Kind::Signed: return signed_ == other.signed_;
    case Kind::Double:
      return std::bit_cast<std::uint64_t>(double_) == std::bit_cast<std::uint64_t>(other.double_) ||
             double_ == other.double_;
  }
  return false;
}

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) set(m.first, m.second);
}

std::size_t Object::locate(std::string_view key) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (members_[i].first == key) return i;
    return members_.size();
  }
  std::size_t mask = slots_.size() - 1;
  for (std::size_t s = std::hash<std::string_view>{}(key)&mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots_[s];
    if (slot == 0) return members_.size();
    if (members_[slot - 1].first == key) return slot - 1;
  }
}

void Object::index_insert(std::size_t position) {
  std::size_t mask = slots_.size() - 1;
  std::size_t s = std::hash<std::string_view>{}(members_[position].first) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(position + 1);
}

void Object::rebuild_index() {
  std::size_t capacity = 16;
  while (capacity < members_.size() * 2) capacity *= 2;
  slots_.assign(capacity, 0);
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
  members_.push_back(Member{std::move(key), std::move(value)});
  if (!slots_.empty() && members_.size() * 2 <= slots_.size()) {
    index_insert(members_.size() - 1);
  } else if (members_.size() > kIndexThreshold) {
    rebuild_index();
  }
  return members_.back().second;
}

void Object::set_parsed(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    repeats_.push_back(Repeat{std::move(key), members_.size()});
    return;
  }
  set(std::move(key), std::move(value));
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(std::string(key), Value());
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

}  // namespace tavolk::json
