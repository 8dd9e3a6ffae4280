// The distance kernels behind hnsw_distance, one per metric and vector encoding, in sets that
// use the processor's vector instructions to different widths. The set is chosen once, the
// widest the processor has, so that every call and every thread of a run measures alike.
//
// The portable f32 kernels (SSE2, which every x86-64 processor has) sum in eight lanes:
// component 8t+j in lane j, lanes added 0 to 7, the remainder one by one. The f32 kernels of
// the wider sets sum in their own lanes with fused multiply-adds, so their results differ from
// the portable ones by float rounding only. The int8 kernels sum in four chains of their set's
// lanes: dot the terms code·q, multiplied by the scale once at the end; l2 the terms
// (q − code·scale)², the difference fused where the set has fused multiply-adds. They too
// differ between sets, and from the sum of the terms with every code scaled first, by float
// rounding only; within a set a node's sum does not depend on
// whether it was measured alone or in a pair (a pair reads the query once for both).
//
// Thread safety: pure functions; select_kernel_set is for tests and benchmarks that compare
// the sets, and takes effect for the calls that start after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavolk::vector_store {

// Σ a[j]·b[j] over n components.
float dot_f32(const float* a, const float* b, std::size_t n);
// Σ (a[j] − b[j])² over n components.
float l2_f32(const float* a, const float* b, std::size_t n);
// Σ (codes[j]·scale)·q[j] over n components.
float dot_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n);
// Σ (q[j] − codes[j]·scale)² over n components.
float l2_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n);
// dot_int8 and l2_int8 of two nodes against the same query, each sum the same to the bit as
// the one-node kernel's; each component of the query is read once for both.
void dot_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                   const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]);
void l2_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                  const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]);

// The instructions a set of kernels uses: SSE2 (four lanes per register; the f32 kernels the
// portable eight-lane sums), AVX2 with FMA (eight lanes), or AVX-512F (sixteen lanes).
enum class KernelSet : std::uint8_t { Sse2, Avx2, Avx512 };

struct DistanceKernels {
  KernelSet set;
  float (*dot_f32)(const float* a, const float* b, std::size_t n);
  float (*l2_f32)(const float* a, const float* b, std::size_t n);
  float (*dot_int8)(const float* q, const std::int8_t* codes, float scale, std::size_t n);
  float (*l2_int8)(const float* q, const std::int8_t* codes, float scale, std::size_t n);
  void (*dot_int8_pair)(const float* q, const std::int8_t* codes_a, float scale_a,
                        const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]);
  void (*l2_int8_pair)(const float* q, const std::int8_t* codes_a, float scale_a,
                       const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]);
};

// "sse2", "avx2" or "avx512".
std::string_view kernel_set_name(KernelSet set);
// Whether this processor (and its operating system) runs the set.
bool kernel_set_supported(KernelSet set);
// The kernels in use: the widest set the processor runs unless select_kernel_set chose another.
const DistanceKernels& distance_kernels();
// The kernels of one set, whichever is in use. REQUIRES: kernel_set_supported(set).
const DistanceKernels& distance_kernels(KernelSet set);
// Makes the set's kernels the ones in use; false, changing nothing, where it is not supported.
bool select_kernel_set(KernelSet set);

}  // namespace tavolk::vector_store
