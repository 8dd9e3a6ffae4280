// The distance kernels come in sets for SSE2, AVX2 and AVX-512, one chosen at run time. Every
// set this processor runs is measured here, not only the one in use: the portable (SSE2) set
// gives the eight-lane sum written out plainly (component 8t+j in lane j, lanes added 0 to 7,
// the rest one by one), the wider f32 kernels agree with it within float rounding, and every
// int8 kernel gives the eight-lane sum to the bit.
#include "tavolk/vector_store/metric.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavolk/vector_store/rng.hpp"

namespace tavolk::vector_store {
namespace {

constexpr KernelSet kAllSets[] = {KernelSet::Sse2, KernelSet::Avx2, KernelSet::Avx512};

// Dimensions around the lane widths (8, 16) and their multiples, and the two common sizes.
constexpr std::size_t kDimensions[] = {1,  3,  7,   8,   9,   15,  16,  17,  31,  33, 63,
                                       64, 65, 100, 127, 128, 129, 255, 767, 768, 769};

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

std::vector<float> random_components(SplitMix64& rng, std::size_t n) {
  std::vector<float> values(n);
  for (float& x : values) x = static_cast<float>(rng.next() % 20001) / 10000.0f - 1.0f;
  return values;
}

// How far two float sums of n terms, taken in any order and with or without fused
// multiply-adds, can lie apart: each is within n units of rounding of Σ|term| of the exact sum.
double rounding_bound(std::size_t n, double magnitude) {
  return 2.0 * static_cast<double>(n + 1) * std::ldexp(1.0, -24) * magnitude;
}

TEST(DistanceKernels, TheWidestSetThisProcessorRunsIsInUse) {
  KernelSet widest = KernelSet::Sse2;
  for (KernelSet set : kAllSets)
    if (kernel_set_supported(set)) widest = set;
  EXPECT_TRUE(kernel_set_supported(KernelSet::Sse2));
  EXPECT_EQ(distance_kernels().set, widest) << kernel_set_name(widest);
}

TEST(DistanceKernels, PortableF32EqualsTheEightLaneSumToTheBit) {
  SplitMix64 rng(3);
  const DistanceKernels& portable = distance_kernels(KernelSet::Sse2);
  for (std::size_t n : kDimensions) {
    std::vector<float> a = random_components(rng, n), b = random_components(rng, n);
    EXPECT_EQ(portable.dot_f32(a.data(), b.data(), n),
              eight_lanes(n, [&](std::size_t i) { return a[i] * b[i]; }))
        << n;
    EXPECT_EQ(portable.l2_f32(a.data(), b.data(), n), eight_lanes(n,
                                                                  [&](std::size_t i) {
                                                                    float d = a[i] - b[i];
                                                                    return d * d;
                                                                  }))
        << n;
  }
}

TEST(DistanceKernels, EveryF32SetAgreesWithThePortableOneWithinRounding) {
  const DistanceKernels& portable = distance_kernels(KernelSet::Sse2);
  for (KernelSet set : kAllSets) {
    if (!kernel_set_supported(set)) continue;
    const DistanceKernels& kernels = distance_kernels(set);
    ASSERT_EQ(kernels.set, set);
    SplitMix64 rng(5);
    for (std::size_t n : kDimensions) {
      std::vector<float> a = random_components(rng, n), b = random_components(rng, n);
      // A few large components, so that a lane the kernel drops or counts twice shows.
      a[n / 2] *= 1000.0f;
      b[n - 1] *= -300.0f;
      double dot_magnitude = 0, l2_magnitude = 0;
      for (std::size_t i = 0; i < n; ++i) {
        dot_magnitude += std::abs(static_cast<double>(a[i]) * b[i]);
        l2_magnitude += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
      }
      EXPECT_NEAR(kernels.dot_f32(a.data(), b.data(), n), portable.dot_f32(a.data(), b.data(), n),
                  rounding_bound(n, dot_magnitude))
          << kernel_set_name(set) << " n " << n;
      EXPECT_NEAR(kernels.l2_f32(a.data(), b.data(), n), portable.l2_f32(a.data(), b.data(), n),
                  rounding_bound(n, l2_magnitude))
          << kernel_set_name(set) << " n " << n;
    }
  }
}

// One page of readable memory followed by one that cannot be read.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* mapped =
        mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED && mprotect(static_cast<char*>(mapped) + size_, size_, PROT_NONE) == 0)
      base_ = static_cast<char*>(mapped);
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * size_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  bool ready() const { return base_ != nullptr; }
  // The last n elements of the readable page.
  template <class T>
  T* last(std::size_t n) {
    return reinterpret_cast<T*>(base_ + size_) - n;
  }

 private:
  std::size_t size_;
  char* base_ = nullptr;
};

// Vectors that end exactly where readable memory ends: a kernel that loads a whole register
// past the last component faults here.
TEST(DistanceKernels, NoKernelReadsPastTheLastComponent) {
  GuardedPage first, second, third;
  ASSERT_TRUE(first.ready() && second.ready() && third.ready());
  for (KernelSet set : kAllSets) {
    if (!kernel_set_supported(set)) continue;
    const DistanceKernels& kernels = distance_kernels(set);
    for (std::size_t n : kDimensions) {
      float* a = first.last<float>(n);
      float* b = second.last<float>(n);
      auto* codes = third.last<std::int8_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a[i] = 1.0f;
        b[i] = 0.5f;
        codes[i] = 2;
      }
      const auto count = static_cast<float>(n);
      EXPECT_EQ(kernels.dot_f32(a, b, n), 0.5f * count) << kernel_set_name(set) << " n " << n;
      EXPECT_EQ(kernels.l2_f32(a, b, n), 0.25f * count) << kernel_set_name(set) << " n " << n;
      EXPECT_EQ(kernels.dot_int8(b, codes, 0.5f, n), 0.5f * count) << kernel_set_name(set);
      EXPECT_EQ(kernels.l2_int8(a, codes, 0.25f, n), 0.25f * count) << kernel_set_name(set);
    }
  }
}

TEST(DistanceKernels, EveryInt8SetEqualsTheEightLaneSumToTheBit) {
  for (KernelSet set : kAllSets) {
    if (!kernel_set_supported(set)) continue;
    const DistanceKernels& kernels = distance_kernels(set);
    SplitMix64 rng(7);
    for (std::size_t n : kDimensions) {
      std::vector<float> q = random_components(rng, n);
      std::vector<std::int8_t> codes(n);
      for (auto& code : codes)
        code = static_cast<std::int8_t>(static_cast<int>(rng.next() % 256) - 128);
      const float scale = 0.0123f;
      float dot = eight_lanes(
          n, [&](std::size_t i) { return (static_cast<float>(codes[i]) * scale) * q[i]; });
      float l2 = eight_lanes(n, [&](std::size_t i) {
        float d = q[i] - static_cast<float>(codes[i]) * scale;
        return d * d;
      });
      EXPECT_EQ(kernels.dot_int8(q.data(), codes.data(), scale, n), dot)
          << kernel_set_name(set) << " n " << n;
      EXPECT_EQ(kernels.l2_int8(q.data(), codes.data(), scale, n), l2)
          << kernel_set_name(set) << " n " << n;
      // Measured in a pair, each node keeps its own sum to the bit, whichever side it is on.
      std::vector<std::int8_t> other(codes.rbegin(), codes.rend());
      const float other_scale = 0.37f;
      float dot_other = kernels.dot_int8(q.data(), other.data(), other_scale, n);
      float l2_other = kernels.l2_int8(q.data(), other.data(), other_scale, n);
      float sums[2];
      kernels.dot_int8_pair(q.data(), codes.data(), scale, other.data(), other_scale, n, sums);
      EXPECT_EQ(sums[0], dot) << kernel_set_name(set) << " n " << n;
      EXPECT_EQ(sums[1], dot_other) << kernel_set_name(set) << " n " << n;
      kernels.l2_int8_pair(q.data(), other.data(), other_scale, codes.data(), scale, n, sums);
      EXPECT_EQ(sums[0], l2_other) << kernel_set_name(set) << " n " << n;
      EXPECT_EQ(sums[1], l2) << kernel_set_name(set) << " n " << n;
    }
  }
}

// The free functions follow the set selected.
TEST(DistanceKernels, ASelectedSetIsTheOneInUse) {
  const KernelSet chosen = distance_kernels().set;
  std::vector<float> a(37, 0.1f), b(37, 0.3f);
  for (KernelSet set : kAllSets) {
    if (!kernel_set_supported(set)) continue;
    ASSERT_TRUE(select_kernel_set(set));
    EXPECT_EQ(distance_kernels().set, set);
    EXPECT_EQ(dot_f32(a.data(), b.data(), a.size()),
              distance_kernels(set).dot_f32(a.data(), b.data(), a.size()));
  }
  ASSERT_TRUE(select_kernel_set(chosen));
}

}  // namespace
}  // namespace tavolk::vector_store
