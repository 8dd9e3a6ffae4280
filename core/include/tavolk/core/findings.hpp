// The builders every engine assembles its health findings with, the text helpers that
// format their evidence values, and the order of a findings list.
//
// A finding is built in one chain of value operations: a constructor sets rule, severity,
// title and detail; evidence pairs are appended in the order they are shown; the view is set
// last (insight_with_view, insight.hpp); the finished record goes onto the list, which is
// sorted once after the last finding with sort_insights.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/insight.hpp"

namespace tavolk {

// A finding with a title formatted by the caller (taken over); no evidence, no view.
Insight insight_with_title(std::string_view rule, Severity severity, std::string title,
                           std::string_view detail);
// A finding whose title is a fixed text; no evidence, no view.
Insight insight_with_static_title(std::string_view rule, Severity severity, std::string_view title,
                                  std::string_view detail);

// Each appends one (label, value) pair after the pairs already there; a label may repeat.
Insight insight_evidence(Insight insight, std::string_view label, std::string value);
Insight insight_evidence_display(Insight insight, std::string_view label, std::string_view value);
// The process id in decimal, "-" in front of a negative one.
Insight insight_evidence_pid(Insight insight, std::string_view label, std::int32_t pid);
// The number as int_to_string writes it.
Insight insight_evidence_number(Insight insight, std::string_view label, std::int64_t number);

// A stable sort by severity, critical first; findings of one severity keep their order.
void sort_insights(std::vector<Insight>& insights);

// The texts with `separator` between neighbours; "" for none.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);
// Plain decimal: "-" for a negative number, no grouping (1234567 -> "1234567").
std::string int_to_string(std::int64_t number);
// Decimal with "," before every group of three digits from the right (1234567 ->
// "1,234,567"). Meant for counts; a negative number keeps its "-" in front of the digits.
std::string group_thousands(std::int64_t count);
// `value` in fixed point with `decimals` decimals, rounded to the nearest, no grouping
// (93.5 with 1 -> "93.5"); "nan" or "inf" for a value that is not finite.
std::string format_fixed(double value, int decimals);
// The query on one line: runs of Unicode white space become one blank, blanks at both ends
// are dropped; past 80 characters the first 80 followed by "…" (cut between characters).
std::string compact_query(std::string_view query);
// "{} GB" / "{} MB" with one decimal from 2^30 / 2^20 bytes on, else "{} kB" with none.
std::string format_size(std::int64_t bytes);
// "{} s" with two decimals from 1000 ms on, else "{} ms" with one decimal.
std::string format_mean_time(double milliseconds);

}  // namespace tavolk
