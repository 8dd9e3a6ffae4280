/*
 * Builds the findings shown to the user and formats the numbers and queries quoted in them. A
 * finding starts from one of the title functions, passes through the evidence functions, which
 * take it by value and return it with one more pair, and is put in order by sort_insights. The
 * formatters are independent and keep no state.
 */
#include "tavolk/core/findings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tavolk/core/text.hpp"

namespace tavolk {

namespace {

// A query is shown with at most this many characters in a finding's evidence.
constexpr std::size_t kCompactQueryCharacters = 80;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

constexpr double kKibibyte = 1024.0;
constexpr double kMebibyte = 1048576.0;
constexpr double kGibibyte = 1073741824.0;

}  // namespace

Insight insight_with_title(std::string_view rule, Severity severity, std::string title,
                           std::string_view detail) {
  Insight insight;
  insight.rule = std::string(rule);
  insight.severity = severity;
  insight.title = std::move(title);
  insight.detail = std::string(detail);
  return insight;
}

Insight insight_with_static_title(std::string_view rule, Severity severity, std::string_view title,
                                  std::string_view detail) {
  return insight_with_title(rule, severity, std::string(title), detail);
}

// Pairs stay in the order they are added. Moving the finding in and using the result avoids
// copying it at each link of a chain.
Insight insight_evidence(Insight insight, std::string_view label, std::string value) {
  insight.evidence.emplace_back(std::string(label), std::move(value));
  return insight;
}

Insight insight_evidence_display(Insight insight, std::string_view label, std::string_view value) {
  return insight_evidence(std::move(insight), label, std::string(value));
}

Insight insight_evidence_pid(Insight insight, std::string_view label, std::int32_t pid) {
  return insight_evidence(std::move(insight), label, std::to_string(pid));
}

Insight insight_evidence_number(Insight insight, std::string_view label, std::int64_t number) {
  return insight_evidence(std::move(insight), label, int_to_string(number));
}

// The lowest severity value comes first. The sort is stable, so findings of equal severity keep
// the order in which they were added.
void sort_insights(std::vector<Insight>& insights) {
  std::stable_sort(insights.begin(), insights.end(), [](const Insight& a, const Insight& b) {
    return static_cast<int>(a.severity) < static_cast<int>(b.severity);
  });
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

std::string int_to_string(std::int64_t number) {
  return std::to_string(number);
}

std::string group_thousands(std::int64_t count) {
  // The magnitude as unsigned, so that the most negative number has digits too.
  std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (count < 0) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits is left: 1234567 gets one before the 2 and
    // one before the 5, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  // The largest double has 309 digits before the point, so sign, point and up to 88 decimals still
  // fit; snprintf would cut off anything longer.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Collapses each run of whitespace to one blank and drops it at either end. A blank is held back
// until more text follows, so a query of exactly 80 characters with trailing blanks gets no
// ellipsis. Characters are code points, not bytes, and a multi-byte one is copied whole.
std::string compact_query(std::string_view query) {
  std::string out;
  out.reserve(std::min(query.size(), kCompactQueryCharacters * 4 + kEllipsis.size()));
  std::size_t characters = 0;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(query, i);
    if (is_unicode_whitespace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      if (characters == kCompactQueryCharacters) return out + std::string(kEllipsis);
      out += ' ';
      ++characters;
      pending_blank = false;
    }
    if (characters == kCompactQueryCharacters) return out + std::string(kEllipsis);
    out.append(query.substr(start, i - start));
    ++characters;
  }
  return out;
}

// The unit is chosen before rounding, so 1048575 bytes is shown as 1024 kB, not 1.0 MB. Negative
// sizes fall through to kB.
std::string format_size(std::int64_t bytes) {
  double value = static_cast<double>(bytes);
  if (bytes >= static_cast<std::int64_t>(kGibibyte))
    return format_fixed(value / kGibibyte, 1) + " GB";
  if (bytes >= static_cast<std::int64_t>(kMebibyte))
    return format_fixed(value / kMebibyte, 1) + " MB";
  return format_fixed(value / kKibibyte, 0) + " kB";
}

std::string format_mean_time(double milliseconds) {
  // 1500 gives 1.50 s; just below the limit, 999.96 rounds to 1000.0 ms.
  if (milliseconds >= 1000.0) return format_fixed(milliseconds / 1000.0, 2) + " s";
  return format_fixed(milliseconds, 1) + " ms";
}

}  // namespace tavolk
