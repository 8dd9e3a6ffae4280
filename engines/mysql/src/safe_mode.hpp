// Safe Mode's judgement of one console text: the word scan (a reading statement, no file
// output, no locking functions, no executable comments), then what the text reaches as the
// server's catalogue lists it to the console's account, read within the run itself.
//
// The read-only transaction stops what a statement or a body writes to a table, but the
// server holds a stored or loadable function's body to nothing else: it may SET GLOBAL, KILL
// or write a file with its definer's rights, and an account cannot list what a definer's view
// reaches in a schema it may not see. So the judgement fails closed: a name called as a
// function runs only when the server lists it as built-in (MariaDB's
// information_schema.SQL_FUNCTIONS, else a fixed list), and a view is read only when its whole
// definition, nested views included, resolves to tables the account can see and to built-in
// functions.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavolk::mysql {

// True when the word scan admits the (trimmed) text.
bool mysql_safe_mode_check(std::string_view text);

// The names the server reads as its own when a call follows them, in ASCII upper case.
struct BuiltinNames {
  // Functions: admitted only with "(" right after the name. Several of them are keywords only
  // then (COUNT, SUBSTR, NOW, ...): with a blank or a comment before the parenthesis the
  // server looks the name up as a loadable or stored function.
  std::set<std::string> functions;
  // Words the grammar reads itself, whatever stands between them and "(": reserved words
  // (IN, EXISTS, OVER, ...), functions of the grammar (IF, DATE, CAST's type names, ...).
  std::set<std::string> words;
};
// What a server of this flavour ("MariaDB", "MySQL", "Percona Server") and version ("10.11.6")
// reads as built-in: the functions it lists itself (`listed`, from
// information_schema.SQL_FUNCTIONS) or, when it lists none, a fixed list of functions every
// such server has built in; and the grammar's words.
BuiltinNames mysql_builtin_names(const std::optional<std::vector<std::string>>& listed,
                                 std::string_view flavor, std::string_view version);

// An object of the catalogue as information_schema lists it to the account.
struct CatalogueObject {
  std::string schema;
  std::string name;
  std::optional<std::string> definition;  // a view's; nullopt or empty when unreadable
};
// A table a view's definition reads, as information_schema.TABLES lists it.
struct CatalogueTable {
  std::string schema;
  std::string name;
  std::string type;    // BASE TABLE, SYSTEM VIEW, SEQUENCE, ...
  std::string engine;  // empty when NULL
};
struct TableName {
  std::string schema;
  std::string name;
  auto operator<=>(const TableName&) const = default;
};

struct SafeModeCatalogue {
  BuiltinNames builtins;
  std::vector<CatalogueObject> views;          // every view the account may list
  std::vector<CatalogueObject> remote_tables;  // tables on an engine outside the local list
  std::vector<CatalogueTable> tables;          // what mysql_view_tables asked for, where listed
};

// The tables the views that `text` reaches read (through nested views too), to be looked up
// before the judgement: what a definition names that is no view the account may list.
// Unqualified names in the text are looked up in `database`, the connection's default.
std::vector<TableName> mysql_view_tables(std::string_view text,
                                         const std::vector<CatalogueObject>& views,
                                         std::string_view database);
// The statement that looks `names` up: each one by its own equality, which the server answers
// from that table's definition alone.
std::string mysql_tables_query(const std::vector<TableName>& names);

// Why Safe Mode does not run `text`, which the word scan admitted: a call the server may not
// read as built-in, a view whose definition reaches something else than listed tables and
// built-in functions (or cannot be read), a table that connects out, a list that resets
// counters; nothing when it may run.
std::optional<std::string> mysql_safe_mode_refusal(std::string_view text,
                                                   const SafeModeCatalogue& catalogue,
                                                   std::string_view database);

// The catalogue reads of a Safe Mode run, before each one: the built-in functions (a server
// without the table lists none), the views every account may list with their definitions,
// and the tables whose engine may connect out when a table is opened (FEDERATED, CONNECT,
// SPIDER, S3, ...; ENGINE is read from the table's definition file, the table not opened).
inline constexpr std::string_view kBuiltinFunctionsQuery =
    "SELECT FUNCTION FROM information_schema.SQL_FUNCTIONS";
inline constexpr unsigned kUnknownTableCode = 1109;  // a server without that table
inline constexpr std::string_view kViewsQuery =
    "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS";
inline constexpr std::string_view kRemoteTablesQuery =
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE <> 'VIEW' "
    "AND (ENGINE IS NULL OR ENGINE NOT IN ('InnoDB', 'MyISAM', 'Aria', 'MEMORY', 'CSV', "
    "'SEQUENCE', 'MRG_MyISAM', 'PERFORMANCE_SCHEMA'))";

}  // namespace tavolk::mysql
