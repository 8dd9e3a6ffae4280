// A T-SQL tokenizer and a parser for the subset of T-SQL that the read-only console accepts:
// queries (WITH, SELECT, parenthesised queries, set operations; VALUES parsed so that it can
// be refused), FROM sources (one- to four-part names with arguments, TABLESAMPLE and hints,
// derived tables, joins, nested joins whose ON follows later joins, APPLY), GROUP BY with
// ROLLUP, CUBE, GROUPING SETS and the grand total, and expressions (with the full-text and
// graph MATCH predicates). Anything outside the subset is a parse failure, never a pass: the
// console's checker relies on the parser seeing no less than the server.
//
// Thread safety: pure functions over their input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolk::sqlserver::tsql {

struct Token {
  enum class Kind : std::uint8_t {
    Word,        // unquoted identifier or keyword, "@@SPID", "#temp" included
    QuotedWord,  // [name] or "name"; `unquoted` gives the name
    Whitespace,  // blanks, line breaks, -- and /* */ comments
    String,      // 'text' or N'text'
    // 12, 1.5e3, 0x1F, and money constants: a currency symbol alone or straight before a
    // number ($12, $.25, U+FFE1 FULLWIDTH POUND SIGN then 100, a lone $)
    Number,
    // ?, :name, and "$" straight before a word ($action, $IDENTITY): markers of other
    // dialects and the server's pseudo-columns, all refused
    Placeholder,
    OpenParen,
    CloseParen,
    CloseBracket,  // a "]" that closes no quoted name (a "[" always opens one)
    DoubleColon,
    Symbol,  // every other operator or punctuation: , . ; + - * / % = < > <= >= <> != !< !> & | ^ ~
             // { }
  };
  Kind kind = Kind::Symbol;
  std::string_view text;  // as written: a view into the tokenized input
  // Whitespace only: a line comment in it ended at a CR with more than white space before
  // the next LF. This reader reads that text as SQL; a server that ends line comments only
  // at LF reads it as comment, so the text is read two ways.
  bool unclear_line_end = false;
};

// A QuotedWord's name without its delimiters, doubled closing delimiters made single; any
// other token's text.
std::string unquoted(const Token& token);

// Splits `text` into tokens. Fails (nullopt) on an unterminated string, quoted name or
// block comment, a line comment with more text after a line break other than LF and CR, or
// a character outside strings, quoted names and comments that is neither white space, nor
// an ASCII character T-SQL uses, nor a letter of the server's identifier rules that reads as
// nothing but itself. Once `keep` tokens other than whitespace are listed, the rest of the
// text is still read (a malformed end still fails) but only one more such token is listed,
// so a caller with a budget of `keep` sees it exceeded without the list growing with the
// text.
std::optional<std::vector<Token>> tokenize(std::string_view text,
                                           std::size_t keep = static_cast<std::size_t>(-1));

// ---- syntax tree -----------------------------------------------------------------------------

struct Query;
struct Expr;
using QueryPtr = std::unique_ptr<Query>;
using ExprPtr = std::unique_ptr<Expr>;

struct NamePart {
  std::string text;  // without quotes
  bool quoted = false;
  bool has_arguments = false;
};
struct ObjectName {
  std::vector<NamePart> parts;
};

struct Expr {
  enum class Kind : std::uint8_t {
    Literal,
    Identifier,  // a column, possibly qualified
    Wildcard,    // * or t.*
    Variable,    // @@SPID and friends
    Unary,
    Binary,
    Function,
    Cast,
    Convert,
    Case,
    Subquery,
    Exists,
    InSubquery,
    // IN lists, BETWEEN, LIKE, IS NULL, parentheses, the full-text and graph predicates, the
    // grouping forms ROLLUP, CUBE and GROUPING SETS: only their parts matter
    Other,
  };
  Kind kind = Kind::Other;
  ObjectName name;                  // Function
  std::optional<std::string> type;  // Cast / Convert target as rendered text
  std::vector<ExprPtr> children;    // in the order of the text
  QueryPtr query;                   // Subquery, Exists, InSubquery (after children)
};

struct Join;
struct TableSource {
  // Rowset: a table-valued form of its own (CONTAINSTABLE, FREETEXTTABLE, the semantic
  // tables), read only so that it can be refused.
  enum class Kind : std::uint8_t { Named, Derived, ParenthesizedJoin, Rowset };
  Kind kind = Kind::Named;
  ObjectName name;                 // Named
  bool has_arguments = false;      // Named: name(...)
  std::vector<ExprPtr> arguments;  // Named with arguments
  bool has_hints = false;          // Named: WITH (...) hints
  std::vector<ExprPtr> sample;     // Named: TABLESAMPLE's size, then its REPEATABLE seed
  QueryPtr query;                  // Derived
  // ParenthesizedJoin: also the right side of "a JOIN b JOIN c ON x ON y", b JOIN c ON x
  std::unique_ptr<TableSource> inner;
  std::vector<Join> inner_joins;
};
struct Join {
  std::unique_ptr<TableSource> source;
  ExprPtr condition;  // ON; null for CROSS JOIN and APPLY
};
struct FromItem {
  std::unique_ptr<TableSource> source;
  std::vector<Join> joins;
};

struct Select {
  bool has_into = false;
  bool assigns_variable = false;  // an item "@@name = value": an assignment, never a comparison
  bool distinct = false;
  ExprPtr top;
  std::vector<ExprPtr> items;
  std::vector<FromItem> from;
  ExprPtr where;
  // Expressions, and each ROLLUP, CUBE or GROUPING SETS as one Other node holding its
  // columns in the order of the text; a set of columns in parentheses adds no node of its
  // own, and the grand total "()" none at all.
  std::vector<ExprPtr> group_by;
  ExprPtr having;
};

struct QueryBody {
  enum class Kind : std::uint8_t { Select, Parenthesized, SetOperation, Values };
  Kind kind = Kind::Select;
  std::unique_ptr<Select> select;
  QueryPtr query;                          // Parenthesized
  std::unique_ptr<QueryBody> left, right;  // SetOperation
  std::vector<std::vector<ExprPtr>> rows;  // Values
};

struct CommonTableExpression {
  std::string name;
  QueryPtr query;
};

struct Query {
  std::vector<CommonTableExpression> ctes;
  std::unique_ptr<QueryBody> body;
  std::vector<ExprPtr> order_by;
  ExprPtr offset;
  ExprPtr fetch;
  bool has_for = false;
  bool has_option = false;
};

// One statement: a query, or any other statement (kept only as "not a query").
struct Statement {
  QueryPtr query;  // null for a statement of another kind
};

// Parses `tokens` (from tokenize) into statements. Fails (nullopt) on anything outside
// the subset, or when nested parse levels exceed `recursion_limit`.
std::optional<std::vector<Statement>> parse(const std::vector<Token>& tokens,
                                            std::size_t recursion_limit);

// SQL Server's reserved keywords, which no unquoted name may be, and this reader's own words
// that are no names either: words the server does not reserve that begin a statement.
std::span<const std::string_view> server_reserved_words();
std::span<const std::string_view> statement_words_not_names();

// The ASCII upper-case form: a to z become A to Z, every other byte stays.
std::string ascii_upper(std::string_view text);

}  // namespace tavolk::sqlserver::tsql
