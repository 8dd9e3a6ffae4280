// The fast way into a value: a tight reader for well-formed documents. It only answers whether
// the text read; the reader of TextSource, which positions and words every fault, reads again
// whatever this one refuses, so both accept exactly the same documents with the same values.
//
// A first pass counts the children of every container, so that each array and object is
// allocated once at its final size: a document costs its values and nothing for growth.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "read_internal.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::json::detail {

namespace {

static_assert(std::endian::native == std::endian::little, "the byte scans read words little-endian");

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t has_byte(std::uint64_t word, unsigned char byte) {
  std::uint64_t v = word ^ (kOnes * byte);
  return (v - kOnes) & ~v & kHigh;
}

// The high bit of each of the eight bytes of `word` (loaded little-endian) that is a quote, a
// backslash or a control character; bits above the lowest may be false alarms, the lowest is
// exact, so the number of its byte says how far the run goes.
inline std::uint64_t run_ends(std::uint64_t word) {
  std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return below_space | has_byte(word, '"') | has_byte(word, '\\');
}

inline bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The children of each container of the value at `p`, in the order the containers open.
// Only a hint: on malformed text the counts may be wrong, and the reader that follows decides.
// Stops where the value's outermost container closes, so a value inside a larger document
// costs only its own bytes.
std::vector<std::uint32_t> count_children(const char* p, const char* end, int depth_budget) {
  std::vector<std::uint32_t> counts;
  struct Open {
    std::uint32_t index;
    std::uint32_t commas;
  };
  std::vector<Open> open;
  unsigned char previous = 0;  // the last byte that was not white space
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case ' ':
      case '\n':
      case '\t':
      case '\r': continue;
      case '"':
        for (++p;; ++p) {
          while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (std::uint64_t ends = has_byte(word, '"') | has_byte(word, '\\')) {
              p += std::countr_zero(ends) / 8;
              break;
            }
            p += 8;
          }
          if (p >= end) return counts;
          if (*p == '\\') {
            ++p;
            if (p >= end) return counts;
          } else if (*p == '"') {
            break;
          }
        }
        break;
      case '[':
      case '{':
        if (open.size() >= static_cast<std::size_t>(depth_budget)) return counts;
        open.push_back({static_cast<std::uint32_t>(counts.size()), 0});
        counts.push_back(0);
        break;
      case ']':
      case '}':
        if (open.empty()) return counts;
        counts[open.back().index] =
            previous == '[' || previous == '{' ? 0 : open.back().commas + 1;
        open.pop_back();
        if (open.empty()) return counts;
        break;
      case ',':
        if (!open.empty()) ++open.back().commas;
        break;
      default: break;
    }
    previous = c;
  }
  return counts;
}

class TreeReader {
 public:
  TreeReader(std::string_view text, std::size_t index, int depth)
      : begin_(text.data()), p_(text.data() + index), end_(text.data() + text.size()),
        depth_(depth) {}

  bool read(Value& out) {
    skip_space();
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) counts_ = count_children(p_, end_, depth_);
    return value(out);
  }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void skip_space() {
    while (p_ < end_ && is_space(static_cast<unsigned char>(*p_))) ++p_;
  }

  std::uint32_t next_count() {
    return next_count_ < counts_.size() ? counts_[next_count_++] : 0;
  }

  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0)
      return false;
    p_ += length;
    return true;
  }

  bool value(Value& out) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case 'n': return literal("null", 4);
      case 't':
        out = Value(true);
        return literal("true", 4);
      case 'f':
        out = Value(false);
        return literal("false", 5);
      case '"': {
        ++p_;
        std::string_view text;
        if (!string(text)) return false;
        out = Value(text);
        return true;
      }
      case '[': return array(out);
      case '{': return object(out);
      default: return number(out);
    }
  }

  bool array(Value& out) {
    if (--depth_ == 0) return false;
    ++p_;
    Array items;
    items.reserve(next_count());
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip_space();
        if (!value(items.emplace_back())) return false;
        skip_space();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != ']') return false;
        ++p_;
        break;
      }
    }
    ++depth_;
    out = Value(std::move(items));
    return true;
  }

  bool object(Value& out) {
    if (--depth_ == 0) return false;
    ++p_;
    Object members;
    members.reserve(next_count());
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_space();
        if (p_ >= end_ || *p_ != '"') return false;
        ++p_;
        std::string_view key_text;
        if (!string(key_text)) return false;
        std::string key(key_text);
        skip_space();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        Value member;
        if (!value(member)) return false;
        members.set_parsed(std::move(key), std::move(member));
        skip_space();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    ++depth_;
    out = Value(std::move(members));
    return true;
  }

  bool hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) return false;
    n = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit(static_cast<unsigned char>(*p_++));
      if (digit < 0) return false;
      n = n * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (p_ >= end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t n1 = 0;
    if (!hex4(n1) || (n1 >= 0xdc00 && n1 <= 0xdfff)) return false;
    if (n1 < 0xd800 || n1 > 0xdbff) {
      append_utf8(out, n1);
      return true;
    }
    std::uint32_t n2 = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(n2) || n2 < 0xdc00 || n2 > 0xdfff) return false;
    append_utf8(out, ((n1 - 0xd800) << 10 | (n2 - 0xdc00)) + 0x10000);
    return true;
  }

  // REQUIRES: the opening quote was consumed. The text is a slice of the input, or of a
  // scratch buffer (valid until the next string) where escapes had to be decoded.
  bool string(std::string_view& text) {
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        if (std::uint64_t ends = run_ends(word)) {
          p_ += std::countr_zero(ends) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch_.append(run, p_);
          text = scratch_;
        } else {
          text = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return is_valid_utf8(text);
      }
      if (c == '\\') {
        if (!escaped) scratch_.clear();
        scratch_.append(run, p_);
        ++p_;
        if (!escape(scratch_)) return false;
        escaped = true;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      ++p_;
    }
  }

  bool digit_at(const char* p) const {
    return p < end_ && *p >= '0' && *p <= '9';
  }

  bool number(Value& out) {
    const char* start = p_;
    const bool positive = *p_ != '-';
    if (!positive) ++p_;
    if (p_ >= end_) return false;
    bool integral = true;
    bool overflow = false;
    std::uint64_t significand = 0;
    if (*p_ == '0') {
      ++p_;
      if (digit_at(p_)) return false;
    } else if (*p_ >= '1' && *p_ <= '9') {
      for (; digit_at(p_); ++p_) {
        std::uint64_t digit = static_cast<std::uint64_t>(*p_ - '0');
        if (!overflow && significand > (~std::uint64_t{0} - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
      }
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit_at(p_)) return false;
      while (digit_at(p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit_at(p_)) return false;
      while (digit_at(p_)) ++p_;
    }
    if (integral && !overflow) {
      if (positive) {
        out = Value(Number::from_unsigned(significand));
        return true;
      }
      if (significand != 0 && significand <= std::uint64_t{1} << 63) {
        out = Value(Number::from_signed(significand == std::uint64_t{1} << 63
                                            ? INT64_MIN
                                            : -static_cast<std::int64_t>(significand)));
        return true;
      }
    }
    double d = 0;
    auto [stop, ec] = std::from_chars(start, p_, d);
    (void)stop;
    // Beyond the range of a double: the other reader words the fault, or the underflow.
    if (ec != std::errc() || std::isinf(d)) return false;
    const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
    out = keeps_exact_text(literal, d) ? Value(Number::from_text(std::string(literal), d))
                                       : Value(Number::from_double(d));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_;
  std::vector<std::uint32_t> counts_;
  std::size_t next_count_ = 0;
  std::string scratch_;
};

}  // namespace

bool read_tree(std::string_view text, std::size_t& index, int depth_budget, Value& out) {
  TreeReader reader(text, index, depth_budget);
  if (!reader.read(out)) return false;
  index = reader.index();
  return true;
}

}  // namespace tavolk::json::detail
