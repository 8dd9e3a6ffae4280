// The distance kernels behind hnsw_distance, one per metric and vector encoding. All sum in
// eight lanes (component 8t+j in lane j, lanes added 0 to 7, the remainder one by one), so
// that the compiler keeps them in vector registers and their results are the same on every
// call and every thread; the int8 kernels scale each code before use.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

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
// the one-node kernel's: the two independent sums overlap, where one node's additions would
// each wait for the one before.
void dot_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                   const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]);
void l2_int8_pair(const float* q, const std::int8_t* codes_a, float scale_a,
                  const std::int8_t* codes_b, float scale_b, std::size_t n, float (&sums)[2]);

}  // namespace tavolk::vector_store
