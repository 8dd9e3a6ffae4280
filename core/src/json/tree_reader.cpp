// The fast way into a value: a tight reader for well-formed documents. It only answers whether
// the text read; the reader of TextSource, which positions and words every fault, reads again
// whatever this one refuses, so both accept exactly the same documents with the same values.
//
// Two passes. The first (`measure`) reads the text 64 bytes at a time and counts the children
// of every container, and from them the exact size of the tree: 16 bytes a value, 32 a member,
// a key index for large objects, and at most the bytes of the long texts and exact numbers.
// Nothing is allocated for the tree until that size is known to be within the caller's budget.
// The second (`Builder`) reads the text again and lays the tree out in one arena block
// (arena.hpp), each container's children side by side at their final size, without recursing.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define TAVOLK_WIDE_CLASSIFY 1
#endif
#include <sys/mman.h>

#include <new>
#include <utility>

#include "arena.hpp"
#include "read_internal.hpp"
#include "shortest.hpp"
#include "tavolk/core/text.hpp"
#include "value_layout.hpp"

namespace tavolk::json::detail {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the byte scans read words little-endian");

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// The length of the UTF-8 sequence at `p` (before `end`), or 0 where there is none: two and
// three bytes here, the rest by the shared check.
inline std::size_t sequence_at(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(*p);
  const std::ptrdiff_t left = end - p;
  if (lead >= 0xc2 && lead <= 0xdf && left >= 2 &&
      (static_cast<unsigned char>(p[1]) & 0xc0) == 0x80)
    return 2;
  if (lead >= 0xe0 && lead <= 0xef && left >= 3) {
    const auto second = static_cast<unsigned char>(p[1]);
    // Not overlong (E0 below A0) nor a surrogate (ED from A0).
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    if (second >= low && second <= high && (static_cast<unsigned char>(p[2]) & 0xc0) == 0x80)
      return 3;
    return 0;
  }
  const Utf8Sequence sequence =
      utf8_sequence_at(std::string_view(p, static_cast<std::size_t>(left)), 0);
  return sequence.valid ? sequence.length : 0;
}

// --- the first pass ------------------------------------------------------------------------

// What a block of 64 bytes holds, one bit per byte (bit k for byte k).
struct BlockBits {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t bracket = 0;  // '[', '{', ']' or '}': the byte tells which
  std::uint64_t comma = 0;
  // Every byte that ends a number's token: the above but the backslash, ':' and white space
  // (and, outside strings, other control bytes).
  std::uint64_t separator = 0;
  std::uint64_t high = 0;  // from 0x80: bytes of multi-byte sequences, or not UTF-8
};

// Of the brackets, those that open ('[' 0x5b, '{' 0x7b) have this bit, those that close
// (']' 0x5d, '}' 0x7d) have not.
constexpr unsigned char kOpeningBit = 0x02;

constexpr std::size_t kBlock = 64;
// What stands before the first block for the check of sequences: nothing that leads into it.
alignas(32) constexpr unsigned char kNothingBefore[32] = {};

inline BlockBits classify(const unsigned char* block) {
  BlockBits bits;
#if defined(__SSE2__)
  // '[' and '{' differ only in the 0x20 bit, as do ']' and '}': one comparison each after
  // setting it.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i space = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i folded = _mm_or_si128(v, case_bit);
    auto bits_of = [&](__m128i equal) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(equal)))
             << (16 * k);
    };
    const __m128i is_quote = _mm_cmpeq_epi8(v, quote);
    const __m128i is_comma = _mm_cmpeq_epi8(v, comma);
    const __m128i is_bracket =
        _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close));
    // Bytes up to 0x20: white space, or control bytes that are no number either.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);
    bits.quote |= bits_of(is_quote);
    bits.backslash |= bits_of(_mm_cmpeq_epi8(v, backslash));
    bits.comma |= bits_of(is_comma);
    bits.bracket |= bits_of(is_bracket);
    bits.separator |=
        bits_of(_mm_or_si128(_mm_or_si128(_mm_or_si128(is_quote, is_comma), is_bracket),
                             _mm_or_si128(low, _mm_cmpeq_epi8(v, colon))));
    bits.high |= bits_of(v);
  }
#else
  for (std::size_t k = 0; k < kBlock; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    switch (block[k]) {
      case '"':
        bits.quote |= bit;
        bits.separator |= bit;
        break;
      case '\\': bits.backslash |= bit; break;
      case ',':
        bits.comma |= bit;
        bits.separator |= bit;
        break;
      case '[':
      case '{':
      case ']':
      case '}':
        bits.bracket |= bit;
        bits.separator |= bit;
        break;
      case ':': bits.separator |= bit; break;
      default:
        if (block[k] <= 0x20) bits.separator |= bit;
        if (block[k] >= 0x80) bits.high |= bit;
        break;
    }
  }
#endif
  return bits;
}

#if defined(TAVOLK_WIDE_CLASSIFY)
// classify() thirty-two bytes at a time, on processors that have AVX2 (kWidestClassify 32).
// Commas, brackets and the other bytes that end a token are told apart by one lookup of each
// byte's low half and one of its high half: each kind has a bit that both tables set only for
// its bytes, so that the two lookups ANDed keep it only there.
namespace wide_classes {
constexpr char kComma = 0x01;        // 0x2c
constexpr char kBracket = 0x02;      // 0x5b 0x5d 0x7b 0x7d
constexpr char kSpaceQuote = 0x04;   // 0x20 0x22
constexpr char kColon = 0x08;        // 0x3a
constexpr char kControl = 0x10;      // 0x00 to 0x1f
}  // namespace wide_classes

__attribute__((target("avx2"))) inline BlockBits classify_wide(const unsigned char* block) {
  using namespace wide_classes;
  constexpr char C = kControl;
#define TAVOLK_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
  // By the low half; a byte from 0x80 looks up 0 whatever its low half.
  const __m256i by_low = TAVOLK_TABLE(C | kSpaceQuote, C, C | kSpaceQuote, C, C, C, C, C, C, C,
                                      C | kColon, C | kBracket, C | kComma, C | kBracket, C, C);
  // By the high half.
  const __m256i by_high = TAVOLK_TABLE(C, C, kComma | kSpaceQuote, kColon, 0, kBracket, 0,
                                       kBracket, 0, 0, 0, 0, 0, 0, 0, 0);
#undef TAVOLK_TABLE
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
#define TAVOLK_CLASSES(v)                 \
  _mm256_and_si256(_mm256_shuffle_epi8(by_low, v), \
                   _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)))
  const __m256i classes0 = TAVOLK_CLASSES(v0);
  const __m256i classes1 = TAVOLK_CLASSES(v1);
#undef TAVOLK_CLASSES
  const __m256i none = _mm256_setzero_si256();
  // Both halves' bits of one kind, in one word; a class's bit moved to the top of each byte
  // first (the shift of 16-bit lanes moves no bit across a byte's top).
#define TAVOLK_BITS(low, high)                                                         \
  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) | \
   static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32)
  BlockBits bits;
  bits.quote = TAVOLK_BITS(_mm256_cmpeq_epi8(v0, quote), _mm256_cmpeq_epi8(v1, quote));
  bits.backslash = TAVOLK_BITS(_mm256_cmpeq_epi8(v0, backslash), _mm256_cmpeq_epi8(v1, backslash));
  static_assert(kComma == 0x01 && kBracket == 0x02, "the shifts move these bits to the top");
  bits.comma = TAVOLK_BITS(_mm256_slli_epi16(classes0, 7), _mm256_slli_epi16(classes1, 7));
  bits.bracket = TAVOLK_BITS(_mm256_slli_epi16(classes0, 6), _mm256_slli_epi16(classes1, 6));
  bits.separator =
      ~TAVOLK_BITS(_mm256_cmpeq_epi8(classes0, none), _mm256_cmpeq_epi8(classes1, none));
  bits.high = TAVOLK_BITS(v0, v1);
#undef TAVOLK_BITS
  return bits;
}

// classify() of the whole block in one register, on processors that have AVX-512 for bytes
// (kWidestClassify 64): each kind of byte is one comparison into a mask, without gathering the
// bits of several registers.
__attribute__((target("avx512f,avx512bw"))) inline BlockBits classify_whole(
    const unsigned char* block) {
  const __m512i v = _mm512_loadu_si512(block);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  BlockBits bits;
  bits.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  bits.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  bits.comma = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(','));
  bits.bracket = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) |
                 _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
  bits.separator = bits.quote | bits.comma | bits.bracket |
                   _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x20)) |
                   _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':'));
  bits.high = _mm512_movepi8_mask(v);
  return bits;
}

// The widest look the processor has, in bytes: 64, 32 or 16. Asked while the program starts,
// perhaps before the compiler's own check of the processor ran.
const unsigned kWidestClassify =
    (__builtin_cpu_init(), !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("pclmul"))
        ? 16
    : __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 64
                                                                              : 32;
// The look the first pass takes; a test chooses a narrower one to check it too.
std::atomic<unsigned> classify_bytes{kWidestClassify};

// Whether every sequence of the 64 bytes at `block` (only of its halves from `first` to before
// `last`) is well-formed UTF-8, the 32 bytes before them (at `before` for the first half) taken
// as what leads into them; a sequence the end of the last half cuts short is left to the
// caller. Decided for each pair of neighbouring bytes by three tables, one
// bit a fault, looked up by the high and low half of the first byte and the high half of the
// second: a fault all three name is one; then the third and fourth bytes of the longer
// sequences must be continuations and nothing else may be. Takes exactly what
// utf8_sequence_at() takes, as a text of blocks whose faults all come out as false here.
__attribute__((target("avx2"))) inline bool utf8_well_formed_wide(const unsigned char* block,
                                                                  const unsigned char* before,
                                                                  int first, int last) {
  constexpr char kTooShort = 1 << 0;      // a lead, then no continuation
  constexpr char kTooLong = 1 << 1;       // ASCII, then a continuation
  constexpr char kOverlong3 = 1 << 2;     // E0 80..9F
  constexpr char kTooLarge = 1 << 3;      // F4 90..BF, F5..FF 90..BF
  constexpr char kSurrogate = 1 << 4;     // ED A0..BF
  constexpr char kOverlong2 = 1 << 5;     // C0 or C1, then a continuation
  constexpr char kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
  constexpr char kOverlong4 = 1 << 6;     // F0 80..8F (told from the above by the low half)
  constexpr char kTwoContinuations = static_cast<char>(1 << 7);
  constexpr char kCarry = kTooShort | kTooLong | kTwoContinuations;
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
#define TAVOLK_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
  const __m256i first_high =
      TAVOLK_TABLE(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                   kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
                   kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                   kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m256i first_low =
      TAVOLK_TABLE(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                   kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                   kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
  const __m256i second_high = TAVOLK_TABLE(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge, kTooShort, kTooShort,
      kTooShort, kTooShort);
#undef TAVOLK_TABLE
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i previous =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first == 0 ? before : block));
  __m256i faults = _mm256_setzero_si256();
  for (int k = first; k < last; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * k));
    // The bytes one, two and three places before each.
    const __m256i joined = _mm256_permute2x128_si256(previous, v, 0x21);
    const __m256i before1 = _mm256_alignr_epi8(v, joined, 15);
    const __m256i before2 = _mm256_alignr_epi8(v, joined, 14);
    const __m256i before3 = _mm256_alignr_epi8(v, joined, 13);
    const __m256i pair = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(
                             first_high, _mm256_and_si256(_mm256_srli_epi16(before1, 4), nibble)),
                         _mm256_shuffle_epi8(first_low, _mm256_and_si256(before1, nibble))),
        _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
    // From 0x80 where two places back is a lead of three or four bytes, or three back one of four.
    const __m256i third =
        _mm256_subs_epu8(before2, _mm256_set1_epi8(static_cast<char>(0xe0 - 0x80)));
    const __m256i fourth =
        _mm256_subs_epu8(before3, _mm256_set1_epi8(static_cast<char>(0xf0 - 0x80)));
    const __m256i continues =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    faults = _mm256_or_si256(faults, _mm256_xor_si256(continues, pair));
    previous = v;
  }
  return _mm256_testz_si256(faults, faults) != 0;
}
#endif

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
#if defined(TAVOLK_WIDE_CLASSIFY)
// The same in one step, a carry-less product with all ones: on the processors the wide looks
// run on (all that have AVX2 have it).
__attribute__((target("pclmul"))) inline std::uint64_t prefix_xor_carryless(std::uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(0xff)), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}
#endif

inline std::uint64_t below(int k) {
  return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

// What the escapes of one letter after a backslash stand for, by the letter; 0 for every other
// byte.
constexpr std::array<char, 256> one_letter_escapes() {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}

// A number's text is kept when it has more than 15 significant digits: its token is at least
// 16 bytes long. Only a number too small for any double keeps a shorter one ("1e-400"), and such
// numbers are rare: a tree short of room for one is measured again counting every token from
// kUnderflowToken bytes ("1e-325", the shortest).
constexpr std::size_t kExactToken = 16;
constexpr std::size_t kUnderflowToken = 6;
// What an exact number costs beyond its text: the double, and rounding.
constexpr std::size_t kExactRecord = sizeof(double) + 8;

// The bytes an object of `n` members takes in the arena.
inline std::size_t object_bytes(std::size_t n) {
  std::size_t bytes = n * sizeof(Member);
  if (n > kIndexThreshold) bytes += index_slots_for(n) * sizeof(std::uint32_t) + 8;
  return bytes;
}

// A stack that holds its first N entries in place: most documents are shallow, and reading a
// small one allocates nothing but its tree.
template <class T, std::size_t N>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  // A new top entry, for the caller to fill in field by field: an entry built aside and copied
  // in would be read back whole just after its fields were stored one by one, which the
  // processor cannot forward from its store buffer and waits for.
  [[gnu::always_inline]] T& push() {
    if (size_ < capacity_) return data_[size_++];
    return spill();
  }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

 private:
  [[gnu::noinline]] T& spill() {
    if (data_ == local_) spill_.assign(local_, local_ + size_);
    spill_.resize(size_ * 2);
    data_ = spill_.data();
    capacity_ = spill_.size();
    return data_[size_++];
  }
  T local_[N];
  std::vector<T> spill_;  // all of it in use as entries, once they have spilled
  T* data_ = local_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

// Bytes that grow at their end. Past 1 MiB they take pages of their own, grown in place where
// the system can, so that they leave nothing behind in the heap of the thread that read (a
// worker thread's heap keeps what was freed at its top).
class Counts {
 public:
  Counts() = default;
  Counts(Counts&& other) noexcept
      : hold_(std::move(other.hold_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, kLocal)),
        mapped_(std::exchange(other.mapped_, false)) {
    if (other.data_ == other.local_) {
      std::memcpy(local_, other.local_, size_);
    } else {
      data_ = std::exchange(other.data_, other.local_);
    }
  }
  Counts& operator=(Counts&&) = delete;
  ~Counts() {
    if (mapped_) {
      munmap(data_, capacity_);
    } else if (data_ != local_) {
      std::free(data_);
    }
  }

  std::size_t size() const { return size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* data() const { return data_; }

  // For a writer that keeps the size in a register while it writes the bytes in place (the
  // store of a byte may change anything in memory, so a size kept there would be read back
  // after each): the bytes and their room, and the size once written.
  std::uint8_t* data() { return data_; }
  std::size_t capacity() const { return capacity_; }
  // REQUIRES: size <= capacity().
  void resize(std::size_t size) { size_ = size; }
  // Twice the room, the first `size` bytes kept: the bytes' new place.
  std::uint8_t* grow(std::size_t size) {
    size_ = size;
    double_capacity();
    return data_;
  }

 private:
  static constexpr std::size_t kMapped = 1024 * 1024;
  static constexpr std::size_t kLocal = 128;

  BudgetHold hold_{RequestBudget::current()};

  void double_capacity() {
    const std::size_t capacity = capacity_ * 2;
    // Pages of its own or malloc's, so charged here as operator new would.
    if (!hold_.resize(capacity)) throw BudgetExceeded(hold_.budget().limit());
    void* grown = nullptr;
    if (data_ == local_) {
      grown = std::malloc(capacity);
      if (grown == nullptr) throw std::bad_alloc();
      std::memcpy(grown, local_, size_);
    } else if (mapped_) {
      grown = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) throw std::bad_alloc();
    } else if (capacity >= kMapped) {
      grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (grown == MAP_FAILED) throw std::bad_alloc();
      std::memcpy(grown, data_, size_);
      std::free(data_);
      mapped_ = true;
    } else {
      grown = std::realloc(data_, capacity);
      if (grown == nullptr) throw std::bad_alloc();
    }
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
  }

  std::uint8_t local_[kLocal];
  std::uint8_t* data_ = local_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kLocal;
  bool mapped_ = false;
};

// What the first pass learned: the children of each non-empty container in the order they
// open (kBig for 255 and more, found in `big` under the container's place), and the tree's size.
struct Shape {
  static constexpr std::uint8_t kBig = 255;
  Counts counts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> big;
  std::size_t tree_bytes = 0;  // containers: exact for well-formed text
  std::size_t text_bytes = 0;  // long texts and exact numbers: at most this
  // The quotes that open and close texts: with the above, how long the texts are.
  std::size_t quotes = 0;
  // Every byte from the container's opening to its closing is UTF-8: the second pass need not
  // look at the bytes of multi-byte sequences again. False where the first pass stopped early.
  bool valid_utf8 = false;
};

// The first pass is one loop over bit masks; on processors that have them it takes the
// instructions that count and find bits in one step (x86-64-v3: popcnt, tzcnt, lzcnt), chosen
// when the program loads. The second pass's loops over the text take them too, and the vector
// instructions of three operands, which spare the copies of the registers they compare.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TAVOLK_BIT_INSTRUCTIONS __attribute__((target_clones("arch=x86-64-v3", "default")))
// The first pass also on processors with AVX-512, so that classify_whole() is part of its loop.
#define TAVOLK_BLOCK_INSTRUCTIONS \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TAVOLK_BIT_INSTRUCTIONS
#define TAVOLK_BLOCK_INSTRUCTIONS
#endif

// The containers the first pass has open, and what it learned of those it closed: apart from
// its loop over blocks, whose registers go to the bits of the block at hand, as most blocks have
// few brackets or none.
class Containers {
 public:
  Containers(Shape& shape, const char* start, int depth_budget)
      : shape_(shape),
        start_(start),
        depth_budget_(static_cast<std::size_t>(depth_budget)),
        counts_(shape.counts.data()),
        count_room_(shape.counts.capacity()) {}
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  // The innermost container's commas so far.
  std::uint32_t commas = 0;

  enum class Next : std::uint32_t { kBlock, kClosed, kStop };
  // What take() leaves: the commas past the last bracket, for the caller to count; kClosed
  // where the document's container closed (at `closed_at`, the block's byte that closed it),
  // kStop at the nesting limit or a bracket that closes nothing. Sixteen bytes, handed back in
  // registers, so that the caller's loop keeps its own in registers too.
  struct Taken {
    std::uint64_t commas_left;
    std::int32_t closed_at;
    Next next;
  };
  // Takes the brackets of the block at `block` (its bytes at `bytes`) outside texts, with the
  // commas before each, in order.
  [[gnu::noinline]] TAVOLK_BIT_INSTRUCTIONS Taken take(std::uint64_t brackets,
                                                       std::uint64_t commas_now,
                                                       const unsigned char* bytes,
                                                       const char* block) {
    // The fields in registers while it runs: a count stored is a byte, which could be any of
    // them for all the compiler knows, and would have it read them back after each.
    std::uint32_t inner_commas = commas;
    std::uint32_t inner_entry = inner_entry_;
    bool inner_object = inner_object_;
    std::size_t depth = depth_;
    std::uint8_t* counts = counts_;
    std::size_t count_size = count_size_;
    std::size_t tree_bytes = tree_bytes_;
    Open* outer = outer_;
    const auto put_back = [&]() __attribute__((always_inline)) {
      commas = inner_commas;
      inner_entry_ = inner_entry;
      inner_object_ = inner_object;
      depth_ = depth;
      counts_ = counts;
      count_size_ = count_size;
      tree_bytes_ = tree_bytes;
    };
    while (brackets != 0) {
      const int k = std::countr_zero(brackets);
      brackets &= brackets - 1;
      inner_commas += static_cast<std::uint32_t>(std::popcount(commas_now & below(k)));
      commas_now &= ~below(k);
      if (bytes[k] & kOpeningBit) {
        if (depth >= depth_budget_) {
          put_back();
          return {0, 0, Next::kStop};
        }
        // A container the next bracket closes holds none (rows, small objects, lists of
        // scalars): counted at once, without a place among the open ones. Not the document's
        // own, whose closing the caller is told of.
        if (brackets != 0 && depth != 0 && count_size != count_room_) {
          const int close = std::countr_zero(brackets);
          const auto leaf_commas =
              static_cast<std::uint32_t>(std::popcount(commas_now & below(close)));
          const std::size_t n = std::size_t{leaf_commas} + 1;
          static_assert(kBlock < Shape::kBig, "a block's container counts below kBig");
          if (!(bytes[close] & kOpeningBit)) {
            brackets &= brackets - 1;
            commas_now &= ~below(close);
            if (leaf_commas != 0 || !opened_just_before(block + close)) {
              counts[count_size++] = static_cast<std::uint8_t>(n);
              tree_bytes += bytes[k] == '{' ? object_bytes(n) : n * sizeof(Cell);
            }
            continue;
          }
        }
        if (depth == outer_room_ || count_size == count_room_) {
          put_back();
          make_room();
          counts = counts_;
          outer = outer_;
        }
        outer[depth++] = Open{inner_entry, inner_commas, inner_object};
        inner_entry = static_cast<std::uint32_t>(count_size);
        inner_commas = 0;
        inner_object = bytes[k] == '{';
        counts[count_size++] = 0;
        continue;
      }
      if (depth == 0) {
        put_back();
        return {0, 0, Next::kStop};
      }
      // Only a container without commas may be empty.
      if (inner_commas == 0 && opened_just_before(block + k)) {
        // Nothing opened inside it: its entry is the last.
        if (inner_entry + 1 == count_size) --count_size;
      } else {
        const std::size_t n = std::size_t{inner_commas} + 1;
        if (n >= Shape::kBig) {
          counts[inner_entry] = Shape::kBig;
          shape_.big.emplace_back(inner_entry,
                                  static_cast<std::uint32_t>(std::min<std::size_t>(n, ~0u)));
        } else {
          counts[inner_entry] = static_cast<std::uint8_t>(n);
        }
        tree_bytes += inner_object ? object_bytes(n) : n * sizeof(Cell);
      }
      const Open left = outer[--depth];
      inner_entry = left.entry;
      inner_commas = left.commas;
      inner_object = left.object;
      if (depth == 0) {
        put_back();
        return {commas_now, k, Next::kClosed};
      }
    }
    put_back();
    return {commas_now, 0, Next::kBlock};
  }

  // The counts and sizes into the shape, those of the containers the text never closed as if
  // it did, so that the budget holds for malformed text as for any.
  void hand_over(std::size_t text_bytes, std::size_t quotes) {
    const auto count_open = [&](std::uint32_t n_commas, bool object) {
      const std::size_t n = std::size_t{n_commas} + 1;
      tree_bytes_ += object ? object_bytes(n) : n * sizeof(Cell);
    };
    if (depth_ != 0) count_open(commas, inner_object_);
    for (std::size_t i = 1; i < depth_; ++i) count_open(outer_[i].commas, outer_[i].object);
    shape_.counts.resize(count_size_);
    shape_.tree_bytes = tree_bytes_;
    shape_.text_bytes = text_bytes;
    shape_.quotes = quotes;
  }
  // Room for one more open container and one more count.
  void make_room() {
    if (depth_ == outer_room_) {
      if (outer_ == outer_local_) outer_spilled_.assign(outer_local_, outer_local_ + depth_);
      outer_spilled_.resize(depth_ * 2);
      outer_ = outer_spilled_.data();
      outer_room_ = outer_spilled_.size();
    }
    if (count_size_ == count_room_) {
      counts_ = shape_.counts.grow(count_size_);
      count_room_ = shape_.counts.capacity();
    }
  }

  // Whether the bracket at `at` closes a container right after its opening (past white space):
  // any value would end in something else.
  bool opened_just_before(const char* at) const {
    const char* before = at - 1;
    while (before > start_ && is_space(static_cast<unsigned char>(*before))) --before;
    return *before == '[' || *before == '{';
  }

  // For a stop at the nesting limit or a stray bracket: what was counted so far, as it is.
  void hand_over_as_is(std::size_t text_bytes, std::size_t quotes) {
    shape_.counts.resize(count_size_);
    shape_.tree_bytes = tree_bytes_;
    shape_.text_bytes = text_bytes;
    shape_.quotes = quotes;
  }

 private:
  // An open container around the innermost: the place of its count, its commas so far, and
  // whether it is an object (the first entry stands for the text around the document, and is
  // never read back as a container).
  struct Open {
    std::uint32_t entry;
    std::uint32_t commas;
    bool object;
  };
  Shape& shape_;
  const char* const start_;
  const std::size_t depth_budget_;
  std::uint8_t* counts_;  // shape_.counts' bytes, its size kept here while the pass runs
  std::size_t count_size_ = 0;
  std::size_t count_room_;
  std::size_t tree_bytes_ = 0;
  std::uint32_t inner_entry_ = 0;
  bool inner_object_ = false;
  Open outer_local_[32];
  std::vector<Open> outer_spilled_;
  Open* outer_ = outer_local_;
  std::size_t outer_room_ = std::size(outer_local_);
  std::size_t depth_ = 0;  // the containers open
};

// Reads the container at `p` up to where it closes. Only a hint for malformed text, whose
// counts and sizes may be wrong: the builder checks every bound and decides. Stops at the
// nesting limit, where the builder will refuse the text.
template <unsigned kLook, std::size_t kKeptToken = kExactToken>
[[gnu::always_inline]] inline Shape measure_with(const char* p, const char* end, int depth_budget) {
  Shape shape;
  Containers containers(shape, p, depth_budget);
  std::size_t text_bytes = 0;
  std::size_t quotes = 0;

  std::uint64_t escape_carry = 0;    // 1 when the last block ended with an escaping backslash
  std::uint64_t inside_carry = 0;    // all ones when the last block ended inside a string
  std::size_t run_carry = 0;         // the bytes of a token that reached the last block's end
  std::uint64_t sequence_carry = 0;  // the first bytes of a block that end a sequence begun before
  bool cut_sequence = false;         // the last block ended inside a sequence (AVX2 check)
  bool valid_utf8 = true;
  unsigned char tail[kBlock];

  bool done = false;
  for (const char* block = p; block < end && !done; block += kBlock) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block);
    std::uint64_t range = ~std::uint64_t{0};
    if (static_cast<std::size_t>(end - block) < kBlock) {
      std::memset(tail, ' ', kBlock);
      std::memcpy(tail, block, static_cast<std::size_t>(end - block));
      bytes = tail;
      range = below(static_cast<int>(end - block));
    }
    BlockBits bits;
    if constexpr (kLook == 64) {
      bits = classify_whole(bytes);
    } else if constexpr (kLook == 32) {
      bits = classify_wide(bytes);
    } else {
      bits = classify(bytes);
    }
    // The bytes a backslash escapes: each backslash not itself escaped escapes the next. In a
    // run of backslashes those at an even distance from its start escape, so, without a loop:
    // a subtraction carries from each run's start through the run, and the odd bit positions
    // flipped before and after tell the runs that start at an even position from the others.
    constexpr std::uint64_t kOddBits = 0xaaaaaaaaaaaaaaaaull;
    const std::uint64_t starts = bits.backslash & ~escape_carry;
    const std::uint64_t codes = (((starts << 1) | kOddBits) - starts) ^ kOddBits;
    const std::uint64_t escaped = codes ^ (bits.backslash | escape_carry);
    escape_carry = (codes & bits.backslash) >> 63;
    const std::uint64_t text_quotes = bits.quote & ~escaped;
    std::uint64_t inside = inside_carry;
#if defined(TAVOLK_WIDE_CLASSIFY)
    if constexpr (kLook >= 32)
      inside ^= prefix_xor_carryless(text_quotes);
    else
#endif
      inside ^= prefix_xor(text_quotes);
    inside_carry = std::uint64_t{0} - (inside >> 63);
    // The commas of each stretch between brackets belong to the innermost container there.
    std::uint64_t commas = bits.comma & ~inside;
    if (const std::uint64_t brackets = bits.bracket & ~inside; brackets != 0) {
      const Containers::Taken taken = containers.take(brackets, commas, bytes, block);
      if (taken.next == Containers::Next::kStop) {
        containers.hand_over_as_is(text_bytes, quotes);
        return shape;
      }
      commas = taken.commas_left;
      if (taken.next == Containers::Next::kClosed) {
        range &= below(taken.closed_at + 1);
        done = true;
      }
    }
    if (!done) containers.commas += static_cast<std::uint32_t>(std::popcount(commas & range));

      // Multi-byte sequences; any other byte from 0x80 is no UTF-8. Checked by the same rules
      // as the second pass would, and to the end: a tree over its budget is refused as such
      // whatever else is wrong with its text.
#if defined(TAVOLK_WIDE_CLASSIFY)
    if constexpr (kLook >= 32) {
      // A block with such bytes is checked, those of its halves of 32 that have them, together
      // with what leads into them; a half without them only ends a sequence cut short before
      // it in error. (Bytes past the document are checked too: a fault there only costs the
      // second pass its own look at the sequences.)
      if (bits.high != 0) {
        const unsigned char* const before =
            block == p ? kNothingBefore : reinterpret_cast<const unsigned char*>(block) - 32;
        if (static_cast<std::uint32_t>(bits.high) == 0) {
          valid_utf8 &= !cut_sequence && utf8_well_formed_wide(bytes, before, 1, 2);
        } else if ((bits.high >> 32) == 0) {
          valid_utf8 &= utf8_well_formed_wide(bytes, before, 0, 1) && bytes[29] < 0xf0 &&
                        bytes[30] < 0xe0 && bytes[31] < 0xc0;
        } else {
          valid_utf8 &= utf8_well_formed_wide(bytes, before, 0, 2);
        }
        cut_sequence = bytes[61] >= 0xf0 || bytes[62] >= 0xe0 || bytes[63] >= 0xc0;
      } else {
        valid_utf8 &= !cut_sequence;
        cut_sequence = false;
      }
    } else
#endif
    {
      // Where they begin, one by one.
      std::uint64_t leads = bits.high & range & ~sequence_carry;
      sequence_carry = 0;
      while (leads != 0 && valid_utf8) {
        const int k = std::countr_zero(leads);
        const std::size_t length = sequence_at(block + k, end);
        valid_utf8 = length != 0;
        const int past = k + static_cast<int>(length);
        if (past > 64) sequence_carry = below(past - 64);
        leads &= ~below(past);
      }
    }

    // Texts: their bytes, and one per string more, bound what they take.
    text_bytes += static_cast<std::size_t>(std::popcount(inside & range));
    quotes += static_cast<std::size_t>(std::popcount(text_quotes & range));
    // Exact numbers: tokens of kKeptToken bytes or more outside strings.
    std::uint64_t token = ~(inside | bits.separator) & range;
    if (run_carry > 0) {
      const int lead = std::countr_one(token);
      run_carry += static_cast<std::size_t>(lead);
      if (lead == 64) continue;
      if (run_carry >= kKeptToken) text_bytes += run_carry + kExactRecord;
      run_carry = 0;
      token &= ~below(lead);
    }
    if (token == 0) continue;
    // A token reaching the block's end is measured with the next block.
    const int trailing = std::countl_one(token);
    if (trailing > 0 && !done) {
      run_carry = static_cast<std::size_t>(trailing);
      token &= below(64 - trailing);
    }
    // Fewer token bytes hold no long run (most blocks of most documents).
    if (std::popcount(token) < static_cast<int>(kKeptToken)) continue;
    // Bit i of `long_run` is set when the kKeptToken bytes from i are all token bytes: runs of
    // twice the length at each step, then the rest.
    std::uint64_t long_run = token;
    std::size_t covered = 1;
    for (; covered * 2 <= kKeptToken; covered *= 2) long_run &= long_run >> covered;
    if (covered < kKeptToken) long_run &= long_run >> (kKeptToken - covered);
    // A run of n >= kKeptToken token bytes sets n - kKeptToken + 1 bits in a row of `long_run`,
    // and separate runs leave gaps there: the bytes of the long runs and their number, without a
    // loop.
    const auto runs = static_cast<std::size_t>(std::popcount(long_run & ~(long_run << 1)));
    text_bytes +=
        static_cast<std::size_t>(std::popcount(long_run)) + runs * (kKeptToken - 1 + kExactRecord);
  }
  if (run_carry >= kKeptToken) text_bytes += run_carry + kExactRecord;
  shape.valid_utf8 = done && valid_utf8;
  containers.hand_over(text_bytes, quotes);
  std::sort(shape.big.begin(), shape.big.end());
  return shape;
}

// Each look has a loop of its own, chosen once for the text rather than at every block; the
// wide ones take the instructions that come with AVX2 (as escaped_string_wide() does) and the
// carry-less product.
#if defined(TAVOLK_WIDE_CLASSIFY)
#define TAVOLK_WIDE_INSTRUCTIONS "avx2,bmi,bmi2,popcnt,lzcnt,pclmul"
__attribute__((target(TAVOLK_WIDE_INSTRUCTIONS ",avx512f,avx512bw"))) Shape measure_whole(
    const char* p, const char* end, int depth_budget) {
  return measure_with<64>(p, end, depth_budget);
}
__attribute__((target(TAVOLK_WIDE_INSTRUCTIONS))) Shape measure_wide(const char* p, const char* end,
                                                                     int depth_budget) {
  return measure_with<32>(p, end, depth_budget);
}
#undef TAVOLK_WIDE_INSTRUCTIONS
#endif
// measure() with room for every number that may keep its text, underflows among them.
TAVOLK_BLOCK_INSTRUCTIONS Shape measure_with_underflows(const char* p, const char* end,
                                                        int depth_budget) {
  return measure_with<16, kUnderflowToken>(p, end, depth_budget);
}

TAVOLK_BLOCK_INSTRUCTIONS Shape measure(const char* p, const char* end, int depth_budget) {
#if defined(TAVOLK_WIDE_CLASSIFY)
  switch (classify_bytes.load(std::memory_order_relaxed)) {
    case 64: return measure_whole(p, end, depth_budget);
    case 32: return measure_wide(p, end, depth_budget);
    default: break;
  }
#endif
  return measure_with<16>(p, end, depth_budget);
}

// --- the second pass -----------------------------------------------------------------------

inline bool same_key(const Cell& a, const Cell& b) {
  if (a.b[kLengthAt] != b.b[kLengthAt]) return false;
  if (a.b[kLengthAt] == kLongText) return text_of(a) == text_of(b);
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.b, 8);
  std::memcpy(&a1, a.b + 8, 8);
  std::memcpy(&b0, b.b, 8);
  std::memcpy(&b1, b.b + 8, 8);
  return a0 == b0 && ((a1 ^ b1) & 0x000000ffffffffffull) == 0;
}

}  // namespace

// Reads one value into cells: into an arena's tree when given one, else (a document that is
// one scalar) into cells that own what they hold.
struct Builder {
  Builder(std::string_view text, std::size_t index, int depth)
      : begin_(text.data()),
        p_(text.data() + index),
        end_(text.data() + text.size()),
        depth_(depth) {}

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_;
  // The shortest number token whose text the first pass counted room for, and whether a
  // number kept a shorter text (an underflow), which may leave later texts short of room.
  std::size_t counted_token_ = kExactToken;
  bool short_of_number_room_ = false;

  const Shape* shape_ = nullptr;
  // The count of the next container, and past the last.
  const std::uint8_t* count_at_ = nullptr;
  const std::uint8_t* counts_end_ = nullptr;
  std::size_t next_big_ = 0;
  char* tree_ = nullptr;
  char* tree_end_ = nullptr;
  char* text_ = nullptr;
  char* text_end_ = nullptr;
  // Escaped texts outside an arena are decoded here.
  std::string scratch_;
  // See unusual().
  std::uint8_t flip_ = 0;
  signed char below_ = 0x20;
#if defined(__SSE2__)
  // The same, and quotes and backslashes, sixteen at a time (see stops16()): kept here, so that
  // each look compares with them where they stand rather than making them again.
  __m128i quotes16_ = _mm_set1_epi8('"');
  __m128i backslashes16_ = _mm_set1_epi8('\\');
  __m128i flips16_ = _mm_set1_epi8(0);
  __m128i belows16_ = _mm_set1_epi8(0x20);
#endif
  // Texts with escapes are copied 32 bytes at a time (copy_plain_wide()).
  bool wide_escaped_texts_ = false;

  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

  // skip_space() from `p`, for the reader of containers, which keeps its place in a register.
  [[gnu::always_inline]] const char* skip_spaces(const char* p) const {
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ' &&
           is_space(static_cast<unsigned char>(*p)))
      ++p;
    return p;
  }

  // Moves `p` past white space and then the byte `c`, when `c` is there; false otherwise. Mostly
  // the byte stands right there.
  [[gnu::always_inline]] bool past_byte(const char*& p, char c) const {
    if (p < end_ && *p == c) {
      ++p;
      return true;
    }
    p = skip_spaces(p);
    if (p >= end_ || *p != c) return false;
    ++p;
    return true;
  }

  void skip_space() {
    // Mostly there is none: a byte above the space is no white space.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           is_space(static_cast<unsigned char>(*p_)))
      ++p_;
  }

  // The children of the next non-empty container, or 0 where the first pass found none (the
  // text is malformed then).
  std::uint32_t next_count() {
    if (count_at_ >= counts_end_) return 0;
    const std::uint8_t n = *count_at_++;
    if (n != Shape::kBig) return n;
    const auto entry = static_cast<std::size_t>(count_at_ - 1 - shape_->counts.data());
    if (next_big_ >= shape_->big.size() || shape_->big[next_big_].first != entry) return 0;
    return shape_->big[next_big_++].second;
  }

  char* take_tree(std::size_t bytes) {
    if (static_cast<std::size_t>(tree_end_ - tree_) < bytes) return nullptr;
    char* at = tree_;
    tree_ += bytes;
    return at;
  }

  // --- scalars -----------------------------------------------------------------------------

  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0)
      return false;
    p_ += length;
    return true;
  }

  // The length of the word null, true or false at `p`, or 0 for none.
  [[gnu::always_inline]] int literal_at(const char* p) const {
    if (end_ - p < 4) return 0;
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    const auto as_word = [](const char* text) {
      std::uint32_t w;
      std::memcpy(&w, text, sizeof w);
      return w;
    };
    if (word == as_word("null") || word == as_word("true")) return 4;
    if (word == as_word("fals") && end_ - p >= 5 && p[4] == 'e') return 5;
    return 0;
  }

  // A text's cell: in place when short, else its bytes in the arena (or, outside one, owned).
  bool put_text(Cell& out, std::string_view text, std::uint8_t where) {
    if (text.size() <= kInlineText) {
      std::uint64_t low = 0, high = 0;
      if (static_cast<std::size_t>(end_ - text.data()) >= 16 && text.data() >= begin_ &&
          text.data() < end_) {
        // Sixteen bytes at once, the ones past the text cleared.
        std::memcpy(&low, text.data(), 8);
        std::memcpy(&high, text.data() + 8, 8);
        const std::size_t n = text.size();
        if (n < 8) {
          low &= (std::uint64_t{1} << (8 * n)) - 1;
          high = 0;
        } else {
          high &= n == 8 ? 0 : (std::uint64_t{1} << (8 * (n - 8))) - 1;
        }
      } else {
        unsigned char bytes[16] = {};
        if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
        std::memcpy(&low, bytes, 8);
        std::memcpy(&high, bytes + 8, 8);
      }
      high |= static_cast<std::uint64_t>(text.size()) << 40 |
              static_cast<std::uint64_t>(where) << 48 |
              static_cast<std::uint64_t>(kStringType) << 56;
      std::memcpy(out.b, &low, 8);
      std::memcpy(out.b + 8, &high, 8);
      return true;
    }
    if (text_ == nullptr) {
      out = text_cell(text);
      return true;
    }
    if (text.data() != text_) {
      if (static_cast<std::size_t>(text_end_ - text_) < text.size()) return false;
      copy_text(text_, text.data(), text.size());
    }
    put_words(out, reinterpret_cast<std::uintptr_t>(text_),
              high_word(text.size() & 0xffffffffffull, kLongText, where, kStringType));
    text_ += text.size();
    return true;
  }

  // Copies `n` bytes from the text read to `to` in the arena's text bytes: most long texts are
  // a few dozen bytes, copied sixteen at a time where there is room on both sides for the
  // bytes past them (those stored in the arena are written over by what follows), without the
  // call to memcpy.
  void copy_text(char* to, const char* from, std::size_t n) const {
    constexpr std::size_t kInlineCopy = 64;
    const std::size_t rounded = (n + 15) / 16 * 16;
    if (n <= kInlineCopy && static_cast<std::size_t>(text_end_ - to) >= rounded &&
        static_cast<std::size_t>(end_ - from) >= rounded) {
      for (std::size_t k = 0; k < rounded; k += 16) {
        char bytes[16];
        std::memcpy(bytes, from + k, 16);
        std::memcpy(to + k, bytes, 16);
      }
      return;
    }
    std::memcpy(to, from, n);
  }

  bool hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) return false;
    // All four looked up at once: a byte that is no digit looks up all ones, which sets the sign.
    const auto place = [&](int k) { return kHexPlaces[k][static_cast<unsigned char>(p_[k])]; };
    const std::int32_t value = place(0) | place(1) | place(2) | place(3);
    if (value < 0) return false;
    n = static_cast<std::uint32_t>(value);
    p_ += 4;
    return true;
  }

  // Appends what one escape (its backslash consumed) stands for at `o`, within `limit`;
  // answers the end.
  char* escape(char* o, const char* limit) {
    if (p_ >= end_ || o >= limit) return nullptr;
    switch (*p_++) {
      case '"': *o++ = '"'; return o;
      case '\\': *o++ = '\\'; return o;
      case '/': *o++ = '/'; return o;
      case 'b': *o++ = '\b'; return o;
      case 'f': *o++ = '\f'; return o;
      case 'n': *o++ = '\n'; return o;
      case 'r': *o++ = '\r'; return o;
      case 't': *o++ = '\t'; return o;
      case 'u': break;
      default: return nullptr;
    }
    std::uint32_t n1 = 0;
    if (!hex4(n1) || (n1 >= 0xdc00 && n1 <= 0xdfff)) return nullptr;
    std::uint32_t cp = n1;
    if (n1 >= 0xd800 && n1 <= 0xdbff) {
      std::uint32_t n2 = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return nullptr;
      p_ += 2;
      if (!hex4(n2) || n2 < 0xdc00 || n2 > 0xdfff) return nullptr;
      cp = ((n1 - 0xd800) << 10 | (n2 - 0xdc00)) + 0x10000;
    }
    if (limit - o < static_cast<std::ptrdiff_t>(utf8_length(cp))) return nullptr;
    return encode_utf8(cp, o);
  }

  // Control bytes, and bytes from 0x80 unless the first pass found them all UTF-8: those of a
  // text that need a second look besides quotes and backslashes. Compared as signed bytes after
  // flipping: below 0x20 as they are, or below 0xa0 with the top bit flipped (0x00 to 0x1f).
  bool unusual(unsigned char c) const { return static_cast<signed char>(c ^ flip_) < below_; }
#if defined(__SSE2__)
  static __m128i unusual(__m128i v, __m128i flip, __m128i below) {
    return _mm_cmplt_epi8(_mm_xor_si128(v, flip), below);
  }
#endif
  void trust_utf8(bool checked) {
    flip_ = checked ? 0x80 : 0;
    below_ = static_cast<signed char>(checked ? 0xa0 : 0x20);
#if defined(__SSE2__)
    flips16_ = _mm_set1_epi8(static_cast<char>(flip_));
    belows16_ = _mm_set1_epi8(below_);
#endif
  }
#if defined(__SSE2__)
  // The cell of a short text inside a tree (every text there), its n bytes the first of `v`:
  // the mask and the last bytes from a table.
  static __m128i resident_short_text(__m128i v, unsigned n) {
    const auto* cell = reinterpret_cast<const __m128i*>(kResidentShortTexts[n].data());
    return _mm_or_si128(_mm_and_si128(v, _mm_load_si128(cell)), _mm_load_si128(cell + 1));
  }
  // The bytes among the sixteen of `v` that end a plain text or need a second look.
  unsigned stops16(__m128i v) const {
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes16_), _mm_cmpeq_epi8(v, backslashes16_)),
                     unusual(v, flips16_, belows16_));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  }
#endif

  // Moves past bytes that need no second look (not a quote, a backslash, a control byte or a
  // byte of a multi-byte sequence), sixteen at a time.
  void skip_plain() {
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      const unsigned mask = stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_)));
      if (mask != 0) {
        p_ += std::countr_zero(mask);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || unusual(c)) return;
      ++p_;
    }
  }

  // Past a multi-byte sequence at p_, checked as UTF-8: two and three bytes here, the rest by
  // the shared check.
  bool skip_sequence() {
    const std::size_t length = sequence_at(p_, end_);
    p_ += length;
    return length != 0;
  }

  // REQUIRES: the opening quote was consumed. Raw bytes are checked as UTF-8 where they stand;
  // what escapes decode to is well-formed already.
  bool string(Cell& out, std::uint8_t where) {
    int first_look = -1;
    if (short_string(p_, out, where, first_look)) return true;
    return rest_of_string(out, where, first_look);
  }

  // Most texts are keys and short values, plain and closed within sixteen bytes: their cell is
  // those bytes, the ones from the quote on cleared, and its length, storage and type. True,
  // `at` past the text, for such a text at `at` (after its opening quote); else false, and
  // where there were sixteen bytes to look at, `first_look` is the first of them that needs a
  // second look (16 for none). Inline, so that the reader of containers keeps its place in a
  // register.
  [[gnu::always_inline]] bool short_string(const char*& at, Cell& out, std::uint8_t where,
                                           int& first_look) {
#if defined(__SSE2__)
    if (end_ - at < 16) return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const int n = std::countr_zero(stops16(v) | 0x10000u);
    if (n > static_cast<int>(kInlineText) || at[n] != '"') {
      first_look = n;
      return false;
    }
    // Stored whole, length, storage and type with the bytes: a key is read back at once
    // (same_key), in words a store of single bytes just before could not hand on.
    static_assert(kLengthAt == 13 && kStorageAt == 14 && kTypeAt == 15);
    __m128i kept;
    if (where == kResident) {
      kept = resident_short_text(v, n);
    } else {
      const auto tail = static_cast<long long>(static_cast<std::uint64_t>(n) << 40 |
                                               static_cast<std::uint64_t>(where) << 48 |
                                               static_cast<std::uint64_t>(kStringType) << 56);
      kept = _mm_or_si128(
          _mm_and_si128(v,
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadingBytes + 16 - n))),
          _mm_set_epi64x(tail, 0));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.b), kept);
    at += n + 1;
    return true;
#else
    (void)at;
    (void)out;
    (void)where;
    (void)first_look;
    return false;
#endif
  }

  // A plain text of 14 to 31 bytes (paths, messages, names), which short_string() found too
  // long for its cell or found no end to in its sixteen bytes (`first_look` as it left it): its
  // bytes in the arena's text bytes, copied sixteen at a time where there is room for thirty-two
  // on both sides (what lies past the text is written over by what follows). True, `at` past
  // it, for such a text; false for any other.
  [[gnu::always_inline]] bool medium_string(const char*& at, Cell& out, std::uint8_t where,
                                            int first_look) {
#if defined(__SSE2__)
    constexpr std::ptrdiff_t kMedium = 32;
    if (first_look <= static_cast<int>(kInlineText) || end_ - at < kMedium || text_ == nullptr ||
        text_end_ - text_ < kMedium)
      return false;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    int n = first_look;
    if (n == 16) {
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
      const unsigned mask = stops16(second);
      if (mask == 0) return false;
      n += std::countr_zero(mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(text_ + 16), second);
    }
    if (at[n] != '"') return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text_), first);
    put_words(out, reinterpret_cast<std::uintptr_t>(text_),
              high_word(static_cast<std::uint64_t>(n), kLongText, where, kStringType));
    text_ += n;
    at += n + 1;
    return true;
#else
    (void)at;
    (void)out;
    (void)where;
    (void)first_look;
    return false;
#endif
  }

  // A text at p_ (after its opening quote) that short_string() did not take; `first_look` as
  // it left it.
  TAVOLK_BIT_INSTRUCTIONS bool rest_of_string(Cell& out, std::uint8_t where, int first_look) {
    const char* const run = p_;
    if (first_look >= 0) {
      p_ += first_look;
      if (first_look == 16) skip_plain();
    } else {
      skip_plain();
    }
    for (;;) {
      if (p_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        const std::string_view text(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return put_text(out, text, where);
      }
      if (c == '\\') {
#if defined(TAVOLK_WIDE_CLASSIFY)
        if (wide_escaped_texts_) return escaped_string_wide(out, where, run);
#endif
        return escaped_string(out, where, run);
      }
      if (c < 0x20) return false;
      if (!skip_sequence()) return false;
      skip_plain();
    }
  }

  // A well-formed \u escape at `p` (its backslash) that stands for one code point, or two for a
  // pair of surrogates, decoded at `o` within `limit`, `p` moved past it; nullptr, `p` unmoved,
  // for anything else, which escape() reads and decides.
  [[gnu::always_inline]] char* unicode_escape(const char*& p, char* o, const char* end,
                                              const char* limit) const {
    if (end - p < 6 || p[1] != 'u' || limit - o < 3) return nullptr;
    const auto hex = [](const char* at) {
      // A byte that is no digit looks up all ones, which sets the sign.
      const auto place = [&](int k) { return kHexPlaces[k][static_cast<unsigned char>(at[k])]; };
      return place(0) | place(1) | place(2) | place(3);
    };
    const int first = hex(p + 2);
    if (first < 0) return nullptr;
    if (first < 0xd800 || first > 0xdfff) {
      p += 6;
      return encode_utf8(static_cast<char32_t>(first), o);
    }
    if (first > 0xdbff || end - p < 12 || p[6] != '\\' || p[7] != 'u' || limit - o < 4)
      return nullptr;
    const int second = hex(p + 8);
    if (second < 0xdc00 || second > 0xdfff) return nullptr;
    p += 12;
    return encode_utf8(
        static_cast<char32_t>(((first - 0xd800) << 10 | (second - 0xdc00)) + 0x10000), o);
  }

  // Copies the `n` bytes at `from` to `to`: sixteen at once where there is room on both sides,
  // as the runs between escapes are mostly short.
  void copy_run(char* to, const char* from, std::size_t n, const char* limit) const {
    if (n <= 16 && limit - to >= 16 && end_ - from >= 16) {
      char bytes[16];
      std::memcpy(bytes, from, 16);
      std::memcpy(to, bytes, 16);
      return;
    }
    std::memcpy(to, from, n);
  }

  // The bytes copy_plain() stops at, as it compares them: made once for a text rather than for
  // each run between its escapes.
  struct PlainStops {
    char flip, below;
#if defined(__SSE2__)
    __m128i quotes, backslashes, flips, belows;
#endif
  };
  PlainStops plain_stops() const {
    const auto flip = static_cast<char>(flip_);
#if defined(__SSE2__)
    return {flip,
            below_,
            _mm_set1_epi8('"'),
            _mm_set1_epi8('\\'),
            _mm_set1_epi8(flip),
            _mm_set1_epi8(below_)};
#else
    return {flip, below_};
#endif
  }

  // Copies the bytes at `p` (before `end`) that need no second look to `o`, sixteen at a time as
  // they are looked at (the bytes stored past the last plain one are written over by what
  // follows), and, while there is room for sixteen more, what the escapes of one letter among
  // them stand for; up to the first other byte that needs a look or to `limit`. The caller keeps
  // the end and the stops in registers: each byte stored could be one of the reader's fields for
  // all the compiler knows, which would have it read them back after each.
  [[gnu::always_inline]] void copy_plain(const char*& p, char*& o, const char* end,
                                         const char* limit, const PlainStops& stops) const {
#if defined(__SSE2__)
    // Both places move alike: one bound for both.
    const std::ptrdiff_t room = std::min(end - p, limit - o);
    if (room >= 16) {
      const char* const last = p + (room - 16);  // the last place a look may start
      for (;;) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, stops.quotes), _mm_cmpeq_epi8(v, stops.backslashes)),
            unusual(v, stops.flips, stops.belows));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) {
          const int n = std::countr_zero(mask);
          p += n;
          o += n;
          // An escape of one letter, the most common in long texts, decoded without leaving
          // the loop (what it stands for is one byte, so `o` stays within the bound of `p`).
          if (p < last && *p == '\\') {
            if (const char decoded = kOneLetterEscapes[static_cast<unsigned char>(p[1])]) {
              *o++ = decoded;
              p += 2;
              if (p > last) break;
              continue;
            }
          }
          return;
        }
        p += 16;
        o += 16;
        if (p > last) break;
      }
    }
#else
    (void)stops;
#endif
    while (p < end && o < limit) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || static_cast<signed char>(c ^ stops.flip) < stops.below) return;
      *o++ = static_cast<char>(c);
      ++p;
    }
  }

#if defined(TAVOLK_WIDE_CLASSIFY)
  // The bytes copy_plain_wide() needs on either side: a look of 32, an escape that begins at
  // its last byte (a pair of \u escapes is 12), and the 32 after it that move back over it.
  static constexpr std::ptrdiff_t kWideRoom = 80;

  // copy_plain() thirty-two bytes at a time, on processors that have AVX2, and the well-formed
  // \u escapes too. An escape is decoded without looking at the bytes again: the rest of the
  // look is stored again where it now goes, and the look's stops past it are taken from the
  // same mask. Stops at the quote that ends the text, at an escape or byte that needs a look of
  // its own, or where fewer than kWideRoom bytes are left on either side.
  [[gnu::always_inline]] __attribute__((target("avx2,bmi,bmi2"))) void copy_plain_wide(
      const char*& p, char*& o, const char* end, const char* limit, const PlainStops& stops) const {
    const __m256i quotes = _mm256_set1_epi8('"');
    const __m256i backslashes = _mm256_set1_epi8('\\');
    const __m256i flips = _mm256_set1_epi8(stops.flip);
    const __m256i belows = _mm256_set1_epi8(stops.below);
    for (;;) {
      const std::ptrdiff_t room = std::min(end - p, limit - o);
      if (room < kWideRoom) return;
      // Both places move alike, `o` never further than `p`: one bound for both. Escapes leave `o`
      // behind `p`, so where the bound is reached there may be room for more: looked at again.
      const char* const last = p + (room - kWideRoom);
      while (p <= last) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
        const __m256i stop = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, quotes), _mm256_cmpeq_epi8(v, backslashes)),
            _mm256_cmpgt_epi8(belows, _mm256_xor_si256(v, flips)));
        // The stops from `p` on, of the look that ends at `look_end`.
        std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(stop));
        const char* const look_end = p + 32;
        if (mask == 0) {
          p = look_end;
          o += 32;
          continue;
        }
        for (;;) {
          const int k = std::countr_zero(mask);
          const char* at = p + k;
          if (*at != '\\') {
            p = at;
            o += k;
            return;
          }
          if (const char decoded = kOneLetterEscapes[static_cast<unsigned char>(at[1])]) {
            o[k] = decoded;
            o += k + 1;
            at += 2;
          } else if (char* const after = unicode_escape(at, o + k, end, limit); after != nullptr) {
            o = after;
          } else {
            p = at;
            o += k;
            return;
          }
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
          // The escape's other bits go too: a quote or backslash that was escaped is no stop.
          mask >>= at - p;
          p = at;
          if (mask == 0) break;
        }
        // Past the look's last stop its bytes are plain, and stored where they go (an escape near
        // the look's end may reach past it).
        if (p < look_end) {
          o += look_end - p;
          p = look_end;
        }
      }
    }
  }
#endif

  // The rest of a string from its first escape at p_ ([run, p_) are plain bytes before it),
  // decoded into the arena's text bytes, or outside an arena into scratch_. What an escape
  // stands for is never longer than the escape, so the text takes at most its raw bytes.
  TAVOLK_BIT_INSTRUCTIONS bool escaped_string(Cell& out, std::uint8_t where, const char* run) {
    // The place in the text in a register: the bytes stored below could be p_ for all the
    // compiler knows, which would have it read back after each of them.
    const char* p = p_;
    char* o;
    char* limit;
    char* first;
    if (!start_escaped(run, p, first, o, limit)) return false;
    const char* const end = end_;
    const PlainStops stops = plain_stops();
    for (;;) {
      if (*p == '"') break;
      if (!decode_stop(p, o, end, limit)) return false;
      copy_plain(p, o, end, limit, stops);
      if (p >= end) return false;
    }
    return end_escaped(out, where, p + 1, first, o);
  }

#if defined(TAVOLK_WIDE_CLASSIFY)
  // escaped_string() with copy_plain_wide(), where the processor has AVX2.
  __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt"))) bool escaped_string_wide(
      Cell& out, std::uint8_t where, const char* run) {
    const char* p = p_;
    char* o;
    char* limit;
    char* first;
    if (!start_escaped(run, p, first, o, limit)) return false;
    const char* const end = end_;
    const PlainStops stops = plain_stops();
    // From the first escape on: copy_plain_wide() decodes it as any other.
    for (;;) {
      copy_plain_wide(p, o, end, limit, stops);
      // It stops at a byte that needs a look, or short of the bytes it cannot look at: the same
      // rule of room as its own.
      if (end - p < kWideRoom || limit - o < kWideRoom) copy_plain(p, o, end, limit, stops);
      if (p >= end) return false;
      if (*p == '"') break;
      if (!decode_stop(p, o, end, limit)) return false;
    }
    return end_escaped(out, where, p + 1, first, o);
  }
#endif

  // Where escaped_string() decodes to, from `first` up to `limit`, with the plain bytes from
  // `run` to `p` already there and `o` past them.
  [[gnu::always_inline]] bool start_escaped(const char* run, const char* p, char*& first, char*& o,
                                            char*& limit) {
    if (text_ != nullptr) {
      o = text_;
      limit = text_end_;
    } else {
      scratch_.resize(static_cast<std::size_t>(end_ - run) + 4);
      o = scratch_.data();
      limit = o + scratch_.size();
    }
    first = o;
    const std::size_t plain = static_cast<std::size_t>(p - run);
    if (static_cast<std::size_t>(limit - o) < plain) return false;
    copy_run(o, run, plain, limit);
    o += plain;
    return true;
  }

  // Decodes what stands at `p`, where copy_plain() stopped short of the closing quote: an
  // escape or a multi-byte sequence, written at `o`; false for a fault.
  [[gnu::always_inline]] bool decode_stop(const char*& p, char*& o, const char* end,
                                          const char* limit) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      // The escapes of one letter in one step; \u and faults the long way.
      const char decoded =
          end - p >= 2 ? kOneLetterEscapes[static_cast<unsigned char>(p[1])] : '\0';
      if (decoded != '\0' && o < limit) {
        *o++ = decoded;
        p += 2;
      } else if (char* const after = unicode_escape(p, o, end, limit); after != nullptr) {
        o = after;
      } else {
        ++p;
        p_ = p;
        o = escape(o, limit);
        p = p_;
        if (o == nullptr) return false;
      }
      return true;
    }
    if (c < 0x20) return false;
    const char* const from = p;
    const std::size_t length = sequence_at(p, end);
    if (length == 0) return false;
    p += length;
    if (static_cast<std::size_t>(limit - o) < length) return false;
    // At most four bytes: four at once where both sides have them.
    if (limit - o >= 4 && end - from >= 4) {
      char bytes[4];
      std::memcpy(bytes, from, 4);
      std::memcpy(o, bytes, 4);
    } else {
      std::memcpy(o, from, length);
    }
    o += length;
    return true;
  }

  // The cell of the text escaped_string() decoded from `first` to `o`, p_ moved to `p`.
  [[gnu::always_inline]] bool end_escaped(Cell& out, std::uint8_t where, const char* p, char* first,
                                          char* o) {
    p_ = p;
    const auto length = static_cast<std::size_t>(o - first);
    if (length > kInlineText && first == text_) {
      // Decoded where it stays: put_text() without the call.
      put_words(out, reinterpret_cast<std::uintptr_t>(text_),
                high_word(length & 0xffffffffffull, kLongText, where, kStringType));
      text_ += length;
      return true;
    }
    return put_text(out, std::string_view(first, length), where);
  }

  // How many of the eight bytes at `p` are digits before the first that is none (0 to 8), and
  // their value. Most numbers are shorter than eight digits: read at once rather than one by one.
  static int leading_digits(const char* p, std::uint64_t& value) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const int n = digits_in(word);
    value = value_of_digits(word, n);
    return n;
  }
  // How many of the eight bytes of text in `word` are digits before the first that is none.
  static int digits_in(std::uint64_t word) {
    // A byte that is no digit leaves a byte that is not zero in one of the two (a byte from 0xfa
    // carries into the next when 6 is added, but only bytes past it, which do not count).
    const std::uint64_t other =
        ((word & 0xf0f0f0f0f0f0f0f0ull) ^ 0x3030303030303030ull) |
        (((word + 0x0606060606060606ull) & 0xf0f0f0f0f0f0f0f0ull) ^ 0x3030303030303030ull);
    return other == 0 ? 8 : std::countr_zero(other) / 8;
  }
  // The value of the first n digits of `word` (0 <= n <= 8).
  static std::uint64_t value_of_digits(std::uint64_t word, int n) {
    if (n == 0) return 0;
    // The n digits moved to the end of the word, behind zeros, and read as eight.
    word = (word - 0x3030303030303030ull) << (8 * (8 - n));
    word = word * 10 + (word >> 8);
    return ((word & 0x000000ff000000ffull) * (100 + (1000000ull << 32)) +
            ((word >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32))) >>
           32;
  }
  static constexpr std::uint64_t kPowersOfTenToEight[] = {
      1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

  bool digit_at(const char* p) const {
    return p < end_ && *p >= '0' && *p <= '9';
  }

  void put_number(Cell& out, std::uint8_t kind, std::uint64_t bits, std::uint8_t where) {
    put_words(out, bits, high_word(0, kind, where, kNumberType));
  }

  // A cell's second word: the five bytes of `low` (a long text's length, or nothing), the
  // length or kind, the storage and the type.
  static std::uint64_t high_word(std::uint64_t low, std::uint8_t length, std::uint8_t where,
                                 std::uint8_t type) {
    static_assert(kLengthAt == 13 && kKindAt == 13 && kStorageAt == 14 && kTypeAt == 15);
    return low | std::uint64_t{length} << 40 | std::uint64_t{where} << 48 |
           std::uint64_t{type} << 56;
  }
  // A cell stored as two words rather than byte by byte: a cell read back soon after (a key)
  // is then handed on from the store at once.
  static void put_words(Cell& out, std::uint64_t low, std::uint64_t high) {
    std::memcpy(out.b, &low, sizeof low);
    std::memcpy(out.b + 8, &high, sizeof high);
  }

  bool number(Cell& out, std::uint8_t where) {
    const char* const past = number_at(p_, out, where);
    if (past == nullptr) return false;
    p_ = past;
    return true;
  }

  // Reads the number at `p` into `out`: the end of its text, or nullptr where it is none.
  // (Its place passes in a register, for the reader of containers.)
  TAVOLK_BIT_INSTRUCTIONS const char* number_at(const char* p, Cell& out, std::uint8_t where) {
    const char* start = p;
    const bool positive = *p != '-';
    if (!positive) ++p;
    if (p >= end_) return nullptr;
    bool integral = true;
    bool overflow = false;
    std::uint64_t significand = 0;
    const char* digits = p;
    if (*p == '0') {
      ++p;
      if (digit_at(p)) return nullptr;
    } else if (*p >= '1' && *p <= '9') {
      // Nineteen digits always fit in 64 bits; past them each is checked.
      const char* const sure = p + std::min<std::ptrdiff_t>(end_ - p, 19);
      while (sure - p >= 8) {
        std::uint64_t value = 0;
        const int k = leading_digits(p, value);
        significand = significand * kPowersOfTenToEight[k] + value;
        p += k;
        if (k < 8) break;
      }
      for (; p < sure; ++p) {
        const auto digit = static_cast<unsigned char>(*p - '0');
        if (digit > 9) break;
        significand = significand * 10 + digit;
      }
      for (; digit_at(p); ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (!overflow && (__builtin_mul_overflow(significand, 10, &significand) ||
                          __builtin_add_overflow(significand, digit, &significand)))
          overflow = true;
      }
    } else {
      return nullptr;
    }
    // The decimal the text names as `decimal` * 10^`power`, while its significant digits fit in
    // 19 (`fits`); `significant` counts them.
    const auto whole_digits = static_cast<int>(p - digits);
    std::uint64_t decimal = significand;
    int significant = significand == 0 ? 0 : whole_digits;
    bool fits = !overflow && whole_digits <= kMostDigits;
    long power = 0;
    if (p < end_ && *p == '.') {
      integral = false;
      ++p;
      if (!digit_at(p)) return nullptr;
      if (significant == 0)
        for (; p < end_ && *p == '0'; ++p) --power;  // leading zeros
      // Up to eight digits at once while they all count. Past the leading zeros the first is
      // none, so each counts.
      while (significant + 8 <= kMostDigits && end_ - p >= 8) {
        std::uint64_t value = 0;
        const int k = leading_digits(p, value);
        decimal = decimal * kPowersOfTenToEight[k] + value;
        significant += k;
        power -= k;
        p += k;
        if (k < 8) break;
      }
      for (; digit_at(p); ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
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
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      const bool negative = p < end_ && *p == '-';
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (!digit_at(p)) return nullptr;
      // Capped beyond any power the digits before can make up for (they are fewer than the
      // text's bytes), so that the cap never changes what the number is.
      const long cap = 1000000L + static_cast<long>(p - start);
      long exponent = 0;
      for (; digit_at(p); ++p) exponent = std::min(exponent * 10 + (*p - '0'), cap);
      power += negative ? -exponent : exponent;
    }
    if (integral && !overflow) {
      if (positive) {
        put_number(out, static_cast<std::uint8_t>(Number::Kind::Unsigned), significand, where);
        return p;
      }
      if (significand != 0 && significand <= std::uint64_t{1} << 63) {
        const std::int64_t negative = significand == std::uint64_t{1} << 63
                                          ? INT64_MIN
                                          : -static_cast<std::int64_t>(significand);
        put_number(out, static_cast<std::uint8_t>(Number::Kind::Signed),
                   static_cast<std::uint64_t>(negative), where);
        return p;
      }
    }
    double d = 0;
    // How far the text's value lies from d, in units of d's last place, where it is known
    // (see shortest_is()); NaN where not.
    double offset = std::numeric_limits<double>::quiet_NaN();
    if (fits && decimal < (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
      // Both the digits and the power of ten are exact doubles, so one rounding, as the
      // correctly rounded reading has.
      const auto exact = static_cast<double>(decimal);
      const double ten = kExactPowersOfTen[power < 0 ? -power : power];
      d = power < 0 ? exact / ten : exact * ten;
      // The rounding's error of a quotient or a product is itself a double, which one fused
      // multiply-add finds exactly.
      if (significant > 15 && d != 0)
        offset = (power < 0 ? __builtin_fma(-d, ten, exact) / ten : __builtin_fma(exact, ten, -d)) *
                 per_last_place(d);
      if (!positive) d = -d;
    } else if (fits && decimal != 0 && nearest_double(decimal, power, d, offset)) {
      if (!positive) d = -d;
    } else if (!read_slowly(start, p, d)) {
      return nullptr;
    }
    // Up to 15 significant digits a double always carries.
    bool keep = false;
    const std::string_view literal(start, static_cast<std::size_t>(p - start));
    if (fits) {
      // A number too small for any double reads as zero: only its text still says what it was.
      keep = d == 0
                 ? significant > 0
                 : significant > 15 && keeps_exact_digits(decimal, significant, power, d, offset);
    } else {
      keep = keeps_exact_text(literal, d);
    }
    put_number(out, static_cast<std::uint8_t>(Number::Kind::Double),
               std::bit_cast<std::uint64_t>(d), where);
    if (!keep) return p;
    return keep_text(literal, d, out) ? p : nullptr;
  }

  // The double of the number from `start` to `p` that the quick ways leave, as the other
  // reader reads it: false for one beyond the range of a double. Out of line, as are the
  // number's text kept (keep_text()), so that number_at() keeps its registers.
  [[gnu::noinline]] static bool read_slowly(const char* start, const char* p, double& d) {
    auto [stop, ec] = std::from_chars(start, p, d);
    (void)stop;
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: an infinity the other reader refuses, or an underflow
      // to zero that it reads as strtod does.
      d = std::strtod(std::string(start, p).c_str(), nullptr);
    } else if (ec != std::errc()) {
      return false;
    }
    return !std::isinf(d);
  }

  // The number `out` (read as `d`) with its text `literal` kept: false where there is no room.
  [[gnu::noinline]] bool keep_text(std::string_view literal, double d, Cell& out) {
    if (literal.size() > 0xffffffffu) return false;
    if (text_ == nullptr) {
      Number exact = Number::from_text(literal, d);
      out = exact.cell_;
      exact.cell_ = empty_cell(kNumberType);
      return true;
    }
    // A text shorter than the first pass counts room for takes room counted for another.
    if (literal.size() < counted_token_) short_of_number_room_ = true;
    if (static_cast<std::size_t>(text_end_ - text_) < sizeof(double) + literal.size()) return false;
    std::memcpy(text_, &d, sizeof d);
    std::memcpy(text_ + sizeof d, literal.data(), literal.size());
    set_pointer(out, text_);
    text_ += sizeof d + literal.size();
    set_size(out, static_cast<std::uint32_t>(literal.size()));
    out.b[kFlagsAt] = kExactMark;
    return true;
  }

  // The double nearest `decimal` * 10^`power` (decimal not zero) into `d`, when one product by
  // the power of ten to 128 bits, rounded up (kPowers128), decides it: the true product lies
  // less than 2^64 below the computed one, so only a remainder within that of the halfway point
  // between two doubles leaves it open, and then, or outside the normal doubles or the table,
  // the answer is false and the caller reads the text the slow way. `offset`: how far the
  // product lies from `d`, in units of d's last place (the error above is far below 2^-70 of
  // one).
  static bool nearest_double(std::uint64_t decimal, long power, double& d, double& offset) {
    constexpr long kLeast = 2 - (kMinFloorLog10 + static_cast<long>(std::size(kPowers128)) - 1);
    constexpr long kMost = 2 - kMinFloorLog10;
    if (power < kLeast || power > kMost) return false;
    const Power128& ten = power_for(static_cast<int>(2 - power));
    const int shift = std::countl_zero(decimal);
    const std::uint64_t w = decimal << shift;
    // The top 128 bits of w * ten (192 bits); what lies below them is left out.
    const Wide high = static_cast<Wide>(w) * ten.high;
    const Wide low = static_cast<Wide>(w) * ten.low;
    const Wide top = high + static_cast<std::uint64_t>(low >> 64);
    // Its highest bit is bit 127 or 126: the double's 53 bits from there, the rest decides the
    // rounding.
    const int highest = 127 - std::countl_zero(static_cast<std::uint64_t>(top >> 64));
    const int below = highest - 52;
    std::uint64_t significand = static_cast<std::uint64_t>(top >> below);
    const Wide rest = top & ((Wide{1} << below) - 1);
    const Wide half = Wide{1} << (below - 1);
    if (rest == half) return false;
    // What lies below the double's last place, as a fraction of it (below is 74 or 75).
    double fraction =
        static_cast<double>(static_cast<std::uint64_t>(rest >> (below - 64))) * 0x1p-64;
    if (rest > half) {
      ++significand;
      fraction -= 1;
    }
    int exponent = below + 64 + floor_log2_pow10(static_cast<int>(power)) - 127 - shift;
    if (significand == std::uint64_t{1} << 53) {
      significand >>= 1;
      ++exponent;
    }
    const int biased = exponent + 52 + 1023;
    if (biased < 1 || biased > 2046) return false;
    d = std::bit_cast<double>(static_cast<std::uint64_t>(biased) << 52 |
                              (significand & ((std::uint64_t{1} << 52) - 1)));
    offset = fraction;
    return true;
  }

  // Whether a number of `significant` digits (up to kMostDigits), `decimal` * 10^`power`, read
  // as `d`, must keep its text: decided as keeps_exact_text decides from the text, with the
  // digits at hand.
  static bool keeps_exact_digits(std::uint64_t decimal, int significant, long power, double d,
                                 double offset) {
    // Trailing zeros are not significant. REQUIRES: decimal is not zero.
    while (decimal % 10 == 0) {
      decimal /= 10;
      ++power;
      --significant;
    }
    if (significant <= 15) return false;
    if (significant > 17) return true;
    if (d == 0) return true;  // so many digits, read as zero: they named something else
    if (!std::isnan(offset)) {
      if (const int shortest = shortest_is(decimal, offset, std::fabs(d)); shortest >= 0)
        return shortest == 0;
    }
    const ShortestDecimal shortest = shortest_decimal(std::fabs(d));
    return shortest.significand != decimal || shortest.exponent != power;
  }

  // One over the value of the last place of `d`. REQUIRES: `d` is normal and from 2^-970 on
  // (the numbers read with one rounding are from 10^-22 to below 10^38).
  static double per_last_place(double d) {
    const std::uint64_t biased = (std::bit_cast<std::uint64_t>(d) >> 52) & 0x7ff;
    return std::bit_cast<double>((std::uint64_t{2098} - biased) << 52);
  }

  // Whether `decimal` (16 or 17 significant digits, the last not 0), read as `d` (positive),
  // is the decimal shortest_decimal() gives for `d`: 1 where it is, 0 where it is not, -1 where
  // this cannot tell. `offset` is how far the decimal lies from `d` in units of d's last place
  // (within half of one). The decimals of as many digits lie `u` units apart, those of one
  // digit fewer ten times that; the nearest of those below and above lie r and 10 - r steps
  // away (r the last digit). Either reads as `d` where it lies within half a unit of it, and
  // then the shortest form is shorter; else it is the decimal nearest `d` among those of as
  // many digits. Anything this near one of those bounds (exact halves, where the even one
  // wins), a double at the lowest of its binade (whose gap below is half the one above) and
  // anything but a normal double are left to shortest_decimal().
  static int shortest_is(std::uint64_t decimal, double offset, double d) {
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    if ((bits & kFraction) == 0 || (bits >> 52) == 0 || (bits >> 52) >= 0x7ff) return -1;
    // Far beyond what the arithmetic below loses (a few parts in 10^15 of a unit).
    constexpr double kMargin = 0x1p-20;
    const auto significand = static_cast<double>((bits & kFraction) | (kFraction + 1));
    const double u = (significand + offset) / static_cast<double>(decimal);
    const auto r = static_cast<double>(decimal % 10);
    const double shorter_below = offset - r * u;
    const double shorter_above = offset + (10 - r) * u;
    if (shorter_below > -0.5 + kMargin || shorter_above < 0.5 - kMargin) return 0;
    if (shorter_below > -0.5 - kMargin || shorter_above < 0.5 + kMargin) return -1;
    const double away = std::fabs(offset);
    if (away < u / 2 - kMargin) return 1;
    if (away > u / 2 + kMargin) return 0;
    return -1;
  }

  // A number of up to 19 digits without sign, fraction or exponent, the most common of all, read
  // without the call; false (p_ unmoved) for anything else, which number() reads.
  [[gnu::always_inline]] bool small_integer(const char*& at, Cell& out, std::uint8_t where) {
    const char* p = at;
    auto digit = static_cast<unsigned char>(*p - '0');
    if (digit > 9) return false;
    std::uint64_t n = digit;
    ++p;
    // Numbers of one digit (counts, flags, small ids) end at once.
    if (digit != 0 && p < end_ && static_cast<unsigned char>(*p - '0') <= 9) [[unlikely]] {
      const char* const sure = p + std::min<std::ptrdiff_t>(end_ - p, 18);
      while (sure - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const int k = digits_in(word);
        // A fraction or an exponent after them (a number that is no integer, read again
        // elsewhere): no need for their value.
        if (k < 8 && (p[k] == '.' || (p[k] | 0x20) == 'e')) return false;
        n = n * kPowersOfTenToEight[k] + value_of_digits(word, k);
        p += k;
        if (k < 8) break;
      }
      for (; p < sure && (digit = static_cast<unsigned char>(*p - '0')) <= 9; ++p)
        n = n * 10 + digit;
    }
    if (p < end_) {
      const char c = *p;
      if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    }
    put_number(out, static_cast<std::uint8_t>(Number::Kind::Unsigned), n, where);
    at = p;
    return true;
  }

  // A number with a fraction and without exponent, of up to seven digits on either side of the
  // point (prices, ratios, a console's measures), read without the call: one division of exact
  // doubles, as number_at() reads it, and no text kept, as it has no more digits than a double
  // always carries. False (`at` unmoved) for anything else, which number_at() reads.
  // The longest text of such a number: its sign, seven digits, the point and seven more.
  static constexpr std::ptrdiff_t kShortDecimal = 16;
  [[gnu::always_inline]] bool short_decimal(const char*& at, Cell& out, std::uint8_t where) {
#if defined(__SSE2__)
    const char* p = at;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (end_ - p < 16) return false;
    // Where its digits stop, from one look at sixteen bytes, before any is read: longer
    // numbers are common too (a vector's coordinates), and go on to number_at() at once.
    const __m128i offsets =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(9)), offsets);
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(digits));
    const int whole_digits = std::countr_zero(others);
    if (whole_digits == 0 || whole_digits > 7 || p[whole_digits] != '.' ||
        (*p == '0' && whole_digits > 1))
      return false;
    // Within the sixteen bytes: the whole part leaves at least eight for the fraction.
    const int fraction_digits = std::countr_zero(others >> (whole_digits + 1));
    if (fraction_digits == 0 || fraction_digits > 7) return false;
    const char* const fraction_at = p + whole_digits + 1;
    if (fraction_at[fraction_digits] == 'e' || fraction_at[fraction_digits] == 'E') return false;
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    leading_digits(p, whole);
    leading_digits(fraction_at, fraction);
    const auto exact = static_cast<double>(whole * kPowersOfTenToEight[fraction_digits] + fraction);
    double d = exact / kExactPowersOfTen[fraction_digits];
    if (negative) d = -d;
    put_number(out, static_cast<std::uint8_t>(Number::Kind::Double),
               std::bit_cast<std::uint64_t>(d), where);
    at = fraction_at + fraction_digits;
    return true;
#else
    (void)at;
    (void)out;
    (void)where;
    return false;
#endif
  }

  // A scalar at p_ (white space skipped) into `out`.
  bool scalar(Cell& out, std::uint8_t where) {
    switch (*p_) {
      case 'n': put_words(out, 0, high_word(0, 0, where, kNullType)); return literal("null", 4);
      case 't':
      case 'f': {
        const bool yes = *p_ == 't';
        put_words(out, yes ? 1 : 0, high_word(0, 0, where, kBoolType));
        return yes ? literal("true", 4) : literal("false", 5);
      }
      case '"': ++p_; return string(out, where);
      default: return number(out, where);
    }
  }

  // --- containers --------------------------------------------------------------------------

  struct Frame {
    Cell* cell;   // the container's own cell
    Cell* base;   // its first child (a member is two cells: key, value)
    Cell* next;   // where the next child goes
    Cell* limit;  // past the last child the first pass counted; repeats are kept below it
    std::uint32_t* slots = nullptr;  // an object's key index
    std::size_t slot_count = 0;
    std::uint32_t repeats = 0;
    bool object;
    // An object's keys are mostly those of the object before it at its depth, in the same
    // order, and that one's members hold no key twice: while each key equals the one in its
    // place there (`model`, up to `model_end`), it equals none before it, and one comparison
    // decides what the others would.
    Cell* model = nullptr;
    Cell* model_end = nullptr;
    // The members of the last object read at this depth: kept in the frame's place in the
    // stack, which the next container there takes.
    Cell* last_base = nullptr;
    Cell* last_end = nullptr;
  };

  // Whether the text at `at` is the short key `model` (of an earlier object), as short_string()
  // reads it, then its colon, without white space between: then into `key`. Its length is the
  // model's, known before the text is looked at.
  [[gnu::always_inline]] bool model_key_at(const char* at, const Cell& model, Cell& key) const {
#if defined(__SSE2__)
    const unsigned n = model.b[kLengthAt];
    if (n > kInlineText || end_ - at < 17 || *at != '"') return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(model.b)))));
    const unsigned text = (1u << n) - 1;
    // Its bytes the model's, none of them one that stops a text (the model's may have come from
    // escapes), then the closing quote and the colon.
    std::uint16_t after;
    std::memcpy(&after, at + n + 1, sizeof after);
    if ((same & text) != text || (stops16(v) & text) != 0 || after != ('"' | ':' << 8))
      return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key.b), resident_short_text(v, n));
    return true;
#else
    (void)at;
    (void)model;
    (void)key;
    return false;
#endif
  }

  // The member among `frame`'s before `next` whose key equals `key`, or nullptr (then
  // entered in the object's key index, where it has one).
  [[gnu::always_inline]] static Cell* earlier_key(Frame& frame, const Cell& key, Cell* next) {
    if (frame.slots != nullptr) {
      const std::size_t mask = frame.slot_count - 1;
      std::size_t s = key_hash(text_of(key)) & mask;
      for (;; s = (s + 1) & mask) {
        const std::uint32_t slot = frame.slots[s];
        if (slot == 0) break;
        if (same_key(frame.base[2 * (slot - 1)], key)) return &frame.base[2 * (slot - 1)];
      }
      frame.slots[s] = static_cast<std::uint32_t>((next - frame.base) / 2 + 1);
      return nullptr;
    }
    if (key.b[kLengthAt] != kLongText) {
      // A short key equals another where their first fourteen bytes (text and length) do: a
      // long one's length byte never matches a short one's.
      std::uint64_t low, high;
      std::memcpy(&low, key.b, 8);
      std::memcpy(&high, key.b + 8, 8);
      high &= 0x0000ffffffffffffull;
      for (Cell* other = frame.base; other < next; other += 2) {
        std::uint64_t other_low, other_high;
        std::memcpy(&other_low, other->b, 8);
        std::memcpy(&other_high, other->b + 8, 8);
        if (other_low == low && (other_high & 0x0000ffffffffffffull) == high) return other;
      }
      return nullptr;
    }
    for (Cell* other = frame.base; other < next; other += 2)
      if (same_key(*other, key)) return other;
    return nullptr;
  }

  // Reads the container at p_ into `root`, whose cell shares the arena the tree is laid out in.
  TAVOLK_BIT_INSTRUCTIONS bool tree(Cell& root, const Shape& shape, Arena* arena,
                                    std::size_t tree_bytes) {
    shape_ = &shape;
    count_at_ = shape.counts.data();
    counts_end_ = count_at_ + shape.counts.size();
    trust_utf8(shape.valid_utf8);
#if defined(TAVOLK_WIDE_CLASSIFY)
    wide_escaped_texts_ = classify_bytes.load(std::memory_order_relaxed) >= 32;
#endif
    if (arena != nullptr) {
      tree_ = arena->begin();
      tree_end_ = tree_ + tree_bytes;
      text_ = tree_end_;
      text_end_ = reinterpret_cast<char*>(arena) + arena->bytes;
    }
    SmallStack<Frame, 32> frames;
    Frame* inner = nullptr;  // the innermost container being read: frames' last
    // Where inner's next child goes, kept here rather than in its frame while it is the
    // innermost: every value moves it, and a store read back at once would hold up the next.
    Cell* next = nullptr;
    Cell* target = &root;
    std::uint8_t where = kPinned | kRoot;  // everything inside resides in the arena
    // Where the text is read, kept here rather than in p_ so that it stays in a register: p_
    // is set from it before each step that reads on its own, and it from p_ after.
    const char* p = p_;
    // The numbers just read, up to two, that were longer than a short decimal: after two the
    // next is not tried as one. A document's numbers mostly look alike, and where they are
    // longer (a vector's coordinates) the try costs more than it saves; one longer number
    // among short ones (a ratio of seventeen digits among prices) does not stop the tries.
    int longer_numbers = 0;

  value:
    if (p >= end_) return false;
    if (static_cast<unsigned char>(*p) <= ' ') {
      p = skip_spaces(p);
      if (p >= end_) return false;
    }
    if (*p == '[' || *p == '{') {
      const bool object = *p == '{';
      if (--depth_ == 0) return false;
      ++p;
      p = skip_spaces(p);
      if (p < end_ && *p == (object ? '}' : ']')) {
        ++p;
        ++depth_;
        *target = empty_cell(object ? kObjectType : kArrayType);
        if (where == kResident) target->b[kStorageAt] = kResident;
        goto after_value;
      }
      const std::uint32_t n = next_count();
      if (n == 0) return false;
      if (inner != nullptr) inner->next = next;
      Frame& frame = frames.push();
      frame.cell = target;
      frame.slots = nullptr;
      frame.slot_count = 0;
      frame.repeats = 0;
      frame.object = object;
      Cell* cells;
      if (object) {
        std::size_t slot_count = 0;
        std::size_t index_bytes = 0;
        if (n > kIndexThreshold) {
          slot_count = index_slots_for(n);
          index_bytes = slot_count * sizeof(std::uint32_t) + 8;
        }
        char* at = take_tree(index_bytes + std::size_t{n} * sizeof(Member));
        if (at == nullptr) return false;
        if (slot_count != 0) {
          frame.slots = reinterpret_cast<std::uint32_t*>(at);
          frame.slot_count = slot_count;
          std::memset(at, 0, slot_count * sizeof(std::uint32_t));
          const std::uint64_t count = slot_count;
          std::memcpy(at + slot_count * sizeof(std::uint32_t), &count, sizeof count);
        }
        cells = reinterpret_cast<Cell*>(at + index_bytes);
        frame.limit = cells + 2 * std::size_t{n};
        // An indexed object enters each key in its index, which the model's keys would miss.
        frame.model = slot_count == 0 ? frame.last_base : nullptr;
        frame.model_end = slot_count == 0 ? frame.last_end : nullptr;
      } else {
        char* at = take_tree(std::size_t{n} * sizeof(Cell));
        if (at == nullptr) return false;
        cells = reinterpret_cast<Cell*>(at);
        frame.limit = cells + n;
      }
      frame.base = next = cells;
      *target = empty_cell(object ? kObjectType : kArrayType);
      set_pointer(*target, cells);
      target->b[kStorageAt] = where;
      if (frame.slots != nullptr) target->b[kFlagsAt] = kIndexed;
      inner = &frame;
      where = kResident;
      if (object) goto key;
      target = next++;
      goto value;
    }
    // Every scalar here is inside the document's container, resident in its tree (`where` is
    // kResident): said so, so that each cell's last bytes are constants.
    if (!small_integer(p, *target, kResident)) {
      if (*p == '"') {
        ++p;
        int first_look = -1;
        if (!short_string(p, *target, kResident, first_look) &&
            !medium_string(p, *target, kResident, first_look)) {
          p_ = p;
          if (!rest_of_string(*target, kResident, first_look)) return false;
          p = p_;
        }
      } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
        if (longer_numbers >= 2 || !short_decimal(p, *target, kResident)) {
          const char* const number = p;
          p = number_at(p, *target, kResident);
          if (p == nullptr) return false;
          longer_numbers = p - number <= kShortDecimal ? 0 : std::min(longer_numbers + 1, 2);
        }
      } else if (const int length = literal_at(p); length != 0) {
        // null, true or false, as scalar() reads them, without the call.
        put_words(*target, *p == 't' ? 1 : 0,
                  high_word(0, 0, kResident, *p == 'n' ? kNullType : kBoolType));
        p += length;
      } else {
        p_ = p;
        if (!scalar(*target, kResident)) return false;
        p = p_;
      }
    }

  after_value:
    if (inner == nullptr) {
      p_ = p;
      return true;
    }
    {
      Frame& top = *inner;
      if (p >= end_) return false;
      if (static_cast<unsigned char>(*p) <= ' ') {
        p = skip_spaces(p);
        if (p >= end_) return false;
      }
      if (*p == ',') {
        ++p;
        if (top.object) goto key;
        if (next >= top.limit) return false;
        target = next++;
        goto value;
      }
      if (*p != (top.object ? '}' : ']')) return false;
      ++p;
      ++depth_;
      top.next = next;
      if (top.object) {
        top.last_base = top.base;
        top.last_end = next;
      }
      finish(top);
      frames.pop_back();
      inner = frames.empty() ? nullptr : inner - 1;  // the frames lie in a row
      if (inner != nullptr) next = inner->next;
      goto after_value;
    }

  key : {
    Frame& top = *inner;
    if (next + 2 > top.limit) return false;
    Cell& key = next[0];
    Cell* first = nullptr;  // an earlier key alike
    if (top.model < top.model_end && model_key_at(p, *top.model, key)) {
      // Where the value starts follows from the model's length alone, not from a look at the
      // text: the next value's reading need not wait for this one's.
      p += top.model->b[kLengthAt] + 3;
      top.model += 2;
    } else {
      if (!past_byte(p, '"')) return false;
      int first_look = -1;
      if (!short_string(p, key, kResident, first_look)) {
        p_ = p;
        if (!rest_of_string(key, kResident, first_look)) return false;
        p = p_;
      }
      if (!past_byte(p, ':')) return false;
      if (top.model < top.model_end && same_key(*top.model, key)) {
        top.model += 2;
      } else {
        top.model_end = top.model;  // the keys part from the model's here
        first = earlier_key(top, key, next);
      }
    }
    if (first == nullptr) {
      // Room for the member below the repeats kept at the end, and for their count (without
      // repeats, the room checked before the key).
      if (top.repeats != 0 &&
          reinterpret_cast<char*>(next + 2) + sizeof(std::uint64_t) >
              reinterpret_cast<char*>(top.limit) - top.repeats * sizeof(Object::Repeat))
        return false;
      target = next + 1;
      next += 2;
      goto value;
    }
    // A key met again: its value takes the first one's place. The key's bytes are not needed:
    // a long key's were the last put among the texts.
    if (key.b[kLengthAt] == kLongText && text_ != nullptr)
      text_ = const_cast<char*>(text_of(key).data());
    target = first + 1;
    if (!(first->b[kStorageAt] & kRepeated)) {
      first->b[kStorageAt] |= kRepeated;
      // Repeats are kept from the end of the counted members down, two to a cell, with room
      // for their count below them; a member that repeats takes no place of its own, so they
      // always fit for well-formed text.
      const Object::Repeat repeat{static_cast<std::uint32_t>((first - top.base) / 2),
                                  static_cast<std::uint32_t>((next - top.base) / 2)};
      ++top.repeats;
      char* at = reinterpret_cast<char*>(top.limit) - top.repeats * sizeof(Object::Repeat);
      if (at < reinterpret_cast<char*>(next) + sizeof(std::uint64_t)) return false;
      std::memcpy(at, &repeat, sizeof repeat);
    }
    goto value;
  }
  }

  // A container's children are all read: its size, and an object's repeats moved to just
  // after its last member.
  void finish(Frame& frame) {
    const std::size_t cells = static_cast<std::size_t>(frame.next - frame.base);
    set_size(*frame.cell, static_cast<std::uint32_t>(frame.object ? cells / 2 : cells));
    if (frame.repeats == 0) return;
    char* kept = reinterpret_cast<char*>(frame.limit) - frame.repeats * sizeof(Object::Repeat);
    // They were kept last first.
    auto* records = reinterpret_cast<Object::Repeat*>(kept);
    std::reverse(records, records + frame.repeats);
    char* after = reinterpret_cast<char*>(frame.next);
    const std::uint64_t count = frame.repeats;
    std::memmove(after + sizeof count, kept, frame.repeats * sizeof(Object::Repeat));
    std::memcpy(after, &count, sizeof count);
    frame.cell->b[kFlagsAt] |= kHasRepeats;
  }

  // hex_digit() of every byte in its place among four digits (the first, 0, takes the top
  // four bits of 16), all ones for a byte that is no digit.
  static constexpr std::array<std::array<std::int32_t, 256>, 4> kHexPlaces = [] {
    std::array<std::array<std::int32_t, 256>, 4> tables{};
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 256; ++c) {
        const int digit = hex_digit(static_cast<unsigned char>(c));
        tables[k][c] = digit < 0 ? -1 : digit << (12 - 4 * k);
      }
    }
    return tables;
  }();

  // Looked up by any byte after a backslash.
  static constexpr std::array<char, 256> kOneLetterEscapes = one_letter_escapes();

  // For a short text of n bytes in a tree, the mask that keeps its bytes, then the cell's last
  // three bytes (length, storage, type) with zeros before them.
  alignas(16) static constexpr std::array<std::array<unsigned char, 32>,
                                          kInlineText + 1> kResidentShortTexts = [] {
    std::array<std::array<unsigned char, 32>, kInlineText + 1> cells{};
    for (std::size_t n = 0; n <= kInlineText; ++n) {
      for (std::size_t k = 0; k < n; ++k) cells[n][k] = 0xff;
      cells[n][16 + kLengthAt] = static_cast<unsigned char>(n);
      cells[n][16 + kStorageAt] = kResident;
      cells[n][16 + kTypeAt] = kStringType;
    }
    return cells;
  }();

  // From byte 16 - n on, n bytes of all ones and then zeros: the mask that keeps a text's first
  // n bytes.
  static constexpr unsigned char kLeadingBytes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff};

  // The most significant digits whose value a 64-bit integer always holds.
  static constexpr int kMostDigits = 19;
  static constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  static void install(Value& value, const Cell& cell) {
    drop(value.cell_);
    value.cell_ = cell;
  }
};

std::optional<Value> parse_fast(std::string_view text, int depth_budget) {
  std::size_t index = 0;
  Value value;
  if (read_tree(text, index, depth_budget, ~std::size_t{0}, value) != TreeRead::Read)
    return std::nullopt;
  while (index < text.size() && is_space(static_cast<unsigned char>(text[index]))) ++index;
  if (index != text.size()) return std::nullopt;
  return value;
}

unsigned widest_block_look() {
#if defined(TAVOLK_WIDE_CLASSIFY)
  return kWidestClassify;
#else
  return 16;
#endif
}

void set_block_look(unsigned bytes) {
#if defined(TAVOLK_WIDE_CLASSIFY)
  classify_bytes.store(bytes, std::memory_order_relaxed);
#else
  (void)bytes;
#endif
}

namespace {

// The tree of `shape` built by `builder` into one block, or why not.
TreeRead build_tree(Builder& builder, const Shape& shape, std::size_t memory_budget, Value& out,
                    std::size_t& index) {
  Cell cell = empty_cell(kNullType);
  const std::size_t tree_bytes = (shape.tree_bytes + 7) / 8 * 8;
  const std::size_t needed = tree_bytes == 0 ? 0 : tree_bytes + shape.text_bytes;
  if (needed > memory_budget) return TreeRead::OverBudget;
  BudgetHold hold(RequestBudget::current());
  if (!hold.add(needed)) return TreeRead::OverRequest;
  Arena* arena = nullptr;
  if (needed != 0) {
    arena = new_arena(needed);
    if (arena == nullptr) throw std::bad_alloc();
    arena->hold = std::move(hold);
  }
  if (!builder.tree(cell, shape, arena, tree_bytes)) {
    if (arena != nullptr) unpin(arena);
    return TreeRead::Refused;
  }
  // A tree that came out smaller than measured (repeated keys) keeps its block as it is.
  Builder::install(out, cell);
  index = builder.index();
  return TreeRead::Read;
}

}  // namespace

TreeRead read_tree(std::string_view text, std::size_t& index, int depth_budget,
                   std::size_t memory_budget, Value& out) {
  Builder builder(text, index, depth_budget);
  builder.skip_space();
  if (builder.p_ >= builder.end_) return TreeRead::Refused;
  Cell cell = empty_cell(kNullType);
  if (*builder.p_ != '[' && *builder.p_ != '{') {
    // One scalar: nothing to lay out.
    if (!builder.scalar(cell, 0)) return TreeRead::Refused;
    Builder::install(out, cell);
    index = builder.index();
    return TreeRead::Read;
  }
  const TreeRead read = build_tree(builder, measure(builder.p_, builder.end_, depth_budget),
                                   memory_budget, out, index);
  if (read != TreeRead::Refused || !builder.short_of_number_room_) return read;
  // Numbers too small for a double kept their texts: measured again with room for them.
  Builder again(text, index, depth_budget);
  again.counted_token_ = kUnderflowToken;
  again.skip_space();
  return build_tree(again, measure_with_underflows(again.p_, again.end_, depth_budget),
                    memory_budget, out, index);
}

}  // namespace tavolk::json::detail
