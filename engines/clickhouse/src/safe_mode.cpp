#include "safe_mode.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "lexer.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::clickhouse {
namespace {

// Words that change data, schema, grants or settings, or send a result somewhere else.
constexpr std::array<std::string_view, 25> kDeniedWords = {
    "SET",      "USE",      "DROP",     "KILL",     "INTO",   "ALTER",   "GRANT",
    "INSERT",   "UPDATE",   "DELETE",   "CREATE",   "ATTACH", "DETACH",  "RENAME",
    "BACKUP",   "SYSTEM",   "REVOKE",   "UNDROP",   "FORMAT", "RESTORE", "OUTFILE",
    "TRUNCATE", "EXCHANGE", "OPTIMIZE", "SETTINGS",
};

// Table functions that read from outside the server or run programs.
constexpr std::array<std::string_view, 28> kExternalFunctions = {
    "S3",
    "URL",
    "FILE",
    "HDFS",
    "JDBC",
    "ODBC",
    "MYSQL",
    "REMOTE",
    "SQLITE",
    "S3CLUSTER",
    "EXECUTABLE",
    "URLCLUSTER",
    "POSTGRESQL",
    "FILECLUSTER",
    "HDFSCLUSTER",
    "REMOTESECURE",
    "EXECUTABLEPOOL",
    "AZUREBLOBSTORAGE",
    "AZUREBLOBSTORAGECLUSTER",
    // Sources of newer servers.
    "MONGODB",
    "REDIS",
    "GCS",
    "OSS",
    "COSN",
    "DELTALAKE",
    "HUDI",
    "ICEBERG",
    "HIVE",
};

// The table functions known to read only the server's own tables or the query's own text,
// and to change nothing. Every other table function is refused: the server gains new ones
// that reach outside (object stores, lakes, other servers) faster than a list of those
// could follow.
constexpr std::array<std::string_view, 10> kLocalTableFunctions = {
    "VIEW",     "MERGE",      "ZEROS",          "VALUES",          "NUMBERS",
    "ZEROS_MT", "NUMBERS_MT", "GENERATERANDOM", "GENERATE_SERIES", "GENERATESERIES",
};

// Words after which, in a query, a FROM list of tables ends.
constexpr std::array<std::string_view, 15> kClauseWords = {
    "WHERE",  "PREWHERE",  "GROUP",  "ORDER",   "HAVING", "LIMIT",    "OFFSET", "UNION",
    "EXCEPT", "INTERSECT", "WINDOW", "QUALIFY", "FETCH",  "SETTINGS", "FORMAT",
};

constexpr std::array<std::string_view, 7> kFirstWords = {
    "WITH", "SHOW", "DESC", "SELECT", "EXISTS", "EXPLAIN", "DESCRIBE",
};

constexpr std::string_view kWrapOpen = "SELECT * FROM (\n";
constexpr std::string_view kWrapClose = "\n) LIMIT 1001";

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

static_assert(kWrapOpen.size() + kWrapClose.size() == kWrapBytes);

std::string wrapped_too_long(std::size_t over) {
  return kTooLongWrapped + std::to_string(over) + (over == 1 ? " byte" : " bytes");
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Where a name called with "(" stands: as an ordinary function, as a table source (after
// FROM, JOIN, a comma of a FROM list, DESCRIBE or TABLE, or qualified after one of those), or
// on the right of IN, where newer servers also read a table function.
enum class CallSite : std::uint8_t { Expression, Table, InOperand };

// What a parenthesis level of the statement is in: a query (its SELECT or WITH seen, or the
// statement itself), within it a FROM list, within that an ARRAY JOIN list of expressions.
struct Level {
  bool query = false;
  bool from = false;
  bool array_join = false;
};

// Follows the statement's parenthesis levels and clauses over its significant tokens, one
// token at a time, to tell where each called name stands.
class CallSites {
 public:
  CallSites() : levels_(1, Level{true, false, false}) {}

  // The site of the word at `i`, which `(` follows; call before `step(i)`.
  CallSite site(const std::vector<const Token*>& tokens, std::size_t i) const {
    if (i == 0) return CallSite::Expression;
    const Token& before = *tokens[i - 1];
    const Level& level = levels_.back();
    if (before.kind == TokenKind::Dot)
      return i >= 2 && table_word_ == i - 2 ? CallSite::Table : CallSite::Expression;
    if (before.kind == TokenKind::Other && before.source == ",")
      return level.from && !level.array_join ? CallSite::Table : CallSite::Expression;
    if (before.kind != TokenKind::Word) return CallSite::Expression;
    const std::string word = upper(before);
    if (word == "IN") return CallSite::InOperand;
    if (word == "DESC" || word == "DESCRIBE" || word == "TABLE") return CallSite::Table;
    if (level.query && (word == "FROM" || (word == "JOIN" && !level.array_join)))
      return CallSite::Table;
    return CallSite::Expression;
  }

  // Takes in the token at `i`; `table` says that it is a word in a table position.
  void step(const std::vector<const Token*>& tokens, std::size_t i, bool table) {
    const Token& token = *tokens[i];
    if (table) table_word_ = i;
    if (token.kind == TokenKind::OpenParen ||
        (token.kind == TokenKind::Other && token.source == "[")) {
      levels_.push_back(Level{});
      return;
    }
    if ((token.kind == TokenKind::CloseParen ||
         (token.kind == TokenKind::Other && token.source == "]")) &&
        levels_.size() > 1) {
      levels_.pop_back();
      return;
    }
    if (token.kind != TokenKind::Word) return;
    Level& level = levels_.back();
    const std::string word = upper(token);
    if (word == "SELECT" || word == "WITH") {
      level = Level{true, false, false};
      return;
    }
    if (!level.query) return;  // FROM inside a function's parentheses: extract(YEAR FROM d)
    if (word == "FROM") {
      level.from = true;
      level.array_join = false;
    } else if (word == "JOIN") {
      level.from = true;
      level.array_join =
          i > 0 && tokens[i - 1]->kind == TokenKind::Word && upper(*tokens[i - 1]) == "ARRAY";
    } else if (contains(kClauseWords, word)) {
      level.from = false;
      level.array_join = false;
    }
  }

 private:
  static std::string upper(const Token& token) { return upper_ascii(token.source); }

  std::vector<Level> levels_;
  std::size_t table_word_ = static_cast<std::size_t>(-1);  // the last word in a table position
};

}  // namespace

Result<std::string> check_console_input(std::string_view input) {
  if (input.size() > kMaxConsoleInputBytes) return fail(CoreError::invalid_input(kTooLong));

  auto tokens = tokenize(input);
  if (!tokens) return fail(CoreError::invalid_input(tokens.error().text()));

  std::vector<const Token*> significant;
  for (const Token& token : *tokens)
    if (!token.is_blank()) significant.push_back(&token);
  if (!significant.empty() && significant.back()->kind == TokenKind::Semicolon)
    significant.pop_back();

  if (significant.empty()) return fail(CoreError::invalid_input(kEnterReadQuery));
  for (const Token* token : significant)
    if (token->kind == TokenKind::Semicolon) return fail(CoreError::invalid_input(kOneStatement));
  if (!significant.front()->is_word()) return fail(CoreError::invalid_input(kEnterReadQuery));

  const std::string first = upper_ascii(significant.front()->value);
  if (!contains(kFirstWords, first)) return fail(CoreError::invalid_input(kReadOnly));

  CallSites sites;
  for (std::size_t i = 0; i < significant.size(); ++i) {
    const Token& token = *significant[i];
    if (!token.is_word()) {
      sites.step(significant, i, false);
      continue;
    }
    const std::string word = upper_ascii(token.value);
    const bool after_dot = i > 0 && significant[i - 1]->kind == TokenKind::Dot;
    const bool before_dot =
        i + 1 < significant.size() && significant[i + 1]->kind == TokenKind::Dot;
    const bool show_create = first == "SHOW" && i == 1 && word == "CREATE";
    if (token.kind == TokenKind::Word && !after_dot && !before_dot && !show_create &&
        contains(kDeniedWords, word))
      return fail(CoreError::invalid_input(word + kDeniedSuffix));
    const bool called =
        i + 1 < significant.size() && significant[i + 1]->kind == TokenKind::OpenParen;
    if (called && contains(kExternalFunctions, word))
      return fail(CoreError::invalid_input(kExternalSource));
    const CallSite site = sites.site(significant, i);
    if (called && site == CallSite::Table && !contains(kLocalTableFunctions, word))
      return fail(CoreError::invalid_input(kExternalSource));
    if (called && site == CallSite::InOperand && !contains(kLocalTableFunctions, word) &&
        word != "TUPLE" && word != "ARRAY")
      return fail(CoreError::invalid_input(kExternalSource));
    sites.step(significant, i, site == CallSite::Table);
  }

  std::string statement;
  const std::string_view trimmed = trim_unicode_whitespace(input);
  // Cutting the last character is right only when it is the statement's own semicolon;
  // a ";" that ends a comment after it ("SELECT 1; -- done;") would leave the real one in.
  const auto ends_with_separator = [&] {
    if (trimmed.empty() || trimmed.back() != ';') return false;
    const char* last = trimmed.data() + trimmed.size() - 1;
    return std::any_of(tokens->begin(), tokens->end(), [&](const Token& token) {
      return token.kind == TokenKind::Semicolon && token.source.data() == last;
    });
  };
  if (ends_with_separator()) {
    statement = std::string(trimmed.substr(0, trimmed.size() - 1));
  } else if (input.find(';') != std::string_view::npos) {
    // A semicolon hidden in a literal, a name or a comment, or one followed by comments:
    // rebuild the text from the tokens without the statement separator.
    for (const Token& token : *tokens)
      if (token.kind != TokenKind::Semicolon) statement += token.render();
  } else {
    statement = std::string(trimmed);
  }

  if (first == "WITH" || first == "SELECT") {
    // The server reads no more than 256 KiB of what it is sent (its max_query_size) and
    // reports a syntax error where it cut the text: the wrap can take an input that is within
    // the limit past it. (A text rebuilt from its tokens is never longer than the input.)
    const std::size_t sent = kWrapOpen.size() + statement.size() + kWrapClose.size();
    if (sent > kMaxConsoleInputBytes)
      return fail(CoreError::invalid_input(wrapped_too_long(sent - kMaxConsoleInputBytes)));
    return std::string(kWrapOpen) + statement + std::string(kWrapClose);
  }
  return statement;
}

Result<std::string> safe_mode_check(std::string_view input) {
  return check_console_input(input);
}

}  // namespace tavolk::clickhouse
