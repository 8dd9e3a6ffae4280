// The Safe Mode statement check: what a read-only transaction that is rolled back cannot
// undo. Advisory locks, files and programs on the server, other databases reached through
// dblink, signals to other backends, configuration reloads, WAL, replication slots,
// statistics and index pages all live outside the transaction, so the statement is parsed
// with the server's own grammar (libpg_query, PostgreSQL 15) and refused when it could reach
// one of them:
// - a statement of a kind other than a query, EXPLAIN, SHOW, COPY ... TO STDOUT or
//   INSERT/UPDATE/DELETE/MERGE (which the read-only transaction refuses);
// - a call of a function the server's catalogue marks volatile (read once per console
//   connection into a VolatileCatalogue), unless it is one of a few known to act only within
//   the statement; an operator whose function is volatile; a cast whose function is;
// - a call of the functions that run SQL handed to them as text (query_to_xml, ts_stat,
//   crosstab, ...), a class of their own: the text is only a value to the parser.
//
// Read from the catalogue too: views whose definition calls such a function, foreign tables
// that run a program, and functions of the user's own marked STABLE whose SQL or PL/pgSQL
// body names one. What cannot be seen from the statement: what a trigger, a type's operator
// class or a function's body that builds its SQL as text runs. See the module README.
//
// Thread safety: pure functions; libpg_query keeps its parser state per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"

namespace tavolk::postgres {

// Functions whose effect survives the rollback of the Safe Mode transaction, or that run SQL
// which is not part of the statement, by name as the parser gives it (unquoted names folded
// to lower case). A schema-qualified call is judged by its last name part, whatever the
// schema. (ts_rewrite is named here although its three-argument form, which runs no query,
// passes the check.)
bool safe_mode_refuses_function(std::string_view name);

// What the server's catalogue says may have effects, by name: each list sorted, names as the
// catalogue spells them. Built by the console from kVolatileCatalogueQuery.
struct VolatileCatalogue {
  std::vector<std::string> functions;  // volatile functions, and aggregates built on one
  std::vector<std::string> operators;  // operators whose function is volatile
  std::vector<std::string> types;      // types whose input function or a cast into them is
  // Tables and views with a column of one of those types: the server converts a literal
  // compared with an array of one while it reads the statement, before anything runs, and a
  // row of such a table converts to the type where no statement names it
  // (json_populate_record(t, ...)).
  std::vector<std::string> relations;
  // Functions of the user's own, marked STABLE or IMMUTABLE, in SQL or PL/pgSQL, whose body
  // names one of `functions`, of the names safe_mode_refuses_function refuses, of `types`,
  // of `definitions` or of these, or holds one of `operators`: the mark is the owner's word,
  // the body says otherwise.
  std::vector<std::string> callers;
  // Relations whose reading runs what the statement does not show: views whose definition
  // calls one of those functions or operators or converts to one of those types, foreign
  // tables that run a program on the server, tables whose index, default, check, statistics
  // or rule calls one of those not marked volatile (the planner computes it), and views
  // over any of these.
  std::vector<std::string> definitions;
  void sort();
};

// The volatile functions of pg_catalog that act only within the statement (reading a clock,
// a size, the WAL position; a random value; a wait), which Safe Mode runs. A function of the
// same name in another schema puts the name back on the list.
extern const std::vector<std::string_view> kHarmlessVolatileFunctions;

// Rows of (kind, name), kind 'f', 'o', 't', 'r', 'c' (callers) or 'd' (definitions) as
// VolatileCatalogue has them; its parameters are volatile_catalogue_parameters().
extern const std::string_view kVolatileCatalogueQuery;

// kVolatileCatalogueQuery's $1, kHarmlessVolatileFunctions, and $2, the names
// safe_mode_refuses_function refuses, each as a text array literal.
std::vector<std::string> volatile_catalogue_parameters();

// The largest statement the check reads: libpg_query takes about 80 times a statement's size
// to parse it and write its tree, and the walk about 35 times more.
inline constexpr std::size_t kSafeModeCheckBytes = 1024 * 1024;

// The refusal of a statement too large to check, or nullopt.
std::optional<SqlError> safe_mode_size_check(std::string_view statement);

// Parses `statement` (the text the console is about to run) and answers the SqlError that
// refuses it, or nullopt when Safe Mode may run it. Refused: text the parser cannot read or
// larger than kSafeModeCheckBytes; a statement of a kind that does not stay inside the
// read-only transaction (each kind with its reason); COPY to or from a server file or
// program; a call, wherever it stands (subquery, CTE, FROM list, argument), of a name that
// safe_mode_refuses_function or `catalogue` lists, in every notation the server reads as a
// call: "f(x)", the field form "(x).f" and the column form "rel.f", which the server runs as
// f(rel) when rel has no column f; an operator or a cast that `catalogue` lists. A refusal
// of a call written f(x) carries its position (1-based characters in `statement`).
std::optional<SqlError> safe_mode_check(std::string_view statement,
                                        const VolatileCatalogue& catalogue);

}  // namespace tavolk::postgres
