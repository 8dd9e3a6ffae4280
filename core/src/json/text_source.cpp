// File mode: a reader that walks the bytes of a document once, without building a tree,
// and reports every fault with the line and column where it stopped. A fault that the
// record logic raises (missing field, unknown variant, ...) carries no position of its own
// and takes the position of the innermost value being read when it surfaces.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "read_internal.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::json {

using detail::describe;
using detail::float_unexpected;
using detail::invalid_type;
using detail::invalid_value;

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kLoneTrailingSurrogate = "lone trailing surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Whether one of the eight bytes of `word` is a quote, a backslash or a control character.
inline bool ends_run(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

struct ParsedNumber {
  enum class Kind { Unsigned, Signed, Double } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string exact_text;  // set when a double cannot hold the digits

  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Signed: return "integer `" + std::to_string(i) + "`";
      case Kind::Double: return float_unexpected(d);
    }
    return "";
  }

  Value value() const {
    switch (kind) {
      case Kind::Unsigned: return Value(Number::from_unsigned(u));
      case Kind::Signed: return Value(Number::from_signed(i));
      case Kind::Double:
        if (!exact_text.empty()) return Value(Number::from_text(exact_text, d));
        return Value(Number::from_double(d));
    }
    return Value();
  }
};

}  // namespace

class TextSource::Impl {
 public:
  explicit Impl(TextSource& s) : s_(s) {}

  // --- positions -------------------------------------------------------------------------

  Error error_at(std::size_t index, std::string message) const {
    Error e{std::move(message), 1, 0};
    for (std::size_t k = 0; k < index; ++k) {
      if (s_.text_[k] == '\n') {
        ++e.line;
        e.column = 0;
      } else {
        ++e.column;
      }
    }
    return e;
  }
  // A fault at what has been consumed so far.
  Error error(std::string message) const { return error_at(s_.index_, std::move(message)); }
  // A fault at the byte about to be read, that byte included.
  Error peek_error(std::string message) const {
    return error_at(std::min(s_.index_ + 1, s_.text_.size()), std::move(message));
  }
  Error fix(Error e) const {
    if (e.line == 0) {
      Error positioned = error(std::move(e.message));
      return positioned;
    }
    return e;
  }

  // --- bytes -----------------------------------------------------------------------------

  std::optional<unsigned char> peek() const {
    if (s_.index_ < s_.text_.size()) return static_cast<unsigned char>(s_.text_[s_.index_]);
    return std::nullopt;
  }
  void eat() { ++s_.index_; }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++s_.index_;
    return c;
  }
  std::optional<unsigned char> whitespace() {
    while (auto c = peek()) {
      if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
      eat();
    }
    return std::nullopt;
  }

  Read<void> ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      auto c = next();
      if (!c) return fail(error(kEofValue));
      if (*c != static_cast<unsigned char>(*p)) return fail(error(kExpectedIdent));
    }
    return {};
  }

  // --- depth -----------------------------------------------------------------------------

  Read<void> enter() {
    if (--s_.depth_ == 0) {
      ++s_.depth_;
      return fail(peek_error(kRecursionLimit));
    }
    return {};
  }
  void leave() { ++s_.depth_; }

  // --- strings ---------------------------------------------------------------------------

  Read<std::uint16_t> hex4() {
    if (s_.text_.size() - s_.index_ < 4) {
      s_.index_ = s_.text_.size();
      return fail(error(kEofString));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = detail::hex_digit(static_cast<unsigned char>(s_.text_[s_.index_]));
      if (digit < 0) {
        ++s_.index_;
        return fail(error(kInvalidEscape));
      }
      ++s_.index_;
      n = static_cast<std::uint16_t>(n * 16 + digit);
    }
    return n;
  }

  Read<void> escape(std::string& out) {
    auto c = next();
    if (!c) return fail(error(kEofString));
    switch (*c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return fail(error(kInvalidEscape));
    }
    std::uint16_t n1 = TAVOLK_TRY(hex4());
    if (n1 >= 0xdc00 && n1 <= 0xdfff) return fail(error(kLoneTrailingSurrogate));
    if (n1 < 0xd800 || n1 > 0xdbff) {
      append_utf8(out, n1);
      return {};
    }
    auto b = peek();
    if (!b) return fail(error(kEofString));
    if (*b != '\\') {
      eat();
      return fail(error(kUnexpectedEndOfHex));
    }
    eat();
    auto u = peek();
    if (!u) return fail(error(kEofString));
    if (*u != 'u') {
      eat();
      return fail(error(kUnexpectedEndOfHex));
    }
    eat();
    std::uint16_t n2 = TAVOLK_TRY(hex4());
    if (n2 < 0xdc00 || n2 > 0xdfff) return fail(error(kLoneSurrogate));
    std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
    append_utf8(out, cp);
    return {};
  }

  // REQUIRES: the opening quote was consumed.
  Read<std::string> str() {
    std::string out;
    std::size_t run = s_.index_;
    const char* data = s_.text_.data();
    const std::size_t size = s_.text_.size();
    for (;;) {
      // Eight bytes at a time while none ends the run (a quote, a backslash, a control
      // character); bytes of multi-byte sequences are checked once the string is whole.
      while (s_.index_ + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + s_.index_, 8);
        if (ends_run(word)) break;
        s_.index_ += 8;
      }
      if (s_.index_ >= size) return fail(error(kEofString));
      unsigned char c = static_cast<unsigned char>(data[s_.index_]);
      if (c == '"') {
        out.append(s_.text_.substr(run, s_.index_ - run));
        ++s_.index_;
        if (!is_valid_utf8(out)) return fail(error(kInvalidCodePoint));
        return out;
      }
      if (c == '\\') {
        out.append(s_.text_.substr(run, s_.index_ - run));
        ++s_.index_;
        TAVOLK_CHECK(escape(out));
        run = s_.index_;
        continue;
      }
      if (c < 0x20) {
        ++s_.index_;
        return fail(error(kControlCharacter));
      }
      ++s_.index_;
    }
  }

  // --- numbers ---------------------------------------------------------------------------

  // REQUIRES: a leading '-' was consumed when `positive` is false.
  Read<ParsedNumber> number(bool positive) {
    std::size_t start = s_.index_ - (positive ? 0 : 1);
    auto first = next();
    if (!first) return fail(error(kEofValue));
    bool integral = true;
    bool overflow = false;
    std::uint64_t significand = 0;
    if (*first == '0') {
      auto p = peek();
      if (p && *p >= '0' && *p <= '9') return fail(peek_error(kInvalidNumber));
    } else if (*first >= '1' && *first <= '9') {
      significand = *first - '0';
      while (auto p = peek()) {
        if (*p < '0' || *p > '9') break;
        std::uint64_t digit = *p - '0';
        if (!overflow && significand > (~std::uint64_t{0} - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
      }
    } else {
      return fail(error(kInvalidNumber));
    }
    if (auto p = peek(); p && *p == '.') {
      integral = false;
      eat();
      bool digit = false;
      while (auto q = peek()) {
        if (*q < '0' || *q > '9') break;
        digit = true;
        eat();
      }
      if (!digit) return fail(peek() ? peek_error(kInvalidNumber) : peek_error(kEofValue));
    }
    if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
      integral = false;
      eat();
      if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) eat();
      auto d = next();
      if (!d) return fail(error(kEofValue));
      if (*d < '0' || *d > '9') return fail(error(kInvalidNumber));
      while (auto q = peek()) {
        if (*q < '0' || *q > '9') break;
        eat();
      }
    }

    ParsedNumber n;
    if (integral && !overflow) {
      if (positive) {
        n.kind = ParsedNumber::Kind::Unsigned;
        n.u = significand;
        return n;
      }
      if (significand != 0 && significand <= std::uint64_t{1} << 63) {
        n.kind = ParsedNumber::Kind::Signed;
        n.i = significand == std::uint64_t{1} << 63 ? INT64_MIN
                                                    : -static_cast<std::int64_t>(significand);
        return n;
      }
    }
    std::string_view literal = s_.text_.substr(start, s_.index_ - start);
    n.kind = ParsedNumber::Kind::Double;
    // Read in place; only a number beyond the range of a double (which from_chars leaves
    // unread) goes to strtod, for its infinity or its underflow to zero.
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.d);
    (void)end;
    if (ec != std::errc()) n.d = std::strtod(std::string(literal).c_str(), nullptr);
    if (std::isinf(n.d)) return fail(error(kNumberOutOfRange));
    if (detail::keeps_exact_text(literal, n.d)) n.exact_text = std::string(literal);
    return n;
  }

  // --- wrong types -----------------------------------------------------------------------

  // Reads the value that is not what the caller expected, to name it in the message.
  Error invalid_type_here(std::string_view expecting) {
    auto c = peek();
    Error e;
    switch (c.value_or(0)) {
      case 'n':
        eat();
        if (auto r = ident("ull"); !r) return std::move(r).error();
        e = invalid_type("null", expecting);
        break;
      case 't':
        eat();
        if (auto r = ident("rue"); !r) return std::move(r).error();
        e = invalid_type("boolean `true`", expecting);
        break;
      case 'f':
        eat();
        if (auto r = ident("alse"); !r) return std::move(r).error();
        e = invalid_type("boolean `false`", expecting);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        bool positive = *c != '-';
        if (!positive) eat();
        auto n = number(positive);
        if (!n) return std::move(n).error();
        e = invalid_type(n->describe(), expecting);
        break;
      }
      case '"': {
        eat();
        auto s = str();
        if (!s) return std::move(s).error();
        e = invalid_type("string " + debug_quoted(*s), expecting);
        break;
      }
      case '[': e = invalid_type("sequence", expecting); break;
      case '{': e = invalid_type("map", expecting); break;
      default: return peek_error(kExpectedValue);
    }
    return fix(std::move(e));
  }

  // --- containers ------------------------------------------------------------------------

  Read<void> colon() {
    auto c = whitespace();
    if (!c) return fail(peek_error(kEofObject));
    if (*c != ':') return fail(peek_error(kExpectedColon));
    eat();
    return {};
  }

  // Positions on the next element; false at the closing bracket (not consumed).
  Read<bool> next_element(bool& first) {
    auto c = whitespace();
    if (!c) return fail(peek_error(kEofList));
    if (*c == ']') return false;
    if (!first) {
      if (*c != ',') return fail(peek_error(kExpectedListCommaOrEnd));
      eat();
      c = whitespace();
    }
    first = false;
    if (!c) return fail(peek_error(kEofValue));
    if (*c == ']') return fail(peek_error(kTrailingComma));
    return true;
  }

  // Reads the next key; nothing at the closing brace (not consumed).
  Read<std::optional<std::string>> next_key(bool& first) {
    auto c = whitespace();
    if (!c) return fail(peek_error(kEofObject));
    if (*c == '}') return std::optional<std::string>();
    if (!first) {
      if (*c != ',') return fail(peek_error(kExpectedObjectCommaOrEnd));
      eat();
      c = whitespace();
    }
    first = false;
    if (!c) return fail(peek_error(kEofValue));
    if (*c == '}') return fail(peek_error(kTrailingComma));
    if (*c != '"') return fail(peek_error(kKeyMustBeString));
    eat();
    return std::optional<std::string>(TAVOLK_TRY(str()));
  }

  Read<void> end_seq() {
    auto c = whitespace();
    if (!c) return fail(peek_error(kEofList));
    if (*c == ']') {
      eat();
      return {};
    }
    if (*c == ',') {
      eat();
      auto d = whitespace();
      if (d && *d == ']') return fail(peek_error(kTrailingComma));
    }
    return fail(peek_error(kTrailingCharacters));
  }

  Read<void> end_map() {
    auto c = whitespace();
    if (!c) return fail(peek_error(kEofObject));
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return fail(peek_error(kTrailingComma));
    return fail(peek_error(kTrailingCharacters));
  }

  // Runs `body` inside a container opened by `open` ('[' or '{'): depth, the closing
  // bracket, and the position of a fault the body raised without one.
  template <class Body>
  Read<void> container(unsigned char open, Body&& body) {
    TAVOLK_CHECK(enter());
    eat();
    Read<void> result = body();
    leave();
    Read<void> end = open == '[' ? end_seq() : end_map();
    if (!result) return fail(fix(std::move(result).error()));
    if (!end) return fail(fix(std::move(end).error()));
    return {};
  }

  // A name out of `spec`, read where a string must stand.
  Read<std::size_t> identifier(const EnumSpec& spec, std::string_view expecting) {
    auto c = whitespace();
    if (!c) return fail(peek_error(kEofValue));
    if (*c != '"') return fail(invalid_type_here(expecting));
    eat();
    std::string name = TAVOLK_TRY(str());
    std::size_t index = detail::variant_index(spec, name);
    if (index == spec.names.size()) return fail(fix(unknown_variant(name, spec.names)));
    return index;
  }

  // Reads one value and all it holds. It keeps its own stack of the containers being read
  // instead of recursing, each level counted against the nesting limit all the same.
  Read<Value> any() {
    struct Level {
      Value container;  // an Array or an Object
      std::string key;  // an object's key whose value comes next
      bool first = true;
    };
    std::vector<Level> levels;
    // Levels opened and not yet closed, given back to the budget however reading ends.
    struct OpenLevels {
      Impl& in;
      const std::vector<Level>& levels;
      ~OpenLevels() {
        for (std::size_t k = 0; k < levels.size(); ++k) in.leave();
      }
    } open{*this, levels};
    auto put = [&](Level& level, Value&& value) {
      if (discard_) return;
      if (level.container.is_array()) {
        level.container.as_array().push_back(std::move(value));
      } else {
        level.container.as_object().set_parsed(level.key, std::move(value));
      }
    };
    for (;;) {
      auto c = whitespace();
      if (!c) return fail(peek_error(kEofValue));
      Value value;
      bool opened = false;
      switch (*c) {
        case 'n':
          eat();
          TAVOLK_CHECK(ident("ull"));
          break;
        case 't':
          eat();
          TAVOLK_CHECK(ident("rue"));
          value = Value(true);
          break;
        case 'f':
          eat();
          TAVOLK_CHECK(ident("alse"));
          value = Value(false);
          break;
        case '"': {
          eat();
          std::string text = TAVOLK_TRY(str());
          if (!discard_) value = Value(text);
          break;
        }
        case '-':
          eat();
          value = TAVOLK_TRY(number(false)).value();
          break;
        case '[':
        case '{':
          TAVOLK_CHECK(enter());
          eat();
          levels.push_back(Level{*c == '[' ? Value(Array()) : Value(Object())});
          opened = true;
          break;
        default:
          if (*c < '0' || *c > '9') return fail(peek_error(kExpectedValue));
          value = TAVOLK_TRY(number(true)).value();
          break;
      }
      if (!opened) {
        if (levels.empty()) return value;
        put(levels.back(), std::move(value));
      }
      // On to the next value of the innermost container, closing each one that ends here.
      for (;;) {
        Level& top = levels.back();
        const bool object = top.container.is_object();
        if (!object) {
          if (TAVOLK_TRY(next_element(top.first))) break;
        } else {
          std::optional<std::string> key = TAVOLK_TRY(next_key(top.first));
          if (key) {
            TAVOLK_CHECK(colon());
            top.key = std::move(*key);
            break;
          }
        }
        Value done = std::move(top.container);
        levels.pop_back();
        leave();
        TAVOLK_CHECK(object ? end_map() : end_seq());
        if (levels.empty()) return done;
        put(levels.back(), std::move(done));
      }
    }
  }

  // Validates and passes over one value without keeping it. It keeps its own stack instead
  // of recursing, but the levels it opens count against the nesting limit all the same: a
  // skipped value is held to the rules of a read one.
  Read<void> skip() {
    std::string stack;
    std::optional<unsigned char> enclosing;
    // Levels opened and not yet closed, given back to the budget however skipping ends.
    struct OpenLevels {
      Impl& in;
      int count = 0;
      ~OpenLevels() {
        for (; count > 0; --count) in.leave();
      }
    } open{*this};
    for (;;) {
      auto c = whitespace();
      if (!c) return fail(peek_error(kEofValue));
      std::optional<unsigned char> frame;
      switch (*c) {
        case 'n':
          eat();
          TAVOLK_CHECK(ident("ull"));
          break;
        case 't':
          eat();
          TAVOLK_CHECK(ident("rue"));
          break;
        case 'f':
          eat();
          TAVOLK_CHECK(ident("alse"));
          break;
        case '-':
          eat();
          TAVOLK_CHECK(number(false));
          break;
        case '"':
          eat();
          TAVOLK_CHECK(str());
          break;
        case '[':
        case '{':
          TAVOLK_CHECK(enter());
          ++open.count;
          if (enclosing) stack.push_back(static_cast<char>(*enclosing));
          enclosing.reset();
          eat();
          frame = *c;
          break;
        default:
          if (*c >= '0' && *c <= '9') {
            TAVOLK_CHECK(number(true));
            break;
          }
          return fail(peek_error(kExpectedValue));
      }
      bool accept_comma;
      unsigned char current;
      if (frame) {
        accept_comma = false;
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        accept_comma = true;
        current = static_cast<unsigned char>(stack.back());
        stack.pop_back();
      } else {
        return {};
      }
      for (;;) {
        auto d = whitespace();
        if (d && *d == ',' && accept_comma) {
          eat();
          break;
        }
        if (d && ((*d == ']' && current == '[') || (*d == '}' && current == '{'))) {
          eat();
          leave();
          --open.count;
          if (stack.empty()) return {};
          current = static_cast<unsigned char>(stack.back());
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (!d) return fail(peek_error(current == '[' ? kEofList : kEofObject));
        if (accept_comma)
          return fail(
              peek_error(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        break;
      }
      if (current == '{') {
        auto k = whitespace();
        if (!k) return fail(peek_error(kEofObject));
        if (*k != '"') return fail(peek_error(kKeyMustBeString));
        eat();
        TAVOLK_CHECK(str());
        TAVOLK_CHECK(colon());
      }
      enclosing = current;
    }
  }

  // The members of a record's object, the opening brace at hand: each key matched to a
  // field, unknown ones skipped (or refused), a field given twice refused at its second
  // key. The member `passed_over` (a tag read beforehand; empty for none) is skipped.
  Read<void> object_fields(const RecordSpec& spec, const FieldFn& field,
                           std::string_view passed_over) {
    return container('{', [&]() -> Read<void> {
      std::vector<bool> seen(spec.fields.size(), false);
      bool first = true;
      for (;;) {
        std::optional<std::string> key = TAVOLK_TRY(next_key(first));
        if (!key) break;
        const bool tag = !passed_over.empty() && *key == passed_over;
        std::size_t i = detail::field_index(spec, *key);
        if (i == spec.fields.size() || tag) {
          if (spec.deny_unknown && !tag) return fail(unknown_field(*key, spec.fields));
          TAVOLK_CHECK(colon());
          TAVOLK_CHECK(skip());
          continue;
        }
        if (seen[i]) return fail(duplicate_field(spec.fields[i].name));
        TAVOLK_CHECK(colon());
        TAVOLK_CHECK(field(i, s_));
        seen[i] = true;
      }
      return detail::check_missing(spec, seen);
    });
  }

  // Values are read and checked but not kept: what is read only to word a fault takes no
  // memory for its tree.
  bool discard_ = false;

 private:
  TextSource& s_;
};

TextSource::TextSource(std::string_view text, int depth_budget, std::size_t memory_budget)
    : text_(text), depth_(depth_budget), memory_budget_(memory_budget) {}

Read<void> TextSource::end() {
  Impl in(*this);
  if (in.whitespace()) return fail(in.peek_error(kTrailingCharacters));
  return {};
}

Read<std::string> TextSource::string(std::string_view expecting) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  if (*c != '"') return fail(in.invalid_type_here(expecting));
  in.eat();
  return in.str();
}

Read<std::uint64_t> TextSource::unsigned_integer(std::uint64_t max, std::string_view type) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  bool positive = *c != '-';
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(in.invalid_type_here(type));
  if (!positive) in.eat();
  ParsedNumber n = TAVOLK_TRY(in.number(positive));
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      if (n.u <= max) return n.u;
      return fail(in.fix(invalid_value(n.describe(), type)));
    case ParsedNumber::Kind::Signed: return fail(in.fix(invalid_value(n.describe(), type)));
    case ParsedNumber::Kind::Double: return fail(in.fix(invalid_type(n.describe(), type)));
  }
  return fail(in.error(kInvalidNumber));
}

Read<std::int64_t> TextSource::signed_integer() {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  bool positive = *c != '-';
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(in.invalid_type_here("i64"));
  if (!positive) in.eat();
  ParsedNumber n = TAVOLK_TRY(in.number(positive));
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
      return fail(in.fix(invalid_value(n.describe(), "i64")));
    case ParsedNumber::Kind::Signed: return n.i;
    case ParsedNumber::Kind::Double: return fail(in.fix(invalid_type(n.describe(), "i64")));
  }
  return fail(in.error(kInvalidNumber));
}

Read<double> TextSource::floating() {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  bool positive = *c != '-';
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(in.invalid_type_here("f64"));
  if (!positive) in.eat();
  ParsedNumber n = TAVOLK_TRY(in.number(positive));
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned: return static_cast<double>(n.u);
    case ParsedNumber::Kind::Signed: return static_cast<double>(n.i);
    case ParsedNumber::Kind::Double: return n.d;
  }
  return 0.0;
}

Read<bool> TextSource::boolean() {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  if (*c == 't' || *c == 'f') {
    in.eat();
    TAVOLK_CHECK(in.ident(*c == 't' ? "rue" : "alse"));
    return *c == 't';
  }
  return fail(in.invalid_type_here("a boolean"));
}

Read<bool> TextSource::null() {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c || *c != 'n') return false;
  in.eat();
  TAVOLK_CHECK(in.ident("ull"));
  return true;
}

Read<std::size_t> TextSource::enumeration(const EnumSpec& spec) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  if (*c == '"') return in.identifier(spec, "variant identifier");
  if (*c != '{') return fail(in.peek_error(kExpectedValue));
  TAVOLK_CHECK(in.enter());
  in.eat();
  auto body = [&]() -> Read<std::size_t> {
    std::size_t index = TAVOLK_TRY(in.identifier(spec, "variant identifier"));
    TAVOLK_CHECK(in.colon());
    auto u = in.whitespace();
    if (!u) return fail(in.peek_error(kEofValue));
    if (*u != 'n') return fail(in.invalid_type_here("unit"));
    in.eat();
    TAVOLK_CHECK(in.ident("ull"));
    return index;
  };
  Read<std::size_t> index = body();
  in.leave();
  if (!index) return index;
  auto close = in.whitespace();
  if (!close) return fail(in.error(kEofObject));
  if (*close != '}') return fail(in.error(kExpectedValue));
  in.eat();
  return index;
}

Read<void> TextSource::record(const RecordSpec& spec, const FieldFn& field) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  if (*c == '[') {
    return in.container('[', [&]() -> Read<void> {
      bool first = true;
      bool ended = false;
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!ended) {
          if (TAVOLK_TRY(in.next_element(first))) {
            TAVOLK_CHECK(field(i, *this));
            continue;
          }
          ended = true;
        }
        if (spec.fields[i].presence != Presence::Defaulted)
          return fail(invalid_length(i, detail::length_expecting(spec)));
      }
      return {};
    });
  }
  if (*c == '{') return in.object_fields(spec, field, {});
  return fail(in.invalid_type_here(spec.expecting));
}

Read<void> TextSource::sequence(std::string_view expecting, const ElementFn& element) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  if (*c != '[') return fail(in.invalid_type_here(expecting));
  return in.container('[', [&]() -> Read<void> {
    bool first = true;
    while (TAVOLK_TRY(in.next_element(first))) TAVOLK_CHECK(element(*this));
    return {};
  });
}

Read<void> TextSource::string_map(std::string_view expecting, const EntryFn& entry) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  if (*c != '{') return fail(in.invalid_type_here(expecting));
  return in.container('{', [&]() -> Read<void> {
    bool first = true;
    for (;;) {
      std::optional<std::string> key = TAVOLK_TRY(in.next_key(first));
      if (!key) return {};
      TAVOLK_CHECK(in.colon());
      std::string value = TAVOLK_TRY(string());
      entry(std::move(*key), std::move(value));
    }
  });
}

Read<std::size_t> TextSource::tagged(std::string_view tag, const EnumSpec& variants,
                                     std::string_view expecting, const VariantRecordFn& rest,
                                     const FieldFn& field) {
  Impl in(*this);
  auto c = in.whitespace();
  if (!c) return fail(in.peek_error(kEofValue));
  std::size_t variant = 0;
  if (*c == '[') {
    TAVOLK_CHECK(in.container('[', [&]() -> Read<void> {
      bool first = true;
      if (!TAVOLK_TRY(in.next_element(first))) return fail(missing_field(tag));
      variant = TAVOLK_TRY(in.identifier(variants, "variant identifier"));
      const RecordSpec* spec = rest(variant);
      if (spec != nullptr) {
        for (std::size_t i = 0; i < spec->fields.size(); ++i) {
          if (TAVOLK_TRY(in.next_element(first))) {
            TAVOLK_CHECK(field(i, *this));
          } else if (spec->fields[i].presence != Presence::Defaulted) {
            return fail(invalid_length(i, detail::length_expecting(*spec)));
          }
        }
        return {};
      }
      while (TAVOLK_TRY(in.next_element(first))) TAVOLK_CHECK(in.skip());
      return {};
    }));
    return variant;
  }
  if (*c != '{') return fail(in.invalid_type_here(expecting));
  // The tag may stand after the members it decides about: a first pass finds it, then the
  // object is read again as the variant's record, so each fault is reported at its value.
  const std::size_t start = index_;
  TAVOLK_CHECK(in.container('{', [&]() -> Read<void> {
    bool first = true;
    bool have_tag = false;
    for (;;) {
      std::optional<std::string> key = TAVOLK_TRY(in.next_key(first));
      if (!key) break;
      if (*key == tag && have_tag) return fail(duplicate_field(tag));
      TAVOLK_CHECK(in.colon());
      if (*key != tag) {
        TAVOLK_CHECK(in.skip());
        continue;
      }
      variant = TAVOLK_TRY(in.identifier(variants, "variant identifier"));
      have_tag = true;
    }
    if (!have_tag) return fail(missing_field(tag));
    return {};
  }));
  const RecordSpec* spec = rest(variant);
  if (spec == nullptr) return variant;
  index_ = start;
  TAVOLK_CHECK(in.object_fields(*spec, field, tag));
  return variant;
}

Read<Value> TextSource::any() {
  const std::size_t start = index_;
  try {
    return any_from(start);
  } catch (const BudgetExceeded&) {
    // A block of the tree, or of the reader's own work, past the request's budget: what it
    // held is freed by now.
    RequestBudget::Soft soft;
    Impl in(*this);
    Error e = in.error_at(start, "its values do not fit: " + RequestBudget::current().refusal());
    e.too_large = true;
    return fail(std::move(e));
  }
}

Read<Value> TextSource::any_from(std::size_t start) {
  Value value;
  switch (detail::read_tree(text_, index_, depth_, memory_budget_, value)) {
    case detail::TreeRead::Read: return value;
    case detail::TreeRead::OverBudget: {
      // Before anything was allocated for it, and whatever else is wrong with the text.
      Impl in(*this);
      Error e = in.error_at(
          start, "its values would take more than " + size_text(memory_budget_) + " of memory");
      e.too_large = true;
      return fail(std::move(e));
    }
    case detail::TreeRead::OverRequest: {
      Impl in(*this);
      Error e = in.error_at(start, "its values do not fit: " + RequestBudget::current().refusal());
      e.too_large = true;
      return fail(std::move(e));
    }
    case detail::TreeRead::Refused: break;
  }
  // Refused: read again by the reader that words the fault and knows where it stands,
  // keeping nothing of what it reads.
  Impl in(*this);
  in.discard_ = true;
  Read<Value> checked = in.any();
  if (!checked) return checked;
  // Well-formed after all: read once more, kept.
  index_ = start;
  Impl again(*this);
  return again.any();
}

Read<void> TextSource::skip() {
  Impl in(*this);
  return in.skip();
}

Read<Value> detail::parse_by_steps(std::string_view text, int depth_budget) {
  TextSource source(text, depth_budget);
  TextSource::Impl in(source);
  Read<Value> value = in.any();
  if (!value) return value;
  Read<void> end = source.end();
  if (!end) return fail(std::move(end).error());
  return value;
}

Read<Value> parse(std::string_view text, int depth_budget, std::size_t memory_budget) {
  return read_document<Value>(
      text, [](Source& s) { return s.any(); }, depth_budget, memory_budget);
}

Read<Value> parse_and_free(std::string& text, int depth_budget, std::size_t memory_budget) {
  Read<Value> value = parse(text, depth_budget, memory_budget);
  const bool large = text.size() >= kTrimAfterAnswerBytes;
  std::string().swap(text);
  if (large) give_back_free_heap();
  return value;
}

}  // namespace tavolk::json
