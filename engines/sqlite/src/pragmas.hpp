// The pragmas view: nine settings of the open file with a fixed explanation each, and on
// request the answer of SQLite's quick integrity check.
//
// Thread safety: runs on the view connection its caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

struct sqlite3_value;

namespace tavolk::sqlite {

// The quick check reports at most this many problems: a badly damaged file could
// otherwise answer one row per damaged page.
inline constexpr int kQuickCheckProblems = 50;

struct Pragma {
  std::string name;
  std::string value;
  std::string description;
  bool operator==(const Pragma&) const = default;
};

struct Pragmas {
  std::vector<Pragma> pragmas;
  // Absent unless the check was asked for; then the quick check's rows ("ok" when healthy).
  std::optional<std::vector<std::string>> check;
};

// Reads the nine settings in their fixed order and, with `check`, runs
// "PRAGMA quick_check(50)". Fails with SQLite's message at the first failure; nothing read
// before it is returned.
Result<Pragmas> sqlite_read_pragmas(Connection& connection, bool check);
// The first column of the first row of "PRAGMA {name}" as text: integers in decimal, text
// with ill-formed UTF-8 replaced, "Null", "Real(2.0)" or "Blob([1, 2, 255])".
Result<std::string> sqlite_pragma_text(Connection& connection, std::string_view name);
// The text of one value: integers in decimal, text with ill-formed UTF-8 replaced by
// U+FFFD, "Null", "Real(2.0)" or "Blob([1, 2, 255])".
std::string sqlite_pragma_value_text(sqlite3_value* value);
// A real as the pragmas view writes it inside "Real(...)": the shortest text that reads
// back as the same number, with at least one fraction digit, in exponent form from 1e16 up
// and below 1e-4.
std::string sqlite_pragma_real_text(double value);

json::Value sqlite_pragmas_to_value(const Pragmas& pragmas);

}  // namespace tavolk::sqlite
