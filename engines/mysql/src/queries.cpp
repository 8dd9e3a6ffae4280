/*
 * Builds the view of the server's costliest statements, and apart from that bounds how long a JSON
 * value is when written compactly. For the view, a statement text is chosen by server flavor, run
 * on a pooled connection under the session's deadline, and its rows are folded into one object
 * with per-statement figures and totals. The select list and the column indexes that read it are
 * tied by position alone, so a column added or moved in one must be matched in the other. The
 * bound works by recursion over the value and writes nothing.
 */
#include <cmath>

#include "tavolk/core/json/write.hpp"
#include "views.hpp"

namespace tavolk::mysql {

namespace {

// The timer columns count picoseconds: 2,500,000,000 of them become 2.5 ms.
constexpr double kPicosecondsPerMillisecond = 1000000000.0;

// A cell without a value counts as 0, so one gap does not spoil a sum. A non-finite value would
// pass through, which is why callers wrap results in finite_or_null before they reach JSON.
double ms_or_zero(const Row& row, std::size_t column) {
  std::optional<double> value = mysql_cell_float(row, column);
  return value ? *value / kPicosecondsPerMillisecond : 0.0;
}

std::int64_t int_or_zero(const Row& row, std::size_t column) {
  return mysql_cell_int(row, column).value_or(0);
}

}  // namespace

namespace {

// The most bytes the writer takes for a number it formats itself: 20 digits and a sign, or a
// double's 17 digits with a sign, a point and an exponent.
constexpr std::size_t kNumberBytes = 32;
// The most bytes one byte of a text can take: \u001f for a control character; a quote or a
// backslash takes two, a byte of an ill-formed sequence at most three (U+FFFD).
constexpr std::size_t kEscapedByteBytes = 6;

// Alternates between runs that need no escape, charged at their own length, and single bytes
// charged at the worst case. For a"b that is 2 + 1 + 6 + 1 = 10, where the written form takes 6.
// Each round that goes on drops at least one byte, so a run of length zero cannot stall the loop.
std::size_t text_bound(std::string_view text) {
  std::size_t bytes = 2;  // the quotes
  while (!text.empty()) {
    const std::size_t plain = json::plain_run_length(text);
    bytes += plain;
    text.remove_prefix(plain);
    if (text.empty()) break;
    bytes += kEscapedByteBytes;
    text.remove_prefix(1);
  }
  return bytes;
}

}  // namespace

// An upper bound, not the exact size: [true,null] is charged 2 + 2 + 5 + 4 = 13 and takes 11. The
// recursion goes as deep as the value is nested.
std::size_t compact_text_bound(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::Null: return 4;
    // The longer of the two words, "false".
    case json::Value::Type::Bool: return 5;
    case json::Value::Type::Number: {
      const json::Number& number = value.as_number();
      return number.exact() ? number.exact_text().size() : kNumberBytes;
    }
    case json::Value::Type::String: return text_bound(value.as_string());
    case json::Value::Type::Array: {
      std::size_t bytes = 2 + value.as_array().size();  // brackets and commas
      for (const json::Value& item : value.as_array()) bytes += compact_text_bound(item);
      return bytes;
    }
    case json::Value::Type::Object: {
      // Two bytes per member pay for its colon and a comma, though the last member has no comma:
      // {"a":null} is charged 11 and takes 10.
      std::size_t bytes = 2 + 2 * value.as_object().size();  // braces, colons and commas
      for (const json::Member& member : value.as_object())
        bytes += text_bound(member.first.view()) + compact_text_bound(member.second);
      return bytes;
    }
  }
  return 0;
}

// JSON has no way to write NaN or an infinity.
json::Value finite_or_null(double value) {
  if (!std::isfinite(value)) return json::Value(nullptr);
  return json::Value(value);
}

// Keeps a missing text (null) apart from an empty one ("").
json::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return json::Value(nullptr);
  return json::Value(*text);
}

json::Value optional_int(const std::optional<std::int64_t>& value) {
  if (!value) return json::Value(nullptr);
  return json::Value(*value);
}

// On MariaDB a literal NULL stands in for the sample column, so every later column keeps its index
// for queries_from_rows.
std::string mysql_queries_statement(const ServerInfo& server) {
  std::string sample = server.flavor == "MariaDB" ? "NULL" : "QUERY_SAMPLE_TEXT";
  // SCHEMA_NAME is tested for NULL on its own because NULL NOT IN (...) yields NULL, which would
  // drop statements run without a default database.
  return "SELECT SCHEMA_NAME, DIGEST_TEXT, " + sample +
         ", COUNT_STAR, SUM_TIMER_WAIT, AVG_TIMER_WAIT, MAX_TIMER_WAIT,\n"
         "                    SUM_ROWS_EXAMINED, SUM_ROWS_SENT, SUM_ROWS_AFFECTED, "
         "SUM_NO_INDEX_USED,\n"
         "                    SUM_CREATED_TMP_DISK_TABLES, SUM_SORT_MERGE_PASSES, SUM_ERRORS, "
         "LAST_SEEN\n"
         "             FROM performance_schema.events_statements_summary_by_digest\n"
         "             WHERE DIGEST_TEXT IS NOT NULL\n"
         "               AND (SCHEMA_NAME IS NULL OR SCHEMA_NAME NOT IN ('performance_schema', "
         "'information_schema'))\n"
         "             ORDER BY SUM_TIMER_WAIT DESC\n"
         "             LIMIT 200";
}

// Expects the column order of mysql_queries_statement. The totals add up only the rows passed in,
// so with that statement's LIMIT they cover at most 200 digests, not the whole server. No rows
// give an empty list and zero totals.
json::Value queries_from_rows(const std::vector<Row>& rows) {
  json::Array statements;
  std::int64_t total_calls = 0;
  double total_ms = 0;
  for (const Row& row : rows) {
    std::int64_t calls = int_or_zero(row, 3);
    double sum_ms = ms_or_zero(row, 4);
    total_calls += calls;
    total_ms += sum_ms;
    statements.emplace_back(json::Object{{"schema", optional_text(cell_text_at(row, 0))},
                                         {"query", cell_text_at(row, 1).value_or("")},
                                         {"sample", optional_text(cell_text_at(row, 2))},
                                         {"calls", calls},
                                         {"total_ms", finite_or_null(sum_ms)},
                                         {"mean_ms", finite_or_null(ms_or_zero(row, 5))},
                                         {"max_ms", finite_or_null(ms_or_zero(row, 6))},
                                         {"rows_examined", int_or_zero(row, 7)},
                                         {"rows_sent", int_or_zero(row, 8)},
                                         {"rows_affected", int_or_zero(row, 9)},
                                         {"no_index", int_or_zero(row, 10)},
                                         {"tmp_disk_tables", int_or_zero(row, 11)},
                                         {"sort_merge_passes", int_or_zero(row, 12)},
                                         {"errors", int_or_zero(row, 13)},
                                         {"last_seen", optional_text(cell_text_at(row, 14))}});
  }
  // A single non-finite row time makes the overall total_ms null as well.
  return json::Object{{"statements", std::move(statements)},
                      {"total_calls", total_calls},
                      {"total_ms", finite_or_null(total_ms)}};
}

Result<json::Value> mysql_queries_view(MysqlSession& session) {
  PooledConnection connection = TAVOLK_TRY(session.pool_conn());
  QueryResult result = TAVOLK_TRY(
      view_query(*connection, mysql_queries_statement(session.server()), session.view_deadline()));
  return queries_from_rows(result.rows);
}

}  // namespace tavolk::mysql
