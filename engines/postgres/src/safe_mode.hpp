// The Safe Mode statement check: what a read-only transaction that is rolled back cannot
// undo. Advisory locks, files and programs on the server, other databases reached through
// dblink, signals to other backends, configuration reloads, WAL, replication slots,
// statistics and index pages all live outside the transaction, so the statement is parsed
// with the server's own grammar (libpg_query, PostgreSQL 15) and refused when it could reach
// one of them. The check has two halves:
// - safe_mode_read, before the server sees anything: the statement's kind (a query, EXPLAIN,
//   SHOW, COPY ... TO STDOUT, or a write the read-only transaction refuses), COPY to or from
//   a server file or program, SELECT ... INTO, and calls of the functions refused by name
//   (effects that outlast the rollback, SQL handed over as text, conversions to a type given
//   as a value); it also collects every name the statement uses.
// - safe_mode_judge, after the console looked those names up in the run's own read-only
//   transaction (safe_mode_look_up): from each function, operator, type, cast, aggregate,
//   view and table the statement names, the look-up follows what the server runs without the
//   statement naming it (pg_depend to a fixpoint, the stored trees of defaults, checks,
//   policies and rules, the bodies of the user's functions) and says what is reached that
//   may change data or the server. Operators are judged as the server resolves them, by the
//   types of their operands where the check can tell them.
// What cannot be seen is listed in the module README.
//
// Thread safety: pure functions, except safe_mode_look_up, which uses the client it is given;
// libpg_query keeps its parser state per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "console.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

// Functions whose effect survives the rollback of the Safe Mode transaction, that run SQL
// which is not part of the statement, or that convert to a type given as a value, by name as
// the parser gives it (unquoted names folded to lower case). A schema-qualified call is judged
// by its last name part, whatever the schema. (ts_rewrite is named here although its
// three-argument form, which runs no query, passes the check; the conversions pass with a
// constant type, which is then judged as a type the statement names.)
bool safe_mode_refuses_function(std::string_view name);
// Every name safe_mode_refuses_function refuses, for the look-up, which refuses them wherever
// its walk reaches them.
std::vector<std::string_view> safe_mode_refused_names();

// The volatile functions of pg_catalog that act only within the statement (reading a clock,
// a size, the WAL position; a random value; a wait), which Safe Mode runs. A function of the
// same name in another schema is judged on its own.
extern const std::vector<std::string_view> kHarmlessVolatileFunctions;

// The check runs within the run's limit (the console's statement_timeout): a statement that
// takes longer to check is refused, as a cancel of the run ends the check.
inline constexpr std::chrono::minutes kSafeModeCheckLimit{2};

// What ends a check before its verdict: the run's deadline, the console's wake (a cancel), a
// session the registry dropped. A default-constructed stop never stops.
struct SafeModeStop {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int wake_fd = -1;
  const std::atomic<bool>* dropped = nullptr;

  // The refusal of the check that must end now, or nullopt.
  std::optional<SqlError> reached() const;
};

// One place where the statement uses a name.
struct SafeModeUse {
  std::string key;                // what the look-up is asked about
  std::string shown;              // the name as a refusal shows it
  std::int64_t location = -1;     // byte offset in the statement, or -1
};

// A statement that passed every check needing no catalogue, with the names it uses.
struct SafeModeStatement {
  std::string text;
  json::Value tree;  // libpg_query's parse tree, for the operators' operand types
  // Names called as functions, in every notation the server reads as a call: f(x), the field
  // form (x).f, the column form rel.f, TABLESAMPLE f. A call f(x) may also be a cast to the
  // type f, so each is looked up as a type too.
  std::vector<SafeModeUse> functions;
  // Relations as written ("s"."t", quoted as the parser read them), for to_regclass.
  std::vector<SafeModeUse> relations;
  // Types as written ("s"."t"[], quoted), and the type texts given to a conversion function
  // as a constant ('dd'::regtype), for to_regtype.
  std::vector<SafeModeUse> types;
  // Types given to a conversion function by their oid.
  std::vector<SafeModeUse> type_oids;
  // Operator names, written or implied (= of IN, CASE x WHEN, USING, NATURAL; the orderings
  // of BETWEEN).
  std::vector<SafeModeUse> operators;
};

// The largest statement the check reads: libpg_query takes about 80 times a statement's size
// to parse it and write its tree, and the walk about 35 times more.
inline constexpr std::size_t kSafeModeCheckBytes = 1024 * 1024;

// The refusal of a statement too large to check, or nullopt.
std::optional<SqlError> safe_mode_size_check(std::string_view statement);

// Parses `statement` (the text the console is about to run) and answers the refusal of what
// can be judged without the catalogue, or the statement with the names it uses. Refused: text
// the parser cannot read or larger than kSafeModeCheckBytes; a statement of a kind that does
// not stay inside the read-only transaction (each kind with its reason); COPY to or from a
// server file or program; SELECT ... INTO; a call, wherever it stands, of a name
// safe_mode_refuses_function lists, in every notation the server reads as a call; a
// conversion to a type given as a value; a check that `stop` ends. A refusal of a use with a
// place carries its position (1-based characters in `statement`).
Expected<SafeModeStatement, SqlError> safe_mode_read(std::string_view statement,
                                                     const SafeModeStop& stop = {});

// Why a name the statement uses may not run: the first thing the look-up's walk reached from
// it that may change data or the server.
struct SafeModeReach {
  enum class Reason : char {
    ByName = 'n',    // one safe_mode_refuses_function lists
    Volatile = 'v',  // the server marks it volatile
    Language = 'l',  // a function of the user's in a language whose body cannot be read
    Dynamic = 'x',   // a body that runs a statement built as text, or names something as U&"..."
    Program = 'p',   // a foreign table that runs a program on the server
  };
  Reason reason = Reason::Volatile;
  std::string reached;  // the function or foreign table reached
  bool itself = false;  // the named object itself
  bool marked = false;  // the named object is a function of the user's not marked volatile
  std::string label;    // for a type given by its oid: its name
};

// What the look-up answered about the statement's names, keyed as the uses are. Built by
// safe_mode_look_up; tests and the fuzz target build it by hand.
struct SafeModeCatalogue {
  std::map<std::string, SafeModeReach, std::less<>> functions;  // by called name
  std::map<std::string, SafeModeReach, std::less<>> casts;      // a type of a called name
  std::map<std::string, SafeModeReach, std::less<>> relations;  // by relation as written
  std::map<std::string, SafeModeReach, std::less<>> types;      // by type as written
  std::map<std::string, SafeModeReach, std::less<>> type_oids;  // by oid in decimal

  // Every operator of the statement's operator names, when one of them is refused.
  struct Operator {
    std::string name;
    std::uint32_t oid = 0, left = 0, right = 0, result = 0;  // left 0: a prefix operator
    bool in_catalog = false;  // in pg_catalog, which every search path reaches first
    std::optional<SafeModeReach> refused;
  };
  std::vector<Operator> operators;

  // What the operand types need, for the types met. A type without facts is taken as one that
  // may accept anything.
  struct TypeFacts {
    char kind = 'b';  // pg_type.typtype: b base, c composite, d domain, e enum, p pseudo, ...
    std::uint32_t base = 0;     // a domain's base type
    std::uint32_t element = 0;  // an array's element type
    std::uint32_t array = 0;    // the type's array type
    std::string name;
  };
  std::map<std::uint32_t, TypeFacts> type_facts;
  // The columns of the relations the statement names, in order, by relation as written.
  std::map<std::string, std::vector<std::pair<std::string, std::uint32_t>>, std::less<>> columns;
  std::map<std::string, std::uint32_t, std::less<>> written_types;  // as written: the type
  // The overloads of a called name, which give the type of a call where they agree.
  struct Overload {
    std::vector<std::uint32_t> arguments;
    std::uint32_t result = 0;
    std::uint32_t defaults = 0;  // how many of the last arguments may be left out
    std::uint32_t variadic = 0;  // the element type of a VARIADIC last argument, or 0
  };
  std::map<std::string, std::vector<Overload>, std::less<>> results;
  std::set<std::pair<std::uint32_t, std::uint32_t>> implicit_casts;  // (source, target)
};

// Answers the refusal of `statement` by what `catalogue` says of its names, or nullopt when
// Safe Mode may run it. A refusal names what was refused and what it reaches, with the
// position of the first use refused.
std::optional<SqlError> safe_mode_judge(const SafeModeStatement& statement,
                                        const SafeModeCatalogue& catalogue,
                                        const SafeModeStop& stop = {});

// safe_mode_read and safe_mode_judge at once, against a catalogue given (tests, fuzz, bench).
std::optional<SqlError> safe_mode_check(std::string_view statement,
                                        const SafeModeCatalogue& catalogue);

// The operator uses of `statement` that the server may resolve to an operator `catalogue`
// refuses: the refusal of the first one, or nullopt (safe_mode_operators.cpp).
std::optional<SqlError> refused_operator_use(const SafeModeStatement& statement,
                                             const SafeModeCatalogue& catalogue,
                                             const SafeModeStop& stop);

// What `reach` reached and why it may not run ("dblink_exec(), whose effect would outlast the
// read-only transaction"), for a refusal's message.
std::string safe_mode_reached_text(const SafeModeReach& reach);

// The refusal Safe Mode gives (message, its hint, the position of the use in characters).
SqlError safe_mode_refusal(std::string message, std::string_view statement = {},
                           std::int64_t byte_location = -1);

// One catalogue query on `client`, which must be inside the run's read-only transaction, for
// the names `statement` uses (safe_mode_look_up.cpp). A failure of the query, or a cancel of
// the run while it waits, is the refusal saying so.
Expected<SafeModeCatalogue, SqlError> safe_mode_look_up(PgClient& client,
                                                         const SafeModeStatement& statement);

// The look-up's text and its parameters ($1 .. $7) for a statement: kept apart for the bench.
std::string safe_mode_look_up_query(const SafeModeStatement& statement);
std::vector<std::optional<std::string>> safe_mode_look_up_parameters(
    const SafeModeStatement& statement);

}  // namespace tavolk::postgres
