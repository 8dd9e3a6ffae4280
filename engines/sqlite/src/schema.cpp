#include "schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "deadline.hpp"

#include "rows.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::sqlite {

namespace {

// Tables and virtual tables of the main database, without SQLite's own ("sqlite_" in any
// letter case: LIKE ignores the case of ASCII letters).
constexpr std::string_view kTableListSql =
    "SELECT name, type, ncol, wr, strict FROM pragma_table_list WHERE schema = 'main' AND "
    "type IN ('table', 'virtual') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";

bool has_expression(const Index& index) {
  return std::find(index.columns.begin(), index.columns.end(), kExpressionColumn) !=
         index.columns.end();
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string index_origin_label(std::string_view origin) {
  if (origin == "pk") return "primary key";
  if (origin == "u") return "unique";
  return "index";
}

// The CREATE INDEX text of `name`; null for the indexes SQLite makes itself and on any
// failure, which the analysis does not need to report. One lookup scans the whole schema
// table, so the whole analysis reads all definitions at once instead
// (sqlite_index_definitions).
std::optional<std::string> index_definition(Connection& connection, std::string_view name) {
  auto query = Query::prepare(connection.handle(),
                              "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?1");
  if (!query || !query->bind_text(1, name)) return std::nullopt;
  auto row = query->next();
  if (!row || !*row) return std::nullopt;
  auto sql = query->optional_text(0);
  if (!sql) return std::nullopt;
  return std::move(*sql);
}

// The count a prepared "SELECT count(*)" answers; its failure code tells an interruption.
Result<std::int64_t> count_prepared(Query& query) {
  TAVOLK_CHECK(query.first());
  return query.integer(0);
}

// How many count statements are prepared before the first of them runs: enough for the
// names of a run to fill SQLite's hash buckets several times over, few enough that their
// memory stays small.
constexpr std::size_t kCountsPreparedAhead = 1024;

// Holds one read transaction on the connection while it lives. When one cannot be begun
// (a transaction is open already), the statements run as they are.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) began_ = true;
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    // Nothing was written; ending it only releases the lock. It may already have ended.
    if (began_ && sqlite3_get_autocommit(db_) == 0)
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
  bool began_ = false;
};

}  // namespace

std::string sqlite_quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, '\'');
  return out;
}

namespace {

// What one read of "sqlite_schema" gives the analysis: the CREATE INDEX text of each index
// by name (a row that cannot be read, and every row after a failed step, is missing), and
// which tables may declare foreign keys (see may_declare_foreign_keys).
struct SchemaTexts {
  IndexDefinitions indexes;
  // The tables whose CREATE TABLE text holds the word REFERENCES in any letter case, or
  // that have no text.
  std::unordered_set<std::string> tables_with_references;
  bool complete = false;  // every row was read
};

bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (std::size_t at = 0; at + lower.size() <= text.size(); ++at) {
    if (equals_ignoring_ascii_case(text.substr(at, lower.size()), lower)) return true;
  }
  return false;
}

// Without `keep_index_definitions`, the index texts are read past and not kept.
SchemaTexts read_schema_texts(Connection& connection, bool keep_index_definitions = true) {
  SchemaTexts texts;
  auto query =
      Query::prepare(connection.handle(),
                     "SELECT type, name, sql FROM sqlite_schema WHERE type IN ('index', 'table')");
  if (!query) return texts;
  sqlite3_stmt* statement = query->statement();
  for (;;) {
    auto row = query->next();
    if (!row) return texts;
    if (!*row) break;
    auto type = query->text(0);
    auto name = query->text(1);
    if (!type || !name) {
      if (type && *type == "table") return texts;  // a table without its name: not complete
      continue;
    }
    if (*type == "table") {
      // Only searched, never shown: the text's bytes as they are.
      const unsigned char* sql = sqlite3_column_text(statement, 2);
      std::string_view text =
          sql != nullptr
              ? std::string_view(reinterpret_cast<const char*>(sql),
                                 static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)))
              : std::string_view();
      if (sql == nullptr || contains_ignoring_ascii_case(text, "references"))
        texts.tables_with_references.insert(std::move(*name));
      continue;
    }
    if (!keep_index_definitions) continue;
    // A text that cannot be read leaves that definition null, as a failed lookup.
    auto sql = query->optional_text(2);
    if (!sql || !*sql) continue;
    texts.indexes.emplace(std::move(*name), std::move(**sql));
  }
  texts.complete = true;
  return texts;
}

// Whether the table may declare foreign keys: SQLite reads them from the table's CREATE
// TABLE text, where each one needs the keyword REFERENCES, so a text without it declares
// none and its table needs no foreign-key query. When the texts could not all be read,
// every table may.
bool may_declare_foreign_keys(const SchemaTexts& texts, const std::string& table) {
  return !texts.complete || texts.tables_with_references.contains(table);
}

}  // namespace

IndexDefinitions sqlite_index_definitions(Connection& connection) {
  return read_schema_texts(connection).indexes;
}

namespace {

// SQLite finds a table or an index by name in a hash table per kind whose bucket count its
// default build caps at 64 (1 KiB of buckets), so on a file of thousands of objects every
// lookup walks a linked chain of about a 64th of them, comparing names, and the chain's
// nodes are spread over memory. Looked up bucket by bucket, each chain is still in the
// processor's cache from the lookup before: on a file of 10,000 tables that halves the time
// of the per-object queries. The order changes nothing else; every answer is put back in
// its own place, and a library built otherwise only loses the gain. This is SQLite's name
// hash (ASCII letters folded to lower case), taken modulo that bucket count.
constexpr std::uint32_t kSchemaHashBuckets = 64;

std::uint32_t schema_hash_bucket(std::string_view name) {
  std::uint32_t hash = 0;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    hash = (hash + byte) * 0x9e3779b1U;
  }
  return hash % kSchemaHashBuckets;
}

// The positions of `items` in lookup order: by the hash bucket of their names, items of one
// bucket in their own order.
template <class Name>
std::vector<std::size_t> lookup_order(const std::vector<Name>& items,
                                      std::string_view (*name_of)(const Name&)) {
  std::vector<std::pair<std::uint32_t, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keyed.emplace_back(schema_hash_bucket(name_of(items[i])), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(keyed.size());
  for (const auto& [bucket, i] : keyed) order.push_back(i);
  return order;
}

// One per-object pragma, run as "PRAGMA name='argument'": exactly the statement the
// pragma's table-valued function runs for that argument, without the virtual table around
// it, which costs as much again on a file of many objects. The columns are found by name.
class PragmaRows {
 public:
  static Result<PragmaRows> run(Connection& connection, std::string_view pragma,
                                std::string_view argument,
                                std::initializer_list<std::string_view> columns) {
    std::string sql = "PRAGMA ";
    sql += pragma;
    sql += '=';
    sql += sqlite_quote_literal(argument);
    Query query = TAVOLK_TRY(Query::prepare(connection.handle(), sql));
    std::vector<int> positions;
    for (std::string_view column : columns) {
      int found = -1;
      for (int i = 0; i < query.column_count(); ++i) {
        const char* name = sqlite3_column_name(query.statement(), i);
        if (name != nullptr && column == name) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        return fail(CoreError::query("PRAGMA " + std::string(pragma) + " has no column " +
                                     std::string(column)));
      }
      positions.push_back(found);
    }
    return PragmaRows(std::move(query), std::move(positions));
  }

  Result<bool> next() { return query_.next(); }
  // The nth of the columns named at `run`.
  Result<std::string> text(std::size_t n) const { return query_.text(positions_[n]); }
  Result<std::optional<std::string>> optional_text(std::size_t n) const {
    return query_.optional_text(positions_[n]);
  }
  Result<std::int64_t> integer(std::size_t n) const { return query_.integer(positions_[n]); }
  Result<bool> boolean(std::size_t n) const { return query_.boolean(positions_[n]); }

 private:
  PragmaRows(Query query, std::vector<int> positions)
      : query_(std::move(query)), positions_(std::move(positions)) {}

  Query query_;
  std::vector<int> positions_;
};

// The primary key of a table of kind "table": its columns in key order, and the rowid
// alias. Only a column declared exactly INTEGER (any letter case) aliases the rowid.
Result<void> read_primary_key(Connection& connection, TableInfo& table) {
  PragmaRows rows =
      TAVOLK_TRY(PragmaRows::run(connection, "table_info", table.name, {"name", "type", "pk"}));
  struct KeyColumn {
    std::int64_t position;
    std::string name;
    std::string type;
  };
  std::vector<KeyColumn> key;
  while (TAVOLK_TRY(rows.next())) {
    std::int64_t position = TAVOLK_TRY(rows.integer(2));
    if (position <= 0) continue;
    std::string name = TAVOLK_TRY(rows.text(0));
    std::string type = TAVOLK_TRY(rows.text(1));
    key.push_back({position, std::move(name), std::move(type)});
  }
  std::stable_sort(key.begin(), key.end(),
                   [](const KeyColumn& a, const KeyColumn& b) { return a.position < b.position; });
  for (KeyColumn& column : key) table.primary_key.push_back(std::move(column.name));
  if (key.size() == 1 && !table.without_rowid && equals_ignoring_ascii_case(key[0].type, "integer"))
    table.rowid_alias = table.primary_key[0];
  return {};
}

Result<std::vector<TableInfo>> list_tables(Connection& connection) {
  std::vector<TableInfo> tables;
  {
    Query query = TAVOLK_TRY(Query::prepare(connection.handle(), kTableListSql));
    while (TAVOLK_TRY(query.next())) {
      TableInfo table;
      table.name = TAVOLK_TRY(query.text(0));
      table.kind = TAVOLK_TRY(query.text(1));
      table.columns = TAVOLK_TRY(query.integer(2));
      table.without_rowid = TAVOLK_TRY(query.boolean(3));
      table.strict = TAVOLK_TRY(query.boolean(4));
      tables.push_back(std::move(table));
    }
  }
  for (std::size_t i : lookup_order<TableInfo>(
           tables, [](const TableInfo& table) -> std::string_view { return table.name; })) {
    if (tables[i].kind == "table") TAVOLK_CHECK(read_primary_key(connection, tables[i]));
  }
  return tables;
}

// The indexes of `table` in SQLite's index-list order, without their key columns and their
// `table` (the caller knows it); `origin` is still SQLite's code.
Result<std::vector<Index>> read_index_list(Connection& connection, std::string_view table) {
  PragmaRows rows = TAVOLK_TRY(
      PragmaRows::run(connection, "index_list", table, {"name", "unique", "origin", "partial"}));
  std::vector<Index> indexes;
  while (TAVOLK_TRY(rows.next())) {
    Index index;
    index.name = TAVOLK_TRY(rows.text(0));
    index.unique = TAVOLK_TRY(rows.boolean(1));
    index.origin = TAVOLK_TRY(rows.text(2));
    index.partial = TAVOLK_TRY(rows.boolean(3));
    indexes.push_back(std::move(index));
  }
  return indexes;
}

// The labels of the index's key columns, in key order.
Result<void> read_key_columns(Connection& connection, Index& index) {
  PragmaRows rows =
      TAVOLK_TRY(PragmaRows::run(connection, "index_xinfo", index.name, {"cid", "name", "key"}));
  // The rows come in key order (seqno); the columns SQLite appends are not keys.
  while (TAVOLK_TRY(rows.next())) {
    if (TAVOLK_TRY(rows.integer(2)) != 1) continue;
    std::int64_t cid = TAVOLK_TRY(rows.integer(0));
    std::optional<std::string> name = TAVOLK_TRY(rows.optional_text(1));
    if (cid == -2 || !name) {
      index.columns.emplace_back(kExpressionColumn);
    } else if (cid == -1) {
      index.columns.emplace_back("rowid");
    } else {
      index.columns.push_back(std::move(*name));
    }
  }
  return {};
}

// Size and origin label of an index whose key columns are read.
void finish_index(Index& index, const SqliteObjectSizes* sizes) {
  if (sizes != nullptr) {
    auto found = sizes->find(index.name);
    if (found != sizes->end()) index.bytes = found->second.bytes;
  }
  index.origin = index_origin_label(index.origin);
}

Result<std::vector<ForeignKeyCandidate>> collect_foreign_keys(Connection& connection,
                                                              std::string_view table) {
  struct Row {
    std::int64_t id;
    std::int64_t seq;
    std::string from;
    std::string parent;
    std::optional<std::string> to;
  };
  std::vector<Row> rows;
  {
    PragmaRows pragma = TAVOLK_TRY(PragmaRows::run(connection, "foreign_key_list", table,
                                                   {"id", "seq", "from", "table", "to"}));
    while (TAVOLK_TRY(pragma.next())) {
      Row row;
      row.id = TAVOLK_TRY(pragma.integer(0));
      row.seq = TAVOLK_TRY(pragma.integer(1));
      row.from = TAVOLK_TRY(pragma.text(2));
      row.parent = TAVOLK_TRY(pragma.text(3));
      row.to = TAVOLK_TRY(pragma.optional_text(4));
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.id != b.id ? a.id < b.id : a.seq < b.seq;
  });
  struct Group {
    std::int64_t id;
    std::string parent;
    std::vector<std::string> from;
    std::vector<std::string> to;
  };
  std::vector<Group> groups;
  for (Row& row : rows) {
    if (groups.empty() || groups.back().id != row.id)
      groups.push_back(Group{row.id, std::move(row.parent), {}, {}});
    Group& group = groups.back();
    group.from.push_back(std::move(row.from));
    if (row.to) group.to.push_back(std::move(*row.to));
  }
  std::vector<ForeignKeyCandidate> candidates;
  for (Group& group : groups) {
    std::string references = group.parent;
    if (!group.to.empty()) references += "(" + join(group.to, ", ") + ")";
    candidates.push_back({std::string(table), std::move(group.from), std::move(references)});
  }
  return candidates;
}

}  // namespace

Result<std::vector<TableInfo>> sqlite_list_tables(Connection& connection) {
  return list_tables(connection);
}

Result<std::vector<Index>> sqlite_collect_indexes(Connection& connection, std::string_view table,
                                                  const SqliteObjectSizes* sizes,
                                                  const IndexDefinitions* definitions) {
  std::vector<Index> indexes = TAVOLK_TRY(read_index_list(connection, table));
  for (Index& index : indexes) {
    index.table = std::string(table);
    TAVOLK_CHECK(read_key_columns(connection, index));
    if (definitions != nullptr) {
      auto found = definitions->find(index.name);
      if (found != definitions->end()) index.sql = found->second;
    } else {
      index.sql = index_definition(connection, index.name);
    }
    finish_index(index, sizes);
  }
  return indexes;
}

Result<std::vector<ForeignKeyCandidate>> sqlite_collect_foreign_keys(Connection& connection,
                                                                     std::string_view table) {
  return collect_foreign_keys(connection, table);
}

namespace {

// Marks the indexes of one table, at `positions` of `indexes` in list order, as
// sqlite_mark_index_issues does.
void mark_issues(std::vector<Index>& indexes, const std::vector<std::size_t>& positions) {
  for (std::size_t a : positions) {
    Index& index = indexes[a];
    // A unique index enforces something, and a partial or expression index answers
    // different questions: none of them is ever flagged.
    if (index.partial || index.unique || has_expression(index)) continue;
    for (std::size_t b : positions) {
      if (b == a) continue;
      const Index& other = indexes[b];
      if (other.partial || has_expression(other)) continue;
      const auto& mine = index.columns;
      const auto& theirs = other.columns;
      if (mine == theirs && (other.unique || b < a)) {
        index.issue = "duplicate";
      } else if (mine.size() < theirs.size() &&
                 std::equal(mine.begin(), mine.end(), theirs.begin())) {
        index.issue = "redundant";
      } else {
        continue;
      }
      index.covered_by = other.name;
      break;
    }
  }
}

// Whether the rowid of `table` (null when the candidate's table is not listed) or one of
// `own`, the indexes of the candidate's table, supports the candidate.
template <class Indexes>
bool supported_by(const ForeignKeyCandidate& candidate, const TableInfo* table,
                  const Indexes& own) {
  const std::size_t n = candidate.columns.size();
  if (table != nullptr && table->rowid_alias && n == 1 &&
      candidate.columns[0] == *table->rowid_alias) {
    return true;
  }
  for (const Index& index : own) {
    if (index.partial || index.columns.size() < n) continue;
    auto leading_end = index.columns.begin() + static_cast<std::ptrdiff_t>(n);
    bool all = std::all_of(
        candidate.columns.begin(), candidate.columns.end(), [&](const std::string& column) {
          return std::find(index.columns.begin(), leading_end, column) != leading_end;
        });
    if (all) return true;
  }
  return false;
}

// The row count of table `name` as the analysis has it: the exact count, else the estimate.
template <class Exact>
std::optional<std::int64_t> best_rows(std::string_view name, const RowCounts& estimates,
                                      const Exact& exact) {
  if (auto found = exact.find(name); found != exact.end()) return found->second;
  if (auto estimate = estimates.find(name); estimate != estimates.end()) return estimate->second;
  return std::nullopt;
}

}  // namespace

void sqlite_mark_index_issues(std::vector<Index>& indexes) {
  // Only indexes of the same table can cover one another: each is compared with its own
  // table's, in list order, so a file of many tables costs no more than its largest table.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_table;
  for (std::size_t i = 0; i < indexes.size(); ++i) by_table[indexes[i].table].push_back(i);
  for (const auto& [table, positions] : by_table) mark_issues(indexes, positions);
}

bool sqlite_foreign_key_indexed(const ForeignKeyCandidate& candidate,
                                const std::vector<TableInfo>& tables,
                                const std::vector<Index>& indexes) {
  auto table = std::find_if(tables.begin(), tables.end(),
                            [&](const TableInfo& info) { return info.name == candidate.table; });
  std::vector<std::reference_wrapper<const Index>> own;
  for (const Index& index : indexes)
    if (index.table == candidate.table) own.emplace_back(index);
  return supported_by(candidate, table != tables.end() ? &*table : nullptr, own);
}

std::vector<ForeignKey> sqlite_unindexed_foreign_keys(
    const std::vector<ForeignKeyCandidate>& candidates, const std::vector<TableInfo>& tables,
    const std::vector<Index>& indexes, const RowCounts& estimates, const RowCounts& exact) {
  // Each candidate is judged against its own table's entry and indexes only (the first
  // entry of a name, as the search through the whole lists would find).
  std::unordered_map<std::string_view, const TableInfo*> table_of;
  std::unordered_map<std::string_view, std::vector<std::reference_wrapper<const Index>>> indexes_of;
  for (const TableInfo& table : tables) table_of.try_emplace(table.name, &table);
  for (const Index& index : indexes) indexes_of[index.table].emplace_back(index);
  const std::vector<std::reference_wrapper<const Index>> no_index;
  std::vector<ForeignKey> unsupported;
  for (const ForeignKeyCandidate& candidate : candidates) {
    auto table = table_of.find(candidate.table);
    auto own = indexes_of.find(candidate.table);
    if (supported_by(candidate, table != table_of.end() ? table->second : nullptr,
                     own != indexes_of.end() ? own->second : no_index))
      continue;
    unsupported.push_back({candidate.table, candidate.columns, candidate.references,
                           best_rows(candidate.table, estimates, exact)});
  }
  return unsupported;
}

std::optional<std::int64_t> sqlite_stat1_rows(std::string_view stat) {
  // The first word, words being separated by Unicode white space.
  std::size_t i = 0;
  std::size_t start = stat.size();
  std::size_t end = stat.size();
  while (i < stat.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(stat, i);
    if (is_unicode_whitespace(c)) {
      if (start != stat.size()) {
        end = at;
        break;
      }
    } else if (start == stat.size()) {
      start = at;
    }
  }
  if (start == stat.size()) return std::nullopt;
  std::string_view word = stat.substr(start, end - start);
  bool negative = false;
  if (word.front() == '+' || word.front() == '-') {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

Result<RowCounts> sqlite_read_stat1(Connection& connection) {
  RowCounts estimates;
  Query query =
      TAVOLK_TRY(Query::prepare(connection.handle(), "SELECT tbl, stat FROM sqlite_stat1"));
  while (TAVOLK_TRY(query.next())) {
    std::string table = TAVOLK_TRY(query.text(0));
    std::optional<std::string> stat = TAVOLK_TRY(query.optional_text(1));
    if (!stat) continue;
    std::optional<std::int64_t> rows = sqlite_stat1_rows(*stat);
    if (!rows) continue;
    estimates.emplace(std::move(table), *rows);  // keeps an earlier row of the same table
  }
  return estimates;
}

std::vector<std::string_view> sqlite_count_order(const std::vector<TableInfo>& tables,
                                                 const RowCounts& estimates,
                                                 const SqliteObjectSizes* sizes) {
  constexpr std::int64_t kUnknownSize = std::numeric_limits<std::int64_t>::max();
  std::vector<std::pair<std::int64_t, const std::string*>> ranked;
  for (const TableInfo& table : tables) {
    if (estimates.contains(table.name)) continue;
    std::int64_t rank = kUnknownSize;
    if (sizes != nullptr) {
      if (auto found = sizes->find(table.name); found != sizes->end()) rank = found->second.bytes;
    }
    ranked.emplace_back(rank, &table.name);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> order;
  order.reserve(ranked.size());
  for (const auto& [rank, name] : ranked) order.push_back(*name);
  return order;
}

Result<CountedRows> sqlite_count_rows(Connection& connection, const std::vector<TableInfo>& tables,
                                      const RowCounts& estimates, const SqliteObjectSizes* sizes,
                                      std::chrono::milliseconds budget) {
  std::vector<std::string_view> order = sqlite_count_order(tables, estimates, sizes);
  CountedRows counted;
  if (order.empty()) return counted;
  // count(*) runs inside one instruction, where a progress handler is never called, so
  // the budget is held by a watchdog that interrupts the connection at the deadline.
  DeadlineWatchdog watchdog(connection.handle(), DeadlineWatchdog::Clock::now() + budget);
  // The statements of a run of tables are prepared ahead in lookup order (preparing looks
  // the table up by name; see lookup_order) and then run in counting order, so the order
  // of the counts and where they stop stay as they were.
  for (std::size_t begin = 0; begin < order.size(); begin += kCountsPreparedAhead) {
    std::size_t end = std::min(order.size(), begin + kCountsPreparedAhead);
    std::vector<std::string_view> names(order.begin() + static_cast<std::ptrdiff_t>(begin),
                                        order.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::optional<Result<Query>>> statements(names.size());
    for (std::size_t i :
         lookup_order<std::string_view>(names, [](const std::string_view& name) { return name; })) {
      statements[i].emplace(Query::prepare(
          connection.handle(), "SELECT count(*) FROM " + double_quoted_identifier(names[i])));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (watchdog.expired() || watchdog.fired()) {
        counted.end = CountingEnd::BudgetSpent;
        break;
      }
      // A statement that could not be prepared fails its count like a failed step.
      std::optional<std::int64_t> count;
      int failure_code = 0;
      if (Result<Query>& statement = *statements[i]) {
        if (Result<std::int64_t> value = count_prepared(*statement)) count = *value;
        failure_code = statement->failure_code();
      }
      if (!count) {
        counted.end = (failure_code & 0xff) == SQLITE_INTERRUPT ? CountingEnd::Interrupted
                                                                : CountingEnd::CountFailed;
        break;
      }
      // An answer that arrived after the watchdog fired may have been cut short: the
      // tables after it are the larger ones and the budget is spent anyway.
      if (watchdog.fired()) {
        counted.end = CountingEnd::BudgetSpent;
        break;
      }
      counted.exact.emplace(names[i], *count);
    }
    if (counted.end != CountingEnd::AllCounted) break;
  }
  watchdog.disarm();
  return counted;
}

Result<std::int64_t> sqlite_count_objects(Connection& connection, std::string_view type) {
  Query query = TAVOLK_TRY(
      Query::prepare(connection.handle(), "SELECT count(*) FROM sqlite_schema WHERE type = ?1"));
  TAVOLK_CHECK(query.bind_text(1, type));
  TAVOLK_CHECK(query.first());
  return query.integer(0);
}

Result<SchemaAnalysis> sqlite_collect_schema(Connection& connection, SharedObjectSizes sizes,
                                             std::chrono::milliseconds count_budget,
                                             SchemaUse use) {
  const SqliteObjectSizes* known = sizes.get();
  const bool keep_tables = use != SchemaUse::Indexes;
  const bool keep_indexes = use != SchemaUse::Tables;
  // One read transaction for the whole analysis: each statement outside one takes and
  // drops the file's shared lock and checks the file again, which costs more than the
  // statement itself on a file of many objects; and the steps all see the same schema.
  ReadTransaction snapshot(connection.handle());
  std::vector<TableInfo> tables = TAVOLK_TRY(list_tables(connection));

  SchemaAnalysis analysis;
  // Indexes and foreign keys of each table of kind "table", read in lookup order and kept
  // per table, then joined in table-list order. An index's `table` stays empty until the
  // records are handed over, its place in the list telling its table: the name would be one
  // more copy of the table's, for each index, while the analysis runs.
  std::vector<std::vector<Index>> indexes_of(tables.size());
  std::vector<std::vector<ForeignKeyCandidate>> keys_of(tables.size());
  SchemaTexts texts =
      read_schema_texts(connection, use == SchemaUse::Everything || use == SchemaUse::Indexes);
  for (std::size_t i : lookup_order<TableInfo>(
           tables, [](const TableInfo& table) -> std::string_view { return table.name; })) {
    if (tables[i].kind != "table") continue;
    indexes_of[i] = TAVOLK_TRY(read_index_list(connection, tables[i].name));
    if (may_declare_foreign_keys(texts, tables[i].name))
      keys_of[i] = TAVOLK_TRY(collect_foreign_keys(connection, tables[i].name));
  }
  // The indexes of table i are analysis.indexes[first_index[i], first_index[i + 1]).
  std::vector<std::size_t> first_index;
  first_index.reserve(tables.size() + 1);
  for (auto& indexes : indexes_of) {
    first_index.push_back(analysis.indexes.size());
    std::move(indexes.begin(), indexes.end(), std::back_inserter(analysis.indexes));
  }
  first_index.push_back(analysis.indexes.size());
  indexes_of = {};
  for (std::size_t i : lookup_order<Index>(
           analysis.indexes, [](const Index& index) -> std::string_view { return index.name; })) {
    Index& index = analysis.indexes[i];
    TAVOLK_CHECK(read_key_columns(connection, index));
    // The tables view shows no index: the key columns were read for their failures alone.
    if (!keep_indexes) index.columns = {};
  }
  for (Index& index : analysis.indexes) {
    if (auto found = texts.indexes.find(index.name); found != texts.indexes.end())
      index.sql = std::move(texts.indexes.extract(found).mapped());
    finish_index(index, known);
  }
  texts = {};
  // A table's foreign-key count is its number of constraints, one candidate each; those no
  // index supports are judged table by table, against the table's own indexes.
  std::vector<std::uint64_t> constraints(tables.size());
  std::vector<std::uint64_t> index_counts(tables.size());
  std::vector<std::int64_t> index_bytes(tables.size());
  std::vector<ForeignKeyCandidate> unsupported;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto begin = analysis.indexes.begin() + static_cast<std::ptrdiff_t>(first_index[i]);
    const auto end = analysis.indexes.begin() + static_cast<std::ptrdiff_t>(first_index[i + 1]);
    index_counts[i] = first_index[i + 1] - first_index[i];
    for (auto index = begin; index != end; ++index) index_bytes[i] += index->bytes.value_or(0);
    constraints[i] = keys_of[i].size();
    if (keep_indexes) {
      std::vector<std::size_t> positions(index_counts[i]);
      std::iota(positions.begin(), positions.end(), first_index[i]);
      mark_issues(analysis.indexes, positions);
      const std::span<const Index> own(begin, end);
      for (ForeignKeyCandidate& candidate : keys_of[i])
        if (!supported_by(candidate, &tables[i], own)) unsupported.push_back(std::move(candidate));
    }
    keys_of[i] = {};
  }
  if (use == SchemaUse::Overview) {
    // The overview's findings read only an index's name, issue and what covers it.
    for (Index& index : analysis.indexes) index.columns = {};
  } else if (!keep_indexes) {
    analysis.indexes = {};
  }

  {
    Query query = TAVOLK_TRY(Query::prepare(
        connection.handle(), "SELECT count(*) > 0 FROM sqlite_schema WHERE name = 'sqlite_stat1'"));
    TAVOLK_CHECK(query.first());
    analysis.analyzed = TAVOLK_TRY(query.boolean(0));
  }
  RowCounts estimates;
  if (analysis.analyzed) estimates = TAVOLK_TRY(sqlite_read_stat1(connection));
  const ExactCounts exact =
      TAVOLK_TRY(sqlite_count_rows(connection, tables, estimates, known, count_budget)).exact;

  for (ForeignKeyCandidate& candidate : unsupported) {
    std::optional<std::int64_t> rows = best_rows(candidate.table, estimates, exact);
    analysis.unindexed_foreign_keys.push_back({std::move(candidate.table),
                                               std::move(candidate.columns),
                                               std::move(candidate.references), rows});
  }

  if (keep_tables) analysis.tables.reserve(tables.size());
  for (std::size_t i = 0; keep_tables && i < tables.size(); ++i) {
    TableInfo& info = tables[i];
    Table table;
    table.kind = std::move(info.kind);
    table.without_rowid = info.without_rowid;
    table.strict = info.strict;
    table.columns = info.columns;
    table.primary_key = std::move(info.primary_key);
    if (auto found = exact.find(info.name); found != exact.end()) {
      table.rows = found->second;
    } else if (auto estimate = estimates.find(info.name); estimate != estimates.end()) {
      table.rows = estimate->second;
      table.rows_estimated = true;
    }
    table.indexes = index_counts[i];
    if (known != nullptr) {
      if (auto found = known->find(info.name); found != known->end()) {
        table.bytes = found->second.bytes;
        table.unused_bytes = found->second.unused_bytes;
      }
      table.index_bytes = index_bytes[i];
    }
    table.foreign_keys = constraints[i];  // a virtual table has none
    analysis.tables.push_back(std::move(table));
  }
  // The names go last: the counts are keyed by them.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    for (std::size_t n = first_index[i]; keep_indexes && n < first_index[i + 1]; ++n)
      analysis.indexes[n].table = use == SchemaUse::Overview ? std::string() : tables[i].name;
    if (keep_tables) analysis.tables[i].name = std::move(tables[i].name);
  }

  analysis.views = TAVOLK_TRY(sqlite_count_objects(connection, "view"));
  analysis.triggers = TAVOLK_TRY(sqlite_count_objects(connection, "trigger"));
  analysis.sizes_known = known != nullptr;
  return analysis;
}

namespace {

json::Value optional_value(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value();
}

json::Value optional_value(std::optional<std::string> value) {
  return value ? json::Value(std::move(*value)) : json::Value();
}

json::Value texts(std::vector<std::string> values) {
  json::Array out;
  out.reserve(values.size());
  for (std::string& value : values) out.emplace_back(std::move(value));
  return out;
}

}  // namespace

json::Value sqlite_table_to_value(Table table) {
  json::Object out;
  out.reserve(13);
  out.set("name", std::move(table.name));
  out.set("kind", std::move(table.kind));
  out.set("without_rowid", table.without_rowid);
  out.set("strict", table.strict);
  out.set("columns", table.columns);
  out.set("primary_key", texts(std::move(table.primary_key)));
  out.set("rows", optional_value(table.rows));
  out.set("rows_estimated", table.rows_estimated);
  out.set("bytes", optional_value(table.bytes));
  out.set("index_bytes", optional_value(table.index_bytes));
  out.set("unused_bytes", optional_value(table.unused_bytes));
  out.set("indexes", table.indexes);
  out.set("foreign_keys", table.foreign_keys);
  return out;
}

json::Value sqlite_index_to_value(Index index) {
  json::Object out;
  out.reserve(10);
  out.set("name", std::move(index.name));
  out.set("table", std::move(index.table));
  out.set("columns", texts(std::move(index.columns)));
  out.set("unique", index.unique);
  out.set("origin", std::move(index.origin));
  out.set("partial", index.partial);
  out.set("bytes", optional_value(index.bytes));
  out.set("issue", optional_value(std::move(index.issue)));
  out.set("covered_by", optional_value(std::move(index.covered_by)));
  out.set("sql", optional_value(std::move(index.sql)));
  return out;
}

json::Value sqlite_foreign_key_to_value(ForeignKey key) {
  json::Object out;
  out.reserve(4);
  out.set("table", std::move(key.table));
  out.set("columns", texts(std::move(key.columns)));
  out.set("references", std::move(key.references));
  out.set("rows", optional_value(key.rows));
  return out;
}

json::Value sqlite_tables_to_value(SchemaAnalysis analysis) {
  json::Array tables;
  tables.reserve(analysis.tables.size());
  for (Table& table : analysis.tables) tables.push_back(sqlite_table_to_value(std::move(table)));
  json::Object out;
  out.set("tables", std::move(tables));
  out.set("analyzed", analysis.analyzed);
  out.set("sizes_known", analysis.sizes_known);
  return out;
}

json::Value sqlite_indexes_to_value(SchemaAnalysis analysis) {
  json::Array indexes;
  indexes.reserve(analysis.indexes.size());
  for (Index& index : analysis.indexes) indexes.push_back(sqlite_index_to_value(std::move(index)));
  json::Array keys;
  keys.reserve(analysis.unindexed_foreign_keys.size());
  for (ForeignKey& key : analysis.unindexed_foreign_keys) {
    keys.push_back(sqlite_foreign_key_to_value(std::move(key)));
  }
  json::Object out;
  out.set("indexes", std::move(indexes));
  out.set("unindexed_foreign_keys", std::move(keys));
  out.set("sizes_known", analysis.sizes_known);
  return out;
}

}  // namespace tavolk::sqlite
