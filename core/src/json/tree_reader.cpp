// The fast way into a value: a tight reader for well-formed documents. It only answers whether
// the text read; the reader of TextSource, which positions and words every fault, reads again
// whatever this one refuses, so both accept exactly the same documents with the same values.
//
// A first pass counts the children of every container, so that each array and object is
// allocated once at its final size: a document costs its values and nothing for growth.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "read_internal.hpp"
#include "shortest.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::json::detail {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the byte scans read words little-endian");

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t has_byte(std::uint64_t word, unsigned char byte) {
  std::uint64_t v = word ^ (kOnes * byte);
  return (v - kOnes) & ~v & kHigh;
}

// The high bit of each of the eight bytes of `word` (loaded little-endian) that is a quote, a
// backslash, a control character or part of a multi-byte sequence (checked as UTF-8 where it
// stands); bits above the lowest may be false alarms, the lowest is exact, so the number of its
// byte says how far the run of plain bytes goes.
inline std::uint64_t run_ends(std::uint64_t word) {
  std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (word & kHigh) | below_space | has_byte(word, '"') | has_byte(word, '\\');
}

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// What a block of 64 bytes holds, one bit per byte (bit k for byte k).
struct BlockBits {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;   // '[' or '{'
  std::uint64_t close = 0;  // ']' or '}'
  std::uint64_t comma = 0;
};

constexpr std::size_t kBlock = 64;

inline BlockBits classify(const unsigned char* block) {
  BlockBits bits;
#if defined(__SSE2__)
  // '[' and '{' differ only in the 0x20 bit, as do ']' and '}': one comparison each after
  // setting it.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i folded = _mm_or_si128(v, case_bit);
    auto bits_of = [&](__m128i equal) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(equal)))
             << (16 * k);
    };
    bits.quote |= bits_of(_mm_cmpeq_epi8(v, quote));
    bits.backslash |= bits_of(_mm_cmpeq_epi8(v, backslash));
    bits.comma |= bits_of(_mm_cmpeq_epi8(v, comma));
    bits.open |= bits_of(_mm_cmpeq_epi8(folded, open));
    bits.close |= bits_of(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (std::size_t k = 0; k < kBlock; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    switch (block[k]) {
      case '"': bits.quote |= bit; break;
      case '\\': bits.backslash |= bit; break;
      case ',': bits.comma |= bit; break;
      case '[':
      case '{': bits.open |= bit; break;
      case ']':
      case '}': bits.close |= bit; break;
      default: break;
    }
  }
#endif
  return bits;
}

// Each bit the XOR of itself and all bits below it: from a mask of quotes, the bytes from an
// opening quote up to (not including) its closing one.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The children of each container of the value at `p`, in the order the containers open.
// Only a hint: on malformed text the counts may be wrong, and the reader that follows decides.
// Stops where the value's outermost container closes, so a value inside a larger document
// costs only its own bytes. Reads 64 bytes at a time: which bytes are quotes, backslashes,
// brackets and commas, which of them lie inside strings, and then only the brackets and
// commas outside strings one by one.
std::vector<std::uint32_t> count_children(const char* p, const char* end, int depth_budget) {
  std::vector<std::uint32_t> counts;
  struct Open {
    std::uint32_t index;
    std::uint32_t commas;
  };
  std::vector<Open> open;
  const char* const start = p;
  std::uint64_t escape_carry = 0;  // 1 when the last block ended with an escaping backslash
  std::uint64_t inside_carry = 0;  // all ones when the last block ended inside a string
  unsigned char tail[kBlock];
  for (const char* block = p; block < end; block += kBlock) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block);
    if (static_cast<std::size_t>(end - block) < kBlock) {
      std::memset(tail, ' ', kBlock);
      std::memcpy(tail, block, static_cast<std::size_t>(end - block));
      bytes = tail;
    }
    const BlockBits bits = classify(bytes);
    // The bytes a backslash escapes: each backslash not itself escaped escapes the next.
    std::uint64_t escaped = escape_carry;
    std::uint64_t backslashes = bits.backslash & ~escape_carry;
    escape_carry = 0;
    while (backslashes != 0) {
      const int k = std::countr_zero(backslashes);
      if (k == 63) {
        escape_carry = 1;
        break;
      }
      escaped |= std::uint64_t{2} << k;
      backslashes &= ~(std::uint64_t{3} << k);
    }
    const std::uint64_t inside = prefix_xor(bits.quote & ~escaped) ^ inside_carry;
    inside_carry = std::uint64_t{0} - (inside >> 63);
    std::uint64_t structural = (bits.open | bits.close | bits.comma) & ~inside;
    while (structural != 0) {
      const int k = std::countr_zero(structural);
      structural &= structural - 1;
      const std::uint64_t bit = std::uint64_t{1} << k;
      if (bits.comma & bit) {
        if (!open.empty()) ++open.back().commas;
      } else if (bits.open & bit) {
        if (open.size() >= static_cast<std::size_t>(depth_budget)) return counts;
        open.push_back({static_cast<std::uint32_t>(counts.size()), 0});
        counts.push_back(0);
      } else {
        if (open.empty()) return counts;
        // Empty when the byte before it (past white space) opened it: any value would end
        // in something else.
        const char* before = block + k - 1;
        while (before > start && is_space(static_cast<unsigned char>(*before))) --before;
        const bool empty = *before == '[' || *before == '{';
        counts[open.back().index] = empty ? 0 : open.back().commas + 1;
        open.pop_back();
        if (open.empty()) return counts;
      }
    }
  }
  return counts;
}

class TreeReader {
 public:
  TreeReader(std::string_view text, std::size_t index, int depth)
      : begin_(text.data()),
        p_(text.data() + index),
        end_(text.data() + text.size()),
        depth_(depth) {}

  bool read(Value& out) {
    skip_space();
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) counts_ = count_children(p_, end_, depth_);
    return value(out);
  }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  std::uint32_t next_count() { return next_count_ < counts_.size() ? counts_[next_count_++] : 0; }

  void skip_space() {
    while (p_ < end_ && is_space(static_cast<unsigned char>(*p_))) ++p_;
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
      case 't': out = Value(true); return literal("true", 4);
      case 'f': out = Value(false); return literal("false", 5);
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
    std::string escaped_key;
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
        // A key with escapes is decoded into the scratch buffer, which the member's value
        // reuses: it is kept apart until the member is set. Others are slices of the input.
        if (key_text.data() == scratch_.data()) {
          escaped_key.assign(key_text);
          key_text = escaped_key;
        }
        skip_space();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        Value member;
        if (!value(member)) return false;
        members.set_parsed(key_text, std::move(member));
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
  // scratch buffer (valid until the next string) where escapes had to be decoded. Raw bytes
  // are checked as UTF-8 where they stand; what escapes decode to is well-formed already.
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
        return true;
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
      if (c >= 0x80) {
        const Utf8Sequence sequence =
            utf8_sequence_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (!sequence.valid) return false;
        p_ += sequence.length;
        continue;
      }
      if (c < 0x20) return false;
      ++p_;
    }
  }

  bool digit_at(const char* p) const { return p < end_ && *p >= '0' && *p <= '9'; }

  bool number(Value& out) {
    const char* start = p_;
    const bool positive = *p_ != '-';
    if (!positive) ++p_;
    if (p_ >= end_) return false;
    bool integral = true;
    bool overflow = false;
    std::uint64_t significand = 0;
    const char* digits = p_;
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
    // The decimal the text names as `decimal` * 10^`power`, while its significant digits fit in
    // 19 (`fits`); `significant` counts them.
    const auto whole_digits = static_cast<int>(p_ - digits);
    std::uint64_t decimal = significand;
    int significant = significand == 0 ? 0 : whole_digits;
    bool fits = !overflow && whole_digits <= kMostDigits;
    long power = 0;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit_at(p_)) return false;
      for (; digit_at(p_); ++p_) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (significant == 0 && digit == 0) {
          --power;  // a leading zero
        } else if (significant < kMostDigits) {
          decimal = decimal * 10 + digit;
          ++significant;
          --power;
        } else {
          fits = false;
        }
      }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      const bool negative = p_ < end_ && *p_ == '-';
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit_at(p_)) return false;
      long exponent = 0;
      for (; digit_at(p_); ++p_) exponent = std::min(exponent * 10 + (*p_ - '0'), 1000000L);
      power += negative ? -exponent : exponent;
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
    if (fits && decimal < (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
      // Both the digits and the power of ten are exact doubles, so one rounding, as the
      // correctly rounded reading has.
      const auto exact = static_cast<double>(decimal);
      d = power < 0 ? exact / kExactPowersOfTen[-power] : exact * kExactPowersOfTen[power];
      if (!positive) d = -d;
    } else {
      auto [stop, ec] = std::from_chars(start, p_, d);
      (void)stop;
      // Beyond the range of a double: the other reader words the fault, or the underflow.
      if (ec != std::errc() || std::isinf(d)) return false;
    }
    // Up to 15 significant digits a double always carries.
    bool keep = false;
    if (fits) {
      keep = significant > 15 && keeps_exact_digits(decimal, significant, power, d);
    } else {
      keep = keeps_exact_text(std::string_view(start, static_cast<std::size_t>(p_ - start)), d);
    }
    out =
        keep ? Value(Number::from_text(std::string(start, p_), d)) : Value(Number::from_double(d));
    return true;
  }

  // Whether a number of `significant` digits (up to kMostDigits), `decimal` * 10^`power`, read
  // as `d`, must keep its text: decided as keeps_exact_text decides from the text, with the
  // digits at hand.
  static bool keeps_exact_digits(std::uint64_t decimal, int significant, long power, double d) {
    // Trailing zeros are not significant. REQUIRES: decimal is not zero.
    while (decimal % 10 == 0) {
      decimal /= 10;
      ++power;
      --significant;
    }
    if (significant <= 15) return false;
    if (significant > 17) return true;
    if (d == 0) return true;  // so many digits, read as zero: they named something else
    const ShortestDecimal shortest = shortest_decimal(std::fabs(d));
    return shortest.significand != decimal || shortest.exponent != power;
  }

  // The most significant digits whose value a 64-bit integer always holds.
  static constexpr int kMostDigits = 19;
  static constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
