#include "tavolk/core/json/write.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tavolk/core/text.hpp"

namespace tavolk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The replacement character written for each ill-formed UTF-8 sequence.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

static_assert(std::endian::native == std::endian::little, "the byte scans read words little-endian");

// The high bit of each of the eight bytes of `word` (loaded little-endian) that needs more than
// a copy: a control character, '"', '\\', or any byte of a multi-byte sequence (which must be
// checked as UTF-8). Bits above the lowest may be false alarms; the lowest is exact.
inline std::uint64_t needs_care(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (word & kHigh) | below_space | has_zero(word ^ (kOnes * '"')) |
         has_zero(word ^ (kOnes * '\\'));
}

// Appends `text` quoted, escaped and with each ill-formed UTF-8 sequence replaced by
// U+FFFD, in one pass. Gives up, leaving `out` as it was, as soon as more than `limit`
// bytes would be appended. Sets `*replaced` (when given) once a sequence was replaced.
bool append_quoted_limited(std::string& out, std::string_view text, std::size_t limit,
                           bool* replaced = nullptr) {
  // Every input byte yields at least one output byte, and the quotes add two.
  if (text.size() > limit || limit - text.size() < 2) return false;
  const std::size_t start = out.size();
  const char* data = text.data();
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t run = 0;  // the start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t upto) { out.append(data + run, upto - run); };
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t care = needs_care(word);
      if (care == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(care) / 8);
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      Utf8Sequence sequence = utf8_sequence_at(text, i);
      if (sequence.valid) {
        i += sequence.length;
        continue;
      }
      flush(i);
      out.append(kReplacement);
      if (replaced != nullptr) *replaced = true;
      i += sequence.length;
      run = i;
    } else if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    } else {
      flush(i);
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\r': out.append("\\r", 2); break;
        default: {
          const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(escape, 6);
        }
      }
      ++i;
      run = i;
    }
    // What is written so far, the bytes still to copy and the closing quote.
    if (out.size() - start + (size - run) + 1 > limit) {
      out.resize(start);
      return false;
    }
  }
  flush(size);
  out.push_back('"');
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  append_quoted_limited(out, text, std::numeric_limits<std::size_t>::max());
}

bool append_quoted_within(std::string& out, std::string_view text, std::size_t& budget) {
  return append_quoted_within_checked(out, text, budget) != QuotedWithin::OverBudget;
}

namespace {

// Two decimal digits for each number below 100.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the two digits of `pair` (below 100) ending at `p`.
inline char* put_pair(char* p, std::uint32_t pair) {
  p -= 2;
  std::memcpy(p, kDigitPairs + pair * 2, 2);
  return p;
}

// Writes `n` (below 10^8) as exactly eight digits at `out`. n / 10^6 as a fixed-point number
// with 48 fraction bits (its multiplier rounded up, so the error stays below what would change
// a digit), then each pair by multiplying the fraction by 100.
void put_eight(char* out, std::uint32_t n) {
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 48) - 1;
  std::uint64_t y = std::uint64_t{n} * 281474977u;
  for (int k = 0; k < 4; ++k) {
    std::memcpy(out + 2 * k, kDigitPairs + (y >> 48) * 2, 2);
    y = (y & kFraction) * 100;
  }
}

// Writes the decimal digits of `n` (which has `length` of them) at `out`.
void put_digits(char* out, std::uint64_t n, int length) {
  if (length > 8) {
    put_digits(out, n / 100000000, length - 8);
    put_eight(out + length - 8, static_cast<std::uint32_t>(n % 100000000));
    return;
  }
  char* p = out + length;
  auto rest = static_cast<std::uint32_t>(n);
  while (rest >= 100) {
    p = put_pair(p, rest % 100);
    rest /= 100;
  }
  if (rest >= 10)
    put_pair(p, rest);
  else
    *--p = static_cast<char>('0' + rest);
}

constexpr std::uint64_t kPowersOfTen[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};

// The number of decimal digits of `n`, from its bit length (log10(2) ~ 1233 / 4096).
int digit_count(std::uint64_t n) {
  const int bits = 64 - std::countl_zero(n | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + (n >= kPowersOfTen[guess] ? 1 : 0);
}

// Writes the text of format_double into `out` (room for 32 bytes) and answers its length.
// The shortest round-trip digits (Dragonbox), then the layout: plain when the first
// significant digit's power of ten lies in -5..15, else d[.ddd]e±x. The digits are written
// where they stand and moved by one for the point, never copied through a buffer.
std::size_t format_double_into(char* out, double value, bool exponent_sign) {
  char* o = out;
  if (std::signbit(value)) *o++ = '-';
  if (value == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(value));
  const int length = digit_count(decimal.significand);
  // The power of ten of the first digit.
  const int exponent = decimal.exponent + length - 1;
  auto insert_point = [&](int after) {
    for (int k = length; k > after; --k) o[k] = o[k - 1];
    o[after] = '.';
  };
  if (exponent >= 0 && exponent <= 15) {
    put_digits(o, decimal.significand, length);
    if (length <= exponent + 1) {
      o += length;
      std::memset(o, '0', static_cast<std::size_t>(exponent + 1 - length));
      o += exponent + 1 - length;
      std::memcpy(o, ".0", 2);
      o += 2;
    } else {
      insert_point(exponent + 1);
      o += length + 1;
    }
  } else if (exponent < 0 && exponent >= -5) {
    std::memcpy(o, "0.00000", static_cast<std::size_t>(1 - exponent));
    o += 1 - exponent;
    put_digits(o, decimal.significand, length);
    o += length;
  } else {
    put_digits(o, decimal.significand, length);
    if (length > 1) {
      insert_point(1);
      o += length + 1;
    } else {
      o += 1;
    }
    *o++ = 'e';
    if (exponent < 0) {
      *o++ = '-';
    } else if (exponent_sign) {
      *o++ = '+';
    }
    const auto magnitude = static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
    const int magnitude_length = digit_count(magnitude);
    put_digits(o, magnitude, magnitude_length);
    o += magnitude_length;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::string format_double(double value, bool exponent_sign) {
  char buf[32];
  return std::string(buf, format_double_into(buf, value, exponent_sign));
}

Writer::Writer(Style style) : style_(style) {
  out_.reserve(128);
}

Writer::Writer(Style style, std::string out) : style_(style), out_(std::move(out)) {}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(frames_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (!frame.first) out_.push_back(',');
  frame.first = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::floating(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  char buf[32];
  out_.append(buf, format_double_into(buf, value, true));
}

void Writer::number(const Number& value) {
  if (!value.text().empty()) {
    before_value();
    out_ += value.text();
    return;
  }
  switch (value.kind()) {
    case Number::Kind::Unsigned: unsigned_integer(value.as_unsigned()); break;
    case Number::Kind::Signed: signed_integer(value.as_signed()); break;
    case Number::Kind::Double: floating(value.as_double()); break;
  }
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  frames_.push_back({});
}

void Writer::key(std::string_view key) {
  Frame& frame = frames_.back();
  if (!frame.first) out_.push_back(',');
  frame.first = false;
  if (style_ == Style::Pretty) newline_indent();
  append_quoted(out_, key);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back({});
}

void Writer::end_array() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); break;
    case Value::Type::Bool: boolean(v.as_bool()); break;
    case Value::Type::Number: number(v.as_number()); break;
    case Value::Type::String: string(v.as_string()); break;
    case Value::Type::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Type::Object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

std::string write(const Value& value, Style style) {
  Writer writer(style);
  writer.value(value);
  return writer.take();
}

void write_to(std::string& out, const Value& value, Style style) {
  Writer writer(style, std::move(out));
  writer.value(value);
  out = writer.take();
}

QuotedWithin append_quoted_within_checked(std::string& out, std::string_view text,
                                          std::size_t& budget) {
  const std::size_t before = out.size();
  bool replaced = false;
  if (!append_quoted_limited(out, text, budget, &replaced)) return QuotedWithin::OverBudget;
  budget -= out.size() - before;
  return replaced ? QuotedWithin::Replaced : QuotedWithin::Written;
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  out.append(buf, format_double_into(buf, value, true));
}

}  // namespace tavolk::json
