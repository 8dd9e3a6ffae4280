/*
 * Lists the tables of a MySQL session from two queries and turns the list into JSON.
 * mysql_tables_view runs the information_schema statement and makes one Table per row, then runs
 * the performance_schema statement on the same connection so that apply_table_io can add read and
 * write counts to the tables already built. The first query has to succeed; a failure of the
 * second only leaves the counts absent. Cells are read by position, so a select list and the code
 * that reads its rows must change together.
 */
#include <charconv>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "status.hpp"
#include "views.hpp"

namespace tavolk::mysql {

namespace {

// Used for a row count or size that mysql_cell_int cannot read. Those Table fields are plain
// integers, so an unreadable figure and a real zero look the same.
constexpr std::int64_t kNoValue = 0;

}  // namespace

// Doubling a backtick keeps it part of the name instead of ending the identifier: a`b becomes
// `a``b`.
std::string mysql_quote_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// One leading plus is dropped and the rest must be digits only, so "+42" gives 42 while "", "+",
// "-1" and "4 2" give nothing.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text of digits alone can still be too large: 18446744073709551616 is one past the uint64
  // maximum and is refused here through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The largest value an integer column type can hold. "INT(10) unsigned" is lowered, its base is
// cut to "int", and the result is 4294967295. A type outside the list gives nothing, and the table
// then gets no AutoIncrement.
std::optional<std::uint64_t> auto_increment_type_max(std::string_view column_type) {
  std::string lower(column_type);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool is_unsigned = lower.find("unsigned") != std::string::npos;
  // With neither a space nor a parenthesis the search gives npos and substr keeps the whole text,
  // so a bare "bigint" works too.
  std::string base = lower.substr(0, lower.find_first_of(" ("));
  if (base == "tinyint") return is_unsigned ? 255u : 127u;
  if (base == "smallint") return is_unsigned ? 65535u : 32767u;
  if (base == "mediumint") return is_unsigned ? 16777215u : 8388607u;
  if (base == "int" || base == "integer") return is_unsigned ? 4294967295u : 2147483647u;
  if (base == "bigint")
    return is_unsigned ? 18446744073709551615u : static_cast<std::uint64_t>(9223372036854775807);
  return std::nullopt;
}

std::string mysql_tables_statement(const std::optional<std::string>& database) {
  // mysql_table_from_row reads these columns as 0 to 10. AUTO_INCREMENT is not coalesced, so NULL
  // still means no counter, and the last column joins column name and type with one space for the
  // reader to split. Sorting by size before the LIMIT means that the smallest tables are the ones
  // dropped.
  return "SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.ENGINE, COALESCE(t.TABLE_ROWS, 0), "
         "COALESCE(t.DATA_LENGTH, 0),\n"
         "                    COALESCE(t.INDEX_LENGTH, 0), COALESCE(t.DATA_FREE, 0), "
         "t.AUTO_INCREMENT, t.UPDATE_TIME,\n"
         "                    EXISTS (SELECT 1 FROM information_schema.STATISTICS s\n"
         "                            WHERE s.TABLE_SCHEMA = t.TABLE_SCHEMA AND s.TABLE_NAME = "
         "t.TABLE_NAME AND s.INDEX_NAME = 'PRIMARY'),\n"
         "                    (SELECT CONCAT(c.COLUMN_NAME, ' ', c.COLUMN_TYPE) FROM "
         "information_schema.COLUMNS c\n"
         "                     WHERE c.TABLE_SCHEMA = t.TABLE_SCHEMA AND c.TABLE_NAME = "
         "t.TABLE_NAME AND c.EXTRA LIKE '%auto_increment%' LIMIT 1)\n"
         "             FROM information_schema.TABLES t\n"
         "             WHERE t.TABLE_TYPE = 'BASE TABLE' AND " +
         mysql_schema_filter(database, "t.TABLE_SCHEMA") +
         "\n"
         "             ORDER BY COALESCE(t.DATA_LENGTH, 0) + COALESCE(t.INDEX_LENGTH, 0) DESC\n"
         "             LIMIT 2000";
}

std::string mysql_table_io_statement(const std::optional<std::string>& database) {
  // apply_table_io expects this order: schema, name, reads, writes. There is no LIMIT here, so
  // rows may name tables that the table list has cut off.
  return "SELECT OBJECT_SCHEMA, OBJECT_NAME, COUNT_READ, COUNT_WRITE\n"
         "             FROM performance_schema.table_io_waits_summary_by_table WHERE " +
         mysql_schema_filter(database, "OBJECT_SCHEMA");
}

Table mysql_table_from_row(const Row& row) {
  Table table;
  table.schema = cell_text_at(row, 0).value_or("");
  table.name = cell_text_at(row, 1).value_or("");
  table.engine = cell_text_at(row, 2);
  table.rows = mysql_cell_int(row, 3).value_or(kNoValue);
  table.data_bytes = mysql_cell_int(row, 4).value_or(kNoValue);
  table.index_bytes = mysql_cell_int(row, 5).value_or(kNoValue);
  table.free_bytes = mysql_cell_int(row, 6).value_or(kNoValue);
  // An absent value never equals 1, so an unreadable cell counts as no primary key.
  table.has_primary_key = mysql_cell_int(row, 9) == 1;
  table.updated = cell_text_at(row, 8);
  // The counter is parsed from text as unsigned because mysql_cell_int gives nothing for an
  // unsigned cell above the int64 maximum, which a bigint unsigned counter can exceed.
  std::optional<std::string> next_text = cell_text_at(row, 7);
  std::optional<std::uint64_t> next = next_text ? parse_unsigned_decimal(*next_text) : std::nullopt;
  std::optional<std::string> descriptor = cell_text_at(row, 10);
  if (next && descriptor) {
    // "id int(10) unsigned" splits into "id" and "int(10) unsigned". Without a space the type is
    // empty, no maximum is found and auto_increment stays absent.
    std::size_t space = descriptor->find(' ');
    std::string column = descriptor->substr(0, space);
    std::string column_type = space == std::string::npos ? "" : descriptor->substr(space + 1);
    // The maximum is looked up before column_type is moved from, and it is nonzero for every
    // listed type, so the division is defined. A tinyint whose next value is 64 gives 64 / 127,
    // about 0.5.
    if (std::optional<std::uint64_t> max = auto_increment_type_max(column_type))
      table.auto_increment = AutoIncrement{std::move(column), std::move(column_type), *next, *max,
                                           static_cast<double>(*next) / static_cast<double>(*max)};
  }
  return table;
}

void apply_table_io(std::vector<Table>& tables, const std::vector<Row>& io_rows) {
  // Each row goes to the first table of its schema and name, found by name rather than by
  // walking the list: a server that answers thousands of rows for thousands of tables would
  // otherwise make the view compare every pair.
  using Name = std::pair<std::string_view, std::string_view>;
  struct NameHash {
    std::size_t operator()(const Name& name) const {
      return hash_combined(std::hash<std::string_view>()(name.first),
                           std::hash<std::string_view>()(name.second));
    }
  };
  // The keys view the strings inside `tables` and the values point at its elements, so the vector
  // must not grow and no table may be renamed while this map is in use.
  std::unordered_map<Name, Table*, NameHash> by_name;
  by_name.reserve(tables.size());
  // try_emplace leaves an existing entry alone, which is what makes the first of two equal names
  // win.
  for (Table& table : tables) by_name.try_emplace(Name(table.schema, table.name), &table);
  for (const Row& row : io_rows) {
    // These strings are named locals because the lookup key only views them; temporaries would be
    // gone before find runs.
    std::string schema = cell_text_at(row, 0).value_or("");
    std::string name = cell_text_at(row, 1).value_or("");
    auto found = by_name.find(Name(schema, name));
    if (found == by_name.end()) continue;
    // Assignment, not addition: a later row for the same table replaces the counts of an earlier
    // one.
    found->second->reads = mysql_cell_int(row, 2);
    found->second->writes = mysql_cell_int(row, 3);
  }
}

json::Value tables_to_json(const std::vector<Table>& tables) {
  json::Array list;
  list.reserve(tables.size());
  for (const Table& t : tables) {
    // Stays JSON null for a table without a usable counter. Next and max are written as text
    // because a bigint unsigned value can exceed both int64 and the integers a double holds
    // exactly.
    json::Value auto_increment(nullptr);
    if (t.auto_increment)
      auto_increment =
          json::Object{{"column", t.auto_increment->column},
                       {"column_type", t.auto_increment->column_type},
                       {"next", std::to_string(t.auto_increment->next)},
                       {"max", std::to_string(t.auto_increment->max)},
                       {"used_fraction", finite_or_null(t.auto_increment->used_fraction)}};
    list.emplace_back(json::Object{{"schema", t.schema},
                                   {"name", t.name},
                                   {"engine", optional_text(t.engine)},
                                   {"rows", t.rows},
                                   {"data_bytes", t.data_bytes},
                                   {"index_bytes", t.index_bytes},
                                   {"free_bytes", t.free_bytes},
                                   {"has_primary_key", t.has_primary_key},
                                   {"auto_increment", std::move(auto_increment)},
                                   {"reads", optional_int(t.reads)},
                                   {"writes", optional_int(t.writes)},
                                   {"updated", optional_text(t.updated)}});
  }
  return json::Object{{"tables", std::move(list)}};
}

Result<std::vector<Table>> mysql_tables_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  // Both queries get this one deadline, so time spent on the first is no longer available to the
  // second.
  Deadline deadline = session.view_deadline();
  QueryResult result =
      TAVOLK_TRY(view_query(*connection, mysql_tables_statement(session.database()), deadline));
  std::vector<Table> tables;
  tables.reserve(result.rows.size());
  for (const Row& row : result.rows) tables.push_back(mysql_table_from_row(row));
  // The result is tested rather than passed through TAVOLK_TRY, so a session that cannot read
  // performance_schema still gets its table list, with reads and writes absent.
  auto io = view_query_raw(*connection, mysql_table_io_statement(session.database()), deadline);
  if (io) apply_table_io(tables, io->rows);
  return tables;
}

}  // namespace tavolk::mysql
