// A health finding of an overview, and the builders the engines use to make findings.
// Inside a report a finding is {"rule", "severity", "title", "detail", "evidence", "view"}.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk {

enum class Severity : std::uint8_t { Critical, Warning, Info };
std::string_view severity_name(Severity severity);

struct Insight {
  std::string rule;  // "postgres.blocked_sessions"
  Severity severity = Severity::Info;
  std::string title;
  std::string detail;
  std::vector<std::pair<std::string, std::string>> evidence;  // (label, value)
  std::optional<std::string> view;  // the id of the view that shows the details
  bool operator==(const Insight&) const = default;
};

// Points the finding at one of the engine's views, replacing an earlier view.
Insight insight_with_view(Insight insight, std::string_view view);
json::Value insight_to_value(const Insight& insight);

}  // namespace tavolk
