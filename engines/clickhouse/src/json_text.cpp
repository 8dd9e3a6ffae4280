/*
 * Reads JSON text into values, and supplies the token readers that the console's table walk also
 * uses, so both paths accept the same strings and numbers. string_source and number_source check
 * one token at a position, move the position past it and hand back a slice of the text without
 * copying. The parser descends recursively over the same text, copying and decoding those slices
 * as it builds values. Decoding does no checks of its own: append_unescaped may only be given a
 * source that string_source has accepted.
 */
#include "json_text.hpp"

#include <cstdlib>
#include <string>

#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"
#include "utf8.hpp"

namespace tavolk::clickhouse {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at text[at], checked before.
std::uint32_t hex4(std::string_view text, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value * 16 + static_cast<std::uint32_t>(hex_value(text[at + i]));
  return value;
}

// A single pass of recursive descent. Failure is an empty optional passed straight up to
// document(), and pos_ is not put back, so a parser that has failed can't be resumed. It holds
// only a view, so the text must outlive it.
class Parser {
 public:
  Parser(std::string_view text, std::size_t kept_rows) : text_(text), kept_rows_(kept_rows) {}

  std::optional<json::Value> document() {
    skip_space();
    auto value = parse_value(0);
    if (!value) return std::nullopt;
    skip_space();
    // Anything but white space after the value fails the whole document, so "{} x" is refused.
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

  bool too_deep() const { return too_deep_; }

 private:
  // The flag is what separates nesting past the limit from broken JSON, since both return an empty
  // optional.
  std::optional<json::Value> deeper_than_allowed() {
    too_deep_ = true;
    return std::nullopt;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own: callers test at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers already open around this value, so the outermost object or array
  // is level 1. A character that starts nothing else falls to parse_number, which refuses it
  // unless it is a digit or '-'.
  std::optional<json::Value> parse_value(int depth) {
    if (at_end()) return std::nullopt;
    switch (peek()) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': {
        auto text = parse_string();
        if (!text) return std::nullopt;
        return json::Value(std::move(*text));
      }
      case 't': return literal("true") ? std::optional<json::Value>(true) : std::nullopt;
      case 'f': return literal("false") ? std::optional<json::Value>(false) : std::nullopt;
      case 'n': return literal("null") ? std::optional<json::Value>(nullptr) : std::nullopt;
      default: return parse_number();
    }
  }

  std::optional<json::Value> parse_object(int depth) {
    // Checked before descending, which also bounds the recursion on hostile nesting.
    if (depth > kJsonDepth) return deeper_than_allowed();
    ++pos_;  // '{'
    json::Object object;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return json::Value(std::move(object));
    }
    while (true) {
      skip_space();
      // Also reached after a comma, so a trailing one as in {"a":1,} fails here: '}' is not a
      // quote.
      if (at_end() || peek() != '"') return std::nullopt;
      auto key = parse_string();
      if (!key) return std::nullopt;
      skip_space();
      if (at_end() || peek() != ':') return std::nullopt;
      ++pos_;
      skip_space();
      // Only an array under the outermost object's "data" key is thinned. parse_rows gets depth +
      // 1, the level parse_value would have given that array, so the nesting limit is the same
      // either way.
      const bool rows = depth == 1 && *key == "data" && !at_end() && peek() == '[';
      auto value = rows ? parse_rows(depth + 1) : parse_value(depth);
      if (!value) return std::nullopt;
      object.set(std::move(*key), std::move(*value));
      skip_space();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != '}') return std::nullopt;
      ++pos_;
      return json::Value(std::move(object));
    }
  }

  std::optional<json::Value> parse_array(int depth) {
    if (depth > kJsonDepth) return deeper_than_allowed();
    ++pos_;  // '['
    json::Array array;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return json::Value(std::move(array));
    }
    while (true) {
      skip_space();
      auto value = parse_value(depth);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
      skip_space();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return std::nullopt;
      ++pos_;
      return json::Value(std::move(array));
    }
  }

  // The answer's rows: the first `kept_rows_` are kept; each later one is read whole, then
  // dropped if it is an array as wide as the first row, so an answer of many small rows
  // costs one row at a time. A row of another shape is kept for the shape check to see.
  std::optional<json::Value> parse_rows(int depth) {
    if (depth > kJsonDepth) return deeper_than_allowed();
    ++pos_;  // '['
    json::Array rows;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return json::Value(std::move(rows));
    }
    std::size_t read = 0;
    while (true) {
      skip_space();
      auto row = parse_value(depth);
      if (!row) return std::nullopt;
      // The first row never fits, so it is kept even when kept_rows_ is 0 and rows.front() exists
      // for later ones. With kept_rows_ 2 and rows of widths 3, 3, 3, 2, the third is dropped and
      // the fourth kept.
      const bool fits = read > 0 && row->is_array() && rows.front().is_array() &&
                        row->as_array().size() == rows.front().as_array().size();
      if (read < kept_rows_ || !fits) rows.push_back(std::move(*row));
      ++read;
      skip_space();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return std::nullopt;
      ++pos_;
      return json::Value(std::move(rows));
    }
  }

  // JSON's number grammar; the value keeps its text exactly.
  std::optional<json::Value> parse_number() {
    const auto source = number_source(text_, pos_);
    if (!source) return std::nullopt;
    // strtod needs a terminating null, which a slice of the body lacks, hence the copy; the same
    // string then becomes the number's text.
    std::string text(*source);
    const double approximation = std::strtod(text.c_str(), nullptr);
    return json::Value(json::Number::from_text(std::move(text), approximation));
  }

  // Each run of plain bytes becomes UTF-8 on its own, as the unescaped whole does: an escape
  // never continues a sequence.
  std::optional<std::string> parse_string() {
    StringSource found;
    if (!string_source(text_, pos_, found)) return std::nullopt;
    if (found.plain) return std::string(found.source);
    if (!found.escaped) return to_valid_utf8(found.source);
    std::string out;
    append_unescaped(out, found.source);
    return to_valid_utf8(out);
  }

  std::string_view text_;
  std::size_t kept_rows_;
  std::size_t pos_ = 0;
  bool too_deep_ = false;
};

}  // namespace

// On success `pos` is past the closing quote and `found.source` is what lies between the quotes,
// still escaped. On failure `pos` stays where reading stopped and `found.source` is not set.
bool string_source(std::string_view text, std::size_t& pos, StringSource& found) {
  if (pos >= text.size() || text[pos] != '"') return false;
  const std::size_t start = ++pos;
  found.escaped = false;
  found.plain = true;
  while (true) {
    pos += json::plain_run_length(text.substr(pos));
    if (pos >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      // The length uses `pos` before the increment: for "ab" at 0, start is 1 and pos 3, giving
      // length 2 and leaving pos at 4.
      found.source = text.substr(start, pos++ - start);
      return true;
    }
    // JSON allows no raw control character in a string. The unsigned cast above keeps bytes from
    // 0x80 up from comparing as negative.
    if (c < 0x20) return false;
    found.plain = false;
    if (c != '\\') {
      // Bytes that are not UTF-8 stay as they are; the writer replaces them.
      pos += utf8_sequence_at(text, pos).length;
      continue;
    }
    found.escaped = true;
    if (++pos >= text.size()) return false;
    switch (text[pos++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u':
        if (text.size() - pos < 4) return false;
        for (int i = 0; i < 4; ++i)
          if (hex_value(text[pos + i]) < 0) return false;
        pos += 4;
        break;
      default: return false;
    }
  }
}

void append_unescaped(std::string& out, std::string_view source) {
  std::size_t i = 0;
  while (i < source.size()) {
    const std::size_t slash = source.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(source.substr(i));
      return;
    }
    out.append(source.substr(i, slash - i));
    // In range because string_source refuses a string that ends in a lone backslash.
    const char e = source[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4(source, i);
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          // A high surrogate takes the low one after it; alone it becomes U+FFFD.
          const bool pair = source.substr(i, 2) == "\\u";
          const std::uint32_t low = pair ? hex4(source, i + 2) : 0;
          if (pair && low >= 0xdc00 && low <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
          cp = kReplacement;
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
}

std::optional<std::string_view> number_source(std::string_view text, std::size_t& pos) {
  const auto digit = [&] { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; };
  const auto take = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  const std::size_t start = pos;
  take('-');
  if (!digit()) return std::nullopt;
  // A leading zero ends the integer part: "012" yields "0", and the caller then fails on the "1"
  // where it expects a comma or bracket.
  if (!take('0'))
    while (digit()) ++pos;
  if (take('.')) {
    if (!digit()) return std::nullopt;
    while (digit()) ++pos;
  }
  if (take('e') || take('E')) {
    if (!take('+')) take('-');
    if (!digit()) return std::nullopt;
    while (digit()) ++pos;
  }
  return text.substr(start, pos - start);
}

std::optional<json::Value> parse_json_keeping_numbers(std::string_view text, std::size_t kept_rows,
                                                      bool* too_deep) {
  Parser parser(text, kept_rows);
  auto value = parser.document();
  // Written on success too, as false, so a caller need not clear it first.
  if (too_deep != nullptr) *too_deep = !value && parser.too_deep();
  return value;
}

}  // namespace tavolk::clickhouse
