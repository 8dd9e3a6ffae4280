/*
 * Turns result cells and status texts into text, integers or doubles. The number readers return
 * numeric cells directly and send other cells through mysql_cell_text and then number_from_text.
 * An integer read from text passes through a double and saturating_int, so it is exact up to 2^53
 * in magnitude. Input that cannot be read gives an absent value rather than an error, except in
 * mysql_cell_id, which gives 0.
 */
#include "values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tavolk/core/text.hpp"

namespace tavolk::mysql {

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `a` is lowered, so `b` must already be in lower case, as the literals passed here are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Appends the decimal digits of `value`, zero-padded to at least `width`.
void append_padded(std::string& out, std::uint64_t value, int width) {
  // The longest uint64 has 20 digits, so to_chars cannot run out of room. It writes no terminator;
  // the returned pointer marks the end.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  // The width is a minimum and nothing is cut: with width 2, 7 becomes "07" and 123 stays "123".
  for (auto n = end - digits; n < width; ++n) out.push_back('0');
  out.append(digits, end);
}

// "hh:mm:ss", with ".ffffff" when there are microseconds; hours may take more digits.
void append_clock(std::string& out, std::uint64_t hours, unsigned minutes, unsigned seconds,
                  std::uint32_t microseconds) {
  append_padded(out, hours, 2);
  out += ':';
  append_padded(out, minutes, 2);
  out += ':';
  append_padded(out, seconds, 2);
  // Six digits keep the place value: 42 microseconds are ".000042", while zero adds no fraction at
  // all.
  if (microseconds != 0) {
    out += '.';
    append_padded(out, microseconds, 6);
  }
}

template <class N>
void append_integer(std::string& out, N value) {
  // Also enough for the longest signed value, a minus sign and 19 digits.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::optional<double> number_from_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  // The sign is taken off here because from_chars does not accept a leading plus; it is applied
  // again at the end.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++i;
  }
  std::string_view body = text.substr(i);
  if (body.empty()) return std::nullopt;
  // Whatever does not start like a number must be one of the three words. A second sign, as in
  // "--1", ends here too and is refused.
  if (!is_digit(body[0]) && body[0] != '.') {
    double special;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
      special = std::numeric_limits<double>::infinity();
    else if (equals_ignoring_case(body, "nan"))
      special = std::numeric_limits<double>::quiet_NaN();
    else
      return std::nullopt;
    return negative ? -special : special;
  }
  // Digits, an optional point with digits, at least one digit in all, an optional exponent.
  std::size_t k = 0, digits = 0;
  std::int64_t leading = 0;  // decimal magnitude estimate, for values beyond the range
  bool seen_nonzero = false;
  // Leading zeros do not count towards the magnitude: "00123" gives leading = 3.
  while (k < body.size() && is_digit(body[k])) {
    if (body[k] != '0') seen_nonzero = true;
    if (seen_nonzero) ++leading;
    ++k, ++digits;
  }
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) {
      // Zeros between the point and the first nonzero digit lower the estimate: "0.0005" gives -3,
      // as the value is 0.5e-3.
      if (!seen_nonzero) {
        if (body[k] != '0')
          seen_nonzero = true;
        else
          --leading;
      }
      ++k, ++digits;
    }
  }
  // "5." and ".5" pass, a lone "." does not.
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    bool exponent_negative = false;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) exponent_negative = body[k++] == '-';
    std::size_t exponent_digits = 0;
    while (k < body.size() && is_digit(body[k])) {
      // Once the exponent reaches 100000 further digits are consumed but not added, so it stays at
      // or below 999999 and cannot overflow.
      if (exponent < 100000) exponent = exponent * 10 + (body[k] - '0');
      ++k, ++exponent_digits;
    }
    if (exponent_digits == 0) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (k != body.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports too large and too small alike and leaves `value` unset, so the estimate
  // decides: "1e400" has 1 + 400 > 0 and becomes infinity, "1e-400" has 1 - 400 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    value =
        (seen_nonzero && leading + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating afterwards keeps the sign of zero, so "-0" reads as negative zero.
  return negative ? -value : value;
}

std::int64_t saturating_int(double value) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double, while the int64 maximum, 2^63 - 1, is not; hence the comparison
  // with >=.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

void append_cell_text(std::string& out, const MysqlValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(const std::string& bytes) const { out += bytes; }
    void operator()(std::int64_t v) const { append_integer(out, v); }
    void operator()(std::uint64_t v) const { append_integer(out, v); }
    void operator()(float v) const { out += plain_decimal(v); }
    void operator()(double v) const { out += plain_decimal(v); }
    // The time is written even when it is zero: midnight on 5 March 2024 gives "2024-03-05
    // 00:00:00".
    void operator()(const DateTimeValue& v) const {
      append_padded(out, v.year, 4);
      out += '-';
      append_padded(out, v.month, 2);
      out += '-';
      append_padded(out, v.day, 2);
      out += ' ';
      append_clock(out, v.hour, v.minute, v.second, v.microseconds);
    }
    void operator()(const TimeValue& v) const {
      if (v.negative) out += '-';
      // Days are folded into the hours, so 2 days and 3 hours give "51:00:00". The cast comes
      // first so that the product is computed in 64 bits.
      append_clock(out, static_cast<std::uint64_t>(v.days) * 24 + v.hours, v.minutes, v.seconds,
                   v.microseconds);
    }
  };
  std::visit(Visitor{out}, value);
}

std::optional<std::string> mysql_cell_text(const MysqlValue& value) {
  // Only NULL is absent; an empty string cell gives a present, empty text.
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (auto* bytes = std::get_if<std::string>(&value)) return to_valid_utf8(*bytes);
  std::string text;
  append_cell_text(text, value);
  return text;
}

std::optional<std::int64_t> mysql_cell_int(const Row& row, std::size_t column) {
  if (column >= row.size()) return std::nullopt;
  const MysqlValue& value = row[column];
  if (auto* v = std::get_if<std::int64_t>(&value)) return *v;
  if (auto* v = std::get_if<std::uint64_t>(&value)) {
    // An unsigned cell beyond int64 is absent, not saturated. The same number arriving as text,
    // float or double ends at the int64 maximum instead.
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  if (auto* v = std::get_if<float>(&value)) return saturating_int(*v);
  if (auto* v = std::get_if<double>(&value)) return saturating_int(*v);
  // Strings, dates and times get this far. "12.9" gives 12, while a date stops parsing at its
  // first '-' and a time at its first ':', so both are absent.
  std::optional<std::string> text = mysql_cell_text(value);
  if (!text) return std::nullopt;
  std::optional<double> number = number_from_text(*text);
  if (!number) return std::nullopt;
  return saturating_int(*number);
}

std::optional<double> mysql_cell_float(const Row& row, std::size_t column) {
  if (column >= row.size()) return std::nullopt;
  const MysqlValue& value = row[column];
  if (auto* v = std::get_if<std::int64_t>(&value)) return static_cast<double>(*v);
  // Unlike mysql_cell_int there is no upper cut-off here: a large unsigned value is rounded to a
  // double.
  if (auto* v = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*v);
  if (auto* v = std::get_if<float>(&value)) return static_cast<double>(*v);
  if (auto* v = std::get_if<double>(&value)) return *v;
  std::optional<std::string> text = mysql_cell_text(value);
  if (!text) return std::nullopt;
  return number_from_text(*text);
}

std::optional<std::int64_t> mysql_status_number(const StatusMap& map, std::string_view name) {
  // The map's default hash takes only its key type, so the view is copied into a string. The name
  // must match exactly, case included.
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  std::optional<double> number = number_from_text(it->second);
  if (!number) return std::nullopt;
  return saturating_int(*number);
}

// The result does not tell a NULL cell from a column beyond the row.
std::optional<std::string> cell_text_at(const Row& row, std::size_t column) {
  if (column >= row.size()) return std::nullopt;
  return mysql_cell_text(row[column]);
}

std::uint64_t mysql_cell_id(const Row& row, std::size_t column) {
  std::optional<std::int64_t> value = mysql_cell_int(row, column);
  // NULL, unreadable text, zero and negatives all give 0, and so does an unsigned cell above the
  // int64 maximum, so callers must treat 0 as no id.
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace tavolk::mysql
