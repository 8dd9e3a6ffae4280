/*
 * Wraps one prepared statement so that each SQLite failure, missing row or unexpected column type
 * becomes an error result. The usual path is prepare, optional binding, then next or first, and
 * column reads only while a row is current. The reads check the stored type before fetching,
 * because SQLite would otherwise convert silently.
 */
#include "rows.hpp"

#include <sqlite3.h>

#include <utility>

#include "tavolk/core/text.hpp"

namespace tavolk::sqlite {

namespace {

std::string_view kind_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

}  // namespace

// The raw handle gets its owner before the result code is looked at, so no return path leaks it.
// SQL holding only blanks or comments prepares successfully but yields no statement, hence the
// second test.
Result<Query> Query::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr);
  PreparedStatement statement(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(sqlite_failure(db, rc)));
  if (!statement) return fail(CoreError::query("the statement is empty"));
  return Query(db, std::move(statement));
}

// sqlite3_reset keeps the bindings, so they are cleared separately. Its result only repeats the
// last step's failure and is ignored.
void Query::reset() {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
  failure_code_ = 0;
}

Result<void> Query::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  int rc = sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    failure_code_ = rc;
    return fail(sqlite_error(sqlite_failure(db_, rc)));
  }
  return {};
}

Result<bool> Query::next() {
  int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  failure_code_ = rc;
  return fail(sqlite_error(sqlite_failure(db_, rc)));
}

Result<void> Query::first() {
  bool row = TAVOLK_TRY(next());
  if (!row) return fail(CoreError::query("Query returned no rows"));
  return {};
}

int Query::column_count() const {
  return sqlite3_column_count(statement_.get());
}

// Reads for example "The column rows holds NULL where an integer was expected"; a column without a
// name is shown by its index.
CoreError Query::column_kind_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(statement_.get(), column);
  std::string shown = name != nullptr ? to_valid_utf8(name) : std::to_string(column);
  return CoreError::query("The column " + shown + " holds " +
                          std::string(kind_name(sqlite3_column_type(statement_.get(), column))) +
                          " where " + std::string(expected) + " was expected");
}

Result<std::string> Query::text(int column) const {
  if (column >= column_count()) return fail(CoreError::query("Query returned no columns"));
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) {
    return fail(column_kind_error(column, "text"));
  }
  const unsigned char* bytes = sqlite3_column_text(statement_.get(), column);
  // The type is already known to be text, so a null pointer here means memory ran out.
  if (bytes == nullptr) return fail(sqlite_error(sqlite_failure(db_, SQLITE_NOMEM)));
  std::string value(reinterpret_cast<const char*>(bytes),
                    static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column)));
  if (!is_valid_utf8(value)) return fail(column_kind_error(column, "valid UTF-8 text"));
  return value;
}

Result<std::optional<std::string>> Query::optional_text(int column) const {
  // An index past the last column is not taken for NULL; it falls through to text, which reports
  // it.
  if (column < column_count() && sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(TAVOLK_TRY(text(column)));
}

Result<std::int64_t> Query::integer(int column) const {
  if (column >= column_count()) return fail(CoreError::query("Query returned no columns"));
  // Without this test NULL would read as 0 and the text "12abc" as 12.
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_INTEGER) {
    return fail(column_kind_error(column, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), column));
}

Result<bool> Query::boolean(int column) const {
  return TAVOLK_TRY(integer(column)) != 0;
}

Result<std::int64_t> sqlite_single_integer(sqlite3* db, std::string_view sql) {
  Query query = TAVOLK_TRY(Query::prepare(db, sql));
  TAVOLK_CHECK(query.first());
  return query.integer(0);
}

}  // namespace tavolk::sqlite
