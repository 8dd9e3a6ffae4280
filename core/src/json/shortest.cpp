// Shortest round-trip digits by the rounding-interval method: the interval of reals that read
// back as the double is scaled by a power of ten chosen so that it holds at most a few
// integers, those integers are tested against its ends, and the closest wins. The scaling
// multiplies by a 126-bit power of ten rounded up (powers_of_ten.inc, computed exactly by
// make_powers_of_ten.py) and rounds the 128-bit product to odd, which keeps the comparisons
// with the interval's ends exact.
#include "shortest.hpp"

#include <bit>
#include <cstring>

namespace tavolk::json::detail {

namespace {

constexpr int kMinK = -324;

struct PowerOfTen {
  std::uint64_t high;  // g >> 63
  std::uint64_t low;   // g & (2^63 - 1)
};

constexpr PowerOfTen kPowersOfTen[] = {
#include "powers_of_ten.inc"
};

using Wide = unsigned __int128;

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)), in fixed point; exact
// for every exponent a double has (the generator checks the last against exact arithmetic,
// the tests the shortest digits that all three lead to).
constexpr int floor_log10_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083) >> 41);
}
constexpr int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083 - 274743187321) >> 41);
}
constexpr int floor_log2_pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741) >> 38);
}

// (g * cp) / 2^127 rounded to odd: its floor, with the lowest bit set when anything was cut.
// With g = high * 2^63 + low, g * cp = (high * cp) * 2^63 + low * cp; the lowest bits of the
// two products are left out, which the +1 in g makes up for.
inline std::uint64_t round_to_odd(const PowerOfTen& g, std::uint64_t cp) {
  const Wide high = static_cast<Wide>(g.high) * cp;
  const auto x1 = static_cast<std::uint64_t>((static_cast<Wide>(g.low) * cp) >> 64);
  const auto y0 = static_cast<std::uint64_t>(high);
  const auto y1 = static_cast<std::uint64_t>(high >> 64);
  const std::uint64_t z = (y0 >> 1) + x1;
  constexpr std::uint64_t kMask63 = (std::uint64_t{1} << 63) - 1;
  return (y1 + (z >> 63)) | (((z & kMask63) + kMask63) >> 63);
}

// The digits for c * 2^q, `dk` added to the power of ten (for the tiniest subnormals, whose
// c was scaled by ten).
ShortestDecimal to_decimal(int q, std::uint64_t c, int dk) {
  constexpr std::uint64_t kMinC = std::uint64_t{1} << 52;
  constexpr int kMinQ = -1074;
  const std::uint64_t odd = c & 1;  // an odd c's interval leaves out its ends
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kMinC || q == kMinQ) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // The lowest double of a binade: the gap below is half the gap above.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const PowerOfTen& g = kPowersOfTen[k - kMinK];
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);
  const std::uint64_t s = vb >> 2;
  if (s >= 10) {
    // One digit fewer: the multiples of ten around s. The interval is narrower than ten units
    // of 10^k, so it holds at most one of them, and a shorter form still would be one too.
    const std::uint64_t sp10 = s / 10 * 10;
    const std::uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + odd <= sp10 << 2;
    const bool wpin = (tp10 << 2) + odd <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k + dk};
  }
  const std::uint64_t t = s + 1;
  const bool uin = vbl + odd <= s << 2;
  const bool win = (t << 2) + odd <= vbr;
  if (uin != win) return {uin ? s : t, k + dk};
  // Both in the interval: the closer, the even one on a tie.
  const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k + dk};
}

ShortestDecimal without_trailing_zeros(ShortestDecimal d) {
  if (d.significand == 0) return d;
  while (d.significand % 10 == 0) {
    d.significand /= 10;
    ++d.exponent;
  }
  return d;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>(bits >> 52) & 0x7ff;
  int q = -1074;
  std::uint64_t c = fraction;
  int dk = 0;
  if (biased != 0) {
    q = biased - 1075;
    c = fraction | std::uint64_t{1} << 52;
    // An integer below 2^53 is its own shortest form.
    if (q < 0 && q > -53) {
      const std::uint64_t whole = c >> -q;
      if (whole << -q == c) return without_trailing_zeros({whole, 0});
    }
  } else if (fraction < 3) {
    // The three smallest subnormals have too few bits for the interval to hold a digit.
    c = fraction * 10;
    dk = -1;
  }
  return without_trailing_zeros(to_decimal(q, c, dk));
}

}  // namespace tavolk::json::detail
