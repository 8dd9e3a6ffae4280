#include "console.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>

#include "session.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::mysql {

namespace {

// ROLLBACK and the polite close after a run; a server that does not answer by then is
// simply disconnected, which rolls back as well.
constexpr std::chrono::seconds kCloseLimit{10};
// The most Safe Mode reads of the catalogue's functions and views before each run.
constexpr std::size_t kCatalogueBytes = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 6> kReadingWords = {"SELECT", "WITH",     "SHOW",
                                                           "DESC",   "DESCRIBE", "EXPLAIN"};
constexpr std::array<std::string_view, 9> kRefusedWords = {"INTO",
                                                           "OUTFILE",
                                                           "DUMPFILE",
                                                           "GET_LOCK",
                                                           "RELEASE_LOCK",
                                                           "RELEASE_ALL_LOCKS",
                                                           "SERVICE_GET_READ_LOCKS",
                                                           "SERVICE_GET_WRITE_LOCKS",
                                                           "SERVICE_RELEASE_LOCKS"};

bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_word_char(char c) {
  return is_word_start(c) || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// What the server's lexer reads into one unquoted name: letters, digits, "_", "$" and every
// byte of a character beyond ASCII.
bool is_name_byte(char c) {
  return is_word_char(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// One past a number that starts at `at` (a digit, or a point before a digit), read as the
// server's lexer reads one: digits, a fraction, an exponent with its digits. A letter right
// after it begins a word of its own there: "1e1INTO" is the number 1e1 and then INTO.
std::size_t number_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && is_digit(text[i])) ++i;
  // "1..10" is a range: the number ends before the two points.
  if (i < text.size() && text[i] == '.' && !(i + 1 < text.size() && text[i + 1] == '.')) {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

bool is_blank_byte(char c) {
  // The vertical tab too: after "--" the server takes it as a blank.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

enum class RunEnd { Finished, StoppedEarly };

// How the server reads a backslash inside quotes, which its sql_mode decides: an escape in
// '…' strings unless NO_BACKSLASH_ESCAPES is set, in "…" only while they are strings (with
// ANSI_QUOTES they are names); never in `…` names. The scan does not know the server's mode,
// so it reads the text each way the server could and admits it only when every reading does.
struct QuoteReading {
  bool escapes_in_single;
  bool escapes_in_double;
};
constexpr std::array<QuoteReading, 3> kQuoteReadings = {
    {{true, true}, {true, false}, {false, false}}};

// One past the closing quote of the span opened at `open`; the text's end when it is not
// closed. A doubled quote stands for one inside the span.
std::size_t quoted_span_end(std::string_view text, std::size_t open, bool escapes) {
  const char quote = text[open];
  std::size_t i = open + 1;
  while (i < text.size()) {
    char c = text[i];
    if (escapes && c == '\\') {
      i += 2;
    } else if (c != quote) {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == quote) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  return text.size();
}

// The name a quoted span before `end` stands for: its text with each doubled quote made one,
// without the closing quote.
std::string quoted_name(std::string_view text, std::size_t open, std::size_t end) {
  const char quote = text[open];
  std::string name;
  for (std::size_t i = open + 1; i < end; ++i) {
    if (text[i] != quote) {
      name += text[i];
    } else if (i + 1 < end && text[i + 1] == quote) {
      name += quote;
      ++i;
    }
  }
  return name;
}

void collect_words(std::string_view text, std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_start(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    std::string word(text.substr(start, i - start));
    for (char& ch : word)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    words.push_back(std::move(word));
  }
}

// What the scan reads in a text: its words, for the keywords, and its names, for the
// catalogue.
struct Scan {
  std::vector<std::string> words;  // upper case, split at every byte that is not [A-Za-z0-9_]
  // Each name whole, as the server's lexer reads one: an unquoted run of name bytes (not all
  // digits), or what "…" or `…` hold with their doubled quotes undone. A run that starts
  // with digits is taken whole, though the server may read a number and a name there
  // ("1e1x"): a name too many only refuses more.
  std::vector<std::string> names;
  // A name after "." and before "(": a stored function named with its schema (or package),
  // the only way the server prints one in a view's definition.
  bool qualified_call = false;
};

bool paren_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank_byte(text[at])) ++at;
  return at < text.size() && text[at] == '(';
}

// The text as the server reads it with that quote reading; nullopt when the text is refused
// outright.
//
// Spans are read as the server's lexer reads them: inside '…', "…" and `…` no comment and no
// other span can begin. Words inside "…" and `…` are still collected (a name or a string
// there is harmless, but is treated like any other word, which only ever refuses more).
std::optional<Scan> scan_words(std::string_view text, QuoteReading reading) {
  Scan scan;
  std::vector<std::string>& words = scan.words;
  std::size_t i = 0;
  std::size_t named_until = 0;  // the end of the last unquoted name taken
  bool after_point = false;     // a "." came last, blanks and comments aside
  auto skip_line = [&] {
    std::size_t newline = text.find('\n', i);
    i = newline == std::string_view::npos ? text.size() : newline;
  };
  while (i < text.size()) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (i >= named_until && is_name_byte(c)) {
      named_until = i;
      while (named_until < text.size() && is_name_byte(text[named_until])) ++named_until;
      std::string_view run = text.substr(i, named_until - i);
      // Digits alone are a number to the lexer, never a name: `123` names what 123 cannot.
      if (!std::all_of(run.begin(), run.end(), is_digit)) scan.names.emplace_back(run);
      scan.qualified_call = scan.qualified_call || (after_point && paren_after(text, named_until));
    }
    if (c == '.' && !is_digit(next)) {
      after_point = true;
    } else if (!is_blank_byte(c) && c != '#' && c != '-' && c != '/' && c != '"' && c != '`') {
      after_point = false;  // a quoted name looks at it first
    }
    if (c == '#') {
      skip_line();
    } else if (c == '-' && next == '-' && i + 2 < text.size()) {
      auto after = static_cast<unsigned char>(text[i + 2]);
      if (is_blank_byte(text[i + 2])) {
        skip_line();
      } else if (after < 0x20 || after == 0x7f) {
        // Some servers also open a comment with "--" and a control character, others do
        // not: the two readings would disagree on what follows.
        return std::nullopt;
      } else {
        ++i;  // the second dash may open a comment of its own: "--- "
      }
    } else if (c == '/' && next == '*') {
      if (i + 2 < text.size() && (text[i + 2] == '!' || text[i + 2] == 'M' || text[i + 2] == 'm'))
        return std::nullopt;  // the server runs what an executable comment holds
      std::size_t end = std::min(text.find("*/", i + 2), text.size());
      // An optimizer hint ("/*+") is read by a lexer of its own, which takes a quoted name
      // there as one token: in "/*+ QB_NAME(`*/ '`) */" the hint ends at the second "*/",
      // and what the scan would take for a string after the first one is run.
      if (i + 2 < end && text[i + 2] == '+' &&
          text.substr(i + 3, end - i - 3).find_first_of("'\"`") != std::string_view::npos)
        return std::nullopt;
      i = std::min(end + 2, text.size());
    } else if (c == '\'') {
      i = quoted_span_end(text, i, reading.escapes_in_single);
    } else if (c == '"' || c == '`') {
      std::size_t end = quoted_span_end(text, i, c == '"' ? reading.escapes_in_double : false);
      collect_words(text.substr(i + 1, end - i - 1), words);
      scan.names.push_back(quoted_name(text, i, end));
      scan.qualified_call = scan.qualified_call || (after_point && paren_after(text, end));
      after_point = false;
      i = end;
    } else if (c == ':' && next == '=') {
      return std::nullopt;
    } else if (c == '\\' && next == 'N') {
      // "\N" is NULL to the server's lexer, a token of its own: "\NINTO" is NULL and then
      // INTO, not a word NINTO.
      i += 2;
    } else if (is_digit(c) || (c == '.' && is_digit(next))) {
      i = number_end(text, i);
    } else if (is_word_start(c)) {
      std::size_t start = i;
      while (i < text.size() && is_word_char(text[i])) ++i;
      collect_words(text.substr(start, i - start), words);
    } else {
      ++i;
    }
  }
  return scan;
}

bool words_admitted(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  bool reading = false;
  for (std::string_view word : kReadingWords) reading = reading || words.front() == word;
  if (!reading) return false;
  for (const std::string& word : words)
    for (std::string_view refused : kRefusedWords)
      if (word == refused) return false;
  return true;
}

}  // namespace

bool mysql_safe_mode_check(std::string_view text) {
  // The server's lexer ends a name or a comment at a NUL byte; the scan does not follow it
  // there.
  if (text.find('\0') != std::string_view::npos) return false;
  for (QuoteReading reading : kQuoteReadings) {
    auto scan = scan_words(text, reading);
    if (!scan || !words_admitted(scan->words)) return false;
  }
  return true;
}

namespace {

// Whether the server may take a name in the text for a name of its catalogue. It compares
// names case-blind, routines' by a collation that also folds accents, one character for one
// (`u`() calls a function named `ü`, `s`() one named `ß`). The scan knows ASCII's letters
// only: a character beyond ASCII may stand for any other, and a name that is not UTF-8 (or
// none) for any name at all.
bool may_be_same_name(std::string_view in_text, std::string_view in_catalogue) {
  if (in_catalogue.empty() || !is_valid_utf8(in_text) || !is_valid_utf8(in_catalogue)) return true;
  std::size_t i = 0, j = 0;
  while (i < in_text.size() && j < in_catalogue.size()) {
    Utf8Sequence a = utf8_sequence_at(in_text, i), b = utf8_sequence_at(in_catalogue, j);
    if (a.length == 1 && b.length == 1 &&
        std::toupper(static_cast<unsigned char>(in_text[i])) !=
            std::toupper(static_cast<unsigned char>(in_catalogue[j])))
      return false;
    i += a.length;
    j += b.length;
  }
  return i == in_text.size() && j == in_catalogue.size();
}

// A catalogue name is reached where the text holds a name the server may take for it, with
// its schema's name in the text too or the connection's default database.
const UnseenName* reached_name(const std::set<std::string>& names, std::string_view database,
                               const std::vector<UnseenName>& unseen) {
  auto named = [&](std::string_view catalogue_name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return may_be_same_name(name, catalogue_name);
    });
  };
  for (const UnseenName& name : unseen) {
    if (!named(name.name)) continue;
    if (name.schema.empty() || (!database.empty() && may_be_same_name(database, name.schema)) ||
        named(name.schema))
      return &name;
  }
  return nullptr;
}

// What the text holds in every reading of its quotes; nullopt when a reading refuses it.
struct Reached {
  std::set<std::string> words;
  std::set<std::string> names;
  bool qualified_call = false;
};
std::optional<Reached> read_every_way(std::string_view text) {
  Reached all;
  for (QuoteReading reading : kQuoteReadings) {
    auto scan = scan_words(text, reading);
    if (!scan) return std::nullopt;
    all.words.insert(scan->words.begin(), scan->words.end());
    all.names.insert(scan->names.begin(), scan->names.end());
    all.qualified_call = all.qualified_call || scan->qualified_call;
  }
  return all;
}

}  // namespace

UnseenNames mysql_unseen_names(const std::vector<CatalogueObject>& functions,
                               const std::vector<CatalogueObject>& views,
                               const std::vector<CatalogueObject>& remote_tables) {
  UnseenNames unseen;
  for (const CatalogueObject& function : functions)
    unseen.names.push_back({function.schema, function.name, UnseenKind::Function});
  for (const CatalogueObject& table : remote_tables)
    unseen.names.push_back({table.schema, table.name, UnseenKind::Remote});
  // The server opens every table it lists there to fill a row count or a size, and the sys
  // schema's views (left out of the catalogue read) read those lists; an empty name is any
  // name in the schema.
  if (!remote_tables.empty())
    for (const char* schema : {"information_schema", "sys"})
      unseen.names.push_back({schema, "", UnseenKind::Remote});
  std::vector<bool> taken(views.size(), false);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (taken[i]) continue;
      const CatalogueObject& view = views[i];
      // The server shows an account without SHOW VIEW an empty definition, and a definer's
      // view calls a function with the definer's rights, one the account may not even list:
      // a view that calls any function by its schema's name is refused, listed or not.
      std::optional<UnseenKind> kind;
      if (!view.definition || view.definition->empty()) {
        kind = UnseenKind::UnreadableView;
      } else if (auto read = read_every_way(*view.definition); !read) {
        kind = UnseenKind::UnreadableView;
      } else if (read->qualified_call) {
        kind = UnseenKind::Function;
      } else if (const UnseenName* reached = reached_name(read->names, view.schema, unseen.names)) {
        kind = reached->kind;
      }
      if (!kind) continue;
      unseen.names.push_back({view.schema, view.name, *kind});
      taken[i] = true;
      grew = true;
    }
  }
  return unseen;
}

std::optional<std::string> mysql_unseen_name_refusal(std::string_view text,
                                                     const UnseenNames& names,
                                                     std::string_view database) {
  if (names.names.empty()) return std::nullopt;
  auto read = read_every_way(text);
  if (!read) return std::string(kSafeModeMessage);
  const UnseenName* reached = reached_name(read->names, database, names.names);
  // SHOW TABLE STATUS opens every table of its schema, named or not.
  if (reached == nullptr && read->words.contains("SHOW") && read->words.contains("STATUS")) {
    for (const UnseenName& name : names.names) {
      if (name.kind != UnseenKind::Remote) continue;
      bool in_reach =
          may_be_same_name(database, name.schema) ||
          std::any_of(read->names.begin(), read->names.end(),
                      [&](const std::string& n) { return may_be_same_name(n, name.schema); });
      if (in_reach) {
        reached = &name;
        break;
      }
    }
  }
  if (reached == nullptr) return std::nullopt;
  const std::string shown = reached->name.empty() ? reached->schema : reached->name;
  if (reached->kind == UnseenKind::UnreadableView)
    return "Safe Mode does not read views whose definition the account may not see: " + shown +
           " is one, and it may call a function whose body the read-only transaction does not "
           "hold (the account lacks SHOW VIEW on it). Turn Safe Mode off to run this statement.";
  if (reached->kind == UnseenKind::Remote)
    return "Safe Mode does not read tables whose engine reaches outside the server "
           "(FEDERATED, CONNECT, SPIDER and the like), nor views over them or the lists that "
           "open them (information_schema, SHOW TABLE STATUS): " +
           shown +
           " is one, and reading it makes the server connect out. Turn Safe Mode off to run "
           "this statement.";
  return "Safe Mode does not call stored or loadable functions, nor read views that call "
         "them: " +
         shown +
         " is one, and the server holds its body to nothing the read-only transaction stops "
         "(it may set a global variable, end a session or write a file). Turn Safe Mode off "
         "to run this statement.";
}

std::optional<std::string> mysql_character_set_refusal(const Row& variables) {
  auto unpinned = mysql_unpinned_character_set(variables);
  if (!unpinned) return std::nullopt;
  return "The server kept the console connection's " + std::string(unpinned->name) + " at " +
         unpinned->value +
         " instead of utf8mb4, so it would not read the text as it was checked; nothing was "
         "run.";
}

SqlError mysql_sql_error(const ClientError& error) {
  SqlError out;
  out.message = error.message;
  if (error.from_server) out.code = std::to_string(error.code) + " (" + error.sqlstate + ")";
  return out;
}

SqlError mysql_message_sql_error(std::string message) {
  SqlError out;
  out.message = std::move(message);
  return out;
}

// Runs the statements of one console input on the console connection, writing their results
// into the answer as their rows arrive.
class ConsoleRun {
 public:
  ConsoleRun(MysqlSession& session, Connection& connection, ConsoleAnswerWriter& answer,
             std::optional<SqlError>& error, Deadline deadline)
      : connection_(connection),
        answer_(answer),
        error_(error),
        deadline_(deadline),
        prepared_(session.settings().read_only),
        database_(session.options().database.value_or("")) {}

  Expected<RunEnd, ClientError> run(std::string_view text) {
    auto outcome = run_statements(text);
    // A reply header or a row past the budget was cut while it arrived.
    if (!outcome && outcome.error().over_limit) return exceed_budget();
    return outcome;
  }

 private:
  Expected<RunEnd, ClientError> run_statements(std::string_view text) {
    QueryResult set_up =
        TAVOLK_TRY(connection_.query(kConsoleSetup, deadline_, kDefaultReplyBytes));
    if (auto refusal = mysql_character_set_refusal(
            set_up.rows.empty() ? Row{} : std::move(set_up.rows.front())))
      return fail(ClientError::client(std::move(*refusal)));
    connection_.set_reply_limit(kConsoleResultBytes + kConsoleRowSlack);
    if (prepared_) {
      UnseenNames unseen = TAVOLK_TRY(read_unseen_names());
      if (auto refusal = mysql_unseen_name_refusal(text, unseen, database_))
        return fail(ClientError::client(std::move(*refusal)));
      connection_.set_reply_limit(kConsoleResultBytes + kConsoleRowSlack);
      TAVOLK_CHECK(connection_.prepare(text, deadline_));
      TAVOLK_CHECK(connection_.execute(kSafeModeBegin, deadline_));
      TAVOLK_CHECK(connection_.execute_prepared(deadline_));
    } else {
      TAVOLK_CHECK(connection_.send(text, deadline_));
    }
    return read();
  }

  // The catalogue as the console connection's account sees it, read before every Safe Mode
  // run: the run's connection is its own, and a function may have been created since.
  Expected<UnseenNames, ClientError> read_unseen_names() {
    // Schema (none for a loadable function), name and a view's definition.
    auto objects = [](const QueryResult& result, bool schema, bool definition) {
      std::vector<CatalogueObject> out;
      for (const Row& row : result.rows) {
        std::size_t at = 0;
        CatalogueObject object;
        if (schema) object.schema = cell_text_at(row, at++).value_or("");
        auto name = cell_text_at(row, at++);
        if (!name) continue;
        object.name = std::move(*name);
        if (definition) object.definition = cell_text_at(row, at);
        out.push_back(std::move(object));
      }
      return out;
    };
    QueryResult stored = TAVOLK_TRY(catalogue_query(kStoredFunctionsQuery));
    std::vector<CatalogueObject> functions = objects(stored, true, false);
    // An account that may not read mysql.func cannot have created a loadable function, and
    // the server's error leaves the connection usable.
    auto loadable = connection_.query(kLoadableFunctionsQuery, deadline_, kCatalogueBytes);
    if (loadable) {
      for (CatalogueObject& function : objects(*loadable, false, false))
        functions.push_back(std::move(function));
    } else if (!loadable.error().from_server) {
      return fail(catalogue_unread(loadable.error()));
    }
    QueryResult views = TAVOLK_TRY(catalogue_query(kViewsQuery));
    QueryResult remote = TAVOLK_TRY(catalogue_query(kRemoteTablesQuery));
    return mysql_unseen_names(functions, objects(views, true, true), objects(remote, true, false));
  }

  Expected<QueryResult, ClientError> catalogue_query(std::string_view sql) {
    auto result = connection_.query(sql, deadline_, kCatalogueBytes);
    if (!result) return fail(catalogue_unread(result.error()));
    return result;
  }

  // The server's refusal to list them; any other failure keeps its own text.
  static ClientError catalogue_unread(const ClientError& why) {
    if (!why.from_server) return why;
    return ClientError::client(
        "Safe Mode could not read the server's list of functions and views, which it needs to "
        "know what a statement reaches (" +
        mysql_error_text(why) + "); nothing was run.");
  }

  // One stopping rule for both protocols: a 51st result, a 1001st row or a result past the
  // byte budget stops the run, and the caller kills the statement rather than read on for
  // what it would throw away. A result cut short by a failure is dropped.
  Expected<RunEnd, ClientError> read() {
    while (true) {
      unsigned fields = prepared_ ? connection_.statement_field_count() : connection_.field_count();
      bool more = prepared_ ? connection_.statement_more_results() : connection_.more_results();
      if (fields == 0 && !more) return RunEnd::Finished;
      if (answer_.statements() >= kConsoleStatementLimit) return RunEnd::StoppedEarly;
      if (fields == 0) {
        answer_.end_statement(
            prepared_ ? connection_.statement_affected_rows() : connection_.affected_rows(), false);
      } else {
        answer_.begin_statement();
        for (const std::string& name :
             prepared_ ? connection_.statement_column_names() : connection_.column_names())
          if (!answer_.column(name)) return exceed_budget();
        while (true) {
          bool row = TAVOLK_TRY(prepared_ ? next_statement_row() : next_row());
          if (!row) break;
          if (answer_.rows() >= kConsoleRowLimit) {
            answer_.end_statement(answer_.rows(), true);
            return RunEnd::StoppedEarly;
          }
          answer_.begin_row();
          for (const std::optional<std::string_view>& cell : cells_) {
            // Text that is not UTF-8 is shown with U+FFFD in its place.
            if (cell ? answer_.cell(*cell) == json::QuotedWithin::OverBudget : !answer_.null_cell())
              return exceed_budget();
          }
          answer_.end_row();
        }
        answer_.end_statement(answer_.rows(), false);
      }
      bool next = TAVOLK_TRY(prepared_ ? connection_.next_statement_result(deadline_)
                                       : connection_.next_result(deadline_));
      if (!next) return RunEnd::Finished;
    }
  }

  Expected<bool, ClientError> next_row() { return connection_.next_row_cells(deadline_, cells_); }

  Expected<bool, ClientError> next_statement_row() {
    return connection_.next_statement_row_cells(deadline_, cells_);
  }

  // The result being read is dropped; the ones before it stay.
  RunEnd exceed_budget() {
    if (answer_.in_statement()) answer_.drop_statement();
    error_ = mysql_message_sql_error(std::string(kConsoleBudgetMessage));
    return RunEnd::StoppedEarly;
  }

  Connection& connection_;
  ConsoleAnswerWriter& answer_;
  std::optional<SqlError>& error_;
  Deadline deadline_;
  const bool prepared_;
  const std::string database_;  // what an unqualified name in the text is looked up in
  std::vector<std::optional<std::string_view>> cells_;
};

Result<json::Value> MysqlSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> MysqlSession::run_console_answer(const std::string& input) {
  std::string_view text = trim_unicode_whitespace(input);
  if (text.empty()) return fail(CoreError::invalid_input(std::string(kNothingToRun)));
  if (settings_.read_only && !mysql_safe_mode_check(text))
    return fail(CoreError::invalid_input(std::string(kSafeModeMessage)));

  std::lock_guard queue(console_lock_);
  ConnectOptions console_options = options_;
  console_options.multi_statements = true;
  auto opened = Connection::open(console_options, Clock::now() + settings_.limits.console_connect);
  if (!opened) {
    if (opened.error().timed_out)
      return fail(CoreError::connection(std::string(kConsoleConnectTimeout)));
    return fail(mysql_connection_error(opened.error()));
  }
  std::unique_ptr<Connection> connection = std::move(*opened);
  {
    std::lock_guard guard(console_query_mutex_);
    console_query_ = connection->thread_id();
    console_connection_ = connection.get();
  }

  auto started = Clock::now();
  ConsoleAnswerWriter answer(kConsoleResultBytes);
  std::optional<SqlError> error;
  ConsoleRun run(*this, *connection, answer, error, started + settings_.limits.console_run);
  auto outcome = run.run(text);

  bool kill = false;
  bool unsent = false;
  if (!outcome) {
    if (outcome.error().cancelled) {
      // The server never had the statement: there is nothing to kill there, and the
      // connection, stuck mid-packet, is only let go.
      error = mysql_message_sql_error(std::string(kCancelledUnsent));
      unsent = true;
    } else if (outcome.error().timed_out) {
      error = mysql_message_sql_error(std::string(kConsoleRunTimeout));
      kill = true;
    } else {
      error = mysql_sql_error(outcome.error());
    }
  } else if (*outcome == RunEnd::StoppedEarly) {
    kill = true;
  }

  if (kill) {
    end_console_connection(connection->thread_id());
  } else if (!unsent) {
    Deadline close_deadline = Clock::now() + kCloseLimit;
    (void)connection->execute(kConsoleEnd, close_deadline);
    connection->close(close_deadline);
  }
  {
    std::lock_guard guard(console_query_mutex_);
    console_query_.reset();
    console_connection_ = nullptr;
  }
  double duration_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // After a kill the connection may still hold the killed statement's replies: it is let
  // go without waiting for them.
  if (kill || unsent) connection->abandon();
  // A large reply that leaves a small answer (cut by a limit, say) would keep its pages: the
  // command layer gives memory back only after large answers.
  const bool read_much = connection->bytes_read() >= kTrimAfterAnswerBytes || connection->broken();
  connection.reset();
  if (read_much && answer.size() < kTrimAfterAnswerBytes) give_back_free_heap();
  return answer.finish(error, settings_.read_only, duration_ms);
}

void MysqlSession::end_console_connection(std::uint32_t id) {
  // KILL CONNECTION, not KILL QUERY: the server then closes the connection's socket itself,
  // so its thread stops writing the rest of a result nobody reads, rolls the transaction
  // back and frees its locks at once, instead of after net_write_timeout. An idle pooled
  // connection sends it without a sign-in; a connection of its own otherwise.
  const std::string kill = "KILL CONNECTION " + std::to_string(id);
  Deadline deadline = Clock::now() + settings_.limits.cancel_connect;
  if (std::optional<PooledConnection> pooled = pool_->take_idle()) {
    auto killed = (*pooled)->execute(kill, deadline);
    if (killed || killed.error().from_server) return;
  }
  auto opened = Connection::open(options_, deadline);
  if (!opened) return;
  (void)(*opened)->execute(kill, deadline);
  (*opened)->close(deadline);
}

Result<void> MysqlSession::cancel_console() {
  return kill_running_query();
}

Result<void> MysqlSession::kill_running_query() {
  std::optional<std::uint32_t> id;
  {
    std::lock_guard guard(console_query_mutex_);
    id = console_query_;
    // A run still sending ends here; one whose statement reached the server ends by the KILL.
    if (console_connection_ != nullptr) console_connection_->wake_sending();
  }
  if (!id) return {};
  Deadline deadline = Clock::now() + settings_.limits.cancel_connect;
  auto opened = Connection::open(options_, deadline);
  if (!opened) {
    if (opened.error().timed_out)
      return fail(CoreError::connection(std::string(kCancelConnectTimeout)));
    return fail(mysql_connection_error(opened.error()));
  }
  std::unique_ptr<Connection> connection = std::move(*opened);
  auto killed = connection->execute("KILL QUERY " + std::to_string(*id),
                                    Clock::now() + settings_.limits.cancel_connect);
  connection->close(Clock::now() + settings_.limits.cancel_connect);
  if (!killed) {
    if (killed.error().timed_out)
      return fail(CoreError::query("The server did not answer the cancel in time"));
    return fail(mysql_query_error(killed.error()));
  }
  return {};
}

}  // namespace tavolk::mysql
