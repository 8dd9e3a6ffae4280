#include "tsql.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "tavolk/core/text.hpp"
#include "tavolk/core/text_classes.hpp"

namespace tavolk::sqlserver::tsql {
namespace {

bool ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// SQL Server's identifier rules: letters as Unicode 3.2 defines them, then also decimal
// digits and "@ $ # _". Beyond ASCII a word here holds only letters that version had
// assigned and that read as nothing but themselves (core's plain letters: NFKC-stable, no
// ASCII case form, nothing invisible), so no normalization or case mapping the server may
// apply turns a word into a keyword this reader does not see. Marks and digits beyond ASCII
// are left out: they join a word on some readers and split it on others.
const PlainLetters& identifier_letters() {
  static const PlainLetters letters(UnicodeVersion{3, 2});
  return letters;
}

// The character beyond ASCII at `at` and its length in bytes; length 0 when the bytes there
// are not well-formed UTF-8.
struct Wide {
  char32_t code = 0;
  std::size_t length = 0;
};
Wide wide_at(std::string_view text, std::size_t at) {
  const Utf8Sequence sequence = utf8_sequence_at(text, at);
  if (!sequence.valid) return {};
  std::size_t i = at;
  return {next_code_point(text, i), sequence.length};
}

bool ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The length of a separator, or of the run of word characters, beyond ASCII at `at`; 0 when
// there is none.
std::size_t wide_separator(std::string_view text, std::size_t at) {
  const Wide wide = wide_at(text, at);
  return wide.length != 0 && is_server_space(ServerSpace::AnySeparator, wide.code) ? wide.length
                                                                                   : 0;
}
std::size_t wide_letter(std::string_view text, std::size_t at) {
  return identifier_letters().span(text, at);
}

// The length of the white space character at `at`, 0 when there is none. The server's list
// beyond ASCII is not published: every character some reader splits words at (White_Space
// and the zero-width spaces) separates words here too, so a word never runs on where the
// server may have ended it.
inline std::size_t separator(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  return wide_separator(text, at);
}

// The length of the word character at `at` (beyond ASCII: of the run of them there), 0 when
// there is none.
inline std::size_t word_char(std::string_view text, std::size_t at, bool start) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    if (ascii_letter(c) || c == '_' || c == '#' || c == '@') return 1;
    return !start && (ascii_digit(c) || c == '$') ? 1 : 0;
  }
  return wide_letter(text, at);
}

// The length of a line break at `at` that may end a line comment on the server, though this
// reader ends one only at LF or CR (VT, FF, the C0 separators, U+0085, U+2028, U+2029); 0
// when there is none.
std::size_t other_line_break(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return is_other_line_break(c) ? 1 : 0;
  const Wide wide = wide_at(text, at);
  return wide.length != 0 && is_other_line_break(wide.code) ? wide.length : 0;
}

struct CommentEnd {
  std::size_t at = 0;  // the comment's LF or CR, or the end of the text
  // Ended by a CR with more than white space before the next LF: a reader that ends line
  // comments only at LF reads that text as comment, while this one reads it as SQL.
  bool unclear = false;
};

// The end of a line comment that starts at `at`, or nullopt when a break the server may end
// it at is followed by more than white space: that text might run as SQL there, while this
// reader skips it.
std::optional<CommentEnd> line_comment_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  bool broken = false;
  while (i < text.size() && text[i] != '\n' && text[i] != '\r') {
    if (std::size_t n = other_line_break(text, i); n != 0) {
      broken = true;
      i += n;
    } else if (std::size_t n = separator(text, i); n != 0) {
      i += n;
    } else {
      if (broken) return std::nullopt;
      ++i;
    }
  }
  CommentEnd end{i, false};
  if (i < text.size() && text[i] == '\r') {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '\n') {
      const std::size_t n = separator(text, j);
      if (n == 0) {
        end.unclear = true;
        break;
      }
      j += n;
    }
  }
  return end;
}

// The length of the currency symbol at `at` that opens a money constant, 0 when there is
// none: "$", or one of the symbols beyond ASCII the server lists for money.
std::size_t currency_symbol(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return c == '$' ? 1 : 0;
  static constexpr char32_t kWide[] = {
      0xA2,   0xA3,   0xA4,   0xA5,   0x9F2,  0x9F3,  0xE3F,  0x17DB, 0x20A0, 0x20A1, 0x20A2,
      0x20A3, 0x20A4, 0x20A5, 0x20A6, 0x20A7, 0x20A8, 0x20A9, 0x20AA, 0x20AB, 0x20AC, 0x20AD,
      0x20AE, 0x20AF, 0x20B0, 0x20B1, 0xFDFC, 0xFE69, 0xFF04, 0xFFE0, 0xFFE1, 0xFFE5, 0xFFE6};
  const Wide wide = wide_at(text, at);
  if (wide.length == 0) return 0;
  return std::find(std::begin(kWide), std::end(kWide), wide.code) != std::end(kWide) ? wide.length
                                                                                     : 0;
}

// Whether a "--" comes among the signs and white space after a currency symbol with no
// number of its own. This reader starts a comment there; a reader that takes a sign into
// the constant ("$-", then "-1") reads on as SQL, so the text reads two ways.
bool comment_among_signs(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (text[at] == '-' && at + 1 < text.size() && text[at + 1] == '-') return true;
    if (text[at] == '+' || text[at] == '-') {
      ++at;
    } else if (std::size_t n = separator(text, at); n != 0) {
      at += n;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace

std::string unquoted(const Token& token) {
  if (token.kind != Token::Kind::QuotedWord || token.text.size() < 2)
    return std::string(token.text);
  const char close = token.text.front() == '[' ? ']' : '"';
  const std::string_view inner = token.text.substr(1, token.text.size() - 2);
  std::string name;
  name.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    name.push_back(inner[i]);
    if (inner[i] == close) ++i;  // a doubled closing delimiter stands for one
  }
  return name;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<std::vector<Token>> tokenize(std::string_view text, std::size_t keep) {
  std::vector<Token> tokens;
  std::size_t listed = 0;  // tokens other than whitespace in `tokens`
  std::size_t i = 0;
  auto push = [&](Token::Kind kind, std::size_t start) {
    if (listed > keep) return;
    if (kind != Token::Kind::Whitespace) ++listed;
    tokens.push_back(Token{kind, text.substr(start, i - start)});
  };
  while (i < text.size()) {
    const std::size_t start = i;
    const auto c = static_cast<unsigned char>(text[i]);
    auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    // White space and comments, merged into one token.
    if (separator(text, i) != 0 || (c == '-' && next(1) == '-') || (c == '/' && next(1) == '*')) {
      bool unclear = false;
      while (i < text.size()) {
        const auto d = static_cast<unsigned char>(text[i]);
        if (std::size_t n = separator(text, i); n != 0) {
          i += n;
        } else if (d == '-' && i + 1 < text.size() && text[i + 1] == '-') {
          // A line comment ends at a line feed or a carriage return alike.
          auto end = line_comment_end(text, i);
          if (!end) return std::nullopt;
          i = end->at;
          unclear = unclear || end->unclear;
        } else if (d == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          std::size_t depth = 0;
          do {
            if (i + 1 < text.size() && text[i] == '/' && text[i + 1] == '*') {
              ++depth;
              i += 2;
            } else if (i + 1 < text.size() && text[i] == '*' && text[i + 1] == '/') {
              --depth;
              i += 2;
            } else if (i < text.size()) {
              // Only '/' and '*' can open or close a comment: skip to the next of them.
              ++i;
              while (i < text.size() && text[i] != '/' && text[i] != '*') ++i;
            } else {
              return std::nullopt;  // unterminated block comment
            }
          } while (depth > 0);
        } else {
          break;
        }
      }
      push(Token::Kind::Whitespace, start);
      if (unclear && listed <= keep) tokens.back().unclear_line_end = true;
      continue;
    }
    // N'national text'
    if ((c == 'N' || c == 'n') && next(1) == '\'') ++i;
    if (text[i] == '\'') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      push(Token::Kind::String, start);
      continue;
    }
    if (c == '[' || c == '"') {
      const char close = c == '[' ? ']' : '"';
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == close) {
          if (i + 1 < text.size() && text[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      push(Token::Kind::QuotedWord, start);
      continue;
    }
    if (std::size_t n = word_char(text, i, true); n != 0) {
      i += n;
      while (i < text.size()) {
        const std::size_t more = word_char(text, i, false);
        if (more == 0) break;
        i += more;
      }
      push(Token::Kind::Word, start);
      continue;
    }
    if (ascii_digit(c) || (c == '.' && ascii_digit(next(1)))) {
      if (c == '0' && (next(1) == 'x' || next(1) == 'X')) {
        i += 2;
        while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
      } else {
        while (i < text.size() && ascii_digit(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && text[i] == '.') {
          ++i;
          while (i < text.size() && ascii_digit(static_cast<unsigned char>(text[i]))) ++i;
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
          std::size_t mark = i++;
          if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
          if (i < text.size() && ascii_digit(static_cast<unsigned char>(text[i]))) {
            while (i < text.size() && ascii_digit(static_cast<unsigned char>(text[i]))) ++i;
          } else {
            i = mark;
          }
        }
      }
      // A number running straight into a word ("1abc") is not T-SQL we read.
      if (i < text.size() && word_char(text, i, true) != 0) return std::nullopt;
      push(Token::Kind::Number, start);
      continue;
    }
    if (c == ':' && next(1) == ':') {
      i += 2;
      push(Token::Kind::DoubleColon, start);
      continue;
    }
    // A money constant: a currency symbol straight before a number ($12, $1.5, $.25), or
    // alone, worth 0 ("$-1" is $ minus 1). "$" straight before a word is no constant but the
    // server's pseudo-column form, read as a marker below; another currency symbol there
    // reads no way this reader knows.
    if (std::size_t symbol = currency_symbol(text, i); symbol != 0) {
      const std::size_t after = i + symbol;
      auto digit_at = [&](std::size_t k) {
        return k < text.size() && ascii_digit(static_cast<unsigned char>(text[k]));
      };
      const bool number =
          digit_at(after) || (after < text.size() && text[after] == '.' && digit_at(after + 1));
      if (number || after >= text.size() || word_char(text, after, false) == 0) {
        i = after;
        if (number) {
          while (digit_at(i)) ++i;
          if (i < text.size() && text[i] == '.') {
            ++i;
            while (digit_at(i)) ++i;
          }
          if (i < text.size() && word_char(text, i, true) != 0) return std::nullopt;
        } else if (comment_among_signs(text, i)) {
          return std::nullopt;
        }
        push(Token::Kind::Number, start);
        continue;
      }
      if (c != '$') return std::nullopt;
    }
    if (c == '?' || c == '$' ||
        (c == ':' && i + 1 < text.size() && word_char(text, i + 1, true) != 0)) {
      ++i;
      while (i < text.size()) {
        const std::size_t more = word_char(text, i, false);
        if (more == 0) break;
        i += more;
      }
      push(Token::Kind::Placeholder, start);
      continue;
    }
    if (c == '(') {
      ++i;
      push(Token::Kind::OpenParen, start);
      continue;
    }
    if (c == ')') {
      ++i;
      push(Token::Kind::CloseParen, start);
      continue;
    }
    if (c == ']') {
      ++i;
      push(Token::Kind::CloseBracket, start);
      continue;
    }
    // The two-character operators: <= >= <> != !< !> ||
    const unsigned char second = next(1);
    const bool two = (c == '<' && (second == '=' || second == '>')) ||
                     (c == '>' && second == '=') ||
                     (c == '!' && (second == '=' || second == '<' || second == '>')) ||
                     (c == '|' && second == '|');
    if (two) {
      i += 2;
      push(Token::Kind::Symbol, start);
      continue;
    }
    if (std::strchr(",.;+-*/%=<>&|^~{}:!", c) != nullptr && c != 0) {
      ++i;
      push(Token::Kind::Symbol, start);
      continue;
    }
    return std::nullopt;  // a control character or a symbol T-SQL does not use
  }
  return tokens;
}

namespace {

// SQL Server's reserved keywords, as the server documents them for SQL Server 2019 (its
// "WITHIN GROUP" entry is the word WITHIN): the server never reads one of them unquoted as a
// name, so neither does this reader.
constexpr std::array<std::string_view, 185> kServerReserved = {"ADD",
                                                               "ALL",
                                                               "ALTER",
                                                               "AND",
                                                               "ANY",
                                                               "AS",
                                                               "ASC",
                                                               "AUTHORIZATION",
                                                               "BACKUP",
                                                               "BEGIN",
                                                               "BETWEEN",
                                                               "BREAK",
                                                               "BROWSE",
                                                               "BULK",
                                                               "BY",
                                                               "CASCADE",
                                                               "CASE",
                                                               "CHECK",
                                                               "CHECKPOINT",
                                                               "CLOSE",
                                                               "CLUSTERED",
                                                               "COALESCE",
                                                               "COLLATE",
                                                               "COLUMN",
                                                               "COMMIT",
                                                               "COMPUTE",
                                                               "CONSTRAINT",
                                                               "CONTAINS",
                                                               "CONTAINSTABLE",
                                                               "CONTINUE",
                                                               "CONVERT",
                                                               "CREATE",
                                                               "CROSS",
                                                               "CURRENT",
                                                               "CURRENT_DATE",
                                                               "CURRENT_TIME",
                                                               "CURRENT_TIMESTAMP",
                                                               "CURRENT_USER",
                                                               "CURSOR",
                                                               "DATABASE",
                                                               "DBCC",
                                                               "DEALLOCATE",
                                                               "DECLARE",
                                                               "DEFAULT",
                                                               "DELETE",
                                                               "DENY",
                                                               "DESC",
                                                               "DISK",
                                                               "DISTINCT",
                                                               "DISTRIBUTED",
                                                               "DOUBLE",
                                                               "DROP",
                                                               "DUMP",
                                                               "ELSE",
                                                               "END",
                                                               "ERRLVL",
                                                               "ESCAPE",
                                                               "EXCEPT",
                                                               "EXEC",
                                                               "EXECUTE",
                                                               "EXISTS",
                                                               "EXIT",
                                                               "EXTERNAL",
                                                               "FETCH",
                                                               "FILE",
                                                               "FILLFACTOR",
                                                               "FOR",
                                                               "FOREIGN",
                                                               "FREETEXT",
                                                               "FREETEXTTABLE",
                                                               "FROM",
                                                               "FULL",
                                                               "FUNCTION",
                                                               "GOTO",
                                                               "GRANT",
                                                               "GROUP",
                                                               "HAVING",
                                                               "HOLDLOCK",
                                                               "IDENTITY",
                                                               "IDENTITY_INSERT",
                                                               "IDENTITYCOL",
                                                               "IF",
                                                               "IN",
                                                               "INDEX",
                                                               "INNER",
                                                               "INSERT",
                                                               "INTERSECT",
                                                               "INTO",
                                                               "IS",
                                                               "JOIN",
                                                               "KEY",
                                                               "KILL",
                                                               "LEFT",
                                                               "LIKE",
                                                               "LINENO",
                                                               "LOAD",
                                                               "MERGE",
                                                               "NATIONAL",
                                                               "NOCHECK",
                                                               "NONCLUSTERED",
                                                               "NOT",
                                                               "NULL",
                                                               "NULLIF",
                                                               "OF",
                                                               "OFF",
                                                               "OFFSETS",
                                                               "ON",
                                                               "OPEN",
                                                               "OPENDATASOURCE",
                                                               "OPENQUERY",
                                                               "OPENROWSET",
                                                               "OPENXML",
                                                               "OPTION",
                                                               "OR",
                                                               "ORDER",
                                                               "OUTER",
                                                               "OVER",
                                                               "PERCENT",
                                                               "PIVOT",
                                                               "PLAN",
                                                               "PRECISION",
                                                               "PRIMARY",
                                                               "PRINT",
                                                               "PROC",
                                                               "PROCEDURE",
                                                               "PUBLIC",
                                                               "RAISERROR",
                                                               "READ",
                                                               "READTEXT",
                                                               "RECONFIGURE",
                                                               "REFERENCES",
                                                               "REPLICATION",
                                                               "RESTORE",
                                                               "RESTRICT",
                                                               "RETURN",
                                                               "REVERT",
                                                               "REVOKE",
                                                               "RIGHT",
                                                               "ROLLBACK",
                                                               "ROWCOUNT",
                                                               "ROWGUIDCOL",
                                                               "RULE",
                                                               "SAVE",
                                                               "SCHEMA",
                                                               "SECURITYAUDIT",
                                                               "SELECT",
                                                               "SEMANTICKEYPHRASETABLE",
                                                               "SEMANTICSIMILARITYDETAILSTABLE",
                                                               "SEMANTICSIMILARITYTABLE",
                                                               "SESSION_USER",
                                                               "SET",
                                                               "SETUSER",
                                                               "SHUTDOWN",
                                                               "SOME",
                                                               "STATISTICS",
                                                               "SYSTEM_USER",
                                                               "TABLE",
                                                               "TABLESAMPLE",
                                                               "TEXTSIZE",
                                                               "THEN",
                                                               "TO",
                                                               "TOP",
                                                               "TRAN",
                                                               "TRANSACTION",
                                                               "TRIGGER",
                                                               "TRUNCATE",
                                                               "TRY_CONVERT",
                                                               "TSEQUAL",
                                                               "UNION",
                                                               "UNIQUE",
                                                               "UNPIVOT",
                                                               "UPDATE",
                                                               "UPDATETEXT",
                                                               "USE",
                                                               "USER",
                                                               "VALUES",
                                                               "VARYING",
                                                               "VIEW",
                                                               "WAITFOR",
                                                               "WHEN",
                                                               "WHERE",
                                                               "WHILE",
                                                               "WITH",
                                                               "WITHIN",
                                                               "WRITETEXT"};

// This reader's own: words the server does not reserve that begin statements of their own
// (Service Broker's and the trigger switches, THROW), never read here as a name or an
// alias, so such a statement cannot pass for the alias of the query before it.
constexpr std::array<std::string_view, 6> kStatementWordsNotNames = {"RECEIVE", "SEND",    "MOVE",
                                                                     "ENABLE",  "DISABLE", "THROW"};

bool reserved(std::string_view upper) {
  static const std::unordered_set<std::string_view> kSet = [] {
    std::unordered_set<std::string_view> set(kServerReserved.begin(), kServerReserved.end());
    set.insert(kStatementWordsNotNames.begin(), kStatementWordsNotNames.end());
    return set;
  }();
  return kSet.count(upper) != 0;
}

}  // namespace

std::span<const std::string_view> server_reserved_words() {
  return kServerReserved;
}
std::span<const std::string_view> statement_words_not_names() {
  return kStatementWordsNotNames;
}

namespace {

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::size_t limit) : limit_(limit) {
    for (const auto& token : tokens) {
      if (token.kind == Token::Kind::Whitespace) continue;
      tokens_.push_back(&token);
      upper_.push_back(token.kind == Token::Kind::Word ? ascii_upper(token.text) : std::string());
    }
  }

  std::optional<std::vector<Statement>> statements() {
    std::vector<Statement> list;
    for (;;) {
      while (symbol(";")) ++at_;
      if (done()) break;
      Statement statement;
      if (starts_query()) {
        statement.query = query();
        if (!statement.query) return std::nullopt;
      } else if (starts_other_statement()) {
        // Another kind of statement: only its presence matters. It runs to the next
        // semicolon; a query inside it makes no difference, since it is refused anyway.
        while (!done() && !symbol(";")) ++at_;
      } else {
        return std::nullopt;  // no statement we know begins like this
      }
      list.push_back(std::move(statement));
      if (!done() && !symbol(";")) {
        // Statements need no semicolon between them: whatever follows is another one.
        continue;
      }
    }
    return list;
  }

 private:
  // ---- token helpers ----
  bool done() const { return at_ >= tokens_.size(); }
  const Token* peek(std::size_t ahead = 0) const {
    return at_ + ahead < tokens_.size() ? tokens_[at_ + ahead] : nullptr;
  }
  bool symbol(std::string_view s, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == Token::Kind::Symbol && t->text == s;
  }
  bool open(std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == Token::Kind::OpenParen;
  }
  bool close(std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == Token::Kind::CloseParen;
  }
  bool keyword(std::string_view word, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == Token::Kind::Word && upper_[at_ + ahead] == word;
  }
  bool accept_keyword(std::string_view word) {
    if (!keyword(word)) return false;
    ++at_;
    return true;
  }
  bool accept_symbol(std::string_view s) {
    if (!symbol(s)) return false;
    ++at_;
    return true;
  }
  bool expect_open() {
    if (!open()) return fail();
    ++at_;
    return true;
  }
  bool expect_close() {
    if (!close()) return fail();
    ++at_;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  // A name part: a quoted word, or an unquoted word that is not reserved.
  bool identifier(std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    if (!t) return false;
    if (t->kind == Token::Kind::QuotedWord) return true;
    return t->kind == Token::Kind::Word && t->text[0] != '@' && !reserved(upper_[at_ + ahead]);
  }
  NamePart take_part() {
    const Token* t = tokens_[at_++];
    if (t->kind == Token::Kind::QuotedWord) return NamePart{unquoted(*t), true, false};
    return NamePart{std::string(t->text), false, false};
  }
  bool starts_query() const { return keyword("SELECT") || keyword("WITH") || open(); }

  // A statement of another kind that the server would run: one that begins with a
  // statement keyword, or a procedure called by its bare name (ASCII letters, digits and
  // "_ # $ @", or quoted). Anything else is text the server cannot read either.
  bool starts_other_statement() const {
    static constexpr std::array<std::string_view, 30> kStatementWords = {
        "BEGIN",     "COMMIT",     "ROLLBACK", "SAVE",      "DECLARE",    "IF",
        "WHILE",     "BREAK",      "CONTINUE", "GOTO",      "RETURN",     "PRINT",
        "RAISERROR", "THROW",      "REVERT",   "SETUSER",   "OPEN",       "CLOSE",
        "FETCH",     "DEALLOCATE", "ENABLE",   "DISABLE",   "RECEIVE",    "SEND",
        "GET",       "MOVE",       "READTEXT", "WRITETEXT", "UPDATETEXT", "END"};
    const Token* t = peek();
    if (!t) return false;
    if (t->kind == Token::Kind::QuotedWord) return true;
    if (t->kind != Token::Kind::Word) return false;
    const std::string& upper = upper_[at_];
    if (std::find(kStatementWords.begin(), kStatementWords.end(), upper) != kStatementWords.end())
      return true;
    if (reserved(upper)) return false;
    return std::all_of(upper.begin(), upper.end(), [](char c) {
      return ascii_letter(static_cast<unsigned char>(c)) ||
             ascii_digit(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '$' ||
             c == '@';
    });
  }

  struct Level {
    Parser& parser;
    bool ok;
    explicit Level(Parser& p) : parser(p), ok(++p.depth_ <= p.limit_) {
      if (!ok) p.failed_ = true;
    }
    ~Level() { --parser.depth_; }
  };

  // ---- queries ----
  QueryPtr query() {
    Level level(*this);
    if (!level.ok || failed_) return nullptr;
    auto q = std::make_unique<Query>();
    if (accept_keyword("WITH")) {
      do {
        if (!identifier()) return fail(), nullptr;
        CommonTableExpression cte;
        cte.name = take_part().text;
        if (open()) {
          ++at_;
          do {
            if (!identifier()) return fail(), nullptr;
            take_part();
          } while (accept_symbol(","));
          if (!expect_close()) return nullptr;
        }
        if (!accept_keyword("AS") || !expect_open()) return fail(), nullptr;
        cte.query = query();
        if (!cte.query || !expect_close()) return fail(), nullptr;
        q->ctes.push_back(std::move(cte));
      } while (accept_symbol(","));
    }
    q->body = body();
    if (!q->body) return nullptr;
    if (keyword("ORDER") && keyword("BY", 1)) {
      at_ += 2;
      do {
        auto e = expression();
        if (!e) return nullptr;
        q->order_by.push_back(std::move(e));
        if (!accept_keyword("ASC")) accept_keyword("DESC");
      } while (accept_symbol(","));
      if (accept_keyword("OFFSET")) {
        q->offset = expression();
        if (!q->offset) return nullptr;
        if (!accept_keyword("ROWS") && !accept_keyword("ROW")) return fail(), nullptr;
        if (accept_keyword("FETCH")) {
          if (!accept_keyword("NEXT") && !accept_keyword("FIRST")) return fail(), nullptr;
          q->fetch = expression();
          if (!q->fetch) return nullptr;
          if (!accept_keyword("ROWS") && !accept_keyword("ROW")) return fail(), nullptr;
          if (!accept_keyword("ONLY")) return fail(), nullptr;
        }
      }
    }
    // FOR and OPTION clauses are refused before parsing; seen here they end the parse.
    if (keyword("FOR") || keyword("OPTION")) return fail(), nullptr;
    return q;
  }

  std::unique_ptr<QueryBody> body() {
    auto left = term();
    if (!left) return nullptr;
    for (;;) {
      if (accept_keyword("UNION")) {
        accept_keyword("ALL");
      } else if (!accept_keyword("EXCEPT") && !accept_keyword("INTERSECT")) {
        break;
      }
      auto right = term();
      if (!right) return nullptr;
      auto set = std::make_unique<QueryBody>();
      set->kind = QueryBody::Kind::SetOperation;
      set->left = std::move(left);
      set->right = std::move(right);
      left = std::move(set);
    }
    return left;
  }

  std::unique_ptr<QueryBody> term() {
    auto b = std::make_unique<QueryBody>();
    if (keyword("SELECT")) {
      b->select = select();
      if (!b->select) return nullptr;
      return b;
    }
    if (open()) {
      ++at_;
      b->kind = QueryBody::Kind::Parenthesized;
      b->query = query();
      if (!b->query || !expect_close()) return fail(), nullptr;
      return b;
    }
    if (accept_keyword("VALUES")) {
      b->kind = QueryBody::Kind::Values;
      do {
        if (!expect_open()) return nullptr;
        std::vector<ExprPtr> row;
        do {
          auto e = expression();
          if (!e) return nullptr;
          row.push_back(std::move(e));
        } while (accept_symbol(","));
        if (!expect_close()) return nullptr;
        b->rows.push_back(std::move(row));
      } while (accept_symbol(","));
      return b;
    }
    return fail(), nullptr;
  }

  std::unique_ptr<Select> select() {
    ++at_;  // SELECT
    auto s = std::make_unique<Select>();
    if (accept_keyword("DISTINCT")) {
      s->distinct = true;
    } else {
      accept_keyword("ALL");
    }
    if (accept_keyword("TOP")) {
      if (open()) {
        ++at_;
        s->top = expression();
        if (!s->top || !expect_close()) return fail(), nullptr;
      } else {
        const Token* t = peek();
        if (!t || t->kind != Token::Kind::Number) return fail(), nullptr;
        ++at_;
        s->top = std::make_unique<Expr>();
        s->top->kind = Expr::Kind::Literal;
      }
      accept_keyword("PERCENT");
      if (keyword("WITH") && keyword("TIES", 1)) at_ += 2;
    }
    do {
      // In a select list "@name = value" sets a variable; the token scan lets only the
      // server's own @@ names through, and one of them in that place is no comparison either.
      if (peek() && peek()->kind == Token::Kind::Word && peek()->text[0] == '@' && symbol("=", 1))
        s->assigns_variable = true;
      auto item = select_item();
      if (!item) return nullptr;
      s->items.push_back(std::move(item));
    } while (accept_symbol(","));
    if (accept_keyword("INTO")) {
      s->has_into = true;
      if (!object_name()) return nullptr;
    }
    if (accept_keyword("FROM")) {
      do {
        FromItem item;
        item.source = table_source();
        if (!item.source) return nullptr;
        if (!joins(item.joins)) return nullptr;
        s->from.push_back(std::move(item));
      } while (accept_symbol(","));
    }
    if (accept_keyword("WHERE")) {
      s->where = expression();
      if (!s->where) return nullptr;
    }
    if (keyword("GROUP") && keyword("BY", 1)) {
      at_ += 2;
      if (!group_by(s->group_by)) return nullptr;
    }
    if (accept_keyword("HAVING")) {
      s->having = expression();
      if (!s->having) return nullptr;
    }
    return s;
  }

  // GROUP BY's list: expressions, the grand total "()", ROLLUP, CUBE and GROUPING SETS. A
  // list of expressions alone may end in WITH ROLLUP or WITH CUBE; GROUP BY ALL takes
  // expressions only.
  bool group_by(std::vector<ExprPtr>& list) {
    const bool all = accept_keyword("ALL");
    bool plain = true;
    do {
      if (!all && open() && close(1)) {
        at_ += 2;
        plain = false;
        continue;
      }
      ExprPtr e;
      if (!all && grouping_form()) {
        e = grouping();
        plain = false;
      } else {
        e = expression();
      }
      if (!e) return false;
      list.push_back(std::move(e));
    } while (accept_symbol(","));
    if (plain && !all && keyword("WITH") && (keyword("ROLLUP", 1) || keyword("CUBE", 1))) at_ += 2;
    return true;
  }

  bool rollup_or_cube() const { return (keyword("ROLLUP") || keyword("CUBE")) && open(1); }
  bool grouping_form() const {
    return rollup_or_cube() || (keyword("GROUPING") && keyword("SETS", 1) && open(2));
  }

  // ROLLUP (...), CUBE (...) or GROUPING SETS (...), at its first word: one Other node
  // holding its columns. A grouping set is "()", ROLLUP, CUBE, or columns alone or in
  // parentheses; ROLLUP and CUBE take columns alone or in parentheses.
  ExprPtr grouping() {
    const bool sets = keyword("GROUPING");
    at_ += sets ? 3 : 2;
    auto e = wrap(Expr::Kind::Other, {});
    do {
      if (sets && open() && close(1)) {
        at_ += 2;
        continue;
      }
      if (sets && rollup_or_cube()) {
        auto inner = grouping();
        if (!inner) return nullptr;
        e->children.push_back(std::move(inner));
      } else if (!column_set(e->children, sets)) {
        return nullptr;
      }
    } while (accept_symbol(","));
    if (!expect_close()) return nullptr;
    return e;
  }

  // Columns in parentheses, "(a, b)", appended to `columns`; with `nested` (in a grouping
  // set) they may also be ROLLUP, CUBE or columns in parentheses of their own. Parentheses
  // whose one expression goes on past them ("(a) + 1") are that expression's own: read
  // again as one expression, as is anything not in parentheses.
  bool column_set(std::vector<ExprPtr>& columns, bool nested) {
    if (open()) {
      const std::size_t mark = at_;
      ++at_;
      std::vector<ExprPtr> set;
      bool read = true;
      do {
        if (nested && rollup_or_cube()) {
          auto inner = grouping();
          read = inner != nullptr;
          if (read) set.push_back(std::move(inner));
        } else if (nested) {
          read = column_set(set, false);
        } else {
          auto e = expression();
          read = e != nullptr;
          if (read) set.push_back(std::move(e));
        }
      } while (read && accept_symbol(","));
      if (read && close() && (symbol(",", 1) || close(1))) {
        ++at_;
        for (auto& e : set) columns.push_back(std::move(e));
        return true;
      }
      at_ = mark;
      failed_ = false;
    }
    auto e = expression();
    if (!e) return false;
    columns.push_back(std::move(e));
    return true;
  }

  ExprPtr select_item() {
    // alias = expression
    if (identifier() && symbol("=", 1)) {
      at_ += 2;
      return expression();
    }
    // * and t.*
    if (symbol("*")) {
      ++at_;
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::Wildcard;
      return e;
    }
    auto e = expression();
    if (!e) return nullptr;
    if (accept_keyword("AS")) {
      const Token* t = peek();
      if (!t || (!identifier() && t->kind != Token::Kind::String)) return fail(), nullptr;
      ++at_;
    } else if (identifier()) {
      ++at_;
    }
    return e;
  }

  std::optional<ObjectName> object_name() {
    ObjectName name;
    if (!identifier()) return fail(), std::nullopt;
    name.parts.push_back(take_part());
    while (symbol(".")) {
      ++at_;
      if (symbol(".")) {  // db..table: an empty schema part
        name.parts.push_back(NamePart{});
        continue;
      }
      if (!identifier()) return fail(), std::nullopt;
      name.parts.push_back(take_part());
    }
    return name;
  }

  bool alias() {
    if (accept_keyword("AS")) {
      if (!identifier()) return fail();
      ++at_;
      return true;
    }
    if (identifier()) ++at_;
    return true;
  }

  std::unique_ptr<TableSource> table_source() {
    Level level(*this);
    if (!level.ok || failed_) return nullptr;
    auto source = std::make_unique<TableSource>();
    if (open()) {
      // A derived table, or a parenthesised join.
      if (keyword("SELECT", 1) || keyword("WITH", 1) || keyword("VALUES", 1) || open(1)) {
        std::size_t mark = at_;
        ++at_;
        auto q = query();
        if (q && close()) {
          ++at_;
          source->kind = TableSource::Kind::Derived;
          source->query = std::move(q);
          if (!alias()) return nullptr;
          if (open()) {  // column aliases
            ++at_;
            do {
              if (!identifier()) return fail(), nullptr;
              ++at_;
            } while (accept_symbol(","));
            if (!expect_close()) return nullptr;
          }
          return source;
        }
        // Not a query: read it again as a parenthesised join.
        at_ = mark;
        failed_ = false;
      }
      ++at_;
      source->kind = TableSource::Kind::ParenthesizedJoin;
      source->inner = table_source();
      if (!source->inner) return nullptr;
      if (!joins(source->inner_joins) || !expect_close()) return nullptr;
      return source;
    }
    if (rowset_function() && open(1)) {
      // Read through its balanced parentheses; the walk refuses it whatever it holds.
      source->kind = TableSource::Kind::Rowset;
      ++at_;
      std::size_t depth = 0;
      do {
        if (done()) return fail(), nullptr;
        if (open()) ++depth;
        if (close()) --depth;
        ++at_;
      } while (depth > 0);
      if (!alias()) return nullptr;
      return source;
    }
    auto name = object_name();
    if (!name) return nullptr;
    source->name = std::move(*name);
    if (open()) {
      ++at_;
      source->has_arguments = true;
      if (!close()) {
        do {
          auto e = expression();
          if (!e) return nullptr;
          source->arguments.push_back(std::move(e));
        } while (accept_symbol(","));
      }
      if (!expect_close()) return nullptr;
    }
    if (!alias()) return nullptr;
    if (accept_keyword("TABLESAMPLE") && !tablesample(*source)) return nullptr;
    if (keyword("WITH") && open(1)) {
      at_ += 2;
      source->has_hints = true;
      int depth = 1;
      while (!done() && depth > 0) {
        if (open()) ++depth;
        if (close()) --depth;
        ++at_;
      }
      if (depth != 0) return fail(), nullptr;
    }
    return source;
  }

  // After TABLESAMPLE: [SYSTEM] (size [PERCENT | ROWS]) [REPEATABLE (seed)], the size and the
  // seed expressions of the walk.
  bool tablesample(TableSource& source) {
    accept_keyword("SYSTEM");
    if (!expect_open()) return false;
    auto size = expression();
    if (!size) return false;
    source.sample.push_back(std::move(size));
    if (!accept_keyword("PERCENT")) accept_keyword("ROWS");
    if (!expect_close()) return false;
    if (accept_keyword("REPEATABLE")) {
      if (!expect_open()) return false;
      auto seed = expression();
      if (!seed) return false;
      source.sample.push_back(std::move(seed));
      if (!expect_close()) return false;
    }
    return true;
  }

  // The full-text and semantic search functions that are table sources of their own.
  bool rowset_function() const {
    return keyword("CONTAINSTABLE") || keyword("FREETEXTTABLE") ||
           keyword("SEMANTICKEYPHRASETABLE") || keyword("SEMANTICSIMILARITYTABLE") ||
           keyword("SEMANTICSIMILARITYDETAILSTABLE");
  }

  // The words of the join that starts here and whether an ON follows its table source; no
  // words when no join starts here.
  struct JoinStart {
    std::size_t words = 0;
    bool needs_condition = true;
  };
  JoinStart join_start() const {
    if (keyword("CROSS") && (keyword("JOIN", 1) || keyword("APPLY", 1))) return {2, false};
    if (keyword("OUTER") && keyword("APPLY", 1)) return {2, false};
    if (keyword("JOIN")) return {1, true};
    if (keyword("INNER") && keyword("JOIN", 1)) return {2, true};
    if (keyword("LEFT") || keyword("RIGHT") || keyword("FULL")) {
      if (keyword("JOIN", 1)) return {2, true};
      if (keyword("OUTER", 1) && keyword("JOIN", 2)) return {3, true};
    }
    return {};
  }

  bool joins(std::vector<Join>& list) {
    for (;;) {
      const JoinStart start = join_start();
      if (start.words == 0) return true;
      at_ += start.words;
      Join join;
      join.source = table_source();
      if (!join.source) return false;
      if (start.needs_condition) {
        // "a JOIN b JOIN c ON x ON y": the joins after b, up to the ON that is a's, make
        // a's right side with b, as the parenthesised join "a JOIN (b JOIN c ON x) ON y".
        if (!keyword("ON") && join_start().words != 0) {
          Level level(*this);
          if (!level.ok) return false;
          auto nested = std::make_unique<TableSource>();
          nested->kind = TableSource::Kind::ParenthesizedJoin;
          nested->inner = std::move(join.source);
          if (!joins(nested->inner_joins)) return false;
          join.source = std::move(nested);
        }
        if (!accept_keyword("ON")) return fail();
        join.condition = expression();
        if (!join.condition) return false;
      }
      list.push_back(std::move(join));
    }
  }

  // ---- expressions: precedence climbing in a loop, so long chains do not recurse ----
  ExprPtr expression() {
    Level level(*this);
    if (!level.ok || failed_) return nullptr;
    return binary(0);
  }

  static constexpr int kComparison = 4;
  static int precedence(std::string_view op) {
    if (op == "OR") return 1;
    if (op == "AND") return 2;
    if (op == "=" || op == "<" || op == ">" || op == "<=" || op == ">=" || op == "<>" ||
        op == "!=" || op == "!<" || op == "!>")
      return kComparison;
    if (op == "+" || op == "-" || op == "&" || op == "|" || op == "^") return 5;
    if (op == "*" || op == "/" || op == "%") return 6;
    return 0;
  }

  std::string_view current_operator() const {
    const Token* t = peek();
    if (!t) return "";
    if (t->kind == Token::Kind::Symbol) return t->text;
    if (t->kind == Token::Kind::Word) {
      std::string_view upper = upper_[at_];
      if (upper == "AND" || upper == "OR") return upper;
    }
    return "";
  }

  ExprPtr binary(int minimum) {
    auto left = predicate();
    if (!left) return nullptr;
    for (;;) {
      auto op = current_operator();
      int p = precedence(op);
      if (p == 0 || p < minimum) return left;
      ++at_;
      // Operators of higher precedence on the right are gathered first; equal ones
      // associate to the left in this loop. A comparison may take a quantified subquery
      // (ALL, ANY or SOME) instead.
      auto right = p == kComparison && quantified() ? quantified_subquery() : binary_right(p + 1);
      if (!right) return nullptr;
      auto node = std::make_unique<Expr>();
      node->kind = Expr::Kind::Binary;
      node->children.push_back(std::move(left));
      node->children.push_back(std::move(right));
      left = std::move(node);
    }
  }

  bool quantified() const {
    return (keyword("ALL") || keyword("ANY") || keyword("SOME")) && open(1);
  }
  ExprPtr quantified_subquery() {
    at_ += 2;  // the quantifier and (
    if (!(keyword("SELECT") || keyword("WITH"))) return fail(), nullptr;
    auto q = query();
    if (!q || !expect_close()) return fail(), nullptr;
    return wrap(Expr::Kind::Subquery, {}, std::move(q));
  }

  ExprPtr binary_right(int minimum) {
    Level level(*this);
    if (!level.ok || failed_) return nullptr;
    return binary(minimum);
  }

  ExprPtr wrap(Expr::Kind kind, std::vector<ExprPtr> children, QueryPtr q = nullptr) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->children = std::move(children);
    e->query = std::move(q);
    return e;
  }

  // NOT, then comparisons' companions: [NOT] BETWEEN/IN/LIKE, IS [NOT] NULL.
  ExprPtr predicate() {
    if (keyword("NOT")) {
      ++at_;
      Level level(*this);
      if (!level.ok) return nullptr;
      auto inner = predicate();
      if (!inner) return nullptr;
      std::vector<ExprPtr> children;
      children.push_back(std::move(inner));
      return wrap(Expr::Kind::Unary, std::move(children));
    }
    if (keyword("EXISTS")) {
      ++at_;
      if (!expect_open()) return nullptr;
      auto q = query();
      if (!q || !expect_close()) return fail(), nullptr;
      return wrap(Expr::Kind::Exists, {}, std::move(q));
    }
    if ((keyword("CONTAINS") || keyword("FREETEXT")) && open(1)) return full_text_predicate();
    if (keyword("MATCH") && open(1)) return graph_match();
    auto left = unary();
    if (!left) return nullptr;
    if (keyword("NOT") && (keyword("BETWEEN", 1) || keyword("IN", 1) || keyword("LIKE", 1))) {
      ++at_;
      // a NOT BETWEEN/IN/LIKE b is NOT (a BETWEEN/IN/LIKE b), as the prefix form is.
      auto inner = comparison_companion(std::move(left));
      if (!inner) return nullptr;
      std::vector<ExprPtr> children;
      children.push_back(std::move(inner));
      return wrap(Expr::Kind::Unary, std::move(children));
    }
    return comparison_companion(std::move(left));
  }

  // CONTAINS or FREETEXT (columns, search condition [, LANGUAGE term]): the columns are a
  // name, a table's columns (t.*), a parenthesised list of those or *; CONTAINS also takes
  // PROPERTY (column, 'property').
  ExprPtr full_text_predicate() {
    const bool contains = keyword("CONTAINS");
    at_ += 2;  // the word and (
    auto e = wrap(Expr::Kind::Other, {});
    auto column = [&]() -> bool {
      if (!identifier()) return fail();
      ObjectName name;
      name.parts.push_back(take_part());
      while (accept_symbol(".")) {
        if (accept_symbol("*")) {
          e->children.push_back(wrap(Expr::Kind::Wildcard, {}));
          return true;
        }
        if (!identifier()) return fail();
        name.parts.push_back(take_part());
      }
      auto id = wrap(Expr::Kind::Identifier, {});
      id->name = std::move(name);
      e->children.push_back(std::move(id));
      return true;
    };
    if (accept_symbol("*")) {
    } else if (contains && keyword("PROPERTY") && open(1)) {
      at_ += 2;
      if (!column() || !accept_symbol(",")) return fail(), nullptr;
      const Token* property = peek();
      if (!property || property->kind != Token::Kind::String) return fail(), nullptr;
      ++at_;
      e->children.push_back(wrap(Expr::Kind::Literal, {}));
      if (!expect_close()) return nullptr;
    } else if (open()) {
      ++at_;
      do {
        if (!column()) return nullptr;
      } while (accept_symbol(","));
      if (!expect_close()) return nullptr;
    } else if (!column()) {
      return nullptr;
    }
    if (!accept_symbol(",")) return fail(), nullptr;
    auto condition = expression();
    if (!condition) return nullptr;
    e->children.push_back(std::move(condition));
    if (accept_symbol(",")) {
      if (!accept_keyword("LANGUAGE")) return fail(), nullptr;
      auto language = primary();
      if (!language) return nullptr;
      e->children.push_back(std::move(language));
    }
    if (!expect_close()) return nullptr;
    return e;
  }

  // MATCH (pattern [AND pattern]...): a pattern is a node, then one or more edges each to a
  // next node, "-(edge)->" or "<-(edge)-"; a pattern after AND may stand in parentheses. A
  // node is an alias or LAST_NODE (alias), an edge an alias: Identifiers of the walk.
  ExprPtr graph_match() {
    at_ += 2;  // MATCH (
    auto e = wrap(Expr::Kind::Other, {});
    auto alias = [&]() -> bool {
      if (!identifier()) return fail();
      auto id = wrap(Expr::Kind::Identifier, {});
      id->name.parts.push_back(take_part());
      e->children.push_back(std::move(id));
      return true;
    };
    auto node = [&]() -> bool {
      if (!(keyword("LAST_NODE") && open(1))) return alias();
      at_ += 2;
      return alias() && expect_close();
    };
    auto pattern = [&](bool may_be_parenthesized) -> bool {
      const bool parenthesized = may_be_parenthesized && open();
      if (parenthesized) ++at_;
      if (!node()) return false;
      bool edge = false;
      for (;;) {
        const bool forward = symbol("-") && open(1);
        const bool backward = symbol("<") && symbol("-", 1) && open(2);
        if (!forward && !backward) break;
        at_ += forward ? 2 : 3;
        if (!alias() || !expect_close()) return false;
        if (!accept_symbol("-") || (forward && !accept_symbol(">"))) return fail();
        if (!node()) return false;
        edge = true;
      }
      if (!edge) return fail();
      return !parenthesized || expect_close();
    };
    if (!pattern(false)) return nullptr;
    while (accept_keyword("AND"))
      if (!pattern(true)) return nullptr;
    if (!expect_close()) return nullptr;
    return e;
  }

  // What may follow a comparison's left side: BETWEEN, IN, LIKE, IS [NOT] NULL.
  ExprPtr comparison_companion(ExprPtr left) {
    if (accept_keyword("BETWEEN")) {
      auto low = binary_right(5);
      if (!low || !accept_keyword("AND")) return fail(), nullptr;
      auto high = binary_right(5);
      if (!high) return nullptr;
      std::vector<ExprPtr> children;
      children.push_back(std::move(left));
      children.push_back(std::move(low));
      children.push_back(std::move(high));
      return wrap(Expr::Kind::Other, std::move(children));
    }
    if (accept_keyword("IN")) {
      if (!expect_open()) return nullptr;
      std::vector<ExprPtr> children;
      children.push_back(std::move(left));
      if (keyword("SELECT") || keyword("WITH")) {
        auto q = query();
        if (!q || !expect_close()) return fail(), nullptr;
        return wrap(Expr::Kind::InSubquery, std::move(children), std::move(q));
      }
      do {
        auto e = expression();
        if (!e) return nullptr;
        children.push_back(std::move(e));
      } while (accept_symbol(","));
      if (!expect_close()) return nullptr;
      return wrap(Expr::Kind::Other, std::move(children));
    }
    if (accept_keyword("LIKE")) {
      std::vector<ExprPtr> children;
      children.push_back(std::move(left));
      auto pattern = binary_right(5);
      if (!pattern) return nullptr;
      children.push_back(std::move(pattern));
      if (accept_keyword("ESCAPE")) {
        auto escape = binary_right(5);
        if (!escape) return nullptr;
        children.push_back(std::move(escape));
      }
      return wrap(Expr::Kind::Other, std::move(children));
    }
    if (accept_keyword("IS")) {
      const bool negated = accept_keyword("NOT");
      if (!accept_keyword("NULL")) return fail(), nullptr;
      std::vector<ExprPtr> children;
      children.push_back(std::move(left));
      auto test = wrap(Expr::Kind::Other, std::move(children));
      if (!negated) return test;
      children.clear();
      children.push_back(std::move(test));
      return wrap(Expr::Kind::Unary, std::move(children));
    }
    return left;
  }

  ExprPtr unary() {
    if (symbol("-") || symbol("+") || symbol("~")) {
      ++at_;
      Level level(*this);
      if (!level.ok) return nullptr;
      auto inner = unary();
      if (!inner) return nullptr;
      std::vector<ExprPtr> children;
      children.push_back(std::move(inner));
      return wrap(Expr::Kind::Unary, std::move(children));
    }
    auto e = primary();
    if (!e) return nullptr;
    for (;;) {
      if (keyword("COLLATE")) {
        // The collation is a bare name, as the server reads it: a reserved word there is a
        // text it refuses, and reading "FROM" or "WHERE" as one would hide the clause it
        // starts from the walk.
        ++at_;
        if (!peek() || peek()->kind != Token::Kind::Word || !identifier()) return fail(), nullptr;
        ++at_;
      } else if (keyword("AT") && keyword("TIME", 1) && keyword("ZONE", 2)) {
        // value AT TIME ZONE zone: the zone is a term of its own (a literal, a column, a
        // call or a parenthesised expression).
        at_ += 3;
        auto zone = primary();
        if (!zone) return nullptr;
        std::vector<ExprPtr> children;
        children.push_back(std::move(e));
        children.push_back(std::move(zone));
        e = wrap(Expr::Kind::Other, std::move(children));
      } else {
        return e;
      }
    }
  }

  std::optional<std::string> type_name() {
    // The type as the server would print it: its name, then any size in parentheses.
    const Token* t = peek();
    if (!t || (t->kind != Token::Kind::Word && t->kind != Token::Kind::QuotedWord))
      return fail(), std::nullopt;
    std::string rendered =
        t->kind == Token::Kind::QuotedWord ? "[" + unquoted(*t) + "]" : std::string(t->text);
    ++at_;
    while (symbol(".")) {
      ++at_;
      const Token* part = peek();
      if (!part || (part->kind != Token::Kind::Word && part->kind != Token::Kind::QuotedWord))
        return fail(), std::nullopt;
      rendered += "." + (part->kind == Token::Kind::QuotedWord ? "[" + unquoted(*part) + "]"
                                                               : std::string(part->text));
      ++at_;
    }
    // Two-word types (DOUBLE PRECISION, CHAR VARYING, NATIONAL CHARACTER ...).
    while (peek() && peek()->kind == Token::Kind::Word && !keyword("AS") && !symbol(",")) {
      std::string_view upper = upper_[at_];
      if (upper != "PRECISION" && upper != "VARYING" && upper != "CHARACTER" && upper != "CHAR")
        break;
      rendered += " " + std::string(peek()->text);
      ++at_;
    }
    if (open()) {
      ++at_;
      rendered += "(";
      do {
        const Token* size = peek();
        if (!size || (size->kind != Token::Kind::Number && !keyword("MAX")))
          return fail(), std::nullopt;
        rendered += std::string(size->text);
        ++at_;
      } while (accept_symbol(",") && (rendered += ",", true));
      if (!expect_close()) return std::nullopt;
      rendered += ")";
    }
    return rendered;
  }

  bool over_clause(std::vector<ExprPtr>& children) {
    if (!accept_keyword("OVER")) return true;
    if (!expect_open()) return false;
    if (keyword("PARTITION") && keyword("BY", 1)) {
      at_ += 2;
      do {
        auto e = expression();
        if (!e) return false;
        children.push_back(std::move(e));
      } while (accept_symbol(","));
    }
    if (keyword("ORDER") && keyword("BY", 1)) {
      at_ += 2;
      do {
        auto e = expression();
        if (!e) return false;
        children.push_back(std::move(e));
        if (!accept_keyword("ASC")) accept_keyword("DESC");
      } while (accept_symbol(","));
    }
    if (keyword("ROWS") || keyword("RANGE")) {
      ++at_;
      auto bound = [&]() -> bool {
        if (accept_keyword("UNBOUNDED"))
          return accept_keyword("PRECEDING") || accept_keyword("FOLLOWING") || fail();
        if (keyword("CURRENT") && keyword("ROW", 1)) {
          at_ += 2;
          return true;
        }
        const Token* n = peek();
        if (!n || n->kind != Token::Kind::Number) return fail();
        ++at_;
        return accept_keyword("PRECEDING") || accept_keyword("FOLLOWING") || fail();
      };
      if (accept_keyword("BETWEEN")) {
        if (!bound() || !accept_keyword("AND") || !bound()) return fail();
      } else if (!bound()) {
        return false;
      }
    }
    return expect_close();
  }

  ExprPtr primary() {
    const Token* t = peek();
    if (!t) return fail(), nullptr;
    switch (t->kind) {
      case Token::Kind::String:
      case Token::Kind::Number: {
        ++at_;
        return wrap(Expr::Kind::Literal, {});
      }
      case Token::Kind::OpenParen: {
        ++at_;
        if (keyword("SELECT") || keyword("WITH")) {
          auto q = query();
          if (!q || !expect_close()) return fail(), nullptr;
          return wrap(Expr::Kind::Subquery, {}, std::move(q));
        }
        auto inner = expression();
        if (!inner || !expect_close()) return fail(), nullptr;
        std::vector<ExprPtr> children;
        children.push_back(std::move(inner));
        return wrap(Expr::Kind::Other, std::move(children));
      }
      case Token::Kind::Word:
      case Token::Kind::QuotedWord: break;
      case Token::Kind::Symbol:
        if (t->text == "{") return odbc_escape();
        return fail(), nullptr;
      default: return fail(), nullptr;
    }
    const std::string_view upper = upper_[at_];
    if (t->kind == Token::Kind::Word) {
      if (upper == "NULL") {
        ++at_;
        return wrap(Expr::Kind::Literal, {});
      }
      if (upper.rfind("@@", 0) == 0) {
        ++at_;
        return wrap(Expr::Kind::Variable, {});
      }
      if (upper == "CURRENT_TIMESTAMP" || upper == "CURRENT_USER" || upper == "SESSION_USER" ||
          upper == "SYSTEM_USER" || (upper == "USER" && !open(1))) {
        ++at_;
        return wrap(Expr::Kind::Literal, {});
      }
      if (pseudo_column()) {
        ++at_;
        return wrap(Expr::Kind::Identifier, {});
      }
      if (upper == "CASE") return case_expression();
      if ((upper == "CAST" || upper == "TRY_CAST") && open(1)) {
        at_ += 2;
        auto inner = expression();
        if (!inner || !accept_keyword("AS")) return fail(), nullptr;
        auto type = type_name();
        if (!type || !expect_close()) return fail(), nullptr;
        std::vector<ExprPtr> children;
        children.push_back(std::move(inner));
        auto e = wrap(Expr::Kind::Cast, std::move(children));
        e->type = std::move(type);
        return e;
      }
      if ((upper == "CONVERT" || upper == "TRY_CONVERT") && open(1)) {
        at_ += 2;
        auto type = type_name();
        if (!type || !accept_symbol(",")) return fail(), nullptr;
        std::vector<ExprPtr> children;
        do {
          auto e = expression();
          if (!e) return nullptr;
          children.push_back(std::move(e));
        } while (accept_symbol(","));
        if (children.size() > 2 || !expect_close()) return fail(), nullptr;
        auto e = wrap(Expr::Kind::Convert, std::move(children));
        e->type = std::move(type);
        return e;
      }
      if (upper == "COALESCE" || upper == "NULLIF" || upper == "LEFT" || upper == "RIGHT") {
        // Reserved words that are still built-in functions.
        if (!open(1)) return fail(), nullptr;
        ObjectName name;
        name.parts.push_back(NamePart{std::string(t->text), false, false});
        at_ += 1;
        return call(std::move(name));
      }
    }
    if (!identifier()) return fail(), nullptr;
    ObjectName name;
    name.parts.push_back(take_part());
    while (symbol(".")) {
      ++at_;
      if (symbol("*")) {
        ++at_;
        return wrap(Expr::Kind::Wildcard, {});
      }
      if (pseudo_column()) {
        name.parts.push_back(take_part());
        auto e = wrap(Expr::Kind::Identifier, {});
        e->name = std::move(name);
        return e;
      }
      if (!identifier()) return fail(), nullptr;
      name.parts.push_back(take_part());
    }
    if (open()) return call(std::move(name));
    auto e = wrap(Expr::Kind::Identifier, {});
    e->name = std::move(name);
    return e;
  }

  // IDENTITYCOL and ROWGUIDCOL: reserved words that name a table's identity and row GUID
  // columns, alone or after the table's name.
  bool pseudo_column() const { return keyword("IDENTITYCOL") || keyword("ROWGUIDCOL"); }

  // An ODBC escape: {d '...'}, {t '...'}, {ts '...'} and {guid '...'} are literals; {fn
  // name(...)} is a call of `name`, judged as any other call.
  ExprPtr odbc_escape() {
    ++at_;  // {
    ExprPtr e;
    if (keyword("D") || keyword("T") || keyword("TS") || keyword("GUID")) {
      ++at_;
      const Token* literal = peek();
      if (!literal || literal->kind != Token::Kind::String) return fail(), nullptr;
      ++at_;
      e = wrap(Expr::Kind::Literal, {});
    } else if (accept_keyword("FN")) {
      Level level(*this);
      if (!level.ok || !peek() || peek()->kind != Token::Kind::Word) return fail(), nullptr;
      e = primary();
      if (!e) return nullptr;
      if (e->kind != Expr::Kind::Function) return fail(), nullptr;
    } else {
      return fail(), nullptr;
    }
    if (!accept_symbol("}")) return fail(), nullptr;
    return e;
  }

  ExprPtr call(ObjectName name) {
    ++at_;  // (
    auto e = wrap(Expr::Kind::Function, {});
    // TRIM([characters FROM] text)
    const bool trim = name.parts.size() == 1 && !name.parts[0].quoted &&
                      ascii_upper(name.parts[0].text) == "TRIM";
    e->name = std::move(name);
    if (symbol("*")) {
      ++at_;
    } else if (!close()) {
      if (!accept_keyword("DISTINCT")) accept_keyword("ALL");
      do {
        auto arg = expression();
        if (!arg) return nullptr;
        e->children.push_back(std::move(arg));
        if (trim && e->children.size() == 1 && accept_keyword("FROM")) {
          auto text = expression();
          if (!text) return nullptr;
          e->children.push_back(std::move(text));
          break;
        }
      } while (accept_symbol(","));
    }
    if (!expect_close()) return nullptr;
    if (keyword("WITHIN") && keyword("GROUP", 1)) {
      at_ += 2;
      if (!expect_open() || !(keyword("ORDER") && keyword("BY", 1))) return fail(), nullptr;
      at_ += 2;
      do {
        auto order = expression();
        if (!order) return nullptr;
        e->children.push_back(std::move(order));
        if (!accept_keyword("ASC")) accept_keyword("DESC");
      } while (accept_symbol(","));
      if (!expect_close()) return nullptr;
    }
    if (!over_clause(e->children)) return fail(), nullptr;
    return e;
  }

  ExprPtr case_expression() {
    ++at_;  // CASE
    auto e = wrap(Expr::Kind::Case, {});
    if (!keyword("WHEN")) {
      auto operand = expression();
      if (!operand) return nullptr;
      e->children.push_back(std::move(operand));
    }
    if (!keyword("WHEN")) return fail(), nullptr;
    while (accept_keyword("WHEN")) {
      auto condition = expression();
      if (!condition || !accept_keyword("THEN")) return fail(), nullptr;
      auto result = expression();
      if (!result) return nullptr;
      e->children.push_back(std::move(condition));
      e->children.push_back(std::move(result));
    }
    if (accept_keyword("ELSE")) {
      auto otherwise = expression();
      if (!otherwise) return nullptr;
      e->children.push_back(std::move(otherwise));
    }
    if (!accept_keyword("END")) return fail(), nullptr;
    return e;
  }

  std::vector<const Token*> tokens_;
  std::vector<std::string> upper_;  // the ASCII upper-case form of each word token
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  std::size_t limit_;
  bool failed_ = false;

 public:
  bool failed() const { return failed_; }
};

}  // namespace

std::optional<std::vector<Statement>> parse(const std::vector<Token>& tokens,
                                            std::size_t recursion_limit) {
  Parser parser(tokens, recursion_limit);
  auto statements = parser.statements();
  if (!statements || parser.failed()) return std::nullopt;
  return statements;
}

}  // namespace tavolk::sqlserver::tsql
