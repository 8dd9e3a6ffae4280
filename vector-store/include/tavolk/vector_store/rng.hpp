// SplitMix64, the published generator: the state advances by a fixed increment before each
// output is mixed from it. The recall benchmark samples its queries with it, so a seed picks
// the same queries on every machine.
//
// Thread safety: one generator per thread.
#pragma once

#include <cstdint>

namespace tavolk::vector_store {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

}  // namespace tavolk::vector_store
