/*
 * Converts between BSON, as libbson holds it, and JSON values in Extended JSON form. On the way
 * out, canonical_document walks a BSON document and turns each element into a JSON value, wrapping
 * types JSON lacks in objects such as {"$oid": ...}. On the way in, append_extended_value adds one
 * JSON value to a BSON parent, turning such wrapper objects back into typed elements, and
 * read_extended_document builds a whole document on top of it. Both directions recurse through
 * nested values and keep no state between calls; failures travel back as messages in an Expected,
 * with a fault kind as well when reading.
 */
#include "extended_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "tavolk/core/text.hpp"

namespace tavolk::mongodb {

namespace {

// ---------------------------------------------------------------------------------------
// Shared text helpers

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters of six bits each. A remainder of one or two bytes is
// filled up with zero bits and padded with '=': the single byte 0x4D gives the digits 19 and 16,
// hence "TQ==". Empty input gives an empty string.
std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds the group count up before multiplying, so 4 bytes reserve (4 + 2) / 3 * 4 = 8
  // characters, padding included.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                      std::uint32_t{data[i + 2]};
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  // Zero, one or two bytes are left here. The second byte is read only when rest is 2, because
  // data[i + 1] would otherwise lie past the end.
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The reverse of base64_encode, and strict about it: the length must be a multiple of four, and
// characters outside the alphabet, line breaks included, give nullopt. Empty text decodes to an
// empty string, which is a valid result and differs from nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      std::uint32_t digit;
      if (c == '=') {
        // Padding only at the very end, at most two characters.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++padding;
        // A padding character counts as six zero bits, so the shifts below stay the same for full
        // and padded groups; the padding count then decides how many bytes are kept.
        digit = 0;
      } else {
        // A digit after '=' inside the last group, as in "TQ=A", is refused.
        if (padding > 0) return std::nullopt;
        const char* at = std::strchr(kBase64Alphabet, c);
        // strchr also matches the terminating NUL of the alphabet, so a NUL in the text would pass
        // as digit 64 without the separate test.
        if (c == '\0' || at == nullptr) return std::nullopt;
        digit = static_cast<std::uint32_t>(at - kBase64Alphabet);
      }
      n = (n << 6) | digit;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // Two '=' leave one byte and one '=' leaves two: "TQ==" gives only 0x4D.
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Server text is UTF-8 in principle, but nothing stops a client from storing other bytes;
// the interface reads JSON, so invalid bytes are shown as U+FFFD rather than sent broken.
std::string utf8_text(const char* data, std::size_t size) {
  // The last argument lets NUL characters count as valid, since a BSON string carries its length
  // and may hold them. Valid text is copied unchanged; the loop below runs only for text that
  // fails this test.
  if (bson_utf8_validate(data, size, true)) return std::string(data, size);
  std::string_view in(data, size);
  std::string out;
  out.reserve(size);
  // next_code_point moves i forward as it reads, which is what ends the loop.
  std::size_t i = 0;
  while (i < in.size()) append_utf8(out, next_code_point(in, i));
  return out;
}

// Builds the object with a single member that most Extended JSON types take, for example
// {"$numberInt": "5"}.
json::Value wrapper(std::string_view key, json::Value value) {
  json::Object object;
  object.set(std::string(key), std::move(value));
  return json::Value(std::move(object));
}

// ---------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  // Walks the elements in stored order and converts each through element, which comes back here by
  // way of nested for documents and arrays. BSON stores an array as a document with index keys, so
  // the same loop serves both; as_array only decides whether the keys are kept. The depth is 1 for
  // the outermost document and grows by one per level.
  Expected<json::Value, std::string> document(const bson_t* doc, int depth, bool as_array) {
    // Bounds the recursion, so that deeply nested data cannot exhaust the stack. The message
    // spells the limit out as a number, so it has to change together with the constant.
    if (depth > kMaxDocumentDepth)
      return fail(std::string("MongoDB returned a document nested more than 200 levels deep."));
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return fail(corrupt());
    json::Object object;
    json::Array array;
    while (bson_iter_next(&it)) {
      json::Value value = TAVOLK_TRY(element(&it, depth));
      if (as_array) {
        array.push_back(std::move(value));
      } else {
        // Keys get the same repair of invalid UTF-8 as string values, because they too end up in
        // JSON.
        object.set(utf8_text(bson_iter_key(&it), bson_iter_key_len(&it)), std::move(value));
      }
    }
    // bson_iter_next returns false both at the end and on damaged data. Only err_off tells the two
    // apart; without this test a broken document would be returned as a shorter one.
    if (it.err_off != 0) return fail(corrupt());
    if (as_array) return json::Value(std::move(array));
    return json::Value(std::move(object));
  }

 private:
  static std::string corrupt() { return "MongoDB returned a document that is not valid BSON."; }

  // Opens the embedded document or array as a view on the parent's bytes, without copying, so
  // child is usable only while the parent's buffer lives. bson_init_static also refuses a length
  // that disagrees with the one stored in the data.
  Expected<json::Value, std::string> nested(const bson_iter_t* it, int depth, bool as_array) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (as_array) {
      bson_iter_array(it, &length, &data);
    } else {
      bson_iter_document(it, &length, &data);
    }
    bson_t child;
    if (data == nullptr || !bson_init_static(&child, data, length)) return fail(corrupt());
    return document(&child, depth + 1, as_array);
  }

  // Picks the JSON form by BSON type. Strings, booleans, null, documents and arrays map to plain
  // JSON, while numbers are wrapped so that their exact type survives: an Int64 of 5 leaves as
  // {"$numberLong": "5"}, whereas a bare 5 would be read back as an Int32.
  Expected<json::Value, std::string> element(const bson_iter_t* it, int depth) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE: {
        double v = bson_iter_double(it);
        // NaN and the infinities have no JSON number form and must be handled before
        // canonical_double_text, which expects a finite value. parse_double_text knows these same
        // three spellings.
        if (std::isnan(v)) return wrapper("$numberDouble", "NaN");
        if (std::isinf(v)) return wrapper("$numberDouble", v > 0 ? "Infinity" : "-Infinity");
        // Subnormal values go out as a bare JSON number instead of wrapped text; append_number
        // stores a number of kind Double as a BSON double again.
        if (std::fpclassify(v) == FP_SUBNORMAL) return json::Value(v);
        return wrapper("$numberDouble", canonical_double_text(v));
      }
      case BSON_TYPE_UTF8: {
        std::uint32_t length = 0;
        const char* text = bson_iter_utf8(it, &length);
        return json::Value(utf8_text(text, length));
      }
      case BSON_TYPE_DOCUMENT: return nested(it, depth, false);
      case BSON_TYPE_ARRAY: return nested(it, depth, true);
      case BSON_TYPE_BINARY: {
        bson_subtype_t subtype;
        std::uint32_t length = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_binary(it, &subtype, &length, &data);
        char hex[3];
        // Always two lower-case digits, so subtype 4 becomes "04". The mask keeps the value to one
        // byte, which with the closing NUL fills the three characters of hex.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(subtype) & 0xffu);
        json::Object inner;
        inner.set("base64", base64_encode(data, length));
        inner.set("subType", std::string(hex));
        return wrapper("$binary", json::Value(std::move(inner)));
      }
      case BSON_TYPE_UNDEFINED: return wrapper("$undefined", true);
      case BSON_TYPE_OID: {
        // 24 hexadecimal digits for the 12 bytes, plus the NUL that bson_oid_to_string writes.
        char hex[25];
        bson_oid_to_string(bson_iter_oid(it), hex);
        return wrapper("$oid", std::string(hex));
      }
      case BSON_TYPE_BOOL: return json::Value(bson_iter_bool(it));
      case BSON_TYPE_DATE_TIME:
        // Milliseconds since 1970, negative for earlier dates. The number form covers the full
        // 64-bit range, while ISO text with a four-digit year would not.
        return wrapper("$date", wrapper("$numberLong", std::to_string(bson_iter_date_time(it))));
      case BSON_TYPE_NULL: return json::Value(nullptr);
      case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(it, &options);
        std::string sorted = options != nullptr ? options : "";
        // Puts the option letters in alphabetical order, as the reader does too, so "xi" and "ix"
        // give the same output.
        std::sort(sorted.begin(), sorted.end());
        json::Object inner;
        inner.set("pattern", utf8_text(pattern, std::strlen(pattern)));
        inner.set("options", utf8_text(sorted.data(), sorted.size()));
        return wrapper("$regularExpression", json::Value(std::move(inner)));
      }
      case BSON_TYPE_DBPOINTER: {
        std::uint32_t length = 0;
        const char* collection = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(it, &length, &collection, &oid);
        char hex[25];
        bson_oid_to_string(oid, hex);
        json::Object inner;
        inner.set("$ref", utf8_text(collection, length));
        inner.set("$id", wrapper("$oid", std::string(hex)));
        return wrapper("$dbPointer", json::Value(std::move(inner)));
      }
      case BSON_TYPE_CODE: {
        std::uint32_t length = 0;
        const char* code = bson_iter_code(it, &length);
        return wrapper("$code", utf8_text(code, length));
      }
      case BSON_TYPE_SYMBOL: {
        std::uint32_t length = 0;
        const char* symbol = bson_iter_symbol(it, &length);
        return wrapper("$symbol", utf8_text(symbol, length));
      }
      case BSON_TYPE_CODEWSCOPE: {
        std::uint32_t length = 0;
        std::uint32_t scope_length = 0;
        const std::uint8_t* scope_data = nullptr;
        const char* code = bson_iter_codewscope(it, &length, &scope_length, &scope_data);
        bson_t scope;
        // The scope is a complete BSON document of its own inside the element. It is converted
        // through document with depth + 1, so nested scopes count towards the same depth limit.
        if (scope_data == nullptr || !bson_init_static(&scope, scope_data, scope_length))
          return fail(corrupt());
        json::Object out;
        out.set("$code", utf8_text(code, length));
        out.set("$scope", TAVOLK_TRY(document(&scope, depth + 1, false)));
        return json::Value(std::move(out));
      }
      case BSON_TYPE_INT32: return wrapper("$numberInt", std::to_string(bson_iter_int32(it)));
      case BSON_TYPE_TIMESTAMP: {
        std::uint32_t t = 0;
        std::uint32_t i = 0;
        bson_iter_timestamp(it, &t, &i);
        json::Object inner;
        // Both halves are plain JSON numbers here, not wrapped ones, and the reader demands them
        // in that form.
        inner.set("t", t);
        inner.set("i", i);
        return wrapper("$timestamp", json::Value(std::move(inner)));
      }
      case BSON_TYPE_INT64: return wrapper("$numberLong", std::to_string(bson_iter_int64(it)));
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t value;
        bson_iter_decimal128(it, &value);
        char text[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&value, text);
        return wrapper("$numberDecimal", std::string(text));
      }
      case BSON_TYPE_MAXKEY: return wrapper("$maxKey", 1);
      case BSON_TYPE_MINKEY: return wrapper("$minKey", 1);
      // A type byte outside the BSON types handled above is treated as damaged data instead of
      // being skipped, so no field goes missing unnoticed.
      default: return fail(corrupt());
    }
  }
};

// ---------------------------------------------------------------------------------------
// Reader

Failure<ExtendedJsonError> invalid(std::string message) {
  // The returned Failure converts to the Expected of the calling method, so the reader can return
  // invalid(...) directly whatever its success type is.
  return fail(ExtendedJsonError{ReadFault::Invalid, std::move(message)});
}

// BSON keys, regular expression patterns and the like are stored as NUL-terminated strings. A NUL
// inside one would cut it short, so callers test for it and refuse the value.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Appends JavaScript code, with its scope or without, as a BSON element written out here:
// libbson's appenders take the code as a C string and would end it at a NUL, which the code,
// a BSON string, may hold.
void append_code(bson_t* parent, const char* k, int kl, std::string_view code,
                 const bson_t* scope) {
  // The element is a type byte, the key with its NUL, the code's length, and the code with its
  // NUL. With a scope, a total length comes before the code's length and the scope document
  // follows the code.
  std::string element;
  auto put_int32 = [&](std::size_t n) {
    // BSON integers are little-endian, so the lowest byte goes first whatever the byte order of
    // the machine.
    for (int i = 0; i < 4; ++i) element.push_back(static_cast<char>(n >> (8 * i) & 0xFF));
  };
  element.push_back(scope != nullptr ? '\x0F' : '\x0D');
  element.append(k, static_cast<std::size_t>(kl));
  element.push_back('\0');
  // The total counts its own four bytes, the code's length field, the code, its NUL and the scope.
  // Code "x" with an empty scope of 5 bytes gives 4 + 4 + 1 + 1 + 5 = 15.
  if (scope != nullptr) put_int32(4 + 4 + code.size() + 1 + scope->len);
  // The stored length of a BSON string includes its closing NUL.
  put_int32(code.size() + 1);
  element.append(code);
  element.push_back('\0');
  if (scope != nullptr)
    element.append(reinterpret_cast<const char*>(bson_get_data(scope)), scope->len);
  // A document of that one element, whose elements bson_concat appends.
  std::string document;
  // Length field, element and closing zero byte. For key "a" and code "x" without scope the
  // element has 9 bytes, so the document has 14.
  const std::size_t size = 4 + element.size() + 1;
  for (int i = 0; i < 4; ++i) document.push_back(static_cast<char>(size >> (8 * i) & 0xFF));
  document += element;
  document.push_back('\0');
  bson_t one;
  if (bson_init_static(&one, reinterpret_cast<const std::uint8_t*>(document.data()), size))
    bson_concat(parent, &one);
}

// Accepts the text only if all of it is a decimal integer within the range of Int. from_chars
// skips no blanks, reports overflow as an error and stops at the first foreign character, so " 5",
// "5x" and, for 32 bits, "2147483648" all give nullopt.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
  Int value{};
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON integer that fits `Int`, or nothing (fractions, exponents and texts included).
template <class Int>
std::optional<Int> json_integer(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const json::Number& n = value.as_number();
  if (n.kind() == json::Number::Kind::Unsigned) {
    // Compared in 64 bits before narrowing; a cast first would let 4294967296 pass as 0 for a
    // 32-bit type.
    if (n.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::nullopt;
    return static_cast<Int>(n.as_unsigned());
  }
  if (n.kind() == json::Number::Kind::Signed) {
    // Only the lower bound is tested, which is enough as long as the Signed kind stands for
    // negative numbers. For an unsigned Int the minimum is 0, so -1 is refused.
    if (n.as_signed() < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
      return std::nullopt;
    return static_cast<Int>(n.as_signed());
  }
  return std::nullopt;
}

// Takes the three special names in exactly this spelling, and otherwise a finite decimal number.
// Text that overflows a double, such as "1e999", is refused instead of becoming infinity.
std::optional<double> parse_double_text(const std::string& text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text.empty()) return std::nullopt;
  // strtod alone would also accept leading blanks, hexadecimal floats and its own spellings of
  // infinity and NaN. This filter keeps them out, and the check of end below then catches digits
  // in a wrong arrangement, such as "1-2".
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Counts days from 1970-01-01 in the Gregorian calendar, negative before it. The year is taken to
// begin in March, so a leap day falls at its end and needs no special case. For 1970-01-01, y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: January of
  // year 0 has y = -1 and belongs to era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table; parse_iso_date checks that before calling.
// Century years are leap years only when divisible by 400, so 2000 is one and 1900 is not.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Keeps the reasons for a refused date apart, so that append_wrapper can name the exact problem
// for the last two and fall back to its general message for Malformed.
enum class DateFault : std::uint8_t { Malformed, NoSuchDay, LeapSecond };

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM|+HHMM|-HHMM)" as milliseconds since 1970.
// A well-formed text naming a day its month does not have (2024-02-30) is NoSuchDay; one
// naming second 60 is LeapSecond: a date counts milliseconds without leap seconds, so it
// cannot hold one, and moving it to the next minute would store another time than the one
// written.
Expected<std::int64_t, DateFault> parse_iso_date(std::string_view s) {
  const auto malformed = [] { return fail(DateFault::Malformed); };
  // Reads exactly count digits at a fixed position; text that is too short or holds another
  // character gives nullopt.
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<unsigned> {
    if (at + count > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      char c = s[at + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  // This must come before the separators are tested: a successful read of the seconds proves at
  // least 19 characters, so the indexes used next are in range.
  if (!year || !month || !day || !hour || !minute || !second) return malformed();
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return malformed();
  // Days up to 31 and second 60 pass here on purpose. They are looked at again once the rest of
  // the text has proved well formed, so that they get their own fault.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return malformed();
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the third are read but dropped, so the time is cut to whole milliseconds and
      // not rounded: ".1239" gives 123.
      if (at - start < 3) millis = millis * 10 + (s[at] - '0');
      ++at;
    }
    if (at == start) return malformed();
    // Scales short fractions up to milliseconds: ".5" is read as 5 and becomes 500.
    for (std::size_t k = at - start; k < 3; ++k) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '-' ? -1 : 1;
    ++at;
    auto oh = digits(at, 2);
    if (!oh) return malformed();
    at += 2;
    // The colon is optional, which admits both +02:00 and +0200.
    if (at < s.size() && s[at] == ':') ++at;
    auto om = digits(at, 2);
    if (!om || *oh > 23 || *om > 59) return malformed();
    at += 2;
    offset_minutes = sign * static_cast<std::int64_t>(*oh * 60 + *om);
  } else {
    return malformed();
  }
  // Anything left after the zone makes the text malformed.
  if (at != s.size()) return malformed();
  // The day is checked before the second, so 2024-02-30T23:59:60Z is reported as a missing day.
  if (*day > days_in_month(*year, *month)) return fail(DateFault::NoSuchDay);
  if (*second == 60) return fail(DateFault::LeapSecond);
  std::int64_t days = days_from_civil(*year, *month, *day);
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  // The offset is subtracted because local time runs ahead of UTC by it: 1970-01-01T02:00:00+02:00
  // gives 7200 - 120 * 60 = 0. The fraction is added also before 1970, so 1969-12-31T23:59:59.250Z
  // is -1000 + 250 = -750.
  return (seconds - offset_minutes * 60) * 1000 + millis;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after is_hex has accepted the character. Setting bit 0x20 turns upper-case letters
// into lower case, so 'F' and 'f' both give 15.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The 16 bytes of a UUID in its 36-character text form, 8-4-4-4-12 hexadecimal digits of
// either case joined by hyphens; nothing for any other text.
std::optional<std::array<std::uint8_t, 16>> uuid_bytes(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens must stand at the four positions and nowhere else that the loop visits; the test
    // fails in both directions.
    if (hyphen != (text[i] == '-')) return std::nullopt;
    if (hyphen) continue;
    // Each group has an even number of digits, so a pair never spans a hyphen position, and the
    // last pair starts at index 34, which keeps i + 1 within the text.
    if (!is_hex(text[i]) || !is_hex(text[i + 1])) return std::nullopt;
    bytes[at++] = static_cast<std::uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1]));
    // Skips the second digit of the pair; together with the loop's own step i moves on by two.
    ++i;
  }
  return bytes;
}

// A single one of these keys makes append treat the whole object as a wrapper. Companion keys such
// as "$scope", "$type", "$ref" and "$id" are absent, so an object like {"$ref": ..., "$id": ...}
// remains an ordinary document. A new wrapper needs an entry here as well as a branch in
// append_wrapper.
constexpr std::string_view kWrapperKeys[] = {
    "$oid",           "$symbol", "$numberInt", "$numberLong", "$numberDouble",
    "$numberDecimal", "$binary", "$code",      "$timestamp",  "$regularExpression",
    "$dbPointer",     "$date",   "$minKey",    "$maxKey",     "$undefined",
    "$uuid"};

bool is_wrapper_key(std::string_view key) {
  return std::find(std::begin(kWrapperKeys), std::end(kWrapperKeys), key) != std::end(kWrapperKeys);
}

// A copy, so that texts handed to libbson end in the NUL it expects.
std::optional<std::string> string_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// True when `object` holds exactly `keys` (in any order).
bool has_exactly(const json::Object& object, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of each key leaves no room for a further member, provided the
  // keys passed in are distinct.
  if (object.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// Turns JSON values into BSON elements. append handles plain JSON and recurses into arrays and
// documents, and append_wrapper handles objects that carry a wrapper key.
class Reader {
 public:
  // Adds value to parent under key. On an error the parent may already hold elements written
  // before the fault was found, so the caller has to discard it instead of using it further.
  Expected<void, ExtendedJsonError> append(bson_t* parent, std::string_view key,
                                           const json::Value& value) {
    if (has_nul(key)) return invalid("Field names cannot contain NUL characters");
    const char* k = key.data();
    // The length travels with the pointer because key is a view that need not end in a NUL.
    const int kl = static_cast<int>(key.size());
    switch (value.type()) {
      case json::Value::Type::Null: bson_append_null(parent, k, kl); return {};
      case json::Value::Type::Bool: bson_append_bool(parent, k, kl, value.as_bool()); return {};
      case json::Value::Type::String: {
        std::string_view s = value.as_string();
        // The length is passed explicitly, so a NUL inside the text is stored as part of it.
        bson_append_utf8(parent, k, kl, s.data(), static_cast<int>(s.size()));
        return {};
      }
      case json::Value::Type::Number: append_number(parent, k, kl, value.as_number()); return {};
      case json::Value::Type::Array: {
        bson_t child;
        bson_append_array_begin(parent, k, kl, &child);
        std::size_t index = 0;
        for (const json::Value& element : value.as_array()) {
          // BSON arrays are documents with the keys "0", "1", "2" and so on, in order.
          auto appended = append(&child, std::to_string(index++), element);
          if (!appended) {
            // A child that was begun must be ended before the parent is used or released, so the
            // error path closes it too.
            bson_append_array_end(parent, &child);
            return appended;
          }
        }
        bson_append_array_end(parent, &child);
        return {};
      }
      case json::Value::Type::Object: {
        const json::Object& object = value.as_object();
        // Looks at all members, not just the first, so {"a": 1, "$oid": "..."} reaches
        // append_wrapper and is refused there instead of being stored as an ordinary document.
        for (const auto& member : object) {
          if (is_wrapper_key(member.first)) return append_wrapper(parent, k, kl, object);
        }
        bson_t child;
        bson_append_document_begin(parent, k, kl, &child);
        for (const auto& member : object) {
          auto appended = append(&child, member.first, member.second);
          if (!appended) {
            bson_append_document_end(parent, &child);
            return appended;
          }
        }
        bson_append_document_end(parent, &child);
        return {};
      }
    }
    return {};
  }

 private:
  // Relaxed numbers: integers keep the narrowest of Int32 and Int64 that holds them; larger
  // integers, fractions and exponents become doubles.
  static void append_number(bson_t* parent, const char* k, int kl, const json::Number& n) {
    switch (n.kind()) {
      case json::Number::Kind::Unsigned:
        // 2147483647 is stored as Int32 and 2147483648 as Int64. From 9223372036854775808 on, the
        // value becomes a double and may lose its low digits.
        if (n.as_unsigned() <= static_cast<std::uint64_t>(INT32_MAX)) {
          bson_append_int32(parent, k, kl, static_cast<std::int32_t>(n.as_unsigned()));
        } else if (n.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
          bson_append_int64(parent, k, kl, static_cast<std::int64_t>(n.as_unsigned()));
        } else {
          bson_append_double(parent, k, kl, static_cast<double>(n.as_unsigned()));
        }
        return;
      case json::Number::Kind::Signed:
        if (n.as_signed() >= INT32_MIN) {
          bson_append_int32(parent, k, kl, static_cast<std::int32_t>(n.as_signed()));
        } else {
          bson_append_int64(parent, k, kl, n.as_signed());
        }
        return;
      case json::Number::Kind::Double: bson_append_double(parent, k, kl, n.as_double()); return;
    }
  }

  // Tries the wrapper shapes one after another. Each match appends exactly one element or returns
  // an error and falls through to no other shape. Key and length belong together: k may lack a
  // closing NUL, which is why messages build a string from both.
  Expected<void, ExtendedJsonError> append_wrapper(bson_t* parent, const char* k, int kl,
                                                   const json::Object& o) {
    if (has_exactly(o, {"$oid"})) {
      std::optional<std::string> hex = string_member(o, "$oid");
      // bson_oid_init_from_string does not report bad input, so length and digits are checked
      // before it is called.
      if (!hex || hex->size() != 24 || !std::all_of(hex->begin(), hex->end(), is_hex))
        return invalid("$oid must be a string of 24 hexadecimal digits");
      bson_oid_t oid;
      bson_oid_init_from_string(&oid, hex->c_str());
      bson_append_oid(parent, k, kl, &oid);
      return {};
    }
    if (has_exactly(o, {"$symbol"})) {
      std::optional<std::string> s = string_member(o, "$symbol");
      if (!s) return invalid("$symbol must be a string");
      bson_append_symbol(parent, k, kl, s->data(), static_cast<int>(s->size()));
      return {};
    }
    if (has_exactly(o, {"$numberInt"})) {
      std::optional<std::string> s = string_member(o, "$numberInt");
      auto v = s.has_value() ? parse_integer<std::int32_t>(*s) : std::nullopt;
      if (!v) return invalid("$numberInt must be a string holding a 32-bit integer");
      bson_append_int32(parent, k, kl, *v);
      return {};
    }
    if (has_exactly(o, {"$numberLong"})) {
      std::optional<std::string> s = string_member(o, "$numberLong");
      auto v = s.has_value() ? parse_integer<std::int64_t>(*s) : std::nullopt;
      if (!v) return invalid("$numberLong must be a string holding a 64-bit integer");
      bson_append_int64(parent, k, kl, *v);
      return {};
    }
    if (has_exactly(o, {"$numberDouble"})) {
      std::optional<std::string> s = string_member(o, "$numberDouble");
      auto v = s.has_value() ? parse_double_text(*s) : std::nullopt;
      if (!v) return invalid("$numberDouble must be a string holding a decimal number");
      bson_append_double(parent, k, kl, *v);
      return {};
    }
    if (has_exactly(o, {"$numberDecimal"})) {
      std::optional<std::string> s = string_member(o, "$numberDecimal");
      bson_decimal128_t value;
      // The conversion reads up to the first NUL, so without has_nul a text with a valid number
      // before a NUL would be accepted.
      if (!s || has_nul(*s) || !bson_decimal128_from_string(s->c_str(), &value))
        return invalid("$numberDecimal must be a string holding a decimal number");
      bson_append_decimal128(parent, k, kl, &value);
      return {};
    }
    // Two shapes are accepted: {"$binary": {"base64": ..., "subType": ...}} and the older
    // {"$binary": ..., "$type": ...}, where both members are strings.
    if (has_exactly(o, {"$binary"}) || has_exactly(o, {"$binary", "$type"})) {
      std::optional<std::string> base64;
      std::optional<std::string> subtype;
      const json::Value* binary = o.find("$binary");
      if (o.size() == 1 && binary->is_object() &&
          has_exactly(binary->as_object(), {"base64", "subType"})) {
        base64 = string_member(binary->as_object(), "base64");
        subtype = string_member(binary->as_object(), "subType");
      } else if (o.size() == 2) {
        base64 = string_member(o, "$binary");
        subtype = string_member(o, "$type");
      }
      // A wrong shape leaves base64 or subtype unset and ends here as well. One or two digits keep
      // the subtype within a byte, and strtoul then cannot meet a sign or prefix: "80" becomes
      // 128.
      if (!base64 || !subtype || subtype->empty() || subtype->size() > 2 ||
          !std::all_of(subtype->begin(), subtype->end(), is_hex))
        return invalid(
            "$binary must hold a base64 string and a subType of one or two hexadecimal digits");
      auto data = base64_decode(*base64);
      if (!data) return invalid("$binary holds text that is not base64");
      auto type = static_cast<bson_subtype_t>(std::strtoul(subtype->c_str(), nullptr, 16));
      bson_append_binary(parent, k, kl, type, reinterpret_cast<const std::uint8_t*>(data->data()),
                         static_cast<std::uint32_t>(data->size()));
      return {};
    }
    if (has_exactly(o, {"$code"})) {
      std::optional<std::string> code = string_member(o, "$code");
      if (!code) return invalid("$code must be a string");
      append_code(parent, k, kl, *code, nullptr);
      return {};
    }
    if (has_exactly(o, {"$code", "$scope"})) {
      std::optional<std::string> code = string_member(o, "$code");
      if (!code) return invalid("$code must be a string");
      // Reads the scope into a document of its own, so wrappers inside it are converted too. It
      // must live until append_code has taken its bytes.
      auto scope = read_extended_document(*o.find("$scope"));
      if (!scope) {
        // NotDocument carries no message and describes the scope only. Passed on unchanged, it
        // would look as if the outer value were not a document.
        if (scope.error().fault == ReadFault::NotDocument)
          return invalid("$scope must be a document");
        return fail(std::move(scope).error());
      }
      append_code(parent, k, kl, *code, scope->get());
      return {};
    }
    if (has_exactly(o, {"$timestamp"})) {
      const json::Value* ts = o.find("$timestamp");
      std::optional<std::uint32_t> t, i;
      if (ts->is_object() && has_exactly(ts->as_object(), {"t", "i"})) {
        t = json_integer<std::uint32_t>(*ts->find("t"));
        i = json_integer<std::uint32_t>(*ts->find("i"));
      }
      // A wrong shape, a negative number, a fraction or a value above 4294967295 leaves t or i
      // unset.
      if (!t || !i) return invalid("$timestamp must hold t and i as unsigned 32-bit integers");
      bson_append_timestamp(parent, k, kl, *t, *i);
      return {};
    }
    if (has_exactly(o, {"$regularExpression"})) {
      const json::Value* re = o.find("$regularExpression");
      std::optional<std::string> pattern;
      std::optional<std::string> options;
      if (re->is_object() && has_exactly(re->as_object(), {"pattern", "options"})) {
        pattern = string_member(re->as_object(), "pattern");
        options = string_member(re->as_object(), "options");
      }
      // BSON stores the pattern as a C string, so a NUL in it is refused; the options get the same
      // treatment in the loop below.
      if (!pattern || !options || has_nul(*pattern))
        return invalid("$regularExpression must hold a pattern and options as strings");
      std::string sorted = *options;
      std::sort(sorted.begin(), sorted.end());
      for (char c : sorted) {
        // strchr finds the terminating NUL of the letter list too, so '\0' needs its own test.
        if (std::strchr("ilmsux", c) == nullptr || c == '\0')
          return invalid("$regularExpression options may only hold the letters i, l, m, s, u, x");
      }
      bson_append_regex(parent, k, kl, pattern->c_str(), sorted.c_str());
      return {};
    }
    if (has_exactly(o, {"$dbPointer"})) {
      const json::Value* p = o.find("$dbPointer");
      std::optional<std::string> ref;
      std::optional<std::string> hex;
      if (p->is_object() && has_exactly(p->as_object(), {"$ref", "$id"})) {
        ref = string_member(p->as_object(), "$ref");
        const json::Value* id = p->as_object().find("$id");
        if (id->is_object() && has_exactly(id->as_object(), {"$oid"}))
          hex = string_member(id->as_object(), "$oid");
      }
      // An $id that is not an object with just $oid leaves hex unset, so it is refused here with
      // the other faults.
      if (!ref || has_nul(*ref) || !hex || hex->size() != 24 ||
          !std::all_of(hex->begin(), hex->end(), is_hex))
        return invalid("$dbPointer must hold $ref as a string and $id as an $oid");
      bson_oid_t oid;
      bson_oid_init_from_string(&oid, hex->c_str());
      bson_append_dbpointer(parent, k, kl, ref->c_str(), &oid);
      return {};
    }
    if (has_exactly(o, {"$date"})) {
      const json::Value* d = o.find("$date");
      std::optional<std::int64_t> millis;
      // The number form takes milliseconds as text, so {"$numberLong": "-750"} is a date shortly
      // before 1970.
      if (d->is_object() && has_exactly(d->as_object(), {"$numberLong"})) {
        std::optional<std::string> s = string_member(d->as_object(), "$numberLong");
        if (s.has_value()) millis = parse_integer<std::int64_t>(*s);
      } else if (d->is_string()) {
        // Relaxed form: ISO-8601 text. A bare number is neither form.
        auto parsed = parse_iso_date(d->as_string());
        if (!parsed && parsed.error() == DateFault::NoSuchDay)
          return invalid("$date of field \"" + std::string(k, static_cast<std::size_t>(kl)) +
                         "\" names a day that does not exist: " + std::string(d->as_string()));
        if (!parsed && parsed.error() == DateFault::LeapSecond)
          return invalid(
              "$date of field \"" + std::string(k, static_cast<std::size_t>(kl)) +
              "\" names a leap second, which a date cannot hold: " + std::string(d->as_string()));
        if (parsed) millis = *parsed;
      }
      // Reached without a value for malformed text, a bad $numberLong and any other JSON type.
      if (!millis)
        return invalid("$date must hold an ISO-8601 date or {\"$numberLong\": \"milliseconds\"}");
      bson_append_date_time(parent, k, kl, *millis);
      return {};
    }
    if (has_exactly(o, {"$uuid"})) {
      // Extended JSON v2's UUID form: binary subtype 4 on the wire.
      const json::Value* u = o.find("$uuid");
      auto bytes = u->is_string() ? uuid_bytes(u->as_string()) : std::nullopt;
      if (!bytes)
        return invalid("$uuid of field \"" + std::string(k, static_cast<std::size_t>(kl)) +
                       "\" must be a string of 32 hexadecimal digits in groups of 8, 4, 4, 4 "
                       "and 12 joined by hyphens");
      bson_append_binary(parent, k, kl, BSON_SUBTYPE_UUID, bytes->data(),
                         static_cast<std::uint32_t>(bytes->size()));
      return {};
    }
    if (has_exactly(o, {"$minKey"}) || has_exactly(o, {"$maxKey"})) {
      bool min = o.contains("$minKey");
      // Only the bare number 1 is accepted, the form the writer produces; the text "1" is not.
      auto one = json_integer<std::int64_t>(*o.find(min ? "$minKey" : "$maxKey"));
      if (!one || *one != 1) return invalid(min ? "$minKey must be 1" : "$maxKey must be 1");
      if (min) {
        bson_append_minkey(parent, k, kl);
      } else {
        bson_append_maxkey(parent, k, kl);
      }
      return {};
    }
    if (has_exactly(o, {"$undefined"})) {
      const json::Value* u = o.find("$undefined");
      if (!u->is_bool() || !u->as_bool()) return invalid("$undefined must be true");
      bson_append_undefined(parent, k, kl);
      return {};
    }
    // Gets here when a wrapper key stands with members that fit none of the shapes above, such as
    // {"$oid": "...", "x": 1}. The first wrapper key found is named in the message.
    for (const auto& member : o) {
      if (is_wrapper_key(member.first))
        return invalid(member.first + " must be the only key of its object");
    }
    return invalid("Invalid Extended JSON value");
  }
};

}  // namespace

std::string canonical_double_text(double value) {
  // The shortest digits in plain notation, whole values with a fraction of zero.
  std::string out = plain_decimal(value);
  // Marks whole values as doubles, so digits of "5" become "5.0". NaN and infinities must be
  // sorted out by the caller, as Writer does.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

Expected<json::Value, std::string> canonical_document(const bson_t* document) {
  // Counts the outermost document as level 1 of the depth limit.
  return Writer().document(document, 1, false);
}

Expected<void, ExtendedJsonError> append_extended_value(bson_t* parent, std::string_view key,
                                                        const json::Value& value) {
  return Reader().append(parent, key, value);
}

// Converts a JSON object into a BSON document of its own. The value is first appended to a
// temporary holder under the key "v", so the same code that reads fields also reads the top level,
// wrappers included.
Expected<Bson, ExtendedJsonError> read_extended_document(const json::Value& value) {
  if (!value.is_object()) return fail(ExtendedJsonError{ReadFault::NotDocument, ""});
  Bson holder;
  TAVOLK_CHECK(append_extended_value(holder.get(), "v", value));
  bson_iter_t it;
  // A JSON object need not end up as a document: {"$oid": "..."} becomes an ObjectId and is
  // reported as NotDocument, just like a value that was no object to begin with.
  if (!bson_iter_init_find(&it, holder.get(), "v") || !BSON_ITER_HOLDS_DOCUMENT(&it))
    return fail(ExtendedJsonError{ReadFault::NotDocument, ""});
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  bson_t view;
  bson_init_static(&view, data, length);
  // The view points into the buffer of holder, which is destroyed on return, so the returned Bson
  // must have bytes of its own.
  return Bson(&view);
}

}  // namespace tavolk::mongodb
