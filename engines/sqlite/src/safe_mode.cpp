#include "safe_mode.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "tavolk/core/text.hpp"

namespace tavolk::sqlite {

namespace {

// Pragmas that may take an argument: each names a table or index to describe, or a limit
// for a check; none of them writes.
constexpr std::array<std::string_view, 8> kPragmasWithArgument = {
    "table_info",  "index_info",  "index_list",      "table_xinfo",
    "index_xinfo", "quick_check", "integrity_check", "foreign_key_list"};

// Pragmas that change the file even when called without an argument.
constexpr std::array<std::string_view, 4> kPragmasDenied = {"optimize", "shrink_memory",
                                                            "wal_checkpoint", "incremental_vacuum"};

// Functions that reach outside the database: writing files, loading code, and
// fts3_tokenizer, whose two-argument form takes a raw pointer from SQL text (it is also
// switched off on every connection).
constexpr std::array<std::string_view, 3> kFunctionsDenied = {"writefile", "load_extension",
                                                              "fts3_tokenizer"};

// Whether `name`, its ASCII letters in any case, is one of `names` (all lower case). The
// authorizer runs inside SQLite, where nothing may throw: it allocates nothing.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  return std::any_of(names.begin(), names.end(), [name](std::string_view lower) {
    return std::equal(name.begin(), name.end(), lower.begin(), lower.end(), [](char c, char l) {
      return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
    });
  });
}

bool valid_or_absent(const char* text) noexcept {
  return text == nullptr || is_valid_utf8(text);
}

}  // namespace

Result<void> sqlite_install_safe_mode(Connection& connection) {
  sqlite3_set_authorizer(connection.handle(), &sqlite_safe_mode_authorizer, nullptr);
  return {};
}

int sqlite_safe_mode_authorizer(void* /*user_data*/, int code, const char* argument1,
                                const char* argument2, const char* database,
                                const char* trigger) noexcept {
  if (!valid_or_absent(argument1) || !valid_or_absent(argument2) || !valid_or_absent(database) ||
      !valid_or_absent(trigger)) {
    return SQLITE_DENY;
  }
  // An action counts as itself only with the texts SQLite passes for it; anything else is
  // an unknown action and denied.
  switch (code) {
    case SQLITE_READ:
    case SQLITE_SAVEPOINT:
      return argument1 != nullptr && argument2 != nullptr ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_TRANSACTION: return argument1 != nullptr ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA: {
      if (argument1 == nullptr) return SQLITE_DENY;
      if (argument2 == nullptr) return listed(kPragmasDenied, argument1) ? SQLITE_DENY : SQLITE_OK;
      return listed(kPragmasWithArgument, argument1) ? SQLITE_OK : SQLITE_DENY;
    }
    case SQLITE_FUNCTION:
      if (argument2 == nullptr) return SQLITE_DENY;
      return listed(kFunctionsDenied, argument2) ? SQLITE_DENY : SQLITE_OK;
    default: return SQLITE_DENY;
  }
}

}  // namespace tavolk::sqlite
