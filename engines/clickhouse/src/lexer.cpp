#include "lexer.hpp"

#include "tavolk/core/text.hpp"
#include "tavolk/core/text_classes.hpp"
#include "utf8.hpp"

namespace tavolk::clickhouse {
namespace {

constexpr const char* kUnterminatedString = "Unterminated string literal";
constexpr const char* kUnterminatedIdentifier = "Unterminated quoted identifier";
constexpr const char* kUnterminatedComment = "Unterminated block comment";
constexpr const char* kNestedComment = "Nested block comments are not supported";
constexpr const char* kDollarQuote = "Dollar-quoted strings and $ names are not supported";
constexpr const char* kBadNumber = "Invalid number";
constexpr const char* kBadEscape = "Invalid escape sequence in a quoted string or name";
constexpr const char* kBadCharacter = "Unexpected character";
constexpr const char* kBadUtf8 = "Invalid UTF-8";
constexpr const char* kLoneCarriageReturn =
    "A carriage return without a line feed in a comment is not supported";
constexpr const char* kUnicodeQuote =
    "Curly quotes are not supported outside strings; use ' for strings and ` for names";
constexpr const char* kInvisible =
    "Invisible characters and Unicode spaces other than the server's own are not supported "
    "outside strings, names and comments";

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool hex_digit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool word_char(char c) {
  return word_start(c) || digit(c) || c == '$';
}
int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Expected<std::vector<Token>, LexError> run() {
    while (pos_ < text_.size()) {
      const std::size_t start = pos_;
      auto kind = next();
      if (!kind) return fail(error_at(error_pos_, error_));
      Token token;
      token.kind = *kind;
      token.source = text_.substr(start, pos_ - start);
      if (token.kind == TokenKind::Word) token.value = std::string(token.source);
      if (token.kind == TokenKind::QuotedIdentifier || token.kind == TokenKind::String)
        token.value = std::move(unescaped_);
      if (!token.is_blank()) {
        previous_ = token.kind;
        last_other_closes_ = token.kind == TokenKind::Other && token.source == "]";
      }
      tokens_.push_back(std::move(token));
    }
    return std::move(tokens_);
  }

 private:
  std::optional<TokenKind> refuse(std::size_t at, const char* message) {
    error_pos_ = at;
    error_ = message;
    return std::nullopt;
  }

  LexError error_at(std::size_t at, const char* message) const {
    LexError error;
    error.message = message;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++error.line;
        line_start = i + 1;
      }
    }
    error.column = character_count(text_.substr(line_start, at - line_start)) + 1;
    return error;
  }

  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  std::optional<TokenKind> next() {
    const char c = text_[pos_];
    if (ascii_space(c)) {
      while (pos_ < text_.size() && ascii_space(text_[pos_])) ++pos_;
      return TokenKind::Whitespace;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return non_ascii();
    if (c == '-' && at(pos_ + 1) == '-') return line_comment();
    if (c == '#') return line_comment();
    if (c == '/' && at(pos_ + 1) == '/') return line_comment();
    if (c == '/' && at(pos_ + 1) == '*') return block_comment();
    if (c == '\'') return quoted('\'', TokenKind::String, kUnterminatedString);
    if (c == '"') return quoted('"', TokenKind::QuotedIdentifier, kUnterminatedIdentifier);
    if (c == '`') return quoted('`', TokenKind::QuotedIdentifier, kUnterminatedIdentifier);
    if (c == '$') return refuse(pos_, kDollarQuote);
    if (digit(c)) return number();
    if (c == '.' && digit(at(pos_ + 1)) && !ends_operand()) return number();
    if (word_start(c)) {
      while (pos_ < text_.size() && word_char(text_[pos_])) ++pos_;
      return TokenKind::Word;
    }
    ++pos_;
    switch (c) {
      case ';': return TokenKind::Semicolon;
      case '.': return TokenKind::Dot;
      case '(': return TokenKind::OpenParen;
      case ')': return TokenKind::CloseParen;
      case ',':
      case '+':
      case '-':
      case '*':
      case '/':
      case '%':
      case '?':
      case ':':
      case '^':
      case '=':
      case '<':
      case '>':
      case '!':
      case '|':
      case '@':
      case '&':
      case '~':
      case '[':
      case ']':
      case '{':
      case '}':
      case '\\': return TokenKind::Other;
      default: return refuse(pos_ - 1, kBadCharacter);
    }
  }

  // After a name, a closing bracket or a number, ".5" is an element access, not a number.
  bool ends_operand() const {
    return previous_ == TokenKind::Word || previous_ == TokenKind::QuotedIdentifier ||
           previous_ == TokenKind::Number || previous_ == TokenKind::CloseParen ||
           last_other_closes_;
  }

  // The server's own white space beyond ASCII is white space here too: its lexer skips
  // exactly the characters of core's ClickHouseLexer rule, zero-width spaces among them, so
  // that `url\u200b(` is a call there. Characters a lexer might skip but this server does
  // not (invisible format characters, default-ignorable ones, U+1680) are refused: the server
  // refuses them today, and should a newer one skip them, this reader would have read the
  // text otherwise. Any other character outside ASCII stands alone, so it can never join
  // letters into a word the server reads otherwise. Curly quotes are refused: newer servers
  // read them as quotes around a string or a name, so the text behind one would be hidden
  // from the checker.
  std::optional<TokenKind> non_ascii() {
    const std::size_t start = pos_;
    bool valid = true;
    const char32_t cp = decode_utf8(text_, pos_, valid);
    if (!valid) return refuse(start, kBadUtf8);
    if (is_server_space(ServerSpace::ClickHouseLexer, cp)) return TokenKind::Whitespace;
    if (cp == U'\u2018' || cp == U'\u2019' || cp == U'\u201c' || cp == U'\u201d')
      return refuse(start, kUnicodeQuote);
    if (is_unicode_whitespace(cp) || is_format_or_ignorable(cp)) return refuse(start, kInvisible);
    return TokenKind::Other;
  }

  // `--`, `//` and `#` comments run to the next line feed, as the server reads them. A
  // carriage return with no line feed after it is refused: a reader that ended the comment
  // there would read what follows as code, and a quote in the rest of the comment would
  // then hide text from the other reader.
  std::optional<TokenKind> line_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      if (text_[pos_] == '\r' && at(pos_ + 1) != '\n') return refuse(pos_, kLoneCarriageReturn);
      ++pos_;
    }
    return TokenKind::Comment;
  }

  std::optional<TokenKind> block_comment() {
    const std::size_t start = pos_;
    pos_ += 2;
    while (pos_ < text_.size()) {
      if (text_[pos_] == '*' && at(pos_ + 1) == '/') {
        pos_ += 2;
        return TokenKind::Comment;
      }
      if (text_[pos_] == '/' && at(pos_ + 1) == '*') return refuse(pos_, kNestedComment);
      ++pos_;
    }
    return refuse(start, kUnterminatedComment);
  }

  // A quoted run. Where it ends is the server's lexer's rule: a backslash skips the next
  // character, the quote written twice stands for itself. Its value is the server's parser's
  // reading of that run, which differs: `\x` takes the next two characters as hex digits
  // whatever they are (a character that is not one counts as 0xFF, so `\x7Z` is "o"), and
  // `\N` stands for nothing, so the name `u\Nrl` is the table function url there. A run the
  // parser does not read to its end is refused, as the server refuses it.
  std::optional<TokenKind> quoted(char quote, TokenKind kind, const char* unterminated) {
    const std::size_t start = pos_;
    ++pos_;
    bool closed = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == quote) {
        if (at(pos_ + 1) == quote) {
          pos_ += 2;
          continue;
        }
        ++pos_;
        closed = true;
        break;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) break;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    if (!closed) return refuse(start, unterminated);
    if (!unescape(text_.substr(start, pos_ - start), quote)) return refuse(start, kBadEscape);
    return kind;
  }

  // The value of the quoted run `run` into `unescaped_`, as the server's parser reads it;
  // false when that reading does not end where the run does.
  bool unescape(std::string_view run, char quote) {
    unescaped_.clear();
    std::size_t i = 1;
    while (i < run.size()) {
      const char c = run[i];
      if (c == quote) {
        if (i + 1 < run.size() && run[i + 1] == quote) {
          unescaped_ += quote;
          i += 2;
          continue;
        }
        return i + 1 == run.size();
      }
      if (c != '\\') {
        unescaped_ += c;
        ++i;
        continue;
      }
      if (i + 1 >= run.size()) return false;
      const char e = run[i + 1];
      i += 2;
      if (e == 'x') {
        if (i + 2 > run.size()) return false;
        unescaped_ += static_cast<char>((server_hex(run[i]) * 16 + server_hex(run[i + 1])) & 0xFF);
        i += 2;
        continue;
      }
      if (e == 'N') continue;  // nothing: \N is how text formats write NULL
      unescaped_ += escaped(e);
    }
    return false;
  }

  // A hex digit's value as the server's table gives it: 0xFF for anything else.
  static unsigned server_hex(char c) {
    return hex_digit(c) ? static_cast<unsigned>(hex_value(c)) : 0xFFu;
  }

  static char escaped(char e) {
    switch (e) {
      case '0': return '\0';
      case 'a': return '\a';
      case 'b': return '\b';
      case 'e': return '\x1b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      default: return e;  // the character itself
    }
  }

  void digits(bool (*accept)(char)) {
    while (pos_ < text_.size() &&
           (accept(text_[pos_]) ||
            (text_[pos_] == '_' && accept(at(pos_ + 1)) && pos_ > 0 && accept(text_[pos_ - 1]))))
      ++pos_;
  }

  // As the server's lexer reads a number: after 0x hex digits, after 0b decimal ones (it
  // checks only the first), then in either a fraction and an exponent, `p` for hex. So
  // `0x1.` and `0x1.8p1` are one number there, never a number, a dot and a name after it.
  std::optional<TokenKind> number() {
    const std::size_t start = pos_;
    const char second = at(pos_ + 1);
    bool hex = false;
    if (text_[pos_] == '0' && (second == 'x' || second == 'X') && hex_digit(at(pos_ + 2))) {
      hex = true;
      pos_ += 2;
    } else if (text_[pos_] == '0' && (second == 'b' || second == 'B') &&
               (at(pos_ + 2) == '0' || at(pos_ + 2) == '1')) {
      pos_ += 2;
    }
    bool (*const accept)(char) = hex ? hex_digit : digit;
    digits(accept);
    if (at(pos_) == '.') {
      ++pos_;
      digits(accept);
    }
    const char mark = at(pos_);
    if ((hex ? (mark == 'p' || mark == 'P') : (mark == 'e' || mark == 'E')) &&
        (digit(at(pos_ + 1)) ||
         ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') && digit(at(pos_ + 2))))) {
      pos_ += 2;
      digits(digit);
    }
    // Letters right after digits: the server reads the whole run as one name ("1st") when
    // it is made of name characters only, and refuses it otherwise.
    if (pos_ < text_.size() && word_char(text_[pos_])) {
      while (pos_ < text_.size() && word_char(text_[pos_])) ++pos_;
      for (std::size_t i = start; i < pos_; ++i)
        if (!word_char(text_[i])) return refuse(start, kBadNumber);
      return TokenKind::Word;
    }
    return TokenKind::Number;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
  TokenKind previous_ = TokenKind::Whitespace;
  bool last_other_closes_ = false;
  std::string unescaped_;
  std::size_t error_pos_ = 0;
  const char* error_ = "";
};

}  // namespace

std::string LexError::text() const {
  return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

Expected<std::vector<Token>, LexError> tokenize(std::string_view text) {
  return Lexer(text).run();
}

}  // namespace tavolk::clickhouse
