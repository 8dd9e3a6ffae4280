#include "safe_mode.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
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

// Table functions that read from outside the server or run programs, refused whatever the
// server says it has.
constexpr std::array<std::string_view, 38> kExternalFunctions = {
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
    "DELTALAKEAZURE",
    "HUDI",
    "ICEBERG",
    "ICEBERGS3",
    "ICEBERGAZURE",
    "ICEBERGHDFS",
    "ICEBERGLOCAL",
    "HIVE",
    "ARROWFLIGHT",
    // Other servers of a cluster.
    "CLUSTER",
    "SHARDBYHASH",
    "CLUSTERALLREPLICAS",
    // Files in the server's data folder.
    "CATBOOSTPOOL",
};

// Ordinary functions that reach past the server whatever readonly says, refused wherever
// they are called; being no table functions, no list of the server's shows them.
constexpr std::array<std::string_view, 3> kOutsideFunctions = {
    // Opens a native connection to the host its first argument names, with the user and
    // password the call gives it.
    "HASCOLUMNINTABLE",
    // Load a CatBoost model through a shared library: modelEvaluate in the server itself,
    // catboostEvaluate in the library bridge, a program the server starts for it.
    "MODELEVALUATE",
    "CATBOOSTEVALUATE",
};

// The table functions known to read only the query's own text or nothing, and to change
// nothing: the only ones the console calls. Every other table function the server has is
// refused: new ones that reach outside (object stores, lakes, other servers) come faster
// than a list of those could follow. kNotLocalSuffix names them. merge is not among them:
// the tables its pattern picks could be ones that reach outside, which no name shows.
constexpr std::array<std::string_view, 9> kLocalTableFunctions = {
    "VIEW",       "ZEROS",          "VALUES",          "NUMBERS",        "ZEROS_MT",
    "NUMBERS_MT", "GENERATERANDOM", "GENERATE_SERIES", "GENERATESERIES",
};

// Unquoted words that a "(" may follow in a read without being a call: without the
// server's list every other called name is taken for a table function.
constexpr std::array<std::string_view, 44> kGrammarWords = {
    "SELECT",      "WITH",   "FROM",  "WHERE",    "PREWHERE", "HAVING",   "QUALIFY",   "ON",
    "USING",       "IN",     "AND",   "OR",       "NOT",      "AS",       "JOIN",      "OVER",
    "EXISTS",      "ANY",    "ALL",   "BY",       "WHEN",     "THEN",     "ELSE",      "CASE",
    "BETWEEN",     "LIKE",   "ILIKE", "DISTINCT", "UNION",    "EXCEPT",   "INTERSECT", "LIMIT",
    "OFFSET",      "TOP",    "TABLE", "EXPLAIN",  "DESC",     "DESCRIBE", "TO",        "STEP",
    "INTERPOLATE", "FILTER", "SETS",  "INTERVAL",
};

constexpr std::array<std::string_view, 7> kFirstWords = {
    "WITH", "SHOW", "DESC", "SELECT", "EXISTS", "EXPLAIN", "DESCRIBE",
};

constexpr std::string_view kWrapOpen = "SELECT * FROM (\n";
constexpr std::string_view kWrapClose = "\n) LIMIT 1001";

static_assert(kWrapOpen.size() + kWrapClose.size() == kWrapBytes);

std::string wrapped_too_long(std::size_t over) {
  return kTooLongWrapped + std::to_string(over) + (over == 1 ? " byte" : " bytes");
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Whether the server's table functions hold `upper`, compared in ASCII upper case as
// every word is.
bool listed(const std::vector<std::string>& names, std::string_view upper) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    if (name.size() != upper.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c =
          name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
      if (c != upper[i]) return false;
    }
    return true;
  });
}

// "line L, column C" of a token in `input`, counted as the lexer counts.
std::string position_of(std::string_view input, const Token& token) {
  const std::size_t at = static_cast<std::size_t>(token.source.data() - input.data());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " +
         std::to_string(character_count(input.substr(line_start, at - line_start)) + 1);
}

char opening_of(const Token& token) {
  if (token.kind == TokenKind::OpenParen) return '(';
  if (token.kind == TokenKind::Other && (token.source == "[" || token.source == "{"))
    return token.source[0];
  return '\0';
}

char closing_of(const Token& token) {
  if (token.kind == TokenKind::CloseParen) return ')';
  if (token.kind == TokenKind::Other && (token.source == "]" || token.source == "}"))
    return token.source[0];
  return '\0';
}

// Why the brackets of the statement do not pair up, or nothing when they do.
std::optional<std::string> unpaired(std::string_view input,
                                    const std::vector<const Token*>& tokens) {
  std::vector<const Token*> open;
  for (const Token* token : tokens) {
    if (opening_of(*token) != '\0') {
      open.push_back(token);
      continue;
    }
    const char closing = closing_of(*token);
    if (closing == '\0') continue;
    if (open.empty())
      return kUnbalanced + std::string(1, closing) + " at " + position_of(input, *token) +
             " closes nothing";
    const char expected = opening_of(*open.back()) == '('   ? ')'
                          : opening_of(*open.back()) == '[' ? ']'
                                                            : '}';
    if (closing != expected)
      return kUnbalanced + std::string(1, closing) + " at " + position_of(input, *token) +
             " closes the " + std::string(1, opening_of(*open.back())) + " at " +
             position_of(input, *open.back());
    open.pop_back();
  }
  if (open.empty()) return std::nullopt;
  return kUnbalanced + std::string(1, opening_of(*open.back())) + " at " +
         position_of(input, *open.back()) + " is never closed";
}

// Why the word at `i` of `tokens`, when it is called, may reach outside the server; nothing
// when it is not called or cannot.
std::optional<std::string> call_reach(const std::vector<const Token*>& tokens, std::size_t i,
                                      const TableFunctionNames& table_functions) {
  const Token& token = *tokens[i];
  const bool called = i + 1 < tokens.size() && tokens[i + 1]->kind == TokenKind::OpenParen;
  if (!called) return std::nullopt;
  const std::string word = upper_ascii(token.value);
  if (contains(kExternalFunctions, word)) return std::string(kExternalSource);
  if (contains(kOutsideFunctions, word)) return shown_name(token.value) + kOutsideFunctionSuffix;
  // dictGet, dictGetOrDefault, dictHas, dictIsIn, dictGetHierarchy …: each can load the
  // dictionary, which runs its source.
  if (word.rfind("DICT", 0) == 0) return std::string(kDictionary);
  if (contains(kLocalTableFunctions, word)) return std::nullopt;
  if (table_functions) {
    if (listed(*table_functions, word)) return shown_name(token.value) + kNotLocalSuffix;
  } else if (token.kind != TokenKind::Word || !contains(kGrammarWords, word)) {
    return shown_name(token.value) + kUnknownCatalogueSuffix;
  }
  return std::nullopt;
}

std::vector<const Token*> significant_tokens(const std::vector<Token>& tokens) {
  std::vector<const Token*> significant;
  for (const Token& token : tokens)
    if (!token.is_blank()) significant.push_back(&token);
  return significant;
}

}  // namespace

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string shown_name(const std::string& name) {
  constexpr std::size_t kShown = 64;
  if (name.size() <= kShown) return name;
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "\u2026";
}

std::optional<std::vector<std::string>> definition_names(
    std::string_view definition, const TableFunctionNames& table_functions) {
  auto tokens = tokenize(definition);
  if (!tokens) return std::nullopt;
  const std::vector<const Token*> significant = significant_tokens(*tokens);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < significant.size(); ++i) {
    if (!significant[i]->is_word()) continue;
    if (call_reach(significant, i, table_functions)) return std::nullopt;
    std::string upper = upper_ascii(significant[i]->value);
    if (seen.insert(upper).second) names.push_back(std::move(upper));
  }
  return names;
}

Result<CheckedInput> check_console_input(std::string_view input,
                                         const TableFunctionNames& table_functions) {
  if (input.size() > kMaxConsoleInputBytes) return fail(CoreError::invalid_input(kTooLong));

  auto tokens = tokenize(input);
  if (!tokens) return fail(CoreError::invalid_input(tokens.error().text()));

  std::vector<const Token*> significant = significant_tokens(*tokens);
  if (!significant.empty() && significant.back()->kind == TokenKind::Semicolon)
    significant.pop_back();

  if (significant.empty()) return fail(CoreError::invalid_input(kEnterReadQuery));
  for (const Token* token : significant)
    if (token->kind == TokenKind::Semicolon) return fail(CoreError::invalid_input(kOneStatement));
  if (!significant.front()->is_word()) return fail(CoreError::invalid_input(kEnterReadQuery));

  const std::string first = upper_ascii(significant.front()->value);
  if (!contains(kFirstWords, first)) return fail(CoreError::invalid_input(kReadOnly));

  CheckedInput checked;
  std::unordered_set<std::string> named;
  // Where a call stands is not decided here: the server reads a table function in more
  // places than a reading of the clauses can follow (aliases that are clause words, ARRAY
  // JOIN, IN and its function forms, EXPLAIN and EXISTS), so a table function is refused
  // wherever it is called.
  for (std::size_t i = 0; i < significant.size(); ++i) {
    const Token& token = *significant[i];
    if (!token.is_word()) continue;
    const std::string word = upper_ascii(token.value);
    const bool after_dot = i > 0 && significant[i - 1]->kind == TokenKind::Dot;
    const bool before_dot =
        i + 1 < significant.size() && significant[i + 1]->kind == TokenKind::Dot;
    const bool show_create = first == "SHOW" && i == 1 && word == "CREATE";
    if (token.kind == TokenKind::Word && !after_dot && !before_dot && !show_create &&
        contains(kDeniedWords, word))
      return fail(CoreError::invalid_input(word + kDeniedSuffix));
    if (auto why = call_reach(significant, i, table_functions))
      return fail(CoreError::invalid_input(*why));
    // A table or database is judged by name wherever it stands, for the same reason: every
    // word goes to the catalogue.
    const bool called =
        i + 1 < significant.size() && significant[i + 1]->kind == TokenKind::OpenParen;
    checked.lone_words = checked.lone_words || (i > 0 && !after_dot && !before_dot && !called);
    // The first word is the statement's own (SELECT, SHOW …), never a name the server reads.
    if (i > 0 && named.insert(word).second)
      checked.names.push_back(NameUse{word, shown_name(token.value)});
  }
  // A ")" that closes nothing would end the wrap early and leave the rest of the text in
  // the wrap's own FROM list, where the server reads a table function.
  if (auto why = unpaired(input, significant)) return fail(CoreError::invalid_input(*why));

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
    statement = std::string(kWrapOpen) + statement + std::string(kWrapClose);
  }
  checked.statement = std::move(statement);
  return checked;
}

Result<std::string> safe_mode_check(
    std::string_view input, const std::optional<std::vector<std::string>>& table_functions) {
  auto checked = TAVOLK_TRY(check_console_input(input, table_functions));
  return std::move(checked.statement);
}

}  // namespace tavolk::clickhouse
