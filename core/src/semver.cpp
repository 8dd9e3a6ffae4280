/*
 * Parses semantic version text, writes it back out and puts versions in order. Parsing cuts the
 * text from the right, first the build metadata, then the pre-release, and last the three numbers,
 * and a malformed part rejects the whole text. The ordering runs the other way, from the major
 * number to the build metadata, so two versions compare equal only when all their parts match.
 */
#include "tavolk/core/semver.hpp"

#include <algorithm>

namespace tavolk {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits only, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty identifier fails, which rules out empty text, "a..b" and a trailing dot.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    // With the flag set "rc.01" is refused, but "0a" passes because it is not all digits.
    if (numeric_without_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare by value (a longer run of significant digits is larger), then
// by their full length so that "1" and "01" in build metadata still differ.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For all zeros the search returns npos, which min turns into the full size, leaving an empty
  // view. Comparing text instead of converting it allows any number of digits: "007" against "10"
  // becomes "7" against "10", and the shorter is less.
  std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

// The first difference decides: digits rank below other identifiers, so "alpha.1" comes before
// "alpha.beta". If one list is a prefix of the other, the shorter is less.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool na = all_digits(a[i]);
    bool nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part must come off first because it may contain a hyphen: in "1.0.0+a-b" the search
  // for a dash would otherwise find a pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(start, last ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    start = dot + 1;
  }
  return v;
}

std::string semver_text(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // The lead character goes before the first identifier only, so "rc" and "1" become "-rc.1" and
  // an empty list adds nothing.
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', v.pre_release);
  join('+', v.build);
  return out;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases, 1.0.0-rc.1 before 1.0.0. The list comparison below
  // would say the opposite, since it puts an empty list first.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace tavolk
