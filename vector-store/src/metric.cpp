#include "tavolk/vector_store/metric.hpp"

#if defined(__SSE2__)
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

}  // namespace

float dot_f32(const float* a, const float* b, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t blocks = n / kLanes * kLanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += a[i + j] * b[i + j];
  }
  float sum = fold_lanes(lanes);
  for (std::size_t i = blocks; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l2_f32(const float* a, const float* b, std::size_t n) {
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

namespace {

// The int8 kernels hold their eight lanes in two SSE registers (lanes 0-3 and 4-7): the
// compiler does not form vector code from scalar code that converts int8 codes, and SSE2 is
// part of every x86-64 processor. Elsewhere the same lanes are plain arrays.
#if defined(__SSE2__)
struct Octet {
  __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
};

// Codes i..i+7 as f32 values times the scale.
Octet scaled_codes(const std::int8_t* codes, float scale) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  __m128i words = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
  __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
  __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
  __m128 factor = _mm_set1_ps(scale);
  return {_mm_mul_ps(_mm_cvtepi32_ps(low), factor), _mm_mul_ps(_mm_cvtepi32_ps(high), factor)};
}

Octet load_octet(const float* values) {
  return {_mm_loadu_ps(values), _mm_loadu_ps(values + 4)};
}

float fold_octet(const Octet& lanes) {
  alignas(16) float values[kLanes];
  _mm_store_ps(values, lanes.low);
  _mm_store_ps(values + 4, lanes.high);
  return fold_lanes(values);
}

float dot_int8_sse2(const float* q, const std::int8_t* codes, float scale, std::size_t blocks) {
  Octet lanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    Octet u = scaled_codes(codes + i, scale), v = load_octet(q + i);
    lanes.low = _mm_add_ps(lanes.low, _mm_mul_ps(u.low, v.low));
    lanes.high = _mm_add_ps(lanes.high, _mm_mul_ps(u.high, v.high));
  }
  return fold_octet(lanes);
}

float l2_int8_sse2(const float* q, const std::int8_t* codes, float scale, std::size_t blocks) {
  Octet lanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    Octet u = scaled_codes(codes + i, scale), v = load_octet(q + i);
    __m128 low = _mm_sub_ps(v.low, u.low), high = _mm_sub_ps(v.high, u.high);
    lanes.low = _mm_add_ps(lanes.low, _mm_mul_ps(low, low));
    lanes.high = _mm_add_ps(lanes.high, _mm_mul_ps(high, high));
  }
  return fold_octet(lanes);
}

// Where the processor has AVX2, the same eight lanes sit in one register and eight codes are
// widened in one instruction; the operations per lane and the fold are the same, so the
// result is the same to the bit.
__attribute__((target("avx2"))) __m256 scaled_codes_avx2(const std::int8_t* codes, __m256 factor) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)), factor);
}

__attribute__((target("avx2"))) float fold_avx2(__m256 lanes) {
  alignas(32) float values[kLanes];
  _mm256_store_ps(values, lanes);
  return fold_lanes(values);
}

__attribute__((target("avx2"))) float dot_int8_avx2(const float* q, const std::int8_t* codes,
                                                    float scale, std::size_t blocks) {
  __m256 lanes = _mm256_setzero_ps(), factor = _mm256_set1_ps(scale);
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    __m256 u = scaled_codes_avx2(codes + i, factor);
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(u, _mm256_loadu_ps(q + i)));
  }
  return fold_avx2(lanes);
}

__attribute__((target("avx2"))) float l2_int8_avx2(const float* q, const std::int8_t* codes,
                                                   float scale, std::size_t blocks) {
  __m256 lanes = _mm256_setzero_ps(), factor = _mm256_set1_ps(scale);
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), scaled_codes_avx2(codes + i, factor));
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(d, d));
  }
  return fold_avx2(lanes);
}

// Two nodes against the same query: each sum is the one-node kernel's, to the bit, but the two
// chains of additions are independent, so one node's additions run while the other's wait.
__attribute__((target("avx2"))) void dot_int8_pair_avx2(const float* q, const std::int8_t* codes_a,
                                                        float scale_a, const std::int8_t* codes_b,
                                                        float scale_b, std::size_t blocks,
                                                        float (&sums)[2]) {
  __m256 lanes_a = _mm256_setzero_ps(), lanes_b = _mm256_setzero_ps();
  __m256 factor_a = _mm256_set1_ps(scale_a), factor_b = _mm256_set1_ps(scale_b);
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    __m256 v = _mm256_loadu_ps(q + i);
    lanes_a = _mm256_add_ps(lanes_a, _mm256_mul_ps(scaled_codes_avx2(codes_a + i, factor_a), v));
    lanes_b = _mm256_add_ps(lanes_b, _mm256_mul_ps(scaled_codes_avx2(codes_b + i, factor_b), v));
  }
  sums[0] = fold_avx2(lanes_a);
  sums[1] = fold_avx2(lanes_b);
}

__attribute__((target("avx2"))) void l2_int8_pair_avx2(const float* q, const std::int8_t* codes_a,
                                                       float scale_a, const std::int8_t* codes_b,
                                                       float scale_b, std::size_t blocks,
                                                       float (&sums)[2]) {
  __m256 lanes_a = _mm256_setzero_ps(), lanes_b = _mm256_setzero_ps();
  __m256 factor_a = _mm256_set1_ps(scale_a), factor_b = _mm256_set1_ps(scale_b);
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    __m256 v = _mm256_loadu_ps(q + i);
    __m256 d_a = _mm256_sub_ps(v, scaled_codes_avx2(codes_a + i, factor_a));
    __m256 d_b = _mm256_sub_ps(v, scaled_codes_avx2(codes_b + i, factor_b));
    lanes_a = _mm256_add_ps(lanes_a, _mm256_mul_ps(d_a, d_a));
    lanes_b = _mm256_add_ps(lanes_b, _mm256_mul_ps(d_b, d_b));
  }
  sums[0] = fold_avx2(lanes_a);
  sums[1] = fold_avx2(lanes_b);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

float dot_int8_blocks(const float* q, const std::int8_t* codes, float scale, std::size_t blocks) {
  return kHasAvx2 ? dot_int8_avx2(q, codes, scale, blocks) : dot_int8_sse2(q, codes, scale, blocks);
}

float l2_int8_blocks(const float* q, const std::int8_t* codes, float scale, std::size_t blocks) {
  return kHasAvx2 ? l2_int8_avx2(q, codes, scale, blocks) : l2_int8_sse2(q, codes, scale, blocks);
}

void dot_int8_pair_blocks(const float* q, const std::int8_t* codes_a, float scale_a,
                          const std::int8_t* codes_b, float scale_b, std::size_t blocks,
                          float (&sums)[2]) {
  if (kHasAvx2) return dot_int8_pair_avx2(q, codes_a, scale_a, codes_b, scale_b, blocks, sums);
  sums[0] = dot_int8_sse2(q, codes_a, scale_a, blocks);
  sums[1] = dot_int8_sse2(q, codes_b, scale_b, blocks);
}

void l2_int8_pair_blocks(const float* q, const std::int8_t* codes_a, float scale_a,
                         const std::int8_t* codes_b, float scale_b, std::size_t blocks,
                         float (&sums)[2]) {
  if (kHasAvx2) return l2_int8_pair_avx2(q, codes_a, scale_a, codes_b, scale_b, blocks, sums);
  sums[0] = l2_int8_sse2(q, codes_a, scale_a, blocks);
  sums[1] = l2_int8_sse2(q, codes_b, scale_b, blocks);
}
#else
float dot_int8_blocks(const float* q, const std::int8_t* codes, float scale, std::size_t blocks) {
  float lanes[kLanes] = {};
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j)
      lanes[j] += (static_cast<float>(codes[i + j]) * scale) * q[i + j];
  }
  return fold_lanes(lanes);
}

float l2_int8_blocks(const float* q, const std::int8_t* codes, float scale, std::size_t blocks) {
  float lanes[kLanes] = {};
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      float d = q[i + j] - static_cast<float>(codes[i + j]) * scale;
      lanes[j] += d * d;
    }
  }
  return fold_lanes(lanes);
}

void dot_int8_pair_blocks(const float* q, const std::int8_t* codes_a, float scale_a,
                          const std::int8_t* codes_b, float scale_b, std::size_t blocks,
                          float (&sums)[2]) {
  sums[0] = dot_int8_blocks(q, codes_a, scale_a, blocks);
  sums[1] = dot_int8_blocks(q, codes_b, scale_b, blocks);
}

void l2_int8_pair_blocks(const float* q, const std::int8_t* codes_a, float scale_a,
                         const std::int8_t* codes_b, float scale_b, std::size_t blocks,
                         float (&sums)[2]) {
  sums[0] = l2_int8_blocks(q, codes_a, scale_a, blocks);
  sums[1] = l2_int8_blocks(q, codes_b, scale_b, blocks);
}
#endif

float dot_int8_rest(const float* q, const std::int8_t* codes, float scale, std::size_t from,
                    std::size_t n, float sum) {
  for (std::size_t i = from; i < n; ++i) sum += (static_cast<float>(codes[i]) * scale) * q[i];
  return sum;
}

float l2_int8_rest(const float* q, const std::int8_t* codes, float scale, std::size_t from,
                   std::size_t n, float sum) {
  for (std::size_t i = from; i < n; ++i) {
    float d = q[i] - static_cast<float>(codes[i]) * scale;
    sum += d * d;
  }
  return sum;
}

}  // namespace

float dot_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  std::size_t blocks = n / kLanes * kLanes;
  return dot_int8_rest(q, codes, scale, blocks, n, dot_int8_blocks(q, codes, scale, blocks));
}

float l2_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  std::size_t blocks = n / kLanes * kLanes;
  return l2_int8_rest(q, codes, scale, blocks, n, l2_int8_blocks(q, codes, scale, blocks));
}

void dot_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                   const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  std::size_t blocks = n / kLanes * kLanes;
  dot_int8_pair_blocks(q, codes_a, scale_a, codes_b, scale_b, blocks, sums);
  sums[0] = dot_int8_rest(q, codes_a, scale_a, blocks, n, sums[0]);
  sums[1] = dot_int8_rest(q, codes_b, scale_b, blocks, n, sums[1]);
}

void l2_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                  const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  std::size_t blocks = n / kLanes * kLanes;
  l2_int8_pair_blocks(q, codes_a, scale_a, codes_b, scale_b, blocks, sums);
  sums[0] = l2_int8_rest(q, codes_a, scale_a, blocks, n, sums[0]);
  sums[1] = l2_int8_rest(q, codes_b, scale_b, blocks, n, sums[1]);
}

}  // namespace tavolk::vector_store
