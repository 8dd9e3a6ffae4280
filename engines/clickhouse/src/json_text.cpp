#include "json_text.hpp"

#include <cstdlib>
#include <string>

#include "tavolk/core/text.hpp"
#include "utf8.hpp"

namespace tavolk::clickhouse {
namespace {

class Parser {
 public:
  Parser(std::string_view text, std::size_t kept_rows) : text_(text), kept_rows_(kept_rows) {}

  std::optional<json::Value> document() {
    skip_space();
    auto value = parse_value(0);
    if (!value) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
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
    if (depth > kJsonDepth) return std::nullopt;
    ++pos_;  // '{'
    json::Object object;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return json::Value(std::move(object));
    }
    while (true) {
      skip_space();
      if (at_end() || peek() != '"') return std::nullopt;
      auto key = parse_string();
      if (!key) return std::nullopt;
      skip_space();
      if (at_end() || peek() != ':') return std::nullopt;
      ++pos_;
      skip_space();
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
    if (depth > kJsonDepth) return std::nullopt;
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
    if (depth > kJsonDepth) return std::nullopt;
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

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar; the value keeps its text exactly.
  std::optional<json::Value> parse_number() {
    const std::size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end() || !digit(peek())) return std::nullopt;
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !digit(peek())) return std::nullopt;
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) return std::nullopt;
      while (!at_end() && digit(peek())) ++pos_;
    }
    std::string text(text_.substr(start, pos_ - start));
    const double approximation = std::strtod(text.c_str(), nullptr);
    return json::Value(json::Number::from_text(std::move(text), approximation));
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<std::uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(text_[pos_ + i]);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return value;
  }

  std::optional<std::string> parse_string() {
    ++pos_;  // '"'
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c == '\\') {
        ++pos_;
        if (at_end()) return std::nullopt;
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto unit = hex4();
            if (!unit) return std::nullopt;
            std::uint32_t cp = *unit;
            if (cp >= 0xd800 && cp <= 0xdbff) {
              // A high surrogate takes the low one after it; alone it becomes U+FFFD.
              if (text_.substr(pos_, 2) == "\\u") {
                const std::size_t saved = pos_;
                pos_ += 2;
                auto low = hex4();
                if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                  cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
                } else {
                  pos_ = saved;
                  cp = 0xfffd;
                }
              } else {
                cp = 0xfffd;
              }
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
              cp = 0xfffd;
            }
            append_utf8(out, cp);
            break;
          }
          default: return std::nullopt;
        }
        continue;
      }
      // A run of plain bytes: copied as UTF-8, each invalid sequence as U+FFFD.
      std::size_t run_end = pos_;
      while (run_end < text_.size() && text_[run_end] != '"' && text_[run_end] != '\\' &&
             static_cast<unsigned char>(text_[run_end]) >= 0x20)
        ++run_end;
      out += to_valid_utf8(text_.substr(pos_, run_end - pos_));
      pos_ = run_end;
    }
  }

  std::string_view text_;
  std::size_t kept_rows_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<json::Value> parse_json_keeping_numbers(std::string_view text,
                                                      std::size_t kept_rows) {
  return Parser(text, kept_rows).document();
}

}  // namespace tavolk::clickhouse
