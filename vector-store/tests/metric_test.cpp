// The int8 kernels run in SSE or AVX2 registers depending on the processor; whichever runs,
// the result must be that of the eight-lane sum written out plainly: each code scaled before
// use, component 8t+j in lane j, lanes added 0 to 7, the rest one by one.
#include "tavolk/vector_store/metric.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tavolk/vector_store/rng.hpp"

namespace tavolk::vector_store {
namespace {

template <class Term>
float eight_lanes(std::size_t n, Term term) {
  float lanes[8] = {};
  std::size_t blocks = n / 8 * 8;
  for (std::size_t i = 0; i < blocks; ++i) lanes[i % 8] += term(i);
  float sum = lanes[0];
  for (int j = 1; j < 8; ++j) sum += lanes[j];
  for (std::size_t i = blocks; i < n; ++i) sum += term(i);
  return sum;
}

TEST(DistanceKernels, Int8EqualsTheEightLaneSumToTheBit) {
  SplitMix64 rng(7);
  for (std::size_t n : {1, 7, 8, 9, 16, 63, 128, 131, 768}) {
    std::vector<float> q(n);
    std::vector<std::int8_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      q[i] = static_cast<float>(rng.next() % 20001) / 10000.0f - 1.0f;
      codes[i] = static_cast<std::int8_t>(static_cast<int>(rng.next() % 256) - 128);
    }
    const float scale = 0.0123f;
    float dot = eight_lanes(
        n, [&](std::size_t i) { return (static_cast<float>(codes[i]) * scale) * q[i]; });
    float l2 = eight_lanes(n, [&](std::size_t i) {
      float d = q[i] - static_cast<float>(codes[i]) * scale;
      return d * d;
    });
    EXPECT_EQ(dot_int8(q.data(), codes.data(), scale, n), dot) << n;
    EXPECT_EQ(l2_int8(q.data(), codes.data(), scale, n), l2) << n;
    // Measured in a pair, each node keeps its own sum to the bit, whichever side it is on.
    std::vector<std::int8_t> other(codes.rbegin(), codes.rend());
    const float other_scale = 0.37f;
    float dot_other = dot_int8(q.data(), other.data(), other_scale, n);
    float l2_other = l2_int8(q.data(), other.data(), other_scale, n);
    float sums[2];
    dot_int8_pair(q.data(), codes.data(), scale, other.data(), other_scale, n, sums);
    EXPECT_EQ(sums[0], dot) << n;
    EXPECT_EQ(sums[1], dot_other) << n;
    l2_int8_pair(q.data(), other.data(), other_scale, codes.data(), scale, n, sums);
    EXPECT_EQ(sums[0], l2_other) << n;
    EXPECT_EQ(sums[1], l2) << n;
  }
}

}  // namespace
}  // namespace tavolk::vector_store
