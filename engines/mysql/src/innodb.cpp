#include <algorithm>

#include "status.hpp"
#include "views.hpp"

namespace tavolk::mysql {

std::vector<std::pair<std::string, std::string>> innodb_metrics(const StatusMap& status) {
  std::vector<std::pair<std::string, std::string>> metrics;
  for (const auto& [name, value] : status)
    if (name.compare(0, 7, "Innodb_") == 0) metrics.emplace_back(name, value);
  std::sort(metrics.begin(), metrics.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return metrics;
}

Result<json::Value> mysql_innodb_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  Deadline deadline = session.view_deadline();
  StatusMap status = TAVOLK_TRY(mysql_global_status(*connection, deadline));
  json::Array metrics;
  for (auto& [name, value] : innodb_metrics(status))
    metrics.emplace_back(json::Array{json::Value(name), json::Value(value)});
  json::Value report(nullptr), report_error(nullptr);
  auto monitor = view_query(*connection, "SHOW ENGINE INNODB STATUS", deadline);
  if (!monitor) {
    report_error = monitor.error().text();
  } else if (!monitor->rows.empty()) {
    report = optional_text(cell_text_at(monitor->rows.front(), 2));
  }
  return json::Object{{"metrics", std::move(metrics)},
                      {"status", std::move(report)},
                      {"status_error", std::move(report_error)}};
}

}  // namespace tavolk::mysql
