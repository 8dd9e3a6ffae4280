// The Safe Mode statement check: what a read-only transaction that is rolled back cannot
// undo. Advisory locks, files and programs on the server, other databases reached through
// dblink, signals to other backends, configuration reloads, WAL, replication slots and
// statistics all live outside the transaction, so the statement is parsed with the server's
// own grammar (libpg_query, PostgreSQL 15) and refused when it names one of them. Functions
// that run SQL handed to them as text (query_to_xml, ts_stat, crosstab, ...) are refused as
// a class: the text is only a value to the parser, and any expression can build it.
//
// What cannot be seen from the statement: a function of the user's own (or a view, a
// trigger, an operator) that calls one of these inside its body. See the module README.
//
// Thread safety: a pure function; libpg_query keeps its parser state per thread.
#pragma once

#include <optional>
#include <string_view>

#include "console.hpp"

namespace tavolk::postgres {

// Functions whose effect survives the rollback of the Safe Mode transaction, or that run SQL
// which is not part of the statement, by name as the parser gives it (unquoted names folded
// to lower case). A schema-qualified call is judged by its last name part, whatever the
// schema. (ts_rewrite is named here although its three-argument form, which runs no query,
// passes the check.)
bool safe_mode_refuses_function(std::string_view name);

// Parses `statement` (the text the console is about to run) and answers the SqlError that
// refuses it, or nullopt when Safe Mode may run it. Refused: text the parser cannot read,
// COPY to or from a server file or program, DO blocks (their body is not checked), LOAD, and
// any call of a function that safe_mode_refuses_function names, wherever it stands (subquery,
// CTE, cast, FROM list, argument) and in either notation: "f(x)" and the field form "(x).f",
// which the server runs as f(x) when x has no field f. A refusal of a call written f(x)
// carries its position (1-based characters in `statement`).
std::optional<SqlError> safe_mode_check(std::string_view statement);

}  // namespace tavolk::postgres
