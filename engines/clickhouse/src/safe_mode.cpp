#include "safe_mode.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

// Engines of tables whose reading runs a statement kept on the server: what they reach is
// decided by that statement's text.
constexpr std::array<std::string_view, 5> kViewEngines = {
    "View",
    "LiveView",
    "WindowView",
    "MaterializedView",
    // A SQL user-defined function: what its body calls is what a call of it runs.
    "SQLUserDefined",
};

// The local storage engines of kCandidatesSql: such a table is a candidate only for its
// columns' expressions, and is judged by its CREATE text as a view is.
constexpr std::array<std::string_view, 7> kLocalEngines = {
    "Memory", "Log", "TinyLog", "StripeLog", "Set", "Join", "Null",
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

bool judged_by_text(std::string_view engine) {
  return contains(kViewEngines, engine) || contains(kLocalEngines, engine) ||
         engine.ends_with("MergeTree");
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

// A called name as a refusal shows it: as written, or its first 64 bytes (whole characters)
// and an ellipsis for a longer one, which a quoted name can make as long as the input.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kShown = 64;
  if (name.size() <= kShown) return name;
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "\u2026";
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

// Why the word at `i` of `tokens` may reach outside the server, read as a call or as a
// name; nothing when it cannot.
std::optional<std::string> outside_reach(const std::vector<const Token*>& tokens, std::size_t i,
                                         const TableFunctionNames& table_functions,
                                         const std::vector<std::string>& outside) {
  const Token& token = *tokens[i];
  const std::string word = upper_ascii(token.value);
  if (listed(outside, word)) return shown_name(token.value) + kOutsideSuffix;
  const bool called = i + 1 < tokens.size() && tokens[i + 1]->kind == TokenKind::OpenParen;
  if (!called) return std::nullopt;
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

// Whether a view's CREATE text calls or names anything the console refuses to reach.
bool view_reaches_outside(std::string_view definition, const TableFunctionNames& table_functions,
                          const std::vector<std::string>& outside) {
  auto tokens = tokenize(definition);
  if (!tokens) return true;
  std::vector<const Token*> significant;
  for (const Token& token : *tokens)
    if (!token.is_blank()) significant.push_back(&token);
  for (std::size_t i = 0; i < significant.size(); ++i)
    if (significant[i]->is_word() && outside_reach(significant, i, table_functions, outside))
      return true;
  return false;
}

}  // namespace

namespace {

// The candidates, each with the section it comes from ('D' a database, 'T' a table, 'F' a
// user-defined function) and its
// database and name in hexadecimal: the page order and the next page's start are then
// ASCII text whatever bytes a name holds, and the name is read back exactly as the server
// has it.
constexpr const char* kCandidatesSql =
    "SELECT 'D' AS section, hex(name) AS database_hex, '' AS name_hex, 'Database' AS kind, "
    "'' AS definition FROM system.databases "
    "WHERE engine NOT IN ('Ordinary', 'Atomic', 'Lazy', 'Memory', 'Replicated') "
    "UNION ALL "
    "SELECT 'T', hex(database), hex(name), engine, create_table_query FROM system.tables "
    "WHERE database IN (SELECT name FROM system.databases "
    "WHERE engine IN ('Ordinary', 'Atomic', 'Lazy', 'Memory', 'Replicated')) "
    "AND (NOT (engine LIKE '%MergeTree' OR engine LIKE 'System%' "
    "OR engine IN ('Memory', 'Log', 'TinyLog', 'StripeLog', 'Set', 'Join', 'Null')) "
    // A local table is read through its columns' ALIAS, DEFAULT and MATERIALIZED
    // expressions, which can call what a view can.
    "OR (NOT engine LIKE 'System%' AND (database, name) IN (SELECT database, table "
    "FROM system.columns WHERE default_kind != '' AND database IN (SELECT name FROM "
    "system.databases WHERE engine IN ('Ordinary', 'Atomic', 'Lazy', 'Memory', 'Replicated')))))";

// User-defined functions: a SQL one is judged by its text, as a view is; any other origin
// (ExecutableUserDefined runs a program) is taken to reach outside.
constexpr const char* kFunctionsByOriginSql =
    " UNION ALL SELECT 'F', '', hex(name), origin, create_query FROM system.functions "
    "WHERE origin != 'System'";
constexpr const char* kFunctionsByTextSql =
    " UNION ALL SELECT 'F', '', hex(name), 'SQLUserDefined', create_query FROM system.functions "
    "WHERE create_query != ''";

// A position's parts are hexadecimal digits and a section letter, as the server wrote them;
// anything else would not be safe to quote as it is.
bool plain_key(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

const char* const kFunctionColumnsSql =
    "SELECT name FROM system.columns WHERE database = 'system' AND table = 'functions' "
    "AND name IN ('origin', 'create_query')";

std::optional<std::string> outside_candidates_sql(const std::optional<CataloguePosition>& after,
                                                  std::size_t rows, UserFunctions functions) {
  std::string sql = std::string("SELECT * FROM (") + kCandidatesSql;
  if (functions == UserFunctions::ByOrigin) sql += kFunctionsByOriginSql;
  if (functions == UserFunctions::ByText) sql += kFunctionsByTextSql;
  sql += ") ";
  if (after) {
    if (!plain_key(after->section) || !plain_key(after->database_hex) ||
        !plain_key(after->name_hex))
      return std::nullopt;
    const std::string s = "'" + after->section + "'";
    const std::string d = "'" + after->database_hex + "'";
    const std::string n = "'" + after->name_hex + "'";
    sql += "WHERE section > " + s + " OR (section = " + s + " AND (database_hex > " + d +
           " OR (database_hex = " + d + " AND name_hex > " + n + "))) ";
  }
  return sql + "ORDER BY section, database_hex, name_hex LIMIT " + std::to_string(rows);
}

std::vector<std::string> outside_names(const std::vector<OutsideCandidate>& candidates,
                                       const TableFunctionNames& table_functions) {
  std::vector<std::string> outside;
  std::vector<const OutsideCandidate*> views;
  for (const OutsideCandidate& candidate : candidates) {
    if (judged_by_text(candidate.engine))
      views.push_back(&candidate);
    else
      outside.push_back(candidate.name);
  }
  // A view of a view of an outside table reaches it too, and so does a table whose column
  // reads either: look again until a pass adds none.
  for (bool added = true; added;) {
    added = false;
    for (auto& view : views) {
      if (view == nullptr || !view_reaches_outside(view->definition, table_functions, outside))
        continue;
      outside.push_back(view->name);
      view = nullptr;
      added = true;
    }
  }
  return outside;
}

Result<std::string> check_console_input(std::string_view input,
                                        const TableFunctionNames& table_functions,
                                        const OutsideNames& outside) {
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
  if (!outside) return fail(CoreError::invalid_input(kNoOutsideList));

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
    // A table or database is refused by name wherever it stands, for the same reason.
    if (auto why = outside_reach(significant, i, table_functions, *outside))
      return fail(CoreError::invalid_input(*why));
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
    return std::string(kWrapOpen) + statement + std::string(kWrapClose);
  }
  return statement;
}

Result<std::string> safe_mode_check(std::string_view input,
                                    const std::optional<std::vector<std::string>>& table_functions,
                                    const std::optional<std::vector<std::string>>& outside) {
  return check_console_input(input, table_functions, outside);
}

}  // namespace tavolk::clickhouse
