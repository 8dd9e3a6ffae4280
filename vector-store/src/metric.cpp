#include "tavolk/vector_store/metric.hpp"

#include <atomic>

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

#if defined(__x86_64__)
// The int8 kernels hold their eight lanes in two SSE registers (lanes 0-3 and 4-7): the
// compiler does not form vector code from scalar code that converts int8 codes.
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

// With AVX2 the same eight lanes sit in one register and eight codes are widened in one
// instruction; the operations per lane and the fold are the same (a multiply, then an add:
// no fused multiply-add), so the result is the same to the bit.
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
__attribute__((target("avx2"))) void dot_int8_pair_blocks_avx2(
    const float* q, const std::int8_t* codes_a, float scale_a, const std::int8_t* codes_b,
    float scale_b, std::size_t blocks, float (&sums)[2]) {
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

__attribute__((target("avx2"))) void l2_int8_pair_blocks_avx2(
    const float* q, const std::int8_t* codes_a, float scale_a, const std::int8_t* codes_b,
    float scale_b, std::size_t blocks, float (&sums)[2]) {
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

// A whole int8 kernel from the one over the blocks of eight: the rest one by one.
using Int8Blocks = float (*)(const float*, const std::int8_t*, float, std::size_t);

template <Int8Blocks kBlocks>
float dot_int8_of(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  std::size_t blocks = n / kLanes * kLanes;
  return dot_int8_rest(q, codes, scale, blocks, n, kBlocks(q, codes, scale, blocks));
}

template <Int8Blocks kBlocks>
float l2_int8_of(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  std::size_t blocks = n / kLanes * kLanes;
  return l2_int8_rest(q, codes, scale, blocks, n, kBlocks(q, codes, scale, blocks));
}

// Two nodes one after the other, where a set has no kernel that measures them together.
template <Int8Blocks kBlocks>
void dot_int8_pair_of(const float* q, const std::int8_t* codes_a, float scale_a,
                      const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  sums[0] = dot_int8_of<kBlocks>(q, codes_a, scale_a, n);
  sums[1] = dot_int8_of<kBlocks>(q, codes_b, scale_b, n);
}

template <Int8Blocks kBlocks>
void l2_int8_pair_of(const float* q, const std::int8_t* codes_a, float scale_a,
                     const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]) {
  sums[0] = l2_int8_of<kBlocks>(q, codes_a, scale_a, n);
  sums[1] = l2_int8_of<kBlocks>(q, codes_b, scale_b, n);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void dot_int8_pair_avx2(const float* q, const std::int8_t* codes_a,
                                                        float scale_a, const std::int8_t* codes_b,
                                                        float scale_b, std::size_t n,
                                                        float (&sums)[2]) {
  std::size_t blocks = n / kLanes * kLanes;
  dot_int8_pair_blocks_avx2(q, codes_a, scale_a, codes_b, scale_b, blocks, sums);
  sums[0] = dot_int8_rest(q, codes_a, scale_a, blocks, n, sums[0]);
  sums[1] = dot_int8_rest(q, codes_b, scale_b, blocks, n, sums[1]);
}

__attribute__((target("avx2"))) void l2_int8_pair_avx2(const float* q, const std::int8_t* codes_a,
                                                       float scale_a, const std::int8_t* codes_b,
                                                       float scale_b, std::size_t n,
                                                       float (&sums)[2]) {
  std::size_t blocks = n / kLanes * kLanes;
  l2_int8_pair_blocks_avx2(q, codes_a, scale_a, codes_b, scale_b, blocks, sums);
  sums[0] = l2_int8_rest(q, codes_a, scale_a, blocks, n, sums[0]);
  sums[1] = l2_int8_rest(q, codes_b, scale_b, blocks, n, sums[1]);
}

constexpr DistanceKernels kSse2Kernels{
    KernelSet::Sse2,
    dot_f32_portable,
    l2_f32_portable,
    dot_int8_of<dot_int8_sse2>,
    l2_int8_of<l2_int8_sse2>,
    dot_int8_pair_of<dot_int8_sse2>,
    l2_int8_pair_of<l2_int8_sse2>,
};
constexpr DistanceKernels kAvx2Kernels{
    KernelSet::Avx2,          f32_avx2<dot_terms_avx2>,
    f32_avx2<l2_terms_avx2>,  dot_int8_of<dot_int8_avx2>,
    l2_int8_of<l2_int8_avx2>, dot_int8_pair_avx2,
    l2_int8_pair_avx2,
};
constexpr DistanceKernels kAvx512Kernels{
    KernelSet::Avx512,          f32_avx512<dot_terms_avx512>, f32_avx512<l2_terms_avx512>,
    dot_int8_of<dot_int8_avx2>, l2_int8_of<l2_int8_avx2>,     dot_int8_pair_avx2,
    l2_int8_pair_avx2,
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
constexpr DistanceKernels kSse2Kernels{
    KernelSet::Sse2,
    dot_f32_portable,
    l2_f32_portable,
    dot_int8_of<dot_int8_blocks>,
    l2_int8_of<l2_int8_blocks>,
    dot_int8_pair_of<dot_int8_blocks>,
    l2_int8_pair_of<l2_int8_blocks>,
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
