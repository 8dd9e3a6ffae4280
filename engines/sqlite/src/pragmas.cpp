/*
 * Reads a fixed table of settings and renders each answer as display text, whatever type SQLite
 * gives it. sqlite_read_pragmas walks the table, sqlite_pragma_text runs one statement per name,
 * and sqlite_pragma_value_text picks the format from the value's type, leaving reals to
 * sqlite_pragma_real_text. The quick check is optional and runs after the settings, so a failure
 * in either part leaves no report.
 */
#include "pragmas.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>

#include "rows.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::sqlite {

namespace {

// Views of string literals, which live as long as the program; the report copies them into its own
// strings.
struct PragmaEntry {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<PragmaEntry, 9> kPragmaTable = {{
    {"journal_mode",
     "How writes stay atomic. wal lets readers and a writer work at once; delete, truncate and "
     "persist use a rollback journal that blocks readers during writes. Stored in the file for "
     "wal."},
    {"page_size", "Bytes per page. Changing it takes a VACUUM."},
    {"page_count", "Pages in the file, free ones included."},
    {"freelist_count", "Pages left empty by deletes, reused before the file grows."},
    {"auto_vacuum",
     "0 none: free pages stay in the file. 1 full: they are returned on every commit. 2 "
     "incremental: returned by PRAGMA incremental_vacuum. Changing it takes a VACUUM."},
    {"encoding", "Text encoding of the database, fixed when it was created."},
    {"user_version", "A number the application sets, usually its schema version."},
    {"application_id",
     "Identifies the file format of the application that made the database; 0 for a plain "
     "SQLite database."},
    {"schema_version", "Grows with every change to the schema."},
}};

}  // namespace

// Examples: 2 becomes "2.0", 1e16 becomes "1e16" and 0.000015 becomes "1.5e-5". NaN and the
// infinities are handled first because they have no digits to format.
std::string sqlite_pragma_real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  double magnitude = std::fabs(value);
  // Zero is excluded by name, since it is below 1e-4 but should read "0.0". The bounds also keep
  // the fixed form short enough for the 64-byte buffer.
  bool exponent = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
  std::array<char, 64> buffer{};
  if (exponent) {
    // Shortest digits in scientific form, written as 1e16, 1.5e-5 (no "+", no padding).
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    // to_chars writes a sign and at least two exponent digits, such as "1e+16" or "1.5e-05". The
    // rest splits at the "e", remembers a minus, strips sign and leading zeros, and joins the
    // parts again.
    std::size_t e = text.find('e');
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    std::string_view power = std::string_view(text).substr(e + 1);
    bool negative = !power.empty() && power.front() == '-';
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    while (power.size() > 1 && power.front() == '0') power.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(power);
  }
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  // Whole numbers come out without a point; the suffix keeps them recognisable as reals.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string sqlite_pragma_value_text(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return std::to_string(static_cast<std::int64_t>(sqlite3_value_int64(value)));
    case SQLITE_FLOAT: return "Real(" + sqlite_pragma_real_text(sqlite3_value_double(value)) + ")";
    case SQLITE_TEXT: {
      // The text is fetched before its size: the fetch may convert the value to UTF-8, and the
      // byte count must describe the converted form.
      const unsigned char* text = sqlite3_value_text(value);
      auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      if (text == nullptr) return std::string();
      return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(text), size));
    }
    case SQLITE_BLOB: {
      // An empty blob may come back as a null pointer; its size is 0, so the loop never reads it
      // and the result is "Blob([])".
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(value));
      auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
      std::string out = "Blob([";
      for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
      }
      return out + "])";
    }
    default: return "Null";
  }
}

Result<std::string> sqlite_pragma_text(Connection& connection, std::string_view name) {
  Query query = TAVOLK_TRY(Query::prepare(connection.handle(), "PRAGMA " + std::string(name)));
  TAVOLK_CHECK(query.first());
  if (query.column_count() < 1) return fail(CoreError::query("Query returned no columns"));
  // The value belongs to the statement, so its text is built before the query goes out of scope.
  return sqlite_pragma_value_text(sqlite3_column_value(query.statement(), 0));
}

Result<Pragmas> sqlite_read_pragmas(Connection& connection, bool check) {
  Pragmas report;
  report.pragmas.reserve(kPragmaTable.size());
  for (const PragmaEntry& entry : kPragmaTable) {
    std::string value = TAVOLK_TRY(sqlite_pragma_text(connection, entry.name));
    report.pragmas.push_back(
        {std::string(entry.name), std::move(value), std::string(entry.description)});
  }
  if (check) {
    Query query = TAVOLK_TRY(Query::prepare(
        connection.handle(), "PRAGMA quick_check(" + std::to_string(kQuickCheckProblems) + ")"));
    std::vector<std::string> rows;
    // Unlike the settings, a problem text is never repaired: a damaged file's message
    // must reach the user as SQLite wrote it or not at all.
    while (TAVOLK_TRY(query.next())) rows.push_back(TAVOLK_TRY(query.text(0)));
    // Set only once all rows are read, so the report never holds part of a check.
    report.check = std::move(rows);
  }
  return report;
}

json::Value sqlite_pragmas_to_value(const Pragmas& pragmas) {
  json::Array list;
  list.reserve(pragmas.pragmas.size());
  for (const Pragma& pragma : pragmas.pragmas) {
    json::Object entry;
    entry.set("name", pragma.name);
    entry.set("value", pragma.value);
    entry.set("description", pragma.description);
    list.emplace_back(std::move(entry));
  }
  json::Object out;
  out.set("pragmas", std::move(list));
  // Null means the check was not asked for; an array holds the rows of a check that ran.
  if (pragmas.check) {
    json::Array rows;
    for (const std::string& row : *pragmas.check) rows.emplace_back(row);
    out.set("check", std::move(rows));
  } else {
    out.set("check", nullptr);
  }
  return out;
}

}  // namespace tavolk::sqlite
