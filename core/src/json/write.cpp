#include "tavolk/core/json/write.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "shortest.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The replacement character written for each ill-formed UTF-8 sequence.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

static_assert(std::endian::native == std::endian::little,
              "the byte scans read words little-endian");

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

// Writes `n` (below 10^8) as exactly eight digits at `out`, all eight at once: the two halves
// of four digits in the two 32-bit lanes of a word, each split into pairs in 16-bit lanes, each
// pair into digits in bytes. Every multiply-and-shift below divides exactly within the range
// its lane holds (x * 10486 >> 20 is x / 100 below 43,699; x * 103 >> 10 is x / 10 below 179)
// and no lane's product reaches the next lane.
inline void put_eight(char* out, std::uint32_t n) {
  const std::uint64_t high = n / 10000;
  std::uint64_t x = high | (static_cast<std::uint64_t>(n - high * 10000) << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007f0000007full;
  x = hundreds | ((x - hundreds * 100) << 16);
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000f000f000f000full;
  x = tens | ((x - tens * 10) << 8);
  x |= 0x3030303030303030ull;
  std::memcpy(out, &x, 8);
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
inline int digit_count(std::uint64_t n) {
  const int bits = 64 - std::countl_zero(n | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + (n >= kPowersOfTen[guess] ? 1 : 0);
}

// A double's shortest significand has at most 17 digits.
constexpr int kMaxDigits = 17;
// The bytes format_double_into may touch at `out`: the longest text is 25 bytes, and the
// digits are moved in fixed-size pieces of up to 16 bytes that reach past the text's end.
constexpr std::size_t kDoubleRoom = 40;

// The digits of `n` (which has `length` of them, at most kMaxDigits) in `buffer` (48 bytes),
// ending 24 bytes in; answers where they start. Whole groups of eight, so no digit costs a
// branch of its own.
inline const char* significand_digits(char* buffer, std::uint64_t n, int length) {
  if (n < 100000000) {
    put_eight(buffer + 16, static_cast<std::uint32_t>(n));
  } else {
    const std::uint64_t high = n / 100000000;
    put_eight(buffer + 16, static_cast<std::uint32_t>(n - high * 100000000));
    if (high < 100000000) {
      put_eight(buffer + 8, static_cast<std::uint32_t>(high));
    } else {
      put_eight(buffer + 8, static_cast<std::uint32_t>(high % 100000000));
      buffer[7] = static_cast<char>('0' + high / 100000000);
    }
  }
  return buffer + 24 - length;
}

// Writes the text of format_double at `out` (kDoubleRoom bytes) and answers its length. The
// shortest round-trip digits, then the layout: plain when the first significant digit's power
// of ten lies in -5..15, else d[.ddd]e±x. Each piece of digits is copied at a fixed size of
// 16 or 17 bytes: the bytes past the text are scratch.
std::size_t format_double_into(char* out, double value, bool exponent_sign) {
  char* o = out;
  if (std::signbit(value)) *o++ = '-';
  if (value == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  const detail::ShortestDecimal decimal = detail::shortest_decimal(std::fabs(value));
  const int length = digit_count(decimal.significand);
  // The power of ten of the first digit.
  const int exponent = decimal.exponent + length - 1;
  char buffer[48];
  const char* digits = significand_digits(buffer, decimal.significand, length);
  if (exponent >= 0 && exponent <= 15) {
    const int whole = exponent + 1;  // the digits before the point
    std::memcpy(o, digits, 16);
    if (length <= whole) {
      std::memset(o + length, '0', 16);
      std::memcpy(o + whole, ".0", 2);
      o += whole + 2;
    } else {
      o[whole] = '.';
      std::memcpy(o + whole + 1, digits + whole, 16);
      o += length + 1;
    }
  } else if (exponent < 0 && exponent >= -5) {
    std::memcpy(o, "0.000000", 8);
    o += 1 - exponent;
    std::memcpy(o, digits, kMaxDigits);
    o += length;
  } else {
    o[0] = digits[0];
    if (length > 1) {
      o[1] = '.';
      std::memcpy(o + 2, digits + 1, 16);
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
    auto magnitude = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100) {
      *o++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
      std::memcpy(o, kDigitPairs + magnitude * 2, 2);
      o += 2;
    } else if (magnitude >= 10) {
      std::memcpy(o, kDigitPairs + magnitude * 2, 2);
      o += 2;
    } else {
      *o++ = static_cast<char>('0' + magnitude);
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::string format_double(double value, bool exponent_sign) {
  char buf[kDoubleRoom];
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
  char buf[kDoubleRoom];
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
  char buf[kDoubleRoom];
  out.append(buf, format_double_into(buf, value, true));
}

}  // namespace tavolk::json
