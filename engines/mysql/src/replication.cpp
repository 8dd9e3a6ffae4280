/*
 * Reports the state of replication as JSON, one object per row of the server's status statement.
 * Keys come from the column names in the result, so nothing here depends on which columns a server
 * version sends or in what order. Values stay text.
 */
#include <algorithm>

#include "tavolk/core/text.hpp"
#include "views.hpp"

namespace tavolk::mysql {

// The MariaDB form lists every named connection, not just the default one.
std::string_view mysql_replication_statement(const ServerInfo& server) {
  return server.flavor == "MariaDB" ? "SHOW ALL SLAVES STATUS" : "SHOW REPLICA STATUS";
}

// NULL cells are left out, so a missing key means NULL, not an empty text.
json::Value mysql_channel_from_row(const std::vector<std::string>& columns, const Row& row) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::optional<std::string> text = cell_text_at(row, i);
    if (!text) continue;
    pairs.emplace_back(to_valid_utf8(columns[i]), std::move(*text));
  }
  // Stability matters: equal names stay in column order, so the loop below can keep the last.
  // Columns a=1, b=2, a=3 give a=3, b=2.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object channel;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;  // keep the last
    channel.set(std::move(pairs[i].first), json::Value(std::move(pairs[i].second)));
  }
  return channel;
}

Result<json::Value> mysql_replication_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  // Not unwrapped with TAVOLK_TRY: a failed statement becomes a normal reply with "available"
  // false and the error's text, while failing to get a connection is still returned as an error.
  auto status = view_query(*connection, mysql_replication_statement(session.server()),
                           session.view_deadline());
  json::Array channels;
  if (!status)
    return json::Object{
        {"channels", std::move(channels)}, {"available", false}, {"error", status.error().text()}};
  for (const Row& row : status->rows)
    channels.push_back(mysql_channel_from_row(status->columns, row));
  return json::Object{{"channels", std::move(channels)}, {"available", true}, {"error", nullptr}};
}

}  // namespace tavolk::mysql
