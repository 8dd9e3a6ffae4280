#include <functional>
#include <unordered_map>

#include "status.hpp"
#include "views.hpp"

namespace tavolk::mysql {

std::string mysql_index_statement(const std::optional<std::string>& database) {
  return "SELECT TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, NON_UNIQUE, INDEX_TYPE, COLUMN_NAME, "
         "SUB_PART, COLLATION, CARDINALITY\n"
         "         FROM information_schema.STATISTICS WHERE " +
         mysql_schema_filter(database, "TABLE_SCHEMA") +
         " ORDER BY TABLE_SCHEMA, TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX";
}

std::string mysql_index_usage_statement(const std::optional<std::string>& database) {
  return "SELECT OBJECT_SCHEMA, OBJECT_NAME, INDEX_NAME, COUNT_READ FROM "
         "performance_schema.table_io_waits_summary_by_index_usage WHERE INDEX_NAME IS NOT NULL "
         "AND " +
         mysql_schema_filter(database, "OBJECT_SCHEMA");
}

namespace {

IndexKey key_of(const Row& row) {
  return {cell_text_at(row, 0).value_or(""), cell_text_at(row, 1).value_or(""),
          cell_text_at(row, 2).value_or("")};
}

}  // namespace

std::map<IndexKey, Index> indexes_from_rows(const std::vector<Row>& rows) {
  std::map<IndexKey, Index> indexes;
  for (const Row& row : rows) {
    IndexKey key = key_of(row);
    auto [it, inserted] = indexes.try_emplace(key);
    Index& index = it->second;
    if (inserted) {
      index.schema = std::get<0>(key);
      index.table = std::get<1>(key);
      index.name = std::get<2>(key);
      index.unique = mysql_cell_int(row, 3) == 0;
      index.kind = cell_text_at(row, 4).value_or("");
    }
    std::optional<std::string> column = cell_text_at(row, 5);
    std::string text;
    if (column) {
      text = mysql_quote_identifier(*column);
      if (std::optional<std::int64_t> prefix = mysql_cell_int(row, 6))
        text += "(" + std::to_string(*prefix) + ")";
      if (cell_text_at(row, 7) == "D") text += " DESC";
    } else {
      text = "<expression in " + index.name + ">";
    }
    index.columns.push_back(std::move(text));
    index.cardinality = mysql_cell_int(row, 8);
  }
  return indexes;
}

void apply_index_usage(std::map<IndexKey, Index>& indexes, const std::vector<Row>& usage_rows) {
  for (const Row& row : usage_rows) {
    auto it = indexes.find(key_of(row));
    if (it != indexes.end()) it->second.reads = mysql_cell_int(row, 3);
  }
}

bool mysql_index_covered(const Index& a, const Index& b) {
  if (a.unique) return false;
  if (a.name == b.name) return false;
  if (a.schema != b.schema || a.table != b.table) return false;
  if (a.kind != "BTREE" || b.kind != "BTREE") return false;
  if (a.columns.empty()) return false;
  for (const std::string& column : a.columns)
    if (!column.empty() && column.front() == '<') return false;
  if (b.columns.size() < a.columns.size()) return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i)
    if (a.columns[i] != b.columns[i]) return false;
  if (b.unique || b.columns.size() > a.columns.size()) return true;
  return b.name < a.name;
}

namespace {

// covered_by for the indexes [begin, end) of `list`, which are one table's. Only a BTREE index
// whose columns start with all of a's can cover a: each such start is listed with the indexes
// that have it, in list order, so that a is compared with those alone, the first that covers it
// found as a walk of the whole list would find it. A table of many indexes (a server may answer
// thousands) costs about as many comparisons as the indexes have columns, not the square of
// their number.
void cover_within_table(std::vector<Index>& list, std::size_t begin, std::size_t end) {
  std::unordered_map<std::size_t, std::vector<std::size_t>> starting_with;
  for (std::size_t b = begin; b < end; ++b) {
    if (list[b].kind != "BTREE") continue;
    std::size_t hash = 0;
    for (const std::string& column : list[b].columns) {
      hash = hash_combined(hash, std::hash<std::string>()(column));
      starting_with[hash].push_back(b);
    }
  }
  for (std::size_t a = begin; a < end; ++a) {
    std::size_t hash = 0;
    for (const std::string& column : list[a].columns)
      hash = hash_combined(hash, std::hash<std::string>()(column));
    auto candidates = starting_with.find(hash);
    if (candidates == starting_with.end()) continue;
    for (std::size_t b : candidates->second) {
      if (mysql_index_covered(list[a], list[b])) {
        list[a].covered_by = list[b].name;
        break;
      }
    }
  }
}

}  // namespace

std::vector<Index> indexes_with_coverage(const std::map<IndexKey, Index>& indexes) {
  std::vector<Index> list;
  list.reserve(indexes.size());
  for (const auto& [key, index] : indexes) list.push_back(index);
  // An index covers only indexes of its own table, and the map keeps each table's together.
  for (std::size_t begin = 0; begin < list.size();) {
    std::size_t end = begin + 1;
    while (end < list.size() && list[end].schema == list[begin].schema &&
           list[end].table == list[begin].table)
      ++end;
    cover_within_table(list, begin, end);
    begin = end;
  }
  return list;
}

json::Value indexes_to_json(const std::vector<Index>& indexes, bool usage_available) {
  json::Array list;
  list.reserve(indexes.size());
  for (const Index& index : indexes) {
    json::Array columns;
    for (const std::string& column : index.columns) columns.emplace_back(column);
    list.emplace_back(json::Object{{"schema", index.schema},
                                   {"table", index.table},
                                   {"name", index.name},
                                   {"unique", index.unique},
                                   {"kind", index.kind},
                                   {"columns", std::move(columns)},
                                   {"cardinality", optional_int(index.cardinality)},
                                   {"reads", optional_int(index.reads)},
                                   {"covered_by", optional_text(index.covered_by)}});
  }
  return json::Object{{"indexes", std::move(list)}, {"usage_available", usage_available}};
}

Result<json::Value> mysql_indexes_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  Deadline deadline = session.view_deadline();
  QueryResult result =
      TAVOLK_TRY(view_query(*connection, mysql_index_statement(session.database()), deadline));
  std::map<IndexKey, Index> indexes = indexes_from_rows(result.rows);
  auto usage =
      view_query_raw(*connection, mysql_index_usage_statement(session.database()), deadline);
  if (usage) apply_index_usage(indexes, usage->rows);
  return indexes_to_json(indexes_with_coverage(indexes), usage.has_value());
}

}  // namespace tavolk::mysql
