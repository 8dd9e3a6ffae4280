#include "safe_mode.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "status.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::mysql {

namespace {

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

// Words every MySQL and MariaDB server reads itself before a parenthesis, blanks or not:
// reserved words, which never name a function, and the functions its grammar spells out.
// Each one is proved against a stored function of its name on the test server.
constexpr std::string_view kSyntaxWords =
    "ALL AND ANY AS ASCII AVG BETWEEN BIGINT BINARY BY CASE CHAR CHARSET CONVERT CROSS "
    "CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER DATE DAY DEC DECIMAL DEFAULT "
    "DISTINCT DISTINCTROW DIV DOUBLE ELSE EXISTS FLOAT FOR FORCE FROM GROUP HAVING HOUR IF "
    "IGNORE IN INDEX INNER INSERT INT INTEGER INTERVAL IS JOIN KEY LEFT LIKE LOCALTIME "
    "LOCALTIMESTAMP MATCH MEDIUMINT MINUTE MOD MONTH NATURAL NOT NUMERIC ON OR ORDER OUTER "
    "PARTITION RANGE REAL REGEXP REPEAT REPLACE RIGHT RLIKE ROW ROWS SECOND SELECT SMALLINT "
    "SOME STRAIGHT_JOIN SYSDATE THEN TIME TIMESTAMP TIMESTAMPADD TIMESTAMPDIFF TINYINT "
    "TRUNCATE UNION USE USER USING UTC_DATE UTC_TIME UTC_TIMESTAMP VALUES VARBINARY VARCHAR "
    "WEIGHT_STRING WHEN WHERE WITH XOR YEAR";
// Words of window functions and recursive queries, which servers before MySQL 8.0 and
// MariaDB 10.2 do not know (there such a name would be a stored function's).
constexpr std::string_view kModernSyntaxWords = "OVER WINDOW ROW_NUMBER LAST_VALUE RECURSIVE";
// Words MariaDB's grammar reads itself, on the servers that list their functions (10.6 on).
constexpr std::string_view kMariadbSyntaxWords =
    "COLUMN_ADD COLUMN_CREATE COLUMN_DELETE COLUMN_GET CURRENT_ROLE DATETIME EXCEPT INTERSECT "
    "LASTVAL NCHAR NEXTVAL ROWNUM SETVAL";
// Functions built into every MySQL from 5.7 and every MariaDB from 10.1: what a server that
// does not list its functions is taken to have. Functions removed in some version (PASSWORD,
// ENCODE, DES_ENCRYPT, ...) are not here: where one is gone its name is free for a stored one.
constexpr std::string_view kClassicFunctions =
    "ABS ACOS ADDDATE ADDTIME ASIN ATAN ATAN2 BIN BIT_AND BIT_COUNT BIT_LENGTH BIT_OR BIT_XOR "
    "CAST CEIL CEILING CHARACTER_LENGTH CHAR_LENGTH COALESCE COERCIBILITY COLLATION CONCAT "
    "CONCAT_WS CONNECTION_ID CONV CONVERT_TZ COS COT COUNT CRC32 CURDATE CURTIME DATABASE "
    "DATEDIFF DATE_ADD DATE_FORMAT DATE_SUB DAYNAME DAYOFMONTH DAYOFWEEK DAYOFYEAR DEGREES "
    "ELT EXP EXPORT_SET EXTRACT FIELD FIND_IN_SET FLOOR FORMAT FOUND_ROWS FROM_BASE64 "
    "FROM_DAYS FROM_UNIXTIME GREATEST GROUP_CONCAT HEX IFNULL INET_ATON INET_NTOA INSTR "
    "ISNULL LAST_DAY LAST_INSERT_ID LCASE LEAST LENGTH LN LOCATE LOG LOG10 LOG2 LOWER LPAD "
    "LTRIM MAKEDATE MAKETIME MAKE_SET MAX MD5 MICROSECOND MID MIN MONTHNAME NOW NULLIF OCT "
    "OCTET_LENGTH ORD PERIOD_ADD PERIOD_DIFF PI POSITION POW POWER QUARTER QUOTE RADIANS RAND "
    "REVERSE ROUND ROW_COUNT RPAD RTRIM SCHEMA SEC_TO_TIME SESSION_USER SHA SHA1 SHA2 SIGN "
    "SIN SLEEP SOUNDEX SPACE SQRT STD STDDEV STDDEV_POP STDDEV_SAMP STRCMP STR_TO_DATE "
    "SUBDATE SUBSTR SUBSTRING SUBSTRING_INDEX SUBTIME SUM SYSTEM_USER TAN TIMEDIFF "
    "TIME_FORMAT TIME_TO_SEC TO_BASE64 TO_DAYS TO_SECONDS TRIM UCASE UNHEX UNIX_TIMESTAMP "
    "UPPER UUID UUID_SHORT VARIANCE VAR_POP VAR_SAMP VERSION WEEK WEEKDAY WEEKOFYEAR YEARWEEK";
// Window and JSON functions, built in from MySQL 8.0 and MariaDB 10.2.
constexpr std::string_view kModernFunctions =
    "CUME_DIST DENSE_RANK FIRST_VALUE JSON_ARRAY JSON_CONTAINS JSON_CONTAINS_PATH JSON_DEPTH "
    "JSON_EXTRACT JSON_KEYS JSON_LENGTH JSON_OBJECT JSON_QUOTE JSON_SEARCH JSON_TYPE "
    "JSON_UNQUOTE JSON_VALID LAG LEAD NTH_VALUE NTILE PERCENT_RANK RANK";

// The engines known to keep their data in the server; a table on any other may connect out
// when it is opened.
constexpr std::string_view kLocalEngines[] = {
    "InnoDB", "MyISAM", "Aria", "MEMORY", "CSV", "SEQUENCE", "MRG_MyISAM", "PERFORMANCE_SCHEMA"};

// Adds the words of a list written with one blank between them.
void each_word(std::string_view list, std::set<std::string>& into) {
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = std::min(list.find(' ', at), list.size());
    into.emplace(list.substr(at, end - at));
    at = end + 1;
  }
}

bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_word_char(char c) {
  return is_word_start(c) || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool same_ascii_blind(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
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
    words.push_back(upper_ascii(text.substr(start, i - start)));
  }
}

// One token of the text as the server's lexer reads it, comments and blanks left out.
struct Token {
  enum class Kind { Name, Quoted, Open, Close, Comma, Point, Other };
  Kind kind = Kind::Other;
  std::string text;       // a name's (a quoted one with its doubled quotes undone)
  bool glued = false;     // a name with "(" right after it
  std::size_t after = 0;  // an Open's: one past its Close, or the tokens' end
};

// What the scan reads in a text: its words, for the keywords, and its tokens, for what the
// text names and calls.
struct Scan {
  std::vector<std::string> words;  // upper case, split at every byte that is not [A-Za-z0-9_]
  // A name is an unquoted run of name bytes (not all digits), or what "…" or `…` hold. A run
  // that starts with digits is taken whole, though the server may read a number and a name
  // there ("1e1x"): a name the server does not see only refuses more.
  std::vector<Token> tokens;
};

bool is_name(const Token& token) {
  return token.kind == Token::Kind::Name || token.kind == Token::Kind::Quoted;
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
  auto emit = [&](Token::Kind kind) { scan.tokens.push_back(Token{kind, "", false, 0}); };
  auto skip_line = [&] {
    std::size_t newline = text.find('\n', i);
    i = newline == std::string_view::npos ? text.size() : newline;
  };
  while (i < text.size()) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool in_name = i < named_until;
    if (!in_name && is_name_byte(c)) {
      named_until = i;
      while (named_until < text.size() && is_name_byte(text[named_until])) ++named_until;
      std::string_view run = text.substr(i, named_until - i);
      // Digits alone are a number to the lexer, never a name: `123` names what 123 cannot.
      if (std::all_of(run.begin(), run.end(), is_digit))
        emit(Token::Kind::Other);
      else
        scan.tokens.push_back(Token{Token::Kind::Name, std::string(run),
                                    named_until < text.size() && text[named_until] == '(', 0});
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
        emit(Token::Kind::Other);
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
      emit(Token::Kind::Other);
    } else if (c == '"' || c == '`') {
      std::size_t end = quoted_span_end(text, i, c == '"' ? reading.escapes_in_double : false);
      collect_words(text.substr(i + 1, end - i - 1), words);
      scan.tokens.push_back(Token{Token::Kind::Quoted, quoted_name(text, i, end),
                                  end < text.size() && text[end] == '(', 0});
      i = end;
    } else if (c == ':' && next == '=') {
      return std::nullopt;
    } else if (c == '\\' && next == 'N') {
      // "\N" is NULL to the server's lexer, a token of its own: "\NINTO" is NULL and then
      // INTO, not a word NINTO.
      if (!in_name) emit(Token::Kind::Other);
      i += 2;
    } else if (is_digit(c) || (c == '.' && is_digit(next))) {
      if (c == '.' && !in_name) emit(Token::Kind::Other);
      i = number_end(text, i);
    } else if (is_word_start(c)) {
      std::size_t start = i;
      while (i < text.size() && is_word_char(text[i])) ++i;
      collect_words(text.substr(start, i - start), words);
    } else {
      if (!in_name && !is_blank_byte(c) && !is_name_byte(c)) {
        emit(c == '('   ? Token::Kind::Open
             : c == ')' ? Token::Kind::Close
             : c == ',' ? Token::Kind::Comma
             : c == '.' ? Token::Kind::Point
                        : Token::Kind::Other);
      }
      ++i;
    }
  }
  // Where each parenthesis closes, found once: a text of many calls is judged in one pass.
  std::vector<std::size_t> open;
  for (std::size_t t = 0; t < scan.tokens.size(); ++t) {
    if (scan.tokens[t].kind == Token::Kind::Open) {
      scan.tokens[t].after = scan.tokens.size();
      open.push_back(t);
    } else if (scan.tokens[t].kind == Token::Kind::Close && !open.empty()) {
      scan.tokens[open.back()].after = t + 1;
      open.pop_back();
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

// Every reading of the text's quotes; nullopt when one refuses it outright.
std::optional<std::vector<Scan>> read_every_way(std::string_view text) {
  std::vector<Scan> readings;
  for (QuoteReading reading : kQuoteReadings) {
    auto scan = scan_words(text, reading);
    if (!scan) return std::nullopt;
    readings.push_back(std::move(*scan));
  }
  return readings;
}

// The name a call at `at` stands for, with what qualifies it: "db.f".
std::string qualified_text(const std::vector<Token>& tokens, std::size_t at) {
  std::string shown = tokens[at].text;
  for (std::size_t i = at;
       i >= 2 && tokens[i - 1].kind == Token::Kind::Point && is_name(tokens[i - 2]); i -= 2)
    shown = tokens[i - 2].text + "." + shown;
  return shown;
}

bool is_word(const Token& token, std::string_view word) {
  return token.kind == Token::Kind::Name && same_ascii_blind(token.text, word);
}

// A common table expression's name with its column list: "c (a, b) AS (".
bool names_query_with_columns(const std::vector<Token>& tokens, std::size_t at) {
  std::size_t after = tokens[at + 1].after;
  return after + 1 < tokens.size() && is_word(tokens[after], "AS") &&
         tokens[after + 1].kind == Token::Kind::Open;
}

// A common table expression's name: "c AS (" or "c (a, b) AS (".
bool names_query(const std::vector<Token>& tokens, std::size_t at) {
  if (at + 2 < tokens.size() && is_word(tokens[at + 1], "AS") &&
      tokens[at + 2].kind == Token::Kind::Open)
    return true;
  return at + 1 < tokens.size() && tokens[at + 1].kind == Token::Kind::Open &&
         names_query_with_columns(tokens, at);
}

// The first name the tokens call as a function that the server may not read as built-in,
// as the text names it; nothing when every call is built-in.
std::optional<std::string> unlisted_call(const std::vector<Token>& tokens,
                                         const BuiltinNames& builtins) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (!is_name(token) || tokens[i + 1].kind != Token::Kind::Open) continue;
    // With its schema or package before it, a name is a stored function's; quoted, it is
    // looked up as a loadable or stored function unless it is a native one, which the
    // scan cannot tell apart.
    if (i > 0 && tokens[i - 1].kind == Token::Kind::Point) return qualified_text(tokens, i);
    if (token.kind == Token::Kind::Quoted) return "`" + token.text + "`";
    if (names_query_with_columns(tokens, i)) continue;
    std::string upper = upper_ascii(token.text);
    if (builtins.words.contains(upper)) continue;
    if (token.glued && builtins.functions.contains(upper)) continue;
    // MATCH (…) AGAINST (…): right after a name or a parenthesis no call can stand.
    if (upper == "AGAINST" && i > 0 &&
        (tokens[i - 1].kind == Token::Kind::Close || tokens[i - 1].kind == Token::Kind::Quoted))
      continue;
    return token.text;
  }
  return std::nullopt;
}

// What a view's definition reads: the relations in its FROM and JOIN places, each as the
// dotted names it is written with, and the names of the queries its WITH defines.
struct Reads {
  std::vector<std::vector<std::string>> relations;
  std::vector<std::string> queries;  // upper case
};

// The server prints a definition with every table as `schema`.`table`, a FROM list as joins
// in parentheses, and each subquery in parentheses of its own. A place where a relation may
// stand follows FROM or JOIN (and any parentheses after them) or a comma of a FROM list.
void collect_reads(const std::vector<Token>& tokens, Reads& reads) {
  struct Level {
    bool in_from = false;   // in a FROM list: a comma starts another relation
    bool relation = false;  // the next token may be a relation
  };
  std::vector<Level> levels(1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    Level& level = levels.back();
    if (is_name(token) && names_query(tokens, i)) reads.queries.push_back(upper_ascii(token.text));
    if (token.kind == Token::Kind::Open) {
      levels.push_back(Level{level.relation, level.relation});
      levels[levels.size() - 2].relation = false;
      continue;
    }
    if (token.kind == Token::Kind::Close) {
      if (levels.size() > 1) levels.pop_back();
      levels.back().relation = false;
      continue;
    }
    if (token.kind == Token::Kind::Comma) {
      level.relation = level.in_from;
      continue;
    }
    if (token.kind == Token::Kind::Name) {
      std::string upper = upper_ascii(token.text);
      if (upper == "FROM" || upper == "JOIN" || upper == "STRAIGHT_JOIN") {
        level.in_from = true;
        level.relation = true;
        continue;
      }
      if (upper == "SELECT" || upper == "WHERE" || upper == "GROUP" || upper == "HAVING" ||
          upper == "ORDER" || upper == "LIMIT" || upper == "WINDOW" || upper == "UNION" ||
          upper == "EXCEPT" || upper == "INTERSECT" || upper == "INTO" || upper == "VALUES") {
        level.in_from = false;
        level.relation = false;
        continue;
      }
    }
    if (level.relation && is_name(token)) {
      std::vector<std::string> parts{token.text};
      std::size_t j = i + 1;
      while (j + 1 < tokens.size() && tokens[j].kind == Token::Kind::Point &&
             is_name(tokens[j + 1])) {
        parts.push_back(tokens[j + 1].text);
        j += 2;
      }
      // A table function (JSON_TABLE) is a call, which the calls are judged for.
      if (j >= tokens.size() || tokens[j].kind != Token::Kind::Open)
        reads.relations.push_back(std::move(parts));
      i = j - 1;
    }
    level.relation = false;
  }
}

// A view's definition as every reading of it shows it; nullopt when it cannot be read.
struct Definition {
  std::vector<Scan> readings;
  Reads reads;
};
std::optional<Definition> read_definition(const CatalogueObject& view) {
  if (!view.definition || view.definition->empty()) return std::nullopt;
  auto readings = read_every_way(*view.definition);
  if (!readings) return std::nullopt;
  Definition definition{std::move(*readings), {}};
  for (const Scan& scan : definition.readings) collect_reads(scan.tokens, definition.reads);
  return definition;
}

std::string dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ".") + part;
  return out;
}

bool is_reset_list(std::string_view schema, std::string_view name) {
  return same_ascii_blind(schema, "information_schema") && upper_ascii(name).ends_with("_RESET");
}

// A name as the comparison sees it: each ASCII character in upper case, each character
// beyond it as kAnyLetter; nothing for a name that is not UTF-8 (it may be any name).
constexpr char kAnyLetter = '\x80';
std::optional<std::string> name_mask(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string mask;
  for (std::size_t i = 0; i < name.size();) {
    Utf8Sequence sequence = utf8_sequence_at(name, i);
    mask += sequence.length == 1 ? upper_ascii(name.substr(i, 1))[0] : kAnyLetter;
    i += sequence.length;
  }
  return mask;
}

// may_be_same_name on two masks.
bool masks_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const char ascii = a[i] == kAnyLetter ? b[i] : b[i] == kAnyLetter ? a[i] : '\0';
    if (!is_ascii_letter(static_cast<unsigned char>(ascii))) return false;
  }
  return true;
}

// Whether the server may take a name in the text for a name of its catalogue. It compares
// names case-blind, routines' and some tables' by a collation that also folds accents, one
// character for one (`u` reaches `ü`, `s` reaches `ß`). The scan knows ASCII's letters only:
// a character beyond ASCII may stand for a letter, never for a digit or a sign, and a name
// that is not UTF-8 (or none) for any name at all.
bool may_be_same_name(std::string_view in_text, std::string_view in_catalogue) {
  std::optional<std::string> a = name_mask(in_text), b = name_mask(in_catalogue);
  return in_catalogue.empty() || !a || !b || masks_match(*a, *b);
}

// The names a text holds, asked whether one may be a catalogue's name: those of ASCII alone
// by their upper case, the others by their masks, each kept once and compared only with names
// of their length.
class TextNames {
 public:
  // More masks than this and the text is not judged: comparing each with every name of the
  // catalogue would take too long.
  static constexpr std::size_t kMostMasks = 1000;

  explicit TextNames(const std::vector<Scan>& readings) {
    for (const Scan& scan : readings)
      for (const Token& token : scan.tokens) {
        if (!is_name(token)) continue;
        std::optional<std::string> mask = name_mask(token.text);
        if (!mask) {
          any_ = true;
        } else if (mask->find(kAnyLetter) == std::string::npos) {
          if (ascii_.insert(*mask).second) ascii_by_length_[mask->size()].push_back(*mask);
        } else if (masks_[mask->size()].insert(*mask).second) {
          ++mask_count_;
        }
      }
  }

  const std::set<std::string>& ascii() const { return ascii_; }
  bool empty() const { return ascii_.empty() && mask_count_ == 0 && !any_; }
  bool too_many() const { return mask_count_ > kMostMasks; }

  bool may_name(std::string_view catalogue_name) const {
    if (catalogue_name.empty() || any_) return !empty();
    std::optional<std::string> mask = name_mask(catalogue_name);
    if (!mask) return !empty();
    const bool exact = mask->find(kAnyLetter) == std::string::npos;
    if (exact && ascii_.contains(*mask)) return true;
    if (auto same = masks_.find(mask->size()); same != masks_.end())
      for (const std::string& name : same->second)
        if (masks_match(name, *mask)) return true;
    if (!exact)
      if (auto same = ascii_by_length_.find(mask->size()); same != ascii_by_length_.end())
        for (const std::string& name : same->second)
          if (masks_match(name, *mask)) return true;
    return false;
  }

 private:
  std::set<std::string> ascii_;
  std::map<std::size_t, std::vector<std::string>> ascii_by_length_;
  std::map<std::size_t, std::set<std::string>> masks_;
  std::size_t mask_count_ = 0;
  bool any_ = false;  // a name that is not UTF-8
};

// The views the text may name: a name the server may take for the view's, with the view's
// schema named in the text too or the connection's default database.
std::vector<std::size_t> reached_views(const TextNames& names,
                                       const std::vector<CatalogueObject>& views,
                                       std::string_view database) {
  std::vector<std::size_t> reached;
  for (std::size_t i = 0; i < views.size(); ++i)
    if (names.may_name(views[i].name) &&
        ((!database.empty() && may_be_same_name(database, views[i].schema)) ||
         names.may_name(views[i].schema)))
      reached.push_back(i);
  return reached;
}

constexpr std::string_view kTurnOff = " Turn Safe Mode off to run this statement.";

std::string not_builtin(const std::string& what) {
  return "Safe Mode does not call stored or loadable functions, nor read views that call "
         "them: " +
         what +
         " not a function the server lists as built-in, and the server holds a stored or "
         "loadable function's body to nothing the read-only transaction stops (it may set a "
         "global variable, end a session or write a file)." +
         std::string(kTurnOff);
}

std::string remote_reached(const std::string& shown) {
  return "Safe Mode does not read tables whose engine reaches outside the server "
         "(FEDERATED, CONNECT, SPIDER and the like), nor views over them or the lists that "
         "open them (information_schema, SHOW TABLE STATUS): " +
         shown + " is one, and reading it makes the server connect out." + std::string(kTurnOff);
}

std::string reset_reached(const std::string& shown) {
  return "Safe Mode does not read information_schema's lists that reset what they show: "
         "reading " +
         shown + " sets the server's counters back to zero." + std::string(kTurnOff);
}

// Judges the views a text reaches against the catalogue: each one's whole definition, with
// the views it reads, once.
class ViewJudge {
 public:
  // Without the catalogue's functions and tables, only to collect what to look up.
  explicit ViewJudge(const std::vector<CatalogueObject>& views) : views_(views) {
    for (std::size_t i = 0; i < views.size(); ++i)
      by_name_.emplace(TableName{views[i].schema, views[i].name}, i);
  }
  explicit ViewJudge(const SafeModeCatalogue& catalogue) : ViewJudge(catalogue.views) {
    catalogue_ = &catalogue;
    for (const CatalogueTable& table : catalogue.tables)
      tables_.emplace(TableName{table.schema, table.name}, &table);
  }

  // Every table a view reads, through the views it reads, that is no view: what to look up.
  void collect_tables(std::size_t view, std::set<TableName>& out) {
    if (!visited_.insert(view).second) return;
    const std::optional<Definition>& definition = definition_of(view);
    if (!definition) return;
    for (const std::vector<std::string>& parts : definition->reads.relations) {
      if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) continue;
      TableName name{parts[0], parts[1]};
      if (auto inner = find_view(name))
        collect_tables(*inner, out);
      else
        out.insert(std::move(name));
    }
  }

  // Why the view may not be read; nothing when its whole definition is clear.
  std::optional<std::string> refusal(std::size_t view) {
    if (auto known = verdicts_.find(view); known != verdicts_.end()) return known->second;
    verdicts_[view] = "Safe Mode does not read a view that reads itself.";  // while judged
    std::optional<std::string> verdict = judge(view);
    verdicts_[view] = verdict;
    return verdict;
  }

 private:
  std::optional<std::size_t> find_view(const TableName& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }

  std::string shown(std::size_t view) const {
    return views_[view].schema + "." + views_[view].name;
  }

  const std::optional<Definition>& definition_of(std::size_t view) {
    auto it = definitions_.find(view);
    if (it == definitions_.end())
      it = definitions_.emplace(view, read_definition(views_[view])).first;
    return it->second;
  }

  std::optional<std::string> judge(std::size_t view) {
    const std::optional<Definition>& definition = definition_of(view);
    if (!definition)
      return "Safe Mode does not read views whose definition the account may not see: " +
             shown(view) +
             " is one, and it may call a function whose body the read-only transaction does "
             "not hold (the account lacks SHOW VIEW on it)." +
             std::string(kTurnOff);
    for (const Scan& scan : definition->readings)
      if (auto call = unlisted_call(scan.tokens, catalogue_->builtins))
        return not_builtin("the view " + shown(view) + " calls " + *call + ", which is");
    const bool remote = !catalogue_->remote_tables.empty();
    const std::vector<std::string>& queries = definition->reads.queries;
    for (const std::vector<std::string>& parts : definition->reads.relations) {
      // A query its WITH defines, or DUAL, which names no table.
      if (parts.size() == 1 &&
          (std::find(queries.begin(), queries.end(), upper_ascii(parts[0])) != queries.end() ||
           upper_ascii(parts[0]) == "DUAL"))
        continue;
      if (parts.size() != 2) return unlisted(view, dotted(parts));
      TableName name{parts[0], parts[1]};
      if (is_reset_list(name.schema, name.name))
        return reset_reached(dotted(parts) + " (read by the view " + shown(view) + ")");
      if (remote && (same_ascii_blind(name.schema, "information_schema") ||
                     same_ascii_blind(name.schema, "sys")))
        return remote_reached("the view " + shown(view) + ", reading " + dotted(parts) + ",");
      if (auto inner = find_view(name)) {
        if (auto why = refusal(*inner)) return why;
        continue;
      }
      auto table = tables_.find(name);
      if (table == tables_.end()) return unlisted(view, dotted(parts));
      const CatalogueTable& listed = *table->second;
      bool local = listed.type == "SYSTEM VIEW" ||
                   std::find(std::begin(kLocalEngines), std::end(kLocalEngines), listed.engine) !=
                       std::end(kLocalEngines);
      if (!local)
        return remote_reached("the view " + shown(view) + ", reading " + dotted(parts) + ",");
    }
    return std::nullopt;
  }

  std::string unlisted(std::size_t view, const std::string& what) const {
    return "Safe Mode reads a view only when its whole definition resolves to tables and "
           "built-in functions the account can see: the view " +
           shown(view) + " reads " + what +
           ", which the server does not list to this account (a definer's view reads and calls "
           "what its definer may, unseen)." +
           std::string(kTurnOff);
  }

  const std::vector<CatalogueObject>& views_;
  const SafeModeCatalogue* catalogue_ = nullptr;
  std::map<TableName, std::size_t> by_name_;  // exact names, as definitions print them
  std::map<TableName, const CatalogueTable*> tables_;
  std::map<std::size_t, std::optional<Definition>> definitions_;
  std::map<std::size_t, std::optional<std::string>> verdicts_;
  std::set<std::size_t> visited_;
};

// The version's numbers, as far as they go: "10.11.6" is 10, 11, 6.
std::vector<unsigned> version_numbers(std::string_view version) {
  std::vector<unsigned> numbers;
  unsigned value = 0;
  bool any = false;
  for (char c : version) {
    if (is_digit(c)) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      any = true;
    } else {
      if (!any) break;
      numbers.push_back(value);
      value = 0;
      any = false;
      if (c != '.') break;
    }
  }
  if (any) numbers.push_back(value);
  return numbers;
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

BuiltinNames mysql_builtin_names(const std::optional<std::vector<std::string>>& listed,
                                 std::string_view flavor, std::string_view version) {
  BuiltinNames names;
  each_word(kSyntaxWords, names.words);
  const std::vector<unsigned> numbers = version_numbers(version);
  auto at_least = [&](unsigned major, unsigned minor) {
    return numbers.size() >= 2 &&
           (numbers[0] > major || (numbers[0] == major && numbers[1] >= minor));
  };
  const bool mariadb = flavor == "MariaDB";
  const bool modern = mariadb ? at_least(10, 2) : at_least(8, 0);
  if (modern) each_word(kModernSyntaxWords, names.words);
  if (listed) {
    for (const std::string& name : *listed) names.functions.insert(upper_ascii(name));
    if (mariadb) each_word(kMariadbSyntaxWords, names.words);
    return names;
  }
  each_word(kClassicFunctions, names.functions);
  if (modern) each_word(kModernFunctions, names.functions);
  return names;
}

std::vector<TableName> mysql_view_tables(std::string_view text,
                                         const std::vector<CatalogueObject>& views,
                                         std::string_view database) {
  auto readings = read_every_way(text);
  if (!readings) return {};
  ViewJudge judge(views);
  std::set<TableName> tables;
  const TextNames names(*readings);
  if (names.too_many()) return {};  // refused by the judgement
  for (std::size_t view : reached_views(names, views, database)) judge.collect_tables(view, tables);
  return {tables.begin(), tables.end()};
}

std::string mysql_tables_query(const std::vector<TableName>& names) {
  std::string sql;
  for (const TableName& name : names) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql +=
        "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES "
        "WHERE " +
        mysql_schema_filter(name.schema, "TABLE_SCHEMA") + " AND " +
        mysql_schema_filter(name.name, "TABLE_NAME");
  }
  return sql;
}

std::optional<std::string> mysql_safe_mode_refusal(std::string_view text,
                                                   const SafeModeCatalogue& catalogue,
                                                   std::string_view database) {
  auto readings = read_every_way(text);
  if (!readings) return std::string("Safe Mode could not read the statement.");
  for (const Scan& scan : *readings)
    if (auto call = unlisted_call(scan.tokens, catalogue.builtins))
      return not_builtin(*call + " is");

  const TextNames names(*readings);
  if (names.too_many())
    return "Safe Mode does not judge a statement with more than " +
           std::to_string(TextNames::kMostMasks) +
           " different names holding characters beyond ASCII." + std::string(kTurnOff);
  auto named = [&](std::string_view catalogue_name) { return names.may_name(catalogue_name); };
  auto in_reach = [&](std::string_view schema) {
    return (!database.empty() && may_be_same_name(database, schema)) || named(schema);
  };
  // information_schema's lists that reset their counters when read (their names are ASCII).
  for (const std::string& name : names.ascii())
    if (name.ends_with("_RESET") && in_reach("information_schema")) return reset_reached(name);

  const bool show_status = std::any_of(readings->begin(), readings->end(), [](const Scan& scan) {
    auto has = [&](std::string_view word) {
      return std::find(scan.words.begin(), scan.words.end(), word) != scan.words.end();
    };
    return has("SHOW") && has("STATUS");
  });
  for (const CatalogueObject& table : catalogue.remote_tables) {
    // SHOW TABLE STATUS opens every table of its schema, named or not.
    if ((named(table.name) || show_status) && in_reach(table.schema))
      return remote_reached(table.name);
  }
  // The server opens every table it lists there to fill a row count or a size, and the sys
  // schema's views read those lists.
  if (!catalogue.remote_tables.empty())
    for (const char* schema : {"information_schema", "sys"})
      if (in_reach(schema)) return remote_reached(schema);

  ViewJudge judge(catalogue);
  for (std::size_t view : reached_views(names, catalogue.views, database))
    if (auto why = judge.refusal(view)) return why;
  return std::nullopt;
}

}  // namespace tavolk::mysql
