// Argument mode: reading a record from a value that was already parsed. The value is
// whole, so faults carry no position, and an array longer than the record is told apart
// from a syntax fault ("fewer elements in array").
#include <algorithm>

#include "read_internal.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk::json {

using detail::describe;
using detail::invalid_type;
using detail::invalid_value;

namespace {

// Resolves a variant's name for both enumeration() and tagged(). Only a string will do: an index
// given as a number is a type fault. The lookup answers names.size() for a name it does not know,
// so that value must be turned into a fault before the index is used.
Read<std::size_t> identifier(const Value& value, const EnumSpec& spec) {
  if (!value.is_string()) return fail(invalid_type(describe(value), "variant identifier"));
  std::size_t index = detail::variant_index(spec, value.as_string());
  if (index == spec.names.size()) return fail(unknown_variant(value.as_string(), spec.names));
  return index;
}

// Reads `object` as the record `spec`, passing over the member `passed_over` (a tag already
// read; empty for none). A key that parsing met twice is refused where its second member
// stood, as reading the text would have refused it.
Read<void> object_record(const Object& object, const RecordSpec& spec, const FieldFn& field,
                         std::string_view passed_over) {
  std::vector<bool> seen(spec.fields.size(), false);
  const std::span<const Object::Repeat> repeats = object.repeats();
  // Only moves forward, so each repeat is looked at once; this relies on the repeats being ordered
  // by `before`.
  std::size_t next_repeat = 0;
  auto repeats_before = [&](std::size_t position) -> Read<void> {
    // A repeat with `before` 2 is checked after members 0 and 1 were read and before member 2 is,
    // so a fault in member 0 or 1 is reported ahead of the duplicate.
    for (; next_repeat < repeats.size() && repeats[next_repeat].before <= position; ++next_repeat) {
      const std::size_t i = detail::field_index(spec, object.at(repeats[next_repeat].member).first);
      // A repeated unknown key is skipped like its first member.
      if (i < spec.fields.size()) return fail(duplicate_field(spec.fields[i].name));
    }
    return {};
  };
  for (std::size_t position = 0; position < object.size(); ++position) {
    TAVOLK_CHECK(repeats_before(position));
    const auto& [key, member] = object.at(position);
    // Comes before the field lookup, so that a tag the record does not list is not refused under
    // deny_unknown.
    if (!passed_over.empty() && key == passed_over) continue;
    std::size_t i = detail::field_index(spec, key);
    if (i == spec.fields.size()) {
      if (spec.deny_unknown) return fail(unknown_field(key, spec.fields));
      continue;
    }
    ValueSource inner(member);
    TAVOLK_CHECK(field(i, inner));
    seen[i] = true;
  }
  // Repeats that stood after the last stored member have `before` equal to the size, which no pass
  // of the loop reaches. This must come before the check for missing fields, so that a duplicate
  // is reported first.
  TAVOLK_CHECK(repeats_before(object.size()));
  return detail::check_missing(spec, seen);
}

// Reads `items` from `first` on as the fields of `spec` by position.
Read<void> array_record(const Array& items, std::size_t first, const RecordSpec& spec,
                        const FieldFn& field) {
  // The min keeps the unsigned subtraction from wrapping when `first` lies past the end: 3 items
  // from 1 on give 2, and 0 items from 1 on give 0.
  const std::size_t count = items.size() - std::min(first, items.size());
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i < count) {
      ValueSource element(items[first + i]);
      TAVOLK_CHECK(field(i, element));
    } else if (spec.fields[i].presence != Presence::Defaulted) {
      // A Defaulted field past the end is passed over without calling `field`, and the loop goes
      // on to later ones. With one item for three fields, the second Defaulted and the third not,
      // the fault carries length 2. Items before `first` are not counted.
      return fail(invalid_length(i, detail::length_expecting(spec)));
    }
  }
  // Checked only once the fields are read, so a bad element is reported ahead of the excess
  // length.
  if (count > spec.fields.size()) return fail(invalid_length(count, "fewer elements in array"));
  return {};
}

}  // namespace

Read<std::string> ValueSource::string(std::string_view expecting) {
  if (!value_.is_string()) return fail(invalid_type(describe(value_), expecting));
  return std::string(value_.as_string());
}

Read<std::uint64_t> ValueSource::unsigned_integer(std::uint64_t max, std::string_view type) {
  if (!value_.is_number()) return fail(invalid_type(describe(value_), type));
  const Number& n = value_.as_number();
  // Decided by how the number is held, not by its worth: a Double is a type fault even when it is
  // whole.
  if (n.exact() || n.kind() == Number::Kind::Double)
    return fail(invalid_type(describe(value_), type));
  // With a max of 255, 256 is a value fault, not a type fault. Any Signed number is refused here
  // too, and testing the kind first means as_unsigned() is not asked of one.
  if (n.kind() == Number::Kind::Signed || n.as_unsigned() > max)
    return fail(invalid_value(describe(value_), type));
  return n.as_unsigned();
}

Read<std::int64_t> ValueSource::signed_integer() {
  if (!value_.is_number()) return fail(invalid_type(describe(value_), "i64"));
  const Number& n = value_.as_number();
  if (n.exact() || n.kind() == Number::Kind::Double)
    return fail(invalid_type(describe(value_), "i64"));
  if (n.kind() == Number::Kind::Signed) return n.as_signed();
  // 9223372036854775807 passes and 9223372036854775808 does not, so the cast below cannot change
  // the value.
  if (n.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX))
    return fail(invalid_value(describe(value_), "i64"));
  return static_cast<std::int64_t>(n.as_unsigned());
}

// Takes a number of any kind, integers and exact ones included, unlike the integer readers above.
Read<double> ValueSource::floating() {
  if (!value_.is_number()) return fail(invalid_type(describe(value_), "f64"));
  return value_.as_number().as_double();
}

Read<bool> ValueSource::boolean() {
  if (!value_.is_bool()) return fail(invalid_type(describe(value_), "a boolean"));
  return value_.as_bool();
}

// A question, not a demand: a value of another type answers false and is no fault.
Read<bool> ValueSource::null() {
  return value_.is_null();
}

Read<std::size_t> ValueSource::enumeration(const EnumSpec& spec) {
  if (value_.is_string()) return identifier(value_, spec);
  if (!value_.is_object()) return fail(invalid_type(describe(value_), "string or map"));
  const Object& object = value_.as_object();
  if (object.size() != 1) return fail(invalid_value("map", "map with a single key"));
  const auto& [name, inner] = object.at(0);
  // The key is wrapped as a Value so that it goes through the same lookup, and gives the same
  // unknown variant fault, as a bare string.
  std::size_t index = TAVOLK_TRY(identifier(Value(name), spec));
  // The map form carries no data: {"name": null} reads the same as "name", and any other member
  // value is refused.
  if (!inner.is_null()) return fail(invalid_type(describe(inner), "unit"));
  return index;
}

Read<void> ValueSource::record(const RecordSpec& spec, const FieldFn& field) {
  if (value_.is_array()) return array_record(value_.as_array(), 0, spec, field);
  if (!value_.is_object()) return fail(invalid_type(describe(value_), spec.expecting));
  return object_record(value_.as_object(), spec, field, {});
}

Read<void> ValueSource::sequence(std::string_view expecting, const ElementFn& element) {
  if (!value_.is_array()) return fail(invalid_type(describe(value_), expecting));
  for (const Value& item : value_.as_array()) {
    ValueSource inner(item);
    TAVOLK_CHECK(element(inner));
  }
  return {};
}

// Entries are handed over as they are met, so those before a member that is not a string have
// already reached `entry` when the fault is returned.
Read<void> ValueSource::string_map(std::string_view expecting, const EntryFn& entry) {
  if (!value_.is_object()) return fail(invalid_type(describe(value_), expecting));
  for (const auto& [key, member] : value_.as_object()) {
    if (!member.is_string()) return fail(invalid_type(describe(member), "a string"));
    entry(key, std::string(member.as_string()));
  }
  return {};
}

Read<std::size_t> ValueSource::tagged(std::string_view tag, const EnumSpec& variants,
                                      std::string_view expecting, const VariantRecordFn& rest,
                                      const FieldFn& field) {
  if (value_.is_array()) {
    const Array& items = value_.as_array();
    if (items.empty()) return fail(missing_field(tag));
    const std::size_t variant = TAVOLK_TRY(identifier(items[0], variants));
    // In the array form the tag is element 0 and the fields start at element 1. A null spec means
    // the variant has no record to read, and the elements after the tag are then not looked at.
    if (const RecordSpec* spec = rest(variant)) TAVOLK_CHECK(array_record(items, 1, *spec, field));
    return variant;
  }
  if (!value_.is_object()) return fail(invalid_type(describe(value_), expecting));
  const Object& object = value_.as_object();
  // Looked for before the tag's value is read, so a repeated tag is reported even when its first
  // value names no variant.
  for (const Object::Repeat& repeat : object.repeats()) {
    if (object.at(repeat.member).first == tag) return fail(duplicate_field(tag));
  }
  const Value* named = object.find(tag);
  if (named == nullptr) return fail(missing_field(tag));
  const std::size_t variant = TAVOLK_TRY(identifier(*named, variants));
  // The tag is handed on as the member to pass over, since it was read here and is not one of the
  // variant's own fields.
  if (const RecordSpec* spec = rest(variant))
    TAVOLK_CHECK(object_record(object, *spec, field, tag));
  return variant;
}

Read<Value> ValueSource::any() {
  return value_;
}

// The value is already parsed whole, so there is no text to move past.
Read<void> ValueSource::skip() {
  return {};
}

}  // namespace tavolk::json
