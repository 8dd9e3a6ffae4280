// What a console statement's names reach on the server, looked up in its catalogue for each
// run, after the checker and before the statement is sent: the databases, tables and
// user-defined functions named like a word of the statement, then like a word of each stored
// text found on the way (a view's, a SQL function's, the CREATE text of a local table whose
// columns have expressions), until no new name turns up. Nothing of it is kept between runs,
// so a view re-created over a URL table after connect is seen by the next run.
//
// Reading a table, database or function that reaches outside (URL, MySQL, ODBC, JDBC, File,
// Executable, Kafka, Distributed, Merge or Buffer tables, a Dictionary or MySQL database, an
// executable function, or a view of one) contacts another system, runs a program or consumes
// a queue whatever readonly says: a statement naming one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "safe_mode.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/request_budget.hpp"
#include "transport.hpp"

namespace tavolk::clickhouse {

// The server refused the look-up (a missing grant on system.tables, for instance): any name
// could be one that reaches outside.
inline constexpr const char* kNoOutsideList =
    "The read-only console ran nothing: it could not read which of the tables and databases "
    "this statement names reach outside the server (system.tables and system.databases)";
// The look-up as a whole has its own limit (ClickHouseLimits::lookup_timeout).
inline constexpr const char* kLookupTooSlow =
    "The read-only console ran nothing: ClickHouse did not list within 15 seconds the tables, "
    "databases and views this statement reads";
// What one run's look-up may read and hold; past either the statement is not sent.
inline constexpr std::size_t kMaxLookupReadBytes = 64u << 20;
inline constexpr std::size_t kMaxLookupHeldBytes = 32u << 20;
inline constexpr const char* kLookupTooLarge =
    "The read-only console ran nothing: following what this statement reads through the "
    "server's views reads more names and definitions than a console run may (64 MiB read, "
    "32 MiB held)";

// Why a statement with a word standing alone is refused when the session's database reaches
// outside (`engine`), or is not listed (nullopt): the server may read such a word as one of
// its tables wherever a table can stand.
std::string outside_database(const std::string& database, const std::optional<std::string>& engine);

// What system.functions tells of user-defined functions, by its columns (kFunctionColumnsSql):
// their origin (SQLUserDefined, ExecutableUserDefined …) and SQL text, the text alone (older
// servers, whose only user-defined functions with a text are SQL ones), or nothing (18.16).
enum class UserFunctions { None, ByText, ByOrigin };

// The columns of system.functions that say which functions are user-defined; read at connect.
extern const char* const kFunctionColumnsSql;

// A row of the catalogue. Section 'C' is the session's database, whatever its engine (first
// in the catalogue's order); 'D' a
// database whose engine is not a local one; 'T' a table of a local database whose engine is
// not a local storage one, or that is one with columns of ALIAS, DEFAULT or MATERIALIZED
// expressions (which reading evaluates), with its CREATE text; 'F' a user-defined function
// (engine its origin, "SQLUserDefined" or another) with its CREATE text.
struct CatalogueRow {
  char section = 'T';
  std::string database;  // 'C', 'D', 'T'
  std::string name;      // 'T', 'F'
  std::string engine;
  std::string definition;
};

// The catalogue is read a page at a time (every statement is held to 1001 rows and 4 MiB);
// a page starts after the last row of the one before it, by these columns of that row.
struct CataloguePosition {
  std::string section;
  std::string database_hex;
  std::string name_hex;
};

// Rounds of look-ups by name before the names left are followed through the whole catalogue:
// a chain of views deeper than this costs the catalogue's pages, not a round for each view.
inline constexpr int kLookupRounds = 3;

// Names longer than this are not written into a look-up: every candidate with a name this
// long comes back, and is compared here.
inline constexpr std::size_t kLongName = 4096;

struct CatalogueQuery {
  UserFunctions functions = UserFunctions::None;
  std::string session_database;
  // Only the rows whose name, in ASCII upper case, is one of these (and the session's
  // database); nullptr for every candidate.
  const std::vector<std::string>* keys = nullptr;
  // With keys: every row with a name longer than kLongName too.
  bool long_names = false;
};

// The statement that reads at most `rows` rows of `query` in their order, after `after` (from
// the first when nullopt), as the columns section, database_hex, name_hex, kind (the engine)
// and definition. Nothing when a part of `after` is not what the server writes there (a
// section letter and hexadecimal digits).
std::optional<std::string> catalogue_sql(const CatalogueQuery& query,
                                         const std::optional<CataloguePosition>& after,
                                         std::size_t rows);

// The walk from a statement's names through what the rows found for them use. It asks for
// names in rounds (`next_round`, then `looked_up` for each row found); or, for a statement
// whose names lead through views deeper than a few rounds, from the whole catalogue at once
// (`indexed` for each candidate, then `follow_index`). Each name is asked about and each
// stored text read once. Reads and holds at most kMaxLookupReadBytes and kMaxLookupHeldBytes,
// the held part also charged to the calling thread's request budget.
class ReachWalk {
 public:
  ReachWalk(const CheckedInput& input, const TableFunctionNames& table_functions,
            std::string session_database);

  // Whether names are left to ask about, and the ones of the next round (each once).
  bool pending() const { return !pending_.empty(); }
  std::vector<std::string> next_round();
  // A row found by the last round; rows of names not asked about are passed over.
  void looked_up(const CatalogueRow& row);
  // Once the session's database's row has come or not (at the first other row, or after the
  // first read): a word standing alone may be a table of it, which must then be a local one.
  // Its refusal comes before any other, since it names what to change.
  void judge_session_database();

  // A candidate of the whole catalogue; then the names left are followed through them.
  void indexed(const CatalogueRow& row);
  // `stop` is asked now and then and ends the walk when it says so: false then, true when
  // every name was followed (or a refusal found).
  bool follow_index(const std::function<bool()>& stop);

  // Why the statement is not sent, once that is known.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Entry {
    std::uint32_t key;
    std::uint32_t first_word;
    std::uint32_t words;
    bool outside;
  };

  std::uint32_t intern(const std::string& upper);
  // The names a row's text uses, or nullopt when reading the row reaches outside.
  std::optional<std::vector<std::string>> judged(const CatalogueRow& row) const;
  std::string row_key(const CatalogueRow& row) const;
  bool read(const CatalogueRow& row);
  // Counts the row and takes the session's database's row; false when the row is done with.
  bool session_row(const CatalogueRow& row);
  bool hold(std::size_t bytes);
  // The name `id` was reached from the statement's name `root`.
  void reach(std::uint32_t id, std::uint32_t root);
  void refuse(std::string why);

  const TableFunctionNames& table_functions_;
  std::string session_database_;
  bool lone_words_;
  std::vector<NameUse> roots_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<const std::string*> names_;      // by id, the keys of ids_
  std::vector<std::uint32_t> root_of_;         // by id: the statement's name it was reached from
  std::vector<std::uint32_t> pending_;         // reached, not yet asked about
  std::vector<Entry> entries_;                 // the whole catalogue's candidates
  std::vector<std::uint32_t> words_;           // their texts' names, by Entry::first_word
  std::optional<std::string> session_engine_;  // nullopt until its row comes
  bool session_judged_ = false;
  std::size_t read_bytes_ = 0;
  std::size_t held_bytes_ = 0;
  BudgetHold budget_;
  std::optional<std::string> refusal_;
};

// Reads the rows of the catalogue `query` selects, handing each to `take` until it says to
// stop.
using CatalogueReader = std::function<Result<void>(
    const CatalogueQuery& query, const std::function<bool(const CatalogueRow&)>& take)>;

// The walk of `input`'s names through the catalogue that `read` reads: a few rounds of
// look-ups by name (the keys of a round split so that each look-up's text stays within the
// server's limit), then the whole catalogue when names are still left. `stopped` is asked
// between reads and now and then within them. Fails with InvalidInput and the refusal, with
// Query kLookupTooSlow when `stopped` cut it short, or with `read`'s error.
Result<void> walk_catalogue(const CheckedInput& input, const TableFunctionNames& table_functions,
                            const CatalogueQuery& base, const CatalogueReader& read,
                            const std::function<bool()>& stopped, int rounds = kLookupRounds);

// The same on the server, under `control`'s deadline and cancellation. Fails with InvalidInput
// and the refusal when the statement reaches outside or the walk is past its limits,
// InvalidInput kNoOutsideList when the server refuses a look-up (or `functions` is unknown),
// Query kLookupTooSlow past the deadline, and the transport's error otherwise; a cancelled
// walk fails (the caller, who cancelled, words its message).
Result<void> check_reach(const Endpoint& endpoint, const CheckedInput& input,
                         const TableFunctionNames& table_functions,
                         const std::optional<UserFunctions>& functions,
                         const QueryControl& control);

}  // namespace tavolk::clickhouse
