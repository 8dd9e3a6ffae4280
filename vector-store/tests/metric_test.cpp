// The distance kernels come in sets for SSE2, AVX2 and AVX-512, one chosen at run time. Every
// set is measured here, not only the one in use, each as a test of its own that is skipped
// where this processor lacks the set: the portable (SSE2) f32 kernels give the eight-lane sum
// written out plainly (component 8t+j in lane j, lanes added 0 to 7, the rest one by one),
// every other kernel agrees with the exact sum of its terms within float rounding, and an int8
// pair gives each node's own sum to the bit.
#include "tavolk/vector_store/metric.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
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

// One set of kernels per test; a set this processor does not run is skipped, so that a missing
// one shows as such rather than as passed.
class EverySet : public testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    if (!kernel_set_supported(GetParam()))
      GTEST_SKIP() << "this processor does not run the " << kernel_set_name(GetParam())
                   << " kernels";
  }
  const DistanceKernels& kernels() const { return distance_kernels(GetParam()); }
  std::string name() const { return std::string(kernel_set_name(GetParam())); }
};

INSTANTIATE_TEST_SUITE_P(Sets, EverySet, testing::ValuesIn(kAllSets),
                         [](const testing::TestParamInfo<KernelSet>& info) {
                           return std::string(kernel_set_name(info.param));
                         });

TEST_P(EverySet, F32AgreesWithThePortableOneWithinRounding) {
  const DistanceKernels& portable = distance_kernels(KernelSet::Sse2);
  ASSERT_EQ(kernels().set, GetParam());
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
    EXPECT_NEAR(kernels().dot_f32(a.data(), b.data(), n), portable.dot_f32(a.data(), b.data(), n),
                rounding_bound(n, dot_magnitude))
        << name() << " n " << n;
    EXPECT_NEAR(kernels().l2_f32(a.data(), b.data(), n), portable.l2_f32(a.data(), b.data(), n),
                rounding_bound(n, l2_magnitude))
        << name() << " n " << n;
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
TEST_P(EverySet, NoKernelReadsPastTheLastComponent) {
  GuardedPage first, second, third;
  ASSERT_TRUE(first.ready() && second.ready() && third.ready());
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
    EXPECT_EQ(kernels().dot_f32(a, b, n), 0.5f * count) << name() << " n " << n;
    EXPECT_EQ(kernels().l2_f32(a, b, n), 0.25f * count) << name() << " n " << n;
    EXPECT_EQ(kernels().dot_int8(b, codes, 0.5f, n), 0.5f * count) << name() << " n " << n;
    EXPECT_EQ(kernels().l2_int8(a, codes, 0.25f, n), 0.25f * count) << name() << " n " << n;
  }
}

// The terms as if each code were scaled before use, in single precision: u = code·scale, then
// u·q for dot and (q − u)² with q − u rounded for l2. The sum of those terms may be taken in any
// order, with fused multiply-adds, and for dot with the scale applied once to the sum of
// code·q, so it must lie within rounding of the exact sum.
TEST_P(EverySet, Int8AgreesWithTheExactSumOfItsTermsWithinRounding) {
  SplitMix64 rng(7);
  for (std::size_t n : kDimensions) {
    std::vector<float> q = random_components(rng, n);
    std::vector<std::int8_t> codes(n);
    for (auto& code : codes)
      code = static_cast<std::int8_t>(static_cast<int>(rng.next() % 256) - 128);
    // A large component, so that a lane the kernel drops or counts twice shows.
    q[n / 2] *= 1000.0f;
    const float scale = 0.0123f;
    double dot = 0, dot_magnitude = 0, l2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      float u = static_cast<float>(codes[i]) * scale;
      dot += static_cast<double>(u) * q[i];
      dot_magnitude += std::abs(static_cast<double>(u) * q[i]);
      float d = q[i] - u;
      l2 += static_cast<double>(d) * d;
    }
    EXPECT_NEAR(kernels().dot_int8(q.data(), codes.data(), scale, n), dot,
                rounding_bound(n, dot_magnitude))
        << name() << " n " << n;
    EXPECT_NEAR(kernels().l2_int8(q.data(), codes.data(), scale, n), l2, rounding_bound(n, l2))
        << name() << " n " << n;
  }
}

// Measured in a pair, each node keeps its own sum to the bit, whichever side it is on: a
// search's distances do not depend on how its nodes were grouped.
TEST_P(EverySet, Int8PairGivesEachNodeItsOwnSumToTheBit) {
  SplitMix64 rng(11);
  for (std::size_t n : kDimensions) {
    std::vector<float> q = random_components(rng, n);
    std::vector<std::int8_t> codes(n);
    for (auto& code : codes)
      code = static_cast<std::int8_t>(static_cast<int>(rng.next() % 256) - 128);
    std::vector<std::int8_t> other(codes.rbegin(), codes.rend());
    const float scale = 0.0123f, other_scale = 0.37f;
    float dot = kernels().dot_int8(q.data(), codes.data(), scale, n);
    float l2 = kernels().l2_int8(q.data(), codes.data(), scale, n);
    float dot_other = kernels().dot_int8(q.data(), other.data(), other_scale, n);
    float l2_other = kernels().l2_int8(q.data(), other.data(), other_scale, n);
    float sums[2];
    kernels().dot_int8_pair(q.data(), codes.data(), scale, other.data(), other_scale, n, sums);
    EXPECT_EQ(sums[0], dot) << name() << " n " << n;
    EXPECT_EQ(sums[1], dot_other) << name() << " n " << n;
    kernels().l2_int8_pair(q.data(), other.data(), other_scale, codes.data(), scale, n, sums);
    EXPECT_EQ(sums[0], l2_other) << name() << " n " << n;
    EXPECT_EQ(sums[1], l2) << name() << " n " << n;
  }
}

// Values that are not finite give the same result in every set, whatever the dimension: the
// lanes past the last component take no part in the sum (with an infinite scale, l2 of a lane
// of zeros would be 0 − 0·∞, NaN), and every term of a component does.
TEST_P(EverySet, NonFiniteValuesGiveTheExactSumsResult) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float q;   // every query component
    int code;  // every code
    float scale;
    float last_q;  // the last query component
    float dot;     // the expected results
    float l2;
  } cases[] = {
      {"infinite scale", 1, 3, inf, 1, inf, inf},
      {"negative infinite scale", 1, 3, -inf, 1, -inf, inf},
      {"huge scale overflows", 1, 3, 3e38f, 1, inf, inf},
      {"infinite last component", 1, 3, 0.5f, inf, inf, inf},
      {"negative infinite last component", 1, 3, 0.5f, -inf, -inf, inf},
      {"NaN scale", 1, 3, nan, 1, nan, nan},
      {"NaN last component", 1, 3, 0.5f, nan, nan, nan},
      {"zero code times an infinite scale", 1, 0, inf, 1, nan, nan},
  };
  auto same = [](float got, float want) {
    return std::isnan(want) ? std::isnan(got) : got == want;
  };
  for (const auto& c : cases) {
    for (std::size_t n : kDimensions) {
      std::vector<float> q(n, c.q);
      q[n - 1] = c.last_q;
      std::vector<std::int8_t> codes(n, static_cast<std::int8_t>(c.code));
      const float dot = kernels().dot_int8(q.data(), codes.data(), c.scale, n);
      const float l2 = kernels().l2_int8(q.data(), codes.data(), c.scale, n);
      EXPECT_TRUE(same(dot, c.dot)) << name() << " " << c.name << " n " << n << ": dot " << dot;
      EXPECT_TRUE(same(l2, c.l2)) << name() << " " << c.name << " n " << n << ": l2 " << l2;
      float sums[2];
      kernels().l2_int8_pair(q.data(), codes.data(), c.scale, codes.data(), 1.0f, n, sums);
      EXPECT_TRUE(same(sums[0], c.l2)) << name() << " " << c.name << " n " << n;
      kernels().dot_int8_pair(q.data(), codes.data(), 1.0f, codes.data(), c.scale, n, sums);
      EXPECT_TRUE(same(sums[1], c.dot)) << name() << " " << c.name << " n " << n;
    }
  }
  // f32: an infinite component, and infinities that cancel.
  for (std::size_t n : kDimensions) {
    std::vector<float> a(n, 1.0f), b(n, 0.5f);
    a[n - 1] = inf;
    EXPECT_EQ(kernels().dot_f32(a.data(), b.data(), n), inf) << name() << " n " << n;
    EXPECT_EQ(kernels().l2_f32(a.data(), b.data(), n), inf) << name() << " n " << n;
    b[n - 1] = inf;
    EXPECT_TRUE(std::isnan(kernels().l2_f32(a.data(), b.data(), n))) << name() << " n " << n;
  }
}

// The free functions follow the set selected.
TEST_P(EverySet, ASelectedSetIsTheOneInUse) {
  const KernelSet chosen = distance_kernels().set;
  std::vector<float> a(37, 0.1f), b(37, 0.3f);
  ASSERT_TRUE(select_kernel_set(GetParam()));
  EXPECT_EQ(distance_kernels().set, GetParam());
  EXPECT_EQ(dot_f32(a.data(), b.data(), a.size()),
            distance_kernels(GetParam()).dot_f32(a.data(), b.data(), a.size()));
  ASSERT_TRUE(select_kernel_set(chosen));
}

}  // namespace
}  // namespace tavolk::vector_store
