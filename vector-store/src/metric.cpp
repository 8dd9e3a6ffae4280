#include "tavolk/vector_store/metric.hpp"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavolk::vector_store {
namespace {

constexpr std::size_t kLanes = 8;

float fold_lanes(const float (&lanes)[kLanes]) {
  float sum = lanes[0];
  for (std::size_t j = 1; j < kLanes; ++j) sum += lanes[j];
  return sum;
}

// The portable f32 kernels: eight lanes as plain arrays, which the compiler keeps in two SSE
// registers.
float dot_f32_portable(const float* a, const float* b, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t blocks = n / kLanes * kLanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += a[i + j] * b[i + j];
  }
  float sum = fold_lanes(lanes);
  for (std::size_t i = blocks; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l2_f32_portable(const float* a, const float* b, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t blocks = n / kLanes * kLanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      float d = a[i + j] - b[i + j];
      lanes[j] += d * d;
    }
  }
  float sum = fold_lanes(lanes);
  for (std::size_t i = blocks; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// The int8 kernels measure one node or two against the same query, each node with its own
// chains and in the same order either way, so that a node's sum does not depend on whether it
// was measured alone or in a pair; the pair reads each of the query's components once for
// both. Their terms:
//
// - dot: code·q, summed, and the sum multiplied by the node's scale once at the end. Scaling
//   each code first would add a multiplication per component; the two differ by float
//   rounding only.
// - l2: (q − code·scale)², the difference to the vector the codes stand for: in SSE2 the
//   product rounded first, in the sets with fused multiply-adds the difference taken in one
//   (rounded once, and one instruction fewer).
//
// A `kTerm` adds to the lanes s the term of the query's components q and the codes c (as
// floats), `factor` holding the scale; `kOne` is the same term for component i alone, and
// `kFinish` turns a node's sum into its result.
float dot_int8_one(const float* q, const std::int8_t* codes, float, std::size_t i) {
  return static_cast<float>(codes[i]) * q[i];
}

float l2_int8_one(const float* q, const std::int8_t* codes, float scale, std::size_t i) {
  float d = q[i] - static_cast<float>(codes[i]) * scale;
  return d * d;
}

float dot_int8_finish(float sum, float scale) {
  return sum * scale;
}

float l2_int8_finish(float sum, float) {
  return sum;
}

using Int8One = float (*)(const float*, const std::int8_t*, float, std::size_t);
using Int8Finish = float (*)(float, float);

#if defined(__x86_64__)
// Every set sums in four independent chains of its lanes, so that an addition seldom waits
// for the one before it. The components short of a whole register are added one by one (SSE2,
// AVX2) or under a mask (AVX-512).
//
// SSE2: four lanes per register. SSE2 has no instruction that widens bytes to double words
// with their sign, so sixteen codes become floats without one: their sign bits flipped
// (code + 128, from 0 to 255), each byte placed as the low bits of a float whose other bits are
// those of 2^23 (where one unit of the mantissa is one), and 2^23 + 128 subtracted, exactly.
float sum_sse2(__m128 a, __m128 b, __m128 c, __m128 d) {
  __m128 all = _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
  all = _mm_add_ps(all, _mm_movehl_ps(all, all));
  return _mm_cvtss_f32(_mm_add_ss(all, _mm_shuffle_ps(all, all, 1)));
}

// Bytes 2^23 + 128 + code, as words 0x00XX, into the low half of each float's bits.
inline __m128 float_of_words_sse2(__m128i words_low_or_high) {
  const __m128 bias = _mm_set1_ps(8388736.0f);  // 2^23 + 128
  return _mm_sub_ps(_mm_castsi128_ps(words_low_or_high), bias);
}

struct Codes16Sse2 {
  __m128 c[4];
};

inline Codes16Sse2 widened16_sse2(const std::int8_t* codes) {
  const __m128i flip = _mm_set1_epi8(-128), zero = _mm_setzero_si128();
  const __m128i exponent = _mm_set1_epi16(0x4B00);  // the high half of 2^23
  __m128i bytes = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)), flip);
  __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
  return {{float_of_words_sse2(_mm_unpacklo_epi16(low, exponent)),
           float_of_words_sse2(_mm_unpackhi_epi16(low, exponent)),
           float_of_words_sse2(_mm_unpacklo_epi16(high, exponent)),
           float_of_words_sse2(_mm_unpackhi_epi16(high, exponent))}};
}

inline __m128 widened4_sse2(const std::int8_t* codes) {
  const __m128i flip = _mm_set1_epi8(-128), zero = _mm_setzero_si128();
  const __m128i exponent = _mm_set1_epi16(0x4B00);
  std::int32_t four;
  std::memcpy(&four, codes, sizeof four);
  __m128i bytes = _mm_xor_si128(_mm_cvtsi32_si128(four), flip);
  return float_of_words_sse2(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), exponent));
}

inline __m128 dot_int8_terms_sse2(__m128 q, __m128 c, __m128, __m128 s) {
  return _mm_add_ps(s, _mm_mul_ps(c, q));
}

inline __m128 l2_int8_terms_sse2(__m128 q, __m128 c, __m128 factor, __m128 s) {
  __m128 d = _mm_sub_ps(q, _mm_mul_ps(c, factor));
  return _mm_add_ps(s, _mm_mul_ps(d, d));
}

// The loops over the nodes are unrolled (kNodes is 1 or 2): left as loops, GCC keeps
// the chains of the two-node kernels in memory, and every addition waits for a store.
template <__m128 (*kTerm)(__m128, __m128, __m128, __m128), Int8One kOne, Int8Finish kFinish,
          int kNodes>
void int8_sse2(const float* q, const std::int8_t* const (&codes)[kNodes],
               const float (&scales)[kNodes], std::size_t n, float (&sums)[kNodes]) {
  __m128 factor[kNodes], s[kNodes][4];
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k) {
    factor[k] = _mm_set1_ps(scales[k]);
    #pragma GCC unroll 4
    for (__m128& chain : s[k]) chain = _mm_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128 q0 = _mm_loadu_ps(q + i), q1 = _mm_loadu_ps(q + i + 4);
    const __m128 q2 = _mm_loadu_ps(q + i + 8), q3 = _mm_loadu_ps(q + i + 12);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k) {
      Codes16Sse2 c = widened16_sse2(codes[k] + i);
      s[k][0] = kTerm(q0, c.c[0], factor[k], s[k][0]);
      s[k][1] = kTerm(q1, c.c[1], factor[k], s[k][1]);
      s[k][2] = kTerm(q2, c.c[2], factor[k], s[k][2]);
      s[k][3] = kTerm(q3, c.c[3], factor[k], s[k][3]);
    }
  }
  for (; i + 4 <= n; i += 4) {
    const __m128 q0 = _mm_loadu_ps(q + i);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k)
      s[k][0] = kTerm(q0, widened4_sse2(codes[k] + i), factor[k], s[k][0]);
  }
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k) {
    float sum = sum_sse2(s[k][0], s[k][1], s[k][2], s[k][3]);
    for (std::size_t j = i; j < n; ++j) sum += kOne(q, codes[k], scales[k], j);
    sums[k] = kFinish(sum, scales[k]);
  }
}

// The f32 kernels in AVX2: four chains of eight lanes, so that a fused multiply-add never
// waits for the one before it, and the last components under a mask, loaded without
// reaching past the vector's end. `kAdd` adds the term of components x and y to the lanes s.
__attribute__((target("avx2,fma"))) float sum_avx2(__m256 a, __m256 b, __m256 c, __m256 d) {
  __m256 all = _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(half, _mm_shuffle_ps(half, half, 1)));
}

// Lanes 0 .. count − 1 of eight. REQUIRES: count < 8.
__attribute__((target("avx2,fma"))) __m256i first_lanes_avx2(std::size_t count) {
  alignas(32) static constexpr std::int32_t kMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                         0,  0,  0,  0,  0,  0,  0,  0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask + 8 - count));
}

template <__m256 (*kAdd)(__m256, __m256, __m256)>
__attribute__((target("avx2,fma"))) float f32_avx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = kAdd(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = kAdd(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = kAdd(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = kAdd(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = kAdd(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  if (i < n) {
    __m256i mask = first_lanes_avx2(n - i);
    s1 = kAdd(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask), s1);
  }
  return sum_avx2(s0, s1, s2, s3);
}

__attribute__((target("avx2,fma"))) inline __m256 dot_terms_avx2(__m256 x, __m256 y, __m256 s) {
  return _mm256_fmadd_ps(x, y, s);
}

__attribute__((target("avx2,fma"))) inline __m256 l2_terms_avx2(__m256 x, __m256 y, __m256 s) {
  __m256 d = _mm256_sub_ps(x, y);
  return _mm256_fmadd_ps(d, d, s);
}

// The f32 kernels in AVX-512: the same in sixteen lanes, the last components under a mask
// register.
//
// GCC 12's own AVX-512 headers fill the unused operand of a few intrinsics with a value it then
// reports as uninitialised (the 256-bit half of a register, the reduction): a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) float sum_avx512(__m512 a, __m512 b, __m512 c, __m512 d) {
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)));
}
#pragma GCC diagnostic pop

template <__m512 (*kAdd)(__m512, __m512, __m512)>
__attribute__((target("avx512f"))) float f32_avx512(const float* a, const float* b, std::size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    s0 = kAdd(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = kAdd(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = kAdd(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = kAdd(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= n; i += 16) s0 = kAdd(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  if (i < n) {
    auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    s1 = kAdd(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), s1);
  }
  return sum_avx512(s0, s1, s2, s3);
}

__attribute__((target("avx512f"))) inline __m512 dot_terms_avx512(__m512 x, __m512 y, __m512 s) {
  return _mm512_fmadd_ps(x, y, s);
}

__attribute__((target("avx512f"))) inline __m512 l2_terms_avx512(__m512 x, __m512 y, __m512 s) {
  __m512 d = _mm512_sub_ps(x, y);
  return _mm512_fmadd_ps(d, d, s);
}

// AVX2: eight lanes per register, eight codes sign-extended to double words in one
// instruction; the last components one by one, the l2 difference fused as in the lanes.
__attribute__((target("avx2,fma"))) float l2_int8_one_fused(const float* q,
                                                            const std::int8_t* codes, float scale,
                                                            std::size_t i) {
  float d = __builtin_fmaf(-static_cast<float>(codes[i]), scale, q[i]);
  return d * d;
}

__attribute__((target("avx2,fma"))) inline __m256 widened_avx2(const std::int8_t* codes) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

__attribute__((target("avx2,fma"))) inline __m256 dot_int8_terms_avx2(__m256 q, __m256 c, __m256,
                                                                      __m256 s) {
  return _mm256_fmadd_ps(c, q, s);
}

__attribute__((target("avx2,fma"))) inline __m256 l2_int8_terms_avx2(__m256 q, __m256 c,
                                                                     __m256 factor, __m256 s) {
  __m256 d = _mm256_fnmadd_ps(c, factor, q);
  return _mm256_fmadd_ps(d, d, s);
}

template <__m256 (*kTerm)(__m256, __m256, __m256, __m256), Int8One kOne, Int8Finish kFinish,
          int kNodes>
__attribute__((target("avx2,fma"))) void int8_avx2(const float* q,
                                                   const std::int8_t* const (&codes)[kNodes],
                                                   const float (&scales)[kNodes], std::size_t n,
                                                   float (&sums)[kNodes]) {
  __m256 factor[kNodes], s[kNodes][4];
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k) {
    factor[k] = _mm256_set1_ps(scales[k]);
    #pragma GCC unroll 4
    for (__m256& chain : s[k]) chain = _mm256_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 q0 = _mm256_loadu_ps(q + i), q1 = _mm256_loadu_ps(q + i + 8);
    const __m256 q2 = _mm256_loadu_ps(q + i + 16), q3 = _mm256_loadu_ps(q + i + 24);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k) {
      s[k][0] = kTerm(q0, widened_avx2(codes[k] + i), factor[k], s[k][0]);
      s[k][1] = kTerm(q1, widened_avx2(codes[k] + i + 8), factor[k], s[k][1]);
      s[k][2] = kTerm(q2, widened_avx2(codes[k] + i + 16), factor[k], s[k][2]);
      s[k][3] = kTerm(q3, widened_avx2(codes[k] + i + 24), factor[k], s[k][3]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 q0 = _mm256_loadu_ps(q + i);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k)
      s[k][0] = kTerm(q0, widened_avx2(codes[k] + i), factor[k], s[k][0]);
  }
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k) {
    float sum = sum_avx2(s[k][0], s[k][1], s[k][2], s[k][3]);
    for (std::size_t j = i; j < n; ++j) sum += kOne(q, codes[k], scales[k], j);
    sums[k] = kFinish(sum, scales[k]);
  }
}

// AVX-512: sixteen lanes per register; the last codes are copied into a register's worth of
// zeros and the query's components read under a mask, so that nothing past either vector's
// end is read, and the lanes past the end keep what they held.
__attribute__((target("avx512f"))) inline __m512 float_of_codes_avx512(__m128i bytes) {
  return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes));
}

__attribute__((target("avx512f"))) inline __m512 widened_avx512(const std::int8_t* codes) {
  return float_of_codes_avx512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
}

__attribute__((target("avx512f"))) inline __m512 dot_int8_terms_avx512(__m512 q, __m512 c, __m512,
                                                                       __m512 s) {
  return _mm512_fmadd_ps(c, q, s);
}

__attribute__((target("avx512f"))) inline __m512 l2_int8_terms_avx512(__m512 q, __m512 c,
                                                                      __m512 factor, __m512 s) {
  __m512 d = _mm512_fnmadd_ps(c, factor, q);
  return _mm512_fmadd_ps(d, d, s);
}

template <__m512 (*kTerm)(__m512, __m512, __m512, __m512), Int8One kOne, Int8Finish kFinish,
          int kNodes>
__attribute__((target("avx512f"))) void int8_avx512(const float* q,
                                                    const std::int8_t* const (&codes)[kNodes],
                                                    const float (&scales)[kNodes], std::size_t n,
                                                    float (&sums)[kNodes]) {
  __m512 factor[kNodes], s[kNodes][4];
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k) {
    factor[k] = _mm512_set1_ps(scales[k]);
    #pragma GCC unroll 4
    for (__m512& chain : s[k]) chain = _mm512_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512 q0 = _mm512_loadu_ps(q + i), q1 = _mm512_loadu_ps(q + i + 16);
    const __m512 q2 = _mm512_loadu_ps(q + i + 32), q3 = _mm512_loadu_ps(q + i + 48);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k) {
      s[k][0] = kTerm(q0, widened_avx512(codes[k] + i), factor[k], s[k][0]);
      s[k][1] = kTerm(q1, widened_avx512(codes[k] + i + 16), factor[k], s[k][1]);
      s[k][2] = kTerm(q2, widened_avx512(codes[k] + i + 32), factor[k], s[k][2]);
      s[k][3] = kTerm(q3, widened_avx512(codes[k] + i + 48), factor[k], s[k][3]);
    }
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 q0 = _mm512_loadu_ps(q + i);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k)
      s[k][0] = kTerm(q0, widened_avx512(codes[k] + i), factor[k], s[k][0]);
  }
  if (i < n) {
    auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 q0 = _mm512_maskz_loadu_ps(mask, q + i);
    #pragma GCC unroll 2
    for (int k = 0; k < kNodes; ++k) {
      alignas(16) std::int8_t last[16] = {};
      std::memcpy(last, codes[k] + i, n - i);
      __m512 c = float_of_codes_avx512(_mm_load_si128(reinterpret_cast<const __m128i*>(last)));
      // Past the end q and c are zero, but a term of zeros need not be: with an infinite
      // scale, l2's 0 − 0·∞ is NaN. Only the lanes under the mask take their term.
      s[k][1] = _mm512_mask_mov_ps(s[k][1], mask, kTerm(q0, c, factor[k], s[k][1]));
    }
  }
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k)
    sums[k] = kFinish(sum_avx512(s[k][0], s[k][1], s[k][2], s[k][3]), scales[k]);
}
#else
// Elsewhere the int8 kernels sum in eight lanes, as the portable f32 ones do.
template <Int8One kOne, Int8Finish kFinish, int kNodes>
void int8_portable(const float* q, const std::int8_t* const (&codes)[kNodes],
                   const float (&scales)[kNodes], std::size_t n, float (&sums)[kNodes]) {
  #pragma GCC unroll 2
  for (int k = 0; k < kNodes; ++k) {
    float lanes[kLanes] = {};
    std::size_t blocks = n / kLanes * kLanes;
    for (std::size_t i = 0; i < blocks; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += kOne(q, codes[k], scales[k], i + j);
    }
    float sum = fold_lanes(lanes);
    for (std::size_t i = blocks; i < n; ++i) sum += kOne(q, codes[k], scales[k], i);
    sums[k] = kFinish(sum, scales[k]);
  }
}
#endif

// The one-node and two-node entry points over a kernel that measures kNodes nodes at once.
template <int kNodes>
using Int8Nodes = void (*)(const float*, const std::int8_t* const (&)[kNodes],
                           const float (&)[kNodes], std::size_t, float (&)[kNodes]);

template <Int8Nodes<1> kKernel>
float int8_one_node(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  const std::int8_t* const nodes[1] = {codes};
  const float scales[1] = {scale};
  float sums[1];
  kKernel(q, nodes, scales, n, sums);
  return sums[0];
}

template <Int8Nodes<2> kKernel>
void int8_two_nodes(const float* q, const std::int8_t* codes_a, float scale_a,
                    const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  const std::int8_t* const nodes[2] = {codes_a, codes_b};
  const float scales[2] = {scale_a, scale_b};
  kKernel(q, nodes, scales, n, sums);
}

#if defined(__x86_64__)
template <int kNodes>
constexpr Int8Nodes<kNodes> kDotInt8Sse2 =
    int8_sse2<dot_int8_terms_sse2, dot_int8_one, dot_int8_finish, kNodes>;
template <int kNodes>
constexpr Int8Nodes<kNodes> kL2Int8Sse2 =
    int8_sse2<l2_int8_terms_sse2, l2_int8_one, l2_int8_finish, kNodes>;
template <int kNodes>
constexpr Int8Nodes<kNodes> kDotInt8Avx2 =
    int8_avx2<dot_int8_terms_avx2, dot_int8_one, dot_int8_finish, kNodes>;
template <int kNodes>
constexpr Int8Nodes<kNodes> kL2Int8Avx2 =
    int8_avx2<l2_int8_terms_avx2, l2_int8_one_fused, l2_int8_finish, kNodes>;
template <int kNodes>
constexpr Int8Nodes<kNodes> kDotInt8Avx512 =
    int8_avx512<dot_int8_terms_avx512, dot_int8_one, dot_int8_finish, kNodes>;
template <int kNodes>
constexpr Int8Nodes<kNodes> kL2Int8Avx512 =
    int8_avx512<l2_int8_terms_avx512, l2_int8_one, l2_int8_finish, kNodes>;

constexpr DistanceKernels kSse2Kernels{
    KernelSet::Sse2,
    dot_f32_portable,
    l2_f32_portable,
    int8_one_node<kDotInt8Sse2<1>>,
    int8_one_node<kL2Int8Sse2<1>>,
    int8_two_nodes<kDotInt8Sse2<2>>,
    int8_two_nodes<kL2Int8Sse2<2>>,
};
constexpr DistanceKernels kAvx2Kernels{
    KernelSet::Avx2,
    f32_avx2<dot_terms_avx2>,
    f32_avx2<l2_terms_avx2>,
    int8_one_node<kDotInt8Avx2<1>>,
    int8_one_node<kL2Int8Avx2<1>>,
    int8_two_nodes<kDotInt8Avx2<2>>,
    int8_two_nodes<kL2Int8Avx2<2>>,
};
constexpr DistanceKernels kAvx512Kernels{
    KernelSet::Avx512,
    f32_avx512<dot_terms_avx512>,
    f32_avx512<l2_terms_avx512>,
    int8_one_node<kDotInt8Avx512<1>>,
    int8_one_node<kL2Int8Avx512<1>>,
    int8_two_nodes<kDotInt8Avx512<2>>,
    int8_two_nodes<kL2Int8Avx512<2>>,
};

bool supported(KernelSet set) {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  switch (set) {
    case KernelSet::Sse2: return true;
    case KernelSet::Avx2: return avx2;
    case KernelSet::Avx512: return avx2 && __builtin_cpu_supports("avx512f");
  }
  return false;
}

const DistanceKernels& kernels_of(KernelSet set) {
  switch (set) {
    case KernelSet::Avx2: return kAvx2Kernels;
    case KernelSet::Avx512: return kAvx512Kernels;
    case KernelSet::Sse2: break;
  }
  return kSse2Kernels;
}
#else
template <int kNodes>
constexpr Int8Nodes<kNodes> kDotInt8Portable =
    int8_portable<dot_int8_one, dot_int8_finish, kNodes>;
template <int kNodes>
constexpr Int8Nodes<kNodes> kL2Int8Portable = int8_portable<l2_int8_one, l2_int8_finish, kNodes>;

constexpr DistanceKernels kSse2Kernels{
    KernelSet::Sse2,
    dot_f32_portable,
    l2_f32_portable,
    int8_one_node<kDotInt8Portable<1>>,
    int8_one_node<kL2Int8Portable<1>>,
    int8_two_nodes<kDotInt8Portable<2>>,
    int8_two_nodes<kL2Int8Portable<2>>,
};

bool supported(KernelSet set) {
  return set == KernelSet::Sse2;
}

const DistanceKernels& kernels_of(KernelSet) {
  return kSse2Kernels;
}
#endif

const DistanceKernels& widest() {
  for (KernelSet set : {KernelSet::Avx512, KernelSet::Avx2})
    if (supported(set)) return kernels_of(set);
  return kSse2Kernels;
}

// The set in use; nothing until the first call looks.
std::atomic<const DistanceKernels*> g_in_use{nullptr};

}  // namespace

std::string_view kernel_set_name(KernelSet set) {
  switch (set) {
    case KernelSet::Sse2: return "sse2";
    case KernelSet::Avx2: return "avx2";
    case KernelSet::Avx512: return "avx512";
  }
  return "?";
}

bool kernel_set_supported(KernelSet set) {
  return supported(set);
}

const DistanceKernels& distance_kernels() {
  const DistanceKernels* kernels = g_in_use.load(std::memory_order_relaxed);
  if (kernels != nullptr) return *kernels;
  // Two first calls at once both store the same set.
  const DistanceKernels* chosen = &widest();
  g_in_use.store(chosen, std::memory_order_relaxed);
  return *chosen;
}

const DistanceKernels& distance_kernels(KernelSet set) {
  return kernels_of(set);
}

bool select_kernel_set(KernelSet set) {
  if (!supported(set)) return false;
  g_in_use.store(&kernels_of(set), std::memory_order_relaxed);
  return true;
}

float dot_f32(const float* a, const float* b, std::size_t n) {
  return distance_kernels().dot_f32(a, b, n);
}

float l2_f32(const float* a, const float* b, std::size_t n) {
  return distance_kernels().l2_f32(a, b, n);
}

float dot_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  return distance_kernels().dot_int8(q, codes, scale, n);
}

float l2_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  return distance_kernels().l2_int8(q, codes, scale, n);
}

void dot_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                   const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  distance_kernels().dot_int8_pair(q, codes_a, scale_a, codes_b, scale_b, n, sums);
}

void l2_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                  const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  distance_kernels().l2_int8_pair(q, codes_a, scale_a, codes_b, scale_b, n, sums);
}

}  // namespace tavolk::vector_store
