// Semantic versions (Semantic Versioning 2.0.0): the running program's version and the
// version stamps of the profile are parsed and ranked with these.
//
// Ranking goes major, minor, patch as numbers, then the pre-release (a version with one
// ranks below the same version without), then the build metadata. Build metadata is ranked
// too, so two versions that differ only in it are never equal: its identifiers are compared
// like pre-release identifiers (numeric ones by value, below alphanumeric ones, which compare
// by their ASCII bytes; a longer list ranks above a prefix of it), and a version without
// build metadata ranks below one with it, the empty list being a prefix of every other.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolk {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::vector<std::string> build;        // the dot-separated identifiers after "+"

  bool operator==(const SemVer&) const = default;
};

// The version written in `text`, or nullopt when the text is not exactly one semantic
// version: three numeric parts without leading zeros that fit in 64 bits, an optional
// pre-release of non-empty [0-9A-Za-z-] identifiers (numeric ones without leading zeros) and
// optional build metadata of non-empty [0-9A-Za-z-] identifiers. No white space, no "v".
std::optional<SemVer> parse_semver(std::string_view text);

// The canonical text ("1.0.0-dev.1+build.5").
std::string semver_text(const SemVer& version);

// Precedence as described above; a total order.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tavolk
