// Our tokenizer of ClickHouse SQL, for the console's checker. It splits text the way the
// server's lexer does where that decides what a statement can do: bare words and quoted
// identifiers (back quotes or double quotes, backslash escapes and doubled quotes), string
// literals (the same escapes), `--`, `//` and `#` line comments, block comments, numbers,
// punctuation, and white space beyond ASCII exactly as the server's lexer skips it. Where
// servers of different ages disagree (nested block comments, `$$` strings, curly quotes,
// invisible characters) it refuses the text rather than guess. Every token keeps the exact source text
// it came from, so the tokens rendered in order rebuild the input byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/result.hpp"

namespace tavolk::clickhouse {

enum class TokenKind : std::uint8_t {
  Whitespace,
  Comment,
  Word,              // a bare word: keyword or identifier
  QuotedIdentifier,  // `...` or "..."
  String,            // '...'
  Number,
  Semicolon,
  Dot,
  OpenParen,
  CloseParen,
  Other,  // operators, brackets, commas, and each character outside ASCII
};

struct Token {
  TokenKind kind = TokenKind::Other;
  std::string_view source;  // the exact text in the input
  // Words: the name (quoted identifiers and strings unescaped); empty for other kinds.
  std::string value;

  bool is_word() const { return kind == TokenKind::Word || kind == TokenKind::QuotedIdentifier; }
  bool is_blank() const { return kind == TokenKind::Whitespace || kind == TokenKind::Comment; }
  // The token as SQL text: exactly what it was read from.
  std::string_view render() const { return source; }
};

struct LexError {
  std::string message;
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
  // "message at line L, column C"
  std::string text() const;
};

// The tokens of `text`, which point into it, or where and why it cannot be read.
Expected<std::vector<Token>, LexError> tokenize(std::string_view text);

}  // namespace tavolk::clickhouse
