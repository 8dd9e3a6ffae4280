// The shortest decimal form of a double, for the writer and for the reader's check of whether a
// number's text must be kept. Private to the JSON module.
#pragma once

#include <cstdint>

namespace tavolk::json::detail {

// `significand` * 10^`exponent`, the significand without trailing zeros.
struct ShortestDecimal {
  std::uint64_t significand;
  int exponent;
};

// Of the decimals with the fewest significant digits that read back as `value`, the one
// closest to it (the even one on a tie). REQUIRES: `value` is finite and positive.
ShortestDecimal shortest_decimal(double value);

}  // namespace tavolk::json::detail
