/*
 * Names severities, attaches a view to an insight and turns an insight into a JSON object.
 */
#include "tavolk/core/insight.hpp"

namespace tavolk {

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Critical: return "critical";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer, which then
  // reads as "info".
  return "info";
}

Insight insight_with_view(Insight insight, std::string_view view) {
  insight.view = std::string(view);
  return insight;
}

json::Value insight_to_value(const Insight& insight) {
  json::Array evidence;
  // Each pair becomes a two-element array, so the order and any repeated labels survive.
  for (const auto& [label, value] : insight.evidence)
    evidence.push_back(json::Value(json::Array{json::Value(label), json::Value(value)}));
  json::Object out;
  out.set("rule", insight.rule);
  out.set("severity", severity_name(insight.severity));
  out.set("title", insight.title);
  out.set("detail", insight.detail);
  out.set("evidence", std::move(evidence));
  // The key is written even without a view, as null.
  out.set("view", insight.view ? json::Value(*insight.view) : json::Value());
  return json::Value(std::move(out));
}

}  // namespace tavolk
