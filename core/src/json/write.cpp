#include "tavolk/core/json/write.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "shortest.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The replacement character written for each ill-formed UTF-8 sequence.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

static_assert(std::endian::native == std::endian::little,
              "the byte scans read words little-endian");

// Appends to a std::string through a cursor: the string is grown ahead of the text (its bytes
// past the cursor are room, zeros or scratch), so that each piece is a store, not an append with
// its own capacity check and length update. The cursor and the room's end are kept as pointers,
// so that a piece costs a compare and a store, and the caller's `end` is brought up to date when
// the sink goes away; finish() trims the string to the text. Never grows past a capacity the
// caller reserved while the text still fits in it.
class Sink {
 public:
  // `step`: how much room at least to make at a time. A writer that goes on writing makes it
  // ahead; a single append makes only what it writes, since the caller's string is cut back to
  // its text right after.
  Sink(std::string& out, std::size_t& end, std::size_t step = 0)
      : out_(out),
        end_(end),
        step_(step),
        base_(out.data()),
        cursor_(base_ + end),
        limit_(base_ + out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { end_ = end(); }

  // At least `n` bytes of room at the cursor; answers the cursor.
  char* room(std::size_t n) {
    if (space() < n) grow(n);
    return cursor_;
  }
  // The room at the cursor already made.
  std::size_t space() const { return static_cast<std::size_t>(limit_ - cursor_); }
  // The cursor moves to `p`, after what was written at it.
  void advance_to(char* p) { cursor_ = p; }
  void put(char c) {
    *room(1) = c;
    ++cursor_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    cursor_ += text.size();
  }
  std::size_t end() const { return static_cast<std::size_t>(cursor_ - base_); }
  void reset(std::size_t end) { cursor_ = base_ + end; }
  void finish() {
    end_ = end();
    out_.resize(end_);
    limit_ = cursor_;
  }

 private:
  // Room is made a step at a time, so that memory is first touched just before the text
  // reaches it; the block itself doubles when the text outgrows it.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t end = this->end();
    const std::size_t need = end + n;
    if (need > out_.capacity()) {
      out_.resize(end);  // so that moving to the larger block copies only the text
      out_.reserve(std::max(need, 2 * out_.capacity()));
    }
    out_.resize(std::min(out_.capacity(), std::max(need, end + step_)));
    base_ = out_.data();
    cursor_ = base_ + end;
    limit_ = base_ + out_.size();
  }

  std::string& out_;
  std::size_t& end_;
  std::size_t step_;
  char* base_;
  char* cursor_;
  char* limit_;
};

// The room a Writer makes at a time.
constexpr std::size_t kWriterStep = 16384;

// What a byte below 0x20, '"' or '\\' is written as: its length, then its bytes.
struct Escape {
  std::uint8_t length;
  char text[7];
};

constexpr Escape escape_of(unsigned char c) {
  switch (c) {
    case '"': return {2, "\\\""};
    case '\\': return {2, "\\\\"};
    case '\b': return {2, "\\b"};
    case '\t': return {2, "\\t"};
    case '\n': return {2, "\\n"};
    case '\f': return {2, "\\f"};
    case '\r': return {2, "\\r"};
    default: return {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}};
  }
}

constexpr Escape kControlEscapes[32] = {
    escape_of(0),  escape_of(1),  escape_of(2),  escape_of(3),  escape_of(4),  escape_of(5),
    escape_of(6),  escape_of(7),  escape_of(8),  escape_of(9),  escape_of(10), escape_of(11),
    escape_of(12), escape_of(13), escape_of(14), escape_of(15), escape_of(16), escape_of(17),
    escape_of(18), escape_of(19), escape_of(20), escape_of(21), escape_of(22), escape_of(23),
    escape_of(24), escape_of(25), escape_of(26), escape_of(27), escape_of(28), escape_of(29),
    escape_of(30), escape_of(31)};

constexpr Escape kQuoteEscape = escape_of('"');
constexpr Escape kBackslashEscape = escape_of('\\');

// One bit for each of the 16 bytes that needs more than a copy: a control character, '"', '\\',
// or a byte of a multi-byte sequence (checked as UTF-8 where it stands).
#if defined(__SSE2__)
inline unsigned care_in(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // The high bit of each byte of the three comparisons, and of the bytes themselves (0x80 up).
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, v))));
}
#else
inline unsigned care_in(const unsigned char* p) {
  unsigned care = 0;
  for (int k = 0; k < 16; ++k) {
    const unsigned char c = p[k];
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) care |= 1u << k;
  }
  return care;
}
#endif

// The same for the 16 bytes at `p`, which are copied to `o` on the way, as if none needed care.
inline unsigned care_in_sixteen(const char* p, char* o) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
  return care_in(v);
#else
  std::memcpy(o, p, 16);
  return care_in(reinterpret_cast<const unsigned char*>(p));
#endif
}

// The same for the eight bytes of `low` then the eight of `high`, as loaded (little-endian).
inline unsigned care_in_words(std::uint64_t low, std::uint64_t high) {
#if defined(__SSE2__)
  return care_in(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
#else
  unsigned char bytes[16];
  std::memcpy(bytes, &low, 8);
  std::memcpy(bytes + 8, &high, 8);
  return care_in(bytes);
#endif
}

// Whether a byte is copied as it is: printable ASCII but for '"' and '\\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Writes `text` quoted, escaped and with each ill-formed UTF-8 sequence replaced by U+FFFD, in
// one pass. Gives up, leaving the sink as it was, as soon as more than `limit` bytes would be
// written. Sets `*replaced` (when given) once a sequence was replaced. Plain bytes go 16 at a
// time; room is made for the text as it stands, and grows only where an escape or a
// replacement makes the text longer. `kLimited`: whether `limit` and `replaced` are used at all,
// so that the writer's own strings, which have no limit, pay for no checks.
template <bool kLimited>
[[gnu::noinline]] bool quote_into(Sink& sink, std::string_view text, std::size_t limit,
                                  bool* replaced) {
  const std::size_t size = text.size();
  // Every input byte yields at least one output byte, and the quotes add two.
  if (kLimited && (size > limit || limit - size < 2)) return false;
  const std::size_t start = kLimited ? sink.end() : 0;
  const char* in = text.data();
  char* o = sink.room(size + 2);
  *o++ = '"';
  std::size_t i = 0;
  for (;;) {
    // Invariant: the room at `o` holds the rest of the text as it stands and the closing quote.
    for (;;) {
      if (i + 16 <= size) {
        const unsigned care = care_in_sixteen(in + i, o);
        if (care == 0) {
          i += 16;
          o += 16;
          continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(care));
        i += plain;
        o += plain;
        break;
      }
      // Fewer than 16 left: the first and the last eight (or four) of them, which may overlap,
      // checked together. The room at `o` holds the rest of the text, so both stores stay in it.
      const std::size_t left = size - i;
      if (left >= 4) {
        std::uint64_t low;
        std::uint64_t high;
        std::size_t width;
        if (left >= 8) {
          width = 8;
          std::memcpy(&low, in + i, 8);
          std::memcpy(&high, in + size - 8, 8);
          std::memcpy(o, &low, 8);
          std::memcpy(o + left - 8, &high, 8);
        } else {
          width = 4;
          std::uint32_t first;
          std::uint32_t last;
          std::memcpy(&first, in + i, 4);
          std::memcpy(&last, in + size - 4, 4);
          std::memcpy(o, &first, 4);
          std::memcpy(o + left - 4, &last, 4);
          low = first | static_cast<std::uint64_t>(last) << 32;
          high = low;
        }
        // Bits below `width` are the first word's bytes, the next `width` the last word's; the
        // two words leave no byte between them.
        const unsigned care = care_in_words(low, high);
        std::size_t plain = left;
        if (care != 0) {
          const auto at = static_cast<std::size_t>(std::countr_zero(care));
          plain = at < width ? at : left - width + (at - width);
        }
        i += plain;
        o += plain;
        break;
      }
      while (i < size && kPlain[static_cast<unsigned char>(in[i])]) *o++ = in[i++];
      break;
    }
    if (i == size) break;
    // The byte at i needs care: room for what it becomes, the rest and the closing quote.
    sink.advance_to(o);
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0xc2 && c <= 0xdf && i + 1 < size &&
        (static_cast<unsigned char>(in[i + 1]) & 0xc0) == 0x80) {
      // A well-formed sequence of two bytes, the most common kind, without the general check.
      o = sink.room(size - i + 1);
      o[0] = in[i];
      o[1] = in[i + 1];
      o += 2;
      i += 2;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Sequence sequence = utf8_sequence_at(text, i);
      if (sequence.valid) {
        o = sink.room(size - i + 1);
        for (std::size_t k = 0; k < sequence.length; ++k) o[k] = in[i + k];
        o += sequence.length;
        i += sequence.length;
        continue;
      }
      i += sequence.length;
      o = sink.room(kReplacement.size() + (size - i) + 1);
      std::memcpy(o, kReplacement.data(), kReplacement.size());
      o += kReplacement.size();
      if (kLimited && replaced != nullptr) *replaced = true;
    } else {
      const Escape& escape = c < 0x20   ? kControlEscapes[c]
                             : c == '"' ? kQuoteEscape
                                        : kBackslashEscape;
      ++i;
      o = sink.room(escape.length + (size - i) + 1);
      std::memcpy(o, escape.text, 2);
      if (escape.length > 2) std::memcpy(o + 2, escape.text + 2, 4);
      o += escape.length;
    }
    sink.advance_to(o);
    // What is written so far, the bytes still to copy and the closing quote.
    if (kLimited && sink.end() - start + (size - i) + 1 > limit) {
      sink.reset(start);
      return false;
    }
  }
  *o++ = '"';
  sink.advance_to(o);
  return true;
}

// Writes `text` quoted, with no limit on its length. A text of 4 to 16 plain bytes (most keys
// and many values) is checked and copied as two words that may overlap.
inline void quote(Sink& sink, std::string_view text) {
  const std::size_t size = text.size();
  if (size - 4 <= 12) {
    const char* in = text.data();
    std::uint64_t low;
    std::uint64_t high;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    if (size >= 8) {
      std::memcpy(&low, in, 8);
      std::memcpy(&high, in + size - 8, 8);
    } else {
      std::memcpy(&first, in, 4);
      std::memcpy(&last, in + size - 4, 4);
      low = first | static_cast<std::uint64_t>(last) << 32;
      high = low;
    }
    if (care_in_words(low, high) == 0) {
      char* o = sink.room(size + 2);
      o[0] = '"';
      if (size >= 8) {
        std::memcpy(o + 1, &low, 8);
        std::memcpy(o + size - 7, &high, 8);
      } else {
        std::memcpy(o + 1, &first, 4);
        std::memcpy(o + size - 3, &last, 4);
      }
      o[size + 1] = '"';
      sink.advance_to(o + size + 2);
      return;
    }
  }
  quote_into<false>(sink, text, 0, nullptr);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  std::size_t end = out.size();
  Sink sink(out, end);
  quote(sink, text);
  sink.finish();
}

bool append_quoted_within(std::string& out, std::string_view text, std::size_t& budget) {
  return append_quoted_within_checked(out, text, budget) != QuotedWithin::OverBudget;
}

std::size_t plain_run_length(std::string_view text) {
  const std::size_t size = text.size();
  const char* in = text.data();
  std::size_t i = 0;
  for (;;) {
    // Plain bytes 16 at a time, the last fewer than 16 one by one; then the byte that ends the
    // run of plain ASCII, which may begin a well-formed sequence the run goes on past.
    for (;;) {
      if (i + 16 <= size) {
#if defined(__SSE2__)
        const unsigned care = care_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
#else
        const unsigned care = care_in(reinterpret_cast<const unsigned char*>(in + i));
#endif
        if (care == 0) {
          i += 16;
          continue;
        }
        i += static_cast<std::size_t>(std::countr_zero(care));
        break;
      }
      while (i < size && kPlain[static_cast<unsigned char>(in[i])]) ++i;
      break;
    }
    if (i == size) return size;
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) return i;  // '"', '\\' or a control character
    if (c >= 0xc2 && c <= 0xdf && i + 1 < size &&
        (static_cast<unsigned char>(in[i + 1]) & 0xc0) == 0x80) {
      i += 2;  // a well-formed sequence of two bytes, the most common kind
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(text, i);
    if (!sequence.valid) return i;
    i += sequence.length;
  }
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

// The number of decimal digits of `n` (one for zero), from its bit length (log10(2) ~ 1233 /
// 4096). n | 1 has as many digits as n: no power of ten above 1 is odd.
inline int digit_count(std::uint64_t n) {
  n |= 1;
  const int bits = 64 - std::countl_zero(n);
  const int guess = (bits * 1233) >> 12;
  return guess + (n >= kPowersOfTen[guess] ? 1 : 0);
}

// The bytes format_double_into may touch at `out`: the longest text is 25 bytes, and the
// digits are moved in fixed-size pieces of 16 bytes that reach past the text's end.
constexpr std::size_t kDoubleRoom = 40;

#if defined(__SSE2__)
// The sixteen digits of `n` (below 10^16), leading zeros included, all in vector lanes after
// one split: the two halves of eight digits in the two 64-bit lanes, each split into groups of
// four in 32-bit lanes, those into pairs in 16-bit lanes and the pairs into digits in bytes.
// x * 3518437209 >> 45 is x / 10^4 below 10^8, x * 5243 >> 19 is x / 100 below 10^4, and
// x * 6554 >> 16 is x / 10 below 100.
inline __m128i sixteen_digits(std::uint64_t n) {
  const std::uint64_t high = n / 100000000;
  const __m128i halves =
      _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(high)),
                         _mm_cvtsi64_si128(static_cast<long long>(n - high * 100000000)));
  const __m128i upper4 = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi64x(3518437209)), 45);
  const __m128i lower4 = _mm_sub_epi64(halves, _mm_mul_epu32(upper4, _mm_set1_epi64x(10000)));
  const __m128i groups = _mm_or_si128(upper4, _mm_slli_epi64(lower4, 32));
  const __m128i upper2 = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi16(5243)), 3);
  // The odd lanes are zero on both sides; a multiplier that says so keeps the compiler from
  // trading the one multiply for a chain of shifts and adds.
  const __m128i hundreds = _mm_mullo_epi16(upper2, _mm_set1_epi32(100));
  const __m128i pairs = _mm_or_si128(upper2, _mm_slli_epi32(_mm_sub_epi16(groups, hundreds), 16));
  // Tens in the low byte, ones in the high. The low half of pair * 6554 is pair / 10's fraction
  // (in 2^-16ths, a little over), which times ten gives the ones.
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i ones =
      _mm_mulhi_epu16(_mm_mullo_epi16(pairs, _mm_set1_epi16(6554)), _mm_set1_epi16(10));
  return _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
}
#endif

// Writes `n` (below 10^16) as exactly sixteen digits at `out`.
inline void put_sixteen(char* out, std::uint64_t n) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sixteen_digits(n));
#else
  const std::uint64_t high = n / 100000000;
  put_eight(out, static_cast<std::uint32_t>(high));
  put_eight(out + 8, static_cast<std::uint32_t>(n - high * 100000000));
#endif
}

// The digits of `n` (which has `length` of them) in `buffer` (48 bytes), ending 24 bytes in;
// answers where they start. Whole groups of eight or sixteen, so no digit costs a branch of its
// own.
inline const char* decimal_digits(char* buffer, std::uint64_t n, int length) {
  constexpr std::uint64_t kTenTo16 = 10000000000000000ull;
  if (n < 100000000) {
    put_eight(buffer + 16, static_cast<std::uint32_t>(n));
  } else if (n < kTenTo16) {
    put_sixteen(buffer + 8, n);
  } else {
    // Below 2^64 / 10^16: four digits at most.
    const std::uint64_t top = n / kTenTo16;
    put_sixteen(buffer + 8, n - top * kTenTo16);
    put_eight(buffer, static_cast<std::uint32_t>(top));
  }
  return buffer + 24 - length;
}

// Three decimal digits for each number below 1000, in the low three bytes of a word: one store
// of four bytes puts them down, and the next store overwrites the fourth.
struct DigitTriples {
  std::uint32_t digits[1000];
};
constexpr DigitTriples digit_triples() {
  DigitTriples t{};
  for (std::uint32_t i = 0; i < 1000; ++i)
    t.digits[i] = ('0' + i / 100) | ('0' + i / 10 % 10) << 8 | ('0' + i % 10) << 16;
  return t;
}
constexpr DigitTriples kDigitTriples = digit_triples();

// The high word of f * base, leaving the low one in f: the next digits of the fraction f / 2^64
// in that base. GCC 12 moves the low word of a 128-bit product through a register of its own and
// back for the next step, two instructions a step that the one mul instruction does not need.
inline std::uint64_t next_digits(std::uint64_t& f, std::uint64_t base) {
#if defined(__x86_64__)
  std::uint64_t digits;
  asm("mulq %[base]" : "+a"(f), "=d"(digits) : [base] "r"(base) : "cc");
  return digits;
#else
  const auto product = static_cast<detail::Wide>(f) * base;
  f = static_cast<std::uint64_t>(product);
  return static_cast<std::uint64_t>(product >> 64);
#endif
}

// Writes the sixteen digits of upper / 1000 (upper below 10^19) at `field`, leading zeros
// included, and answers upper % 1000: a digit, then five times three, from the fraction
// f = upper / 10^19 in 64 bits, each multiply bringing up the next. f is computed never below
// upper * 2^64 / 10^19 and, for an upper below 9.01 * 10^18 (every upper end), less than 1.82
// above it; after the digits standing down to 10^j, the part of upper below them is at most
// 10^j - 1, so any excess under 2^64 / 10^19 (1.84) never carries into a digit nor into the
// remainder. An upper that is a multiple of 1000 leaves a thousand times that room.
inline std::uint32_t significand_digits(char* field, std::uint64_t upper) {
  constexpr std::uint64_t kScale = 0xec1e4a7db69561a6;  // ceil(2^127 / 10^19)
  std::uint64_t f =
      static_cast<std::uint64_t>((static_cast<detail::Wide>(upper) * kScale) >> 63) + 1;
  field[0] = static_cast<char>('0' + next_digits(f, 10));
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i)
    std::memcpy(field + 1 + 3 * i, &kDigitTriples.digits[next_digits(f, 1000)], 4);
  return static_cast<std::uint32_t>(next_digits(f, 1000));
}

// Bit i set for each of the sixteen digits at `field` that is not a zero.
inline std::uint32_t nonzero_digits(const char* field) {
#if defined(__SSE2__)
  const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field));
  return ~static_cast<std::uint32_t>(
             _mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_set1_epi8('0')))) &
         0xffff;
#else
  std::uint32_t nonzero = 0;
  for (int i = 0; i < 16; ++i) nonzero |= static_cast<std::uint32_t>(field[i] != '0') << i;
  return nonzero;
#endif
}

// Lays out the digits at `digits` (its first significant, for 10^`exponent`; its last at index
// `last`, and '0's after it up to index 16) at `o` and answers the text's end: plain when the
// first digit's power of ten lies in -5..15, else d[.ddd]e±x. Each piece of digits is copied at a
// fixed size of 16 bytes, whatever lies past the last digit included: the bytes past the text
// are scratch. Values below one are looked for first: coordinates, scores and ratios, the doubles
// answers hold most.
template <bool kExponentSign>
[[gnu::always_inline]] inline char* lay_out(char* o, const char* digits, std::ptrdiff_t last,
                                            std::ptrdiff_t exponent) {
  if (static_cast<std::size_t>(exponent + 5) < 5) {  // -5 to -1
    std::memcpy(o, "0.000000", 8);
    o -= exponent;
    std::memcpy(o + 1, digits, 16);
    o[17] = digits[16];
    return o + 2 + last;
  }
  if (static_cast<std::size_t>(exponent) <= 15) {
    const std::ptrdiff_t whole = exponent + 1;  // the digits before the point, zeros included
    std::memcpy(o, digits, 16);
    o[whole] = '.';
    std::memcpy(o + whole + 1, digits + whole, 16);
    return o + 2 + std::max(last, whole);
  }
  o[0] = digits[0];
  o[1] = '.';
  std::memcpy(o + 2, digits + 1, 16);
  o += last > 0 ? last + 2 : 1;
  *o++ = 'e';
  if (exponent < 0) {
    *o++ = '-';
  } else if (kExponentSign) {
    *o++ = '+';
  }
  auto power = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
  if (power >= 100) {
    *o++ = static_cast<char>('0' + power / 100);
    power %= 100;
    std::memcpy(o, kDigitPairs + power * 2, 2);
    o += 2;
  } else if (power >= 10) {
    std::memcpy(o, kDigitPairs + power * 2, 2);
    o += 2;
  } else {
    *o++ = static_cast<char>('0' + power);
  }
  return o;
}

// Zero and the few doubles whose digits take the longer way (see shortest.hpp): apart, so that
// the common way needs no registers kept across a call.
template <bool kExponentSign>
[[gnu::noinline]] char* format_rest(char* o, double value) {
  const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(value) & ~(std::uint64_t{1} << 63);
  if (magnitude == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const detail::SeventeenDigits d = detail::shortest_digits_rest(magnitude);
  // A subnormal's digits may all lie past the first sixteen: zeros up to 16 past the last.
  char field[48];
  significand_digits(field, d.high * 1000);
  field[16] = static_cast<char>('0' + d.last);
  std::memset(field + 17, '0', 16);
  const std::uint32_t nonzero = nonzero_digits(field) | static_cast<std::uint32_t>(d.last != 0)
                                                            << 16;
  const int lead = __builtin_ctz(nonzero);
  return lay_out<kExponentSign>(o, field + lead, (31 ^ __builtin_clz(nonzero)) - lead,
                                d.exponent + 16 - lead);
}

// Writes the text of format_double at `o` (kDoubleRoom bytes) and answers its end: the
// shortest round-trip digits, laid out, with '+' before a positive exponent if kExponentSign.
template <bool kExponentSign = true>
char* format_double_into(char* o, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  *o = '-';
  o += bits >> 63;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const auto biased = static_cast<std::uint32_t>(bits >> 52) & 0x7ff;
  if (fraction == 0 || biased == 0) [[unlikely]]
    return format_rest<kExponentSign>(o, value);
  const detail::UpperEnd end = detail::upper_end(fraction, biased);
  // The sixteen digits of upper / 1000, the seventeenth, then a '0'; past them scratch.
  char field[48];
  const std::uint32_t last =
      detail::last_digit(significand_digits(field, end.upper), end.width_less);
  // The significand has 15 or 16 digits: one leading zero at most.
  unsigned lead, last_index;
  if (last == 0) {
    std::memcpy(field + 16, "00\0", 4);
    const std::uint32_t nonzero = nonzero_digits(field);
    lead = static_cast<unsigned>(__builtin_ctz(nonzero));
    last_index = (31 ^ static_cast<unsigned>(__builtin_clz(nonzero))) - lead;
  } else {
    if (last == detail::kOtherWay) [[unlikely]]
      return format_rest<kExponentSign>(o, value);
    const std::uint32_t tail = ('0' << 8 | '0') + last;
    std::memcpy(field + 16, &tail, 4);
    lead = field[0] == '0';
    last_index = 16 - lead;
  }
  return lay_out<kExponentSign>(o, field + lead, last_index,
                                end.floor_log10 + 16 - static_cast<std::ptrdiff_t>(lead));
}

// The longest integer text is "-9223372036854775808" or 20 digits; the digits are moved in
// pieces of 16 and 4 bytes that may reach past the text's end.
constexpr std::size_t kIntegerRoom = 24;

// Writes the decimal digits of `n` at `o` (with room for 20 digits and 4 bytes more); answers
// the end.
inline char* put_unsigned(char* o, std::uint64_t n) {
  if (n < 10) {
    *o = static_cast<char>('0' + n);
    return o + 1;
  }
  const int length = digit_count(n);
  char buffer[48];
  const char* digits = decimal_digits(buffer, n, length);
  std::memcpy(o, digits, 16);
  if (length > 16) std::memcpy(o + 16, digits + 16, 4);
  return o + length;
}

// Writes with `write` (which takes where to write, writes at most kRoom bytes there and answers
// where it stopped): straight into the text where the room made so far allows, else through a
// buffer, so that a text written into a caller's exact reservation never outgrows it.
template <std::size_t kRoom, typename Write>
void put_bounded(Sink& sink, Write&& write) {
  if (sink.space() >= kRoom) {
    sink.advance_to(write(sink.room(kRoom)));
    return;
  }
  char buf[kRoom];
  const char* end = write(buf);
  sink.put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void put_unsigned(Sink& sink, std::uint64_t n) {
  put_bounded<kIntegerRoom>(sink, [n](char* o) { return put_unsigned(o, n); });
}

void put_signed(Sink& sink, std::int64_t n) {
  put_bounded<kIntegerRoom>(sink, [n](char* o) {
    auto magnitude = static_cast<std::uint64_t>(n);
    if (n < 0) {
      *o++ = '-';
      magnitude = 0 - magnitude;
    }
    return put_unsigned(o, magnitude);
  });
}

void put_double(Sink& sink, double value) {
  if (!std::isfinite(value)) {
    sink.put("null");
    return;
  }
  put_bounded<kDoubleRoom>(sink, [value](char* o) { return format_double_into(o, value); });
}

void put_number(Sink& sink, const Number& value) {
  if (value.exact()) {
    sink.put(value.exact_text());
    return;
  }
  switch (value.kind()) {
    case Number::Kind::Unsigned: put_unsigned(sink, value.as_unsigned()); break;
    case Number::Kind::Signed: put_signed(sink, value.as_signed()); break;
    case Number::Kind::Double: put_double(sink, value.as_double()); break;
  }
}

// A container being written: its values (or members) still to come.
struct WriteFrame {
  const Value* values;
  const Member* members;
  std::size_t left;
  bool object;
  bool first;
};

// A scalar or an empty container.
inline void put_leaf(Sink& sink, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: sink.put("null"); return;
    case Value::Type::Bool: sink.put(v.as_bool() ? std::string_view("true") : "false"); return;
    case Value::Type::Number: put_number(sink, v.as_number()); return;
    case Value::Type::String: quote(sink, v.as_string()); return;
    case Value::Type::Array: sink.put("[]"); return;
    case Value::Type::Object: sink.put("{}"); return;
  }
}

// Opens `v` when it is a container with children: its bracket, and its frame.
inline bool open_container(Sink& sink, const Value& v, std::vector<WriteFrame>& frames) {
  if (v.is_array() && !v.as_array().empty()) {
    sink.put('[');
    frames.push_back({v.as_array().data(), nullptr, v.as_array().size(), false, true});
    return true;
  }
  if (v.is_object() && !v.as_object().empty()) {
    sink.put('{');
    frames.push_back({nullptr, v.as_object().begin(), v.as_object().size(), true, true});
    return true;
  }
  return false;
}

// The compact text of `root`. No state between values but the containers open, kept on a stack
// of its own: what a whole document costs is its bytes, and a value of any depth is written.
void put_compact(Sink& sink, const Value& root) {
  std::vector<WriteFrame> frames;
  if (!open_container(sink, root, frames)) {
    put_leaf(sink, root);
    return;
  }
  while (!frames.empty()) {
    WriteFrame& top = frames.back();
    bool opened = false;
    while (top.left > 0) {
      if (!top.first) sink.put(',');
      top.first = false;
      --top.left;
      const Value* v;
      if (top.object) {
        const Member& member = *top.members++;
        quote(sink, member.first);
        sink.put(':');
        v = &member.second;
      } else {
        v = top.values++;
      }
      // Pushing moves `top`: the inner container goes first.
      if (open_container(sink, *v, frames)) {
        opened = true;
        break;
      }
      put_leaf(sink, *v);
    }
    if (opened) continue;
    sink.put(top.object ? '}' : ']');
    frames.pop_back();
  }
}

}  // namespace

std::string format_double(double value, bool exponent_sign) {
  char buf[kDoubleRoom];
  char* end =
      exponent_sign ? format_double_into<true>(buf, value) : format_double_into<false>(buf, value);
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

Writer::Writer(Style style) : style_(style) {
  out_.reserve(128);
}

Writer::Writer(Style style, std::string out)
    : style_(style), out_(std::move(out)), end_(out_.size()) {}

const std::string& Writer::text() const {
  out_.resize(end_);
  return out_;
}

std::string Writer::take() {
  out_.resize(end_);
  end_ = 0;
  return std::move(out_);
}

void Writer::newline_indent() {
  Sink sink(out_, end_, kWriterStep);
  sink.put('\n');
  const std::size_t indent = frames_.size() * 2;
  std::memset(sink.room(indent), ' ', indent);
  sink.reset(sink.end() + indent);
}

namespace {

// One byte at the writer's end: a store where the room is made already, which it mostly is.
inline void put_byte(std::string& out, std::size_t& end, char c) {
  if (end < out.size()) {
    out[end++] = c;
  } else {
    Sink(out, end, kWriterStep).put(c);
  }
}

}  // namespace

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (!frame.first) put_byte(out_, end_, ',');
  frame.first = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  Sink(out_, end_, kWriterStep).put("null");
}

void Writer::boolean(bool value) {
  before_value();
  Sink(out_, end_, kWriterStep).put(value ? std::string_view("true") : "false");
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  Sink sink(out_, end_, kWriterStep);
  put_signed(sink, value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  Sink sink(out_, end_, kWriterStep);
  put_unsigned(sink, value);
}

void Writer::floating(double value) {
  before_value();
  // Mostly the room is made already, and the digits go straight into it.
  if (out_.size() - end_ >= kDoubleRoom && std::isfinite(value)) {
    end_ = static_cast<std::size_t>(format_double_into(out_.data() + end_, value) - out_.data());
    return;
  }
  Sink sink(out_, end_, kWriterStep);
  put_double(sink, value);
}

void Writer::number(const Number& value) {
  before_value();
  Sink sink(out_, end_, kWriterStep);
  put_number(sink, value);
}

void Writer::string(std::string_view value) {
  before_value();
  Sink sink(out_, end_, kWriterStep);
  quote(sink, value);
}

void Writer::begin_object() {
  before_value();
  put_byte(out_, end_, '{');
  frames_.push_back({});
}

void Writer::key(std::string_view key) {
  Frame& frame = frames_.back();
  if (!frame.first) put_byte(out_, end_, ',');
  frame.first = false;
  if (style_ == Style::Pretty) newline_indent();
  Sink sink(out_, end_, kWriterStep);
  quote(sink, key);
  sink.put(style_ == Style::Pretty ? std::string_view(": ") : ":");
  after_key_ = true;
}

void Writer::end_object() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  put_byte(out_, end_, '}');
}

void Writer::begin_array() {
  before_value();
  put_byte(out_, end_, '[');
  frames_.push_back({});
}

void Writer::end_array() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  put_byte(out_, end_, ']');
}

void Writer::value(const Value& root) {
  if (style_ == Style::Compact) {
    before_value();
    Sink sink(out_, end_, kWriterStep);
    put_compact(sink, root);
    return;
  }
  std::vector<WriteFrame> frames;
  const Value* v = &root;
  for (;;) {
    switch (v->type()) {
      case Value::Type::Null: null(); break;
      case Value::Type::Bool: boolean(v->as_bool()); break;
      case Value::Type::Number: number(v->as_number()); break;
      case Value::Type::String: string(v->as_string()); break;
      case Value::Type::Array:
        begin_array();
        frames.push_back({v->as_array().data(), nullptr, v->as_array().size(), false, true});
        break;
      case Value::Type::Object:
        begin_object();
        frames.push_back({nullptr, v->as_object().begin(), v->as_object().size(), true, true});
        break;
    }
    for (;;) {
      if (frames.empty()) return;
      WriteFrame& top = frames.back();
      if (top.left == 0) {
        if (top.object) {
          end_object();
        } else {
          end_array();
        }
        frames.pop_back();
        continue;
      }
      --top.left;
      if (top.object) {
        const Member& member = *top.members++;
        key(member.first);
        v = &member.second;
      } else {
        v = top.values++;
      }
      break;
    }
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
  std::size_t end = before;
  Sink sink(out, end);
  bool replaced = false;
  const bool fits = quote_into<true>(sink, text, budget, &replaced);
  sink.finish();
  if (!fits) return QuotedWithin::OverBudget;
  budget -= out.size() - before;
  return replaced ? QuotedWithin::Replaced : QuotedWithin::Written;
}

// A single number is formatted aside and appended: the caller's string has no room made ahead.
void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[kIntegerRoom];
  out.append(buf, put_unsigned(buf, value));
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[kDoubleRoom];
  out.append(buf, static_cast<std::size_t>(format_double_into(buf, value) - buf));
}

}  // namespace tavolk::json
