#include "status.hpp"

#include "session.hpp"

namespace tavolk::mysql {

std::string mysql_schema_filter(const std::optional<std::string>& database,
                                std::string_view column) {
  std::string out(column);
  if (!database) {
    out += " NOT IN ('mysql', 'sys', 'performance_schema', 'information_schema')";
    return out;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += " = CONVERT(0x";
  for (unsigned char c : *database) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  out += " USING utf8mb4)";
  return out;
}

StatusMap mysql_name_values_from_rows(const std::vector<Row>& rows) {
  StatusMap map;
  for (const Row& row : rows) {
    if (row.empty()) continue;
    std::optional<std::string> name = mysql_cell_text(row[0]);
    if (!name) continue;
    std::string value = cell_text_at(row, 1).value_or("");
    map.insert_or_assign(std::move(*name), std::move(value));
  }
  return map;
}

Result<StatusMap> mysql_name_values(Connection& connection, std::string_view sql,
                                    Deadline deadline) {
  QueryResult result = TAVOLK_TRY(view_query(connection, sql, deadline));
  return mysql_name_values_from_rows(result.rows);
}

Result<StatusMap> mysql_global_status(Connection& connection, Deadline deadline) {
  return mysql_name_values(connection, "SHOW GLOBAL STATUS", deadline);
}

std::string mysql_global_variables_statement(const std::vector<std::string>& names) {
  std::string sql = "SHOW GLOBAL VARIABLES WHERE Variable_name IN (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "'" + names[i] + "'";
  }
  sql += ")";
  return sql;
}

Result<StatusMap> mysql_global_variables(Connection& connection,
                                         const std::vector<std::string>& names, Deadline deadline) {
  return mysql_name_values(connection, mysql_global_variables_statement(names), deadline);
}

}  // namespace tavolk::mysql
