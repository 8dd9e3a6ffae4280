// Message builders and helpers shared by both reading modes.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "read_internal.hpp"
#include "shortest.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error custom_error(std::string message) {
  return Error{std::move(message), 0, 0};
}

// Three names a, b and c give "one of `a`, `b`, `c`". An empty list would leave "one of " with
// nothing after it, so unknown_field and unknown_variant answer that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the test for control
    // characters below; the cast keeps UTF-8 text out of that branch.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters are shown escaped too.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      // Steps over the second byte, which would otherwise be added again as a stray continuation
      // byte.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

Error missing_field(std::string_view name) {
  return custom_error("missing field `" + std::string(name) + "`");
}

Error duplicate_field(std::string_view name) {
  return custom_error("duplicate field `" + std::string(name) + "`");
}

Error unknown_field(std::string_view name, std::span<const FieldSpec> fields) {
  if (fields.empty())
    return custom_error("unknown field `" + std::string(name) + "`, there are no fields");
  std::vector<std::string_view> names;
  for (const FieldSpec& f : fields) names.push_back(f.name);
  return custom_error("unknown field `" + std::string(name) + "`, expected " + one_of(names));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return custom_error("unknown variant `" + std::string(name) + "`, there are no variants");
  return custom_error("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

Error invalid_length(std::size_t length, std::string_view expecting) {
  return custom_error("invalid length " + std::to_string(length) + ", expected " +
                      std::string(expecting));
}

namespace detail {

std::string float_unexpected(double value) {
  // Quoted the way a reader message shows a floating-point number: shortest digits, a
  // whole value keeping ".0", exponents without "+".
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value < 0 ? "floating point `-inf`" : "floating point `inf`";
  return "floating point `" + format_double(value, false) + "`";
}

namespace {

// The significant digits of a number's text (JSON or scientific form) without leading and
// trailing zeros, as many as fit, and the power of ten of the first of them.
struct Decimal {
  // Enough for keeps_exact_text, which reads the digits only when there are at most 17.
  static constexpr int kKept = 20;
  char digits[kKept];
  int length = 0;  // may exceed kKept: the digits past it are not kept
  long exponent = 0;
};

// For "-0.00120e3" the point comes after 1 digit and the first significant digit is at position 3.
// The digits 120 lose their trailing zero, and the exponent is 1 - 1 - 3 + 3 = 0, so the result is
// 12 with its first digit in the ones place. The sign is dropped. The text must already be a
// well-formed number, since characters are not checked here.
Decimal decimal_of(std::string_view text) {
  Decimal d;
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  long position = 0;  // digits read so far
  long point = -1;    // digits before the point
  long first = -1;    // position of the first significant digit
  int trailing_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      point = position;
      continue;
    }
    ++position;
    if (first < 0) {
      // Leading zeros still count in `position`, which is how 0.001 gets its negative exponent.
      if (c == '0') continue;
      first = position - 1;
    }
    if (d.length < Decimal::kKept) d.digits[d.length] = c;
    // Counts past kKept too, so that a long run of zeros can be taken off again: 1 followed by 30
    // zeros ends with length 1.
    ++d.length;
    trailing_zeros = c == '0' ? trailing_zeros + 1 : 0;
  }
  d.length -= trailing_zeros;
  // Without a point, it stands after the last digit: "1200" has point 4 and exponent 3.
  if (point < 0) point = position;
  long exponent = 0;
  if (i < text.size()) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // The cap keeps a very long exponent from overflowing.
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  // A text of zeros only has no first digit; it ends with length 0 and exponent 0.
  d.exponent = first < 0 ? 0 : point - 1 - first + exponent;
  return d;
}

}  // namespace

// Tells whether the literal says something its double would lose. "1e-400" read as 0 does, while
// "0.000" does not.
bool keeps_exact_text(std::string_view literal, double value) {
  const Decimal a = decimal_of(literal);
  // A number too small for any double reads as zero: only its text still says what it was.
  if (value == 0) return a.length > 0;
  // Up to 15 significant digits a double always carries; its shortest text has at most 17.
  if (a.length <= 15) return false;
  // More digits than any shortest text has, so the two cannot match. It also ensures that the loop
  // below stays within the kept digits and that their value fits 64 bits.
  if (a.length > 17) return true;
  // Only 16 or 17 digits get here. "0.30000000000000004" matches its double's shortest digits, so
  // false; "9007199254740993.0" reads as 9007199254740992, so true. The sign plays no part, as
  // decimal_of dropped it.
  const ShortestDecimal b = shortest_decimal(std::fabs(value));
  std::uint64_t digits = 0;
  for (int i = 0; i < a.length; ++i)
    digits = digits * 10 + static_cast<std::uint64_t>(a.digits[i] - '0');
  // One exponent belongs to the first digit, the other to the last, hence the length - 1: for
  // 0.30000000000000004, -1 against -17 + 17 - 1.
  return digits != b.significand || a.exponent != b.exponent + a.length - 1;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number: {
      const Number& n = value.as_number();
      // Asked before the kind, so a number marked exact is described by its double as floating
      // point, whatever its kind.
      if (n.exact()) return float_unexpected(n.as_double());
      switch (n.kind()) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.as_unsigned()) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.as_signed()) + "`";
        case Number::Kind::Double: return float_unexpected(n.as_double());
      }
      return "";
    }
    case Value::Type::String: return "string " + debug_quoted(value.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "";
}

Error invalid_type(std::string_view found, std::string_view expecting) {
  return custom_error("invalid type: " + std::string(found) + ", expected " +
                      std::string(expecting));
}

Error invalid_value(std::string_view found, std::string_view expecting) {
  return custom_error("invalid value: " + std::string(found) + ", expected " +
                      std::string(expecting));
}

std::string length_expecting(const RecordSpec& spec) {
  std::size_t n = spec.fields.size();
  return std::string(spec.expecting) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Returns the number of fields when no name matches, so a caller must compare before using the
// result as an index. The comparison is exact, and the first match wins.
std::size_t field_index(const RecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].name == key) return i;
  return spec.fields.size();
}

// Same convention as field_index: the number of names means no match.
std::size_t variant_index(const EnumSpec& spec, std::string_view name) {
  for (std::size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return i;
  return spec.names.size();
}

// `seen` runs parallel to spec.fields and needs at least as many entries, as its index is not
// checked. The first absent required field in declared order is the one reported.
Read<void> check_missing(const RecordSpec& spec, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (!seen[i] && spec.fields[i].presence == Presence::Required)
      return fail(missing_field(spec.fields[i].name));
  return {};
}

}  // namespace detail

// The narrowing cast relies on unsigned_integer holding to the limit passed to it; the same goes
// for u32.
Read<std::uint16_t> Source::u16() {
  return static_cast<std::uint16_t>(TAVOLK_TRY(unsigned_integer(0xffff, "u16")));
}

Read<std::uint32_t> Source::u32() {
  return static_cast<std::uint32_t>(TAVOLK_TRY(unsigned_integer(0xffffffffu, "u32")));
}

Read<std::uint64_t> Source::u64() {
  return unsigned_integer(~std::uint64_t{0}, "u64");
}

Read<std::optional<std::string>> Source::optional_string() {
  // Null is asked for first, and string() is called only when the answer is no, so null and an
  // empty string stay distinct.
  if (TAVOLK_TRY(null())) return std::optional<std::string>();
  return std::optional<std::string>(TAVOLK_TRY(string()));
}

}  // namespace tavolk::json
