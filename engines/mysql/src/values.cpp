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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string padded(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

template <class F>
std::string shortest_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen: 512 bytes hold any fixed double
  return std::string(buffer, end);
}

}  // namespace

std::optional<std::string> mysql_cell_text(MysqlValue&& value) {
  if (auto* bytes = std::get_if<std::string>(&value)) {
    if (is_valid_utf8(*bytes)) return std::move(*bytes);
    return to_valid_utf8(*bytes);
  }
  return mysql_cell_text(static_cast<const MysqlValue&>(value));
}

std::string shortest_double_text(double value) {
  return shortest_text(value);
}

std::string shortest_float_text(float value) {
  return shortest_text(value);
}

std::optional<double> number_from_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++i;
  }
  std::string_view body = text.substr(i);
  if (body.empty()) return std::nullopt;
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
  while (k < body.size() && is_digit(body[k])) {
    if (body[k] != '0') seen_nonzero = true;
    if (seen_nonzero) ++leading;
    ++k, ++digits;
  }
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) {
      if (!seen_nonzero) {
        if (body[k] != '0')
          seen_nonzero = true;
        else
          --leading;
      }
      ++k, ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    bool exponent_negative = false;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) exponent_negative = body[k++] == '-';
    std::size_t exponent_digits = 0;
    while (k < body.size() && is_digit(body[k])) {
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
  if (ec == std::errc::result_out_of_range) {
    value =
        (seen_nonzero && leading + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::int64_t saturating_int(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> mysql_cell_text(const MysqlValue& value) {
  struct Visitor {
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::string> operator()(const std::string& bytes) const {
      return to_valid_utf8(bytes);
    }
    std::optional<std::string> operator()(std::int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(std::uint64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(float v) const { return shortest_float_text(v); }
    std::optional<std::string> operator()(double v) const { return shortest_double_text(v); }
    std::optional<std::string> operator()(const DateTimeValue& v) const {
      std::string out = padded(v.year, 4) + "-" + padded(v.month, 2) + "-" + padded(v.day, 2) +
                        " " + padded(v.hour, 2) + ":" + padded(v.minute, 2) + ":" +
                        padded(v.second, 2);
      if (v.microseconds != 0) out += "." + padded(v.microseconds, 6);
      return out;
    }
    std::optional<std::string> operator()(const TimeValue& v) const {
      std::uint64_t hours = static_cast<std::uint64_t>(v.days) * 24 + v.hours;
      std::string out = v.negative ? "-" : "";
      out += padded(hours, 2) + ":" + padded(v.minutes, 2) + ":" + padded(v.seconds, 2);
      if (v.microseconds != 0) out += "." + padded(v.microseconds, 6);
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

std::optional<std::int64_t> mysql_cell_int(const Row& row, std::size_t column) {
  if (column >= row.size()) return std::nullopt;
  const MysqlValue& value = row[column];
  if (auto* v = std::get_if<std::int64_t>(&value)) return *v;
  if (auto* v = std::get_if<std::uint64_t>(&value)) {
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  if (auto* v = std::get_if<float>(&value)) return saturating_int(*v);
  if (auto* v = std::get_if<double>(&value)) return saturating_int(*v);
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
  if (auto* v = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*v);
  if (auto* v = std::get_if<float>(&value)) return static_cast<double>(*v);
  if (auto* v = std::get_if<double>(&value)) return *v;
  std::optional<std::string> text = mysql_cell_text(value);
  if (!text) return std::nullopt;
  return number_from_text(*text);
}

std::optional<std::int64_t> mysql_status_number(const StatusMap& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  std::optional<double> number = number_from_text(it->second);
  if (!number) return std::nullopt;
  return saturating_int(*number);
}

std::optional<std::string> cell_text_at(const Row& row, std::size_t column) {
  if (column >= row.size()) return std::nullopt;
  return mysql_cell_text(row[column]);
}

std::uint64_t mysql_cell_id(const Row& row, std::size_t column) {
  std::optional<std::int64_t> value = mysql_cell_int(row, column);
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace tavolk::mysql
