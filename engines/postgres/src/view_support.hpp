// What the view modules share: every failure of a statement a view sends, or of reading
// its rows, reaches the user as a Query error with the server's own message.
//
// Thread safety: no state.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::postgres {

inline CoreError view_error(const ClientError& error) {
  return CoreError::query(postgres_error_text(error));
}

// `name` (one of the engine's own) in the schema `schema` (from the catalogue, where any text
// can name a schema), for a statement.
inline std::string in_schema(std::string_view schema, std::string_view name) {
  return double_quoted_identifier(schema) + "." + std::string(name);
}

// True when one of the columns is NULL in this row. The views read sizes and counts of
// catalogue objects as required values; a NULL there means the object went away while the
// statement ran, and the row is left out rather than failing the whole report.
inline bool any_null(const Rows& rows, int row, std::initializer_list<int> columns) {
  for (int column : columns)
    if (rows.is_null(row, column)) return true;
  return false;
}

}  // namespace tavolk::postgres

// TAVOLK_PG_TRY(expr): evaluates an Expected<T, ClientError>; on failure returns
// CoreError::query with the server's message from the enclosing function, otherwise yields
// the value.
#define TAVOLK_PG_TRY(expr)                                                             \
  ({                                                                                    \
    auto&& tavolk_pg_result_ = (expr);                                                  \
    if (!tavolk_pg_result_)                                                             \
      return ::tavolk::fail(::tavolk::postgres::view_error(tavolk_pg_result_.error())); \
    std::move(*tavolk_pg_result_);                                                      \
  })

// TAVOLK_PG_CHECK(expr): the same for Expected<void, ClientError>.
#define TAVOLK_PG_CHECK(expr)                                                          \
  do {                                                                                 \
    auto&& tavolk_pg_check_ = (expr);                                                  \
    if (!tavolk_pg_check_)                                                             \
      return ::tavolk::fail(::tavolk::postgres::view_error(tavolk_pg_check_.error())); \
  } while (false)
