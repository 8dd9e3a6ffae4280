// Reading the answers of the engine's own statements (the views' pragmas, schema queries
// and scans): one prepared statement, stepped row by row, with typed column reads that fail
// instead of guessing. A text column must hold an SQLite text value that is valid UTF-8,
// because every name read here ends up in a JSON answer.
//
// Thread safety: a Query belongs to the thread that holds its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk::sqlite {

class Query {
 public:
  // Prepares `sql` (one statement, no tail used) on `db`; fails with SQLite's message.
  static Result<Query> prepare(sqlite3* db, std::string_view sql);

  // Makes the statement ready to run again, its parameters unbound.
  void reset();
  // Binds `text` to the 1-based parameter `index`.
  Result<void> bind_text(int index, std::string_view text);
  // Steps to the next row: true at a row, false once the statement is done, or SQLite's
  // failure (whose result code `failure_code` then holds).
  Result<bool> next();
  // Steps to the first row; "Query returned no rows" when there is none.
  Result<void> first();

  // Column reads of the current row. A value of another kind (NULL included, unless the
  // read is optional) or text that is not valid UTF-8 is a failure.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  // An integer column, true when not zero.
  Result<bool> boolean(int column) const;

  int column_count() const;
  sqlite3_stmt* statement() const { return statement_.get(); }
  // SQLite's extended result code of the last failed step or prepare; 0 before any.
  int failure_code() const { return failure_code_; }

 private:
  Query(sqlite3* db, PreparedStatement statement) : db_(db), statement_(std::move(statement)) {}
  CoreError column_kind_error(int column, std::string_view expected) const;

  sqlite3* db_;
  PreparedStatement statement_;
  int failure_code_ = 0;
};

// The first column of the first row of `sql` as a signed 64-bit integer.
Result<std::int64_t> sqlite_single_integer(sqlite3* db, std::string_view sql);

}  // namespace tavolk::sqlite
