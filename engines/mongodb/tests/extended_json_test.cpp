// The engine's own canonical Extended JSON writer and reader: every BSON type as text, the
// number edges libbson 1.23 gets wrong, and the reader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "extended_json.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::mongodb {
namespace {

// Builds a one-field document {"v": <value>} with `append`, and answers its text.
template <class Append>
std::string written(Append append) {
  // The callback receives an empty document and must add its value under the key v, because the
  // expected texts are written for that key.
  Bson document;
  append(document);
  auto value = canonical_document(document.get());
  EXPECT_TRUE(value.has_value());
  // EXPECT_TRUE records a failure but does not stop the function, so the result is tested again
  // before it is read.
  return value ? json::write(*value) : "";
}

// One row of the writer's table: a label for failure messages, a callback that appends the value
// under v, and the exact text expected for the whole document.
struct TypeCase {
  const char* name;
  std::function<void(Bson& document)> append;
  const char* text;
};

// The BSON type decides the wrapper, not the size of the number: an int32 gives $numberInt and an
// int64 gives $numberLong. Strings, booleans and null need no wrapper, since JSON has them
// already.
TEST(ExtendedJsonWriter, EveryTypeAsCanonicalText) {
  // The rows that use these locals capture them by reference. That holds because the callbacks run
  // in the loop at the end of this same test.
  const std::uint8_t bytes[] = {0x01, 0x02, 0xff};
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1d7c3e9a1b2c3d4e5f6a7b");
  bson_decimal128_t decimal;
  bson_decimal128_from_string("1234.5678", &decimal);
  const std::vector<TypeCase> cases = {
      {"int32 0",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_INT32(d, "v", 0);
       },
       R"({"v":{"$numberInt":"0"}})"},
      {"int32 2^31-1",
       [](Bson& b) {
         bson_t* d = b.get();
         // The largest int32. Together with the smallest one below it covers both ends of the
         // range, where a wrong conversion would flip the sign.
         BSON_APPEND_INT32(d, "v", 2147483647);
       },
       R"({"v":{"$numberInt":"2147483647"}})"},
      {"int32 -2^31",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_INT32(d, "v", INT32_MIN);
       },
       R"({"v":{"$numberInt":"-2147483648"}})"},
      {"int64 2^31",
       [](Bson& b) {
         bson_t* d = b.get();
         // One past the largest int32, so a writer that narrowed the value to 32 bits would be
         // caught here.
         BSON_APPEND_INT64(d, "v", 2147483648LL);
       },
       R"({"v":{"$numberLong":"2147483648"}})"},
      {"int64 2^63-1",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_INT64(d, "v", INT64_MAX);
       },
       R"({"v":{"$numberLong":"9223372036854775807"}})"},
      {"int64 -2^63",
       [](Bson& b) {
         bson_t* d = b.get();
         // The smallest int64 has no positive counterpart in 64 bits, so a writer that negated it
         // before printing the digits would overflow.
         BSON_APPEND_INT64(d, "v", INT64_MIN);
       },
       R"({"v":{"$numberLong":"-9223372036854775808"}})"},
      {"double 2^64",
       [](Bson& b) {
         bson_t* d = b.get();
         // The exact value is 18446744073709551616, but 17 digits are enough to read the same
         // double back. The text is 18446744073709552 followed by zeros up to the full length,
         // then .0.
         BSON_APPEND_DOUBLE(d, "v", 18446744073709551616.0);
       },
       R"({"v":{"$numberDouble":"18446744073709552000.0"}})"},
      {"double 0.1",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", 0.1);
       },
       R"({"v":{"$numberDouble":"0.1"}})"},
      {"double 1e21",
       [](Bson& b) {
         bson_t* d = b.get();
         // Large values are written out in full and not with an exponent: a 1, 21 zeros and .0.
         BSON_APPEND_DOUBLE(d, "v", 1e21);
       },
       R"({"v":{"$numberDouble":"1000000000000000000000.0"}})"},
      {"double 1.0",
       [](Bson& b) {
         bson_t* d = b.get();
         // A whole number keeps .0, so its text still reads as a double and not as an integer.
         BSON_APPEND_DOUBLE(d, "v", 1.0);
       },
       R"({"v":{"$numberDouble":"1.0"}})"},
      {"double 0.5",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", 0.5);
       },
       R"({"v":{"$numberDouble":"0.5"}})"},
      {"double 0.0",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", 0.0);
       },
       R"({"v":{"$numberDouble":"0.0"}})"},
      {"double -0.0",
       [](Bson& b) {
         bson_t* d = b.get();
         // Negative zero compares equal to zero, so the sign has to be taken from the value itself
         // and not from a test for less than zero.
         BSON_APPEND_DOUBLE(d, "v", -0.0);
       },
       R"({"v":{"$numberDouble":"-0.0"}})"},
      {"double 1e-7",
       [](Bson& b) {
         bson_t* d = b.get();
         // Small values are also written without an exponent, with the zeros after the point
         // spelled out.
         BSON_APPEND_DOUBLE(d, "v", 1e-7);
       },
       R"({"v":{"$numberDouble":"0.0000001"}})"},
      {"double -123.456",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", -123.456);
       },
       R"({"v":{"$numberDouble":"-123.456"}})"},
      {"double NaN",
       [](Bson& b) {
         bson_t* d = b.get();
         // JSON has no number for NaN or the infinities. They travel as words inside the
         // $numberDouble string.
         BSON_APPEND_DOUBLE(d, "v", std::numeric_limits<double>::quiet_NaN());
       },
       R"({"v":{"$numberDouble":"NaN"}})"},
      {"double Infinity",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", std::numeric_limits<double>::infinity());
       },
       R"({"v":{"$numberDouble":"Infinity"}})"},
      {"double -Infinity",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", -std::numeric_limits<double>::infinity());
       },
       R"({"v":{"$numberDouble":"-Infinity"}})"},
      {"double subnormal",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DOUBLE(d, "v", 5e-324);
       },
       R"({"v":5e-324})"},
      {"string",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_UTF8(d, "v", "a\"b\n");
       },
       R"({"v":"a\"b\n"})"},
      {"string with NUL",
       [](Bson& b) {
         bson_t* d = b.get();
         // The length 3 is passed explicitly because BSON_APPEND_UTF8 measures its text with
         // strlen and would stop at the NUL. The 1 is the length of the key.
         bson_append_utf8(d, "v", 1, "a\0b", 3);
       },
       R"({"v":"a\u0000b"})"},
      {"invalid UTF-8",
       [](Bson& b) {
         bson_t* d = b.get();
         // The byte 0xFF cannot occur in UTF-8. The writer puts U+FFFD, the three bytes EF BF BD,
         // in its place and does not refuse the document, so the result is still valid JSON text.
         bson_append_utf8(d, "v", 1, "a\xff", 2);
       },
       "{\"v\":\"a\xEF\xBF\xBD\"}"},
      {"bool",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_BOOL(d, "v", true);
       },
       R"({"v":true})"},
      {"null",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_NULL(d, "v");
       },
       R"({"v":null})"},
      {"undefined",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_UNDEFINED(d, "v");
       },
       R"({"v":{"$undefined":true}})"},
      {"object id",
       [&](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_OID(d, "v", &oid);
       },
       R"({"v":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"}})"},
      {"date",
       [](Bson& b) {
         bson_t* d = b.get();
         // Dates are signed 64-bit counts of milliseconds since 1970. This one is
         // 2023-11-14T22:13:20.123Z, which the reader's table parses back to the same number.
         BSON_APPEND_DATE_TIME(d, "v", 1700000000123);
       },
       R"({"v":{"$date":{"$numberLong":"1700000000123"}}})"},
      {"date before 1970",
       [](Bson& b) {
         bson_t* d = b.get();
         // One millisecond before 1970 must stay -1. Reading the count as unsigned would turn it
         // into a huge date.
         BSON_APPEND_DATE_TIME(d, "v", -1);
       },
       R"({"v":{"$date":{"$numberLong":"-1"}}})"},
      {"binary",
       [&](Bson& b) {
         bson_t* d = b.get();
         // The bytes 01 02 FF become AQL/ in base64, and the subtype is written as two hexadecimal
         // digits. Three bytes under the UUID subtype are written as they are: the writer does not
         // insist on the 16 bytes of a real UUID.
         BSON_APPEND_BINARY(d, "v", BSON_SUBTYPE_UUID, bytes, 3);
       },
       R"({"v":{"$binary":{"base64":"AQL/","subType":"04"}}})"},
      {"regex with sorted options",
       [](Bson& b) {
         bson_t* d = b.get();
         // The options are given as xmi and expected as imx, since Extended JSON wants them in
         // alphabetical order.
         BSON_APPEND_REGEX(d, "v", "^a.*", "xmi");
       },
       R"({"v":{"$regularExpression":{"pattern":"^a.*","options":"imx"}}})"},
      {"timestamp",
       [](Bson& b) {
         bson_t* d = b.get();
         // Both parts of a timestamp are unsigned 32-bit numbers, written bare and not as strings.
         // The largest value is used for t because a signed conversion would print it as -1.
         BSON_APPEND_TIMESTAMP(d, "v", 4294967295u, 7);
       },
       R"({"v":{"$timestamp":{"t":4294967295,"i":7}}})"},
      {"decimal128",
       [&](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DECIMAL128(d, "v", &decimal);
       },
       R"({"v":{"$numberDecimal":"1234.5678"}})"},
      {"code",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_CODE(d, "v", "function(){}");
       },
       R"({"v":{"$code":"function(){}"}})"},
      {"symbol",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_SYMBOL(d, "v", "sym");
       },
       R"({"v":{"$symbol":"sym"}})"},
      {"min key",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_MINKEY(d, "v");
       },
       R"({"v":{"$minKey":1}})"},
      {"max key",
       [](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_MAXKEY(d, "v");
       },
       R"({"v":{"$maxKey":1}})"},
      {"db pointer",
       [&](Bson& b) {
         bson_t* d = b.get();
         BSON_APPEND_DBPOINTER(d, "v", "db.c", &oid);
       },
       R"({"v":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"}}}})"},
      {"nested document and array keep their order",
       [](Bson& b) {
         bson_t* d = b.get();
         bson_t child, array;
         // The child is written into its parent's buffer, so the parent must not be appended to
         // until the child is closed. The array is therefore ended first and the document after
         // it.
         BSON_APPEND_DOCUMENT_BEGIN(d, "v", &child);
         BSON_APPEND_INT32(&child, "z", 1);
         BSON_APPEND_ARRAY_BEGIN(&child, "a", &array);
         // BSON stores an array as a document keyed 0, 1 and so on, and these calls supply the
         // keys by hand. The writer drops them and keeps only the order.
         BSON_APPEND_BOOL(&array, "0", false);
         BSON_APPEND_UTF8(&array, "1", "x");
         bson_append_array_end(&child, &array);
         bson_append_document_end(d, &child);
       },
       R"({"v":{"z":{"$numberInt":"1"},"a":[false,"x"]}})"},
  };
  // Each row builds a fresh document, so a failure in one cannot affect the next.
  for (const TypeCase& c : cases) EXPECT_EQ(written(c.append), c.text) << c.name;
}

TEST(ExtendedJsonWriter, CodeWithScope) {
  // The scope is a complete document of its own. Its values go through the same canonical form, so
  // the 1 comes out inside a $numberInt wrapper.
  Bson scope;
  BSON_APPEND_INT32(scope.get(), "x", 1);
  EXPECT_EQ(written([&](Bson& b) {
              bson_t* d = b.get();
              BSON_APPEND_CODE_WITH_SCOPE(d, "v", "f", scope.get());
            }),
            R"({"v":{"$code":"f","$scope":{"x":{"$numberInt":"1"}}}})");
}

TEST(ExtendedJsonWriter, ShortestRoundTripDigits) {
  // The values include the smallest normal double, the largest finite one and 2^53 + 1. That last
  // literal has no exact double and is rounded to 9007199254740992 before the test begins.
  for (double value : {0.1, 1.0 / 3.0, 123456789.125, 2.2250738585072014e-308,
                       1.7976931348623157e308, 9007199254740993.0, 1e21, 1e22, 4.35}) {
    const std::string text = canonical_double_text(value);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // Exact equality is intended: the text must read back as the very same double, not as one
    // close to it.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
  // The round trip alone would also accept needlessly long digits, so these two lines fix the
  // shortest form.
  EXPECT_EQ(canonical_double_text(4.35), "4.35");
  EXPECT_EQ(canonical_double_text(1.0 / 3.0), "0.3333333333333333");
}

TEST(ExtendedJsonWriter, RefusesNestingBeyondTheLimitWithoutRecursingFurther) {
  // 100,000 levels {"a": {"a": ...}} would overflow the stack of a writer that walked them
  // all. Level k (the empty innermost document is level 0) is 5 + 8k bytes long.
  constexpr std::uint32_t kLevels = 100000;
  // The document is assembled byte by byte. Each level adds 4 bytes of length, 1 of type, 2 for
  // the key and its NUL, and 1 terminator, so level 1 has 13 bytes and the outermost has 800005.
  std::vector<std::uint8_t> bytes;
  // Runs from the outermost level inwards, because a document's length and its key stand before
  // the document it contains.
  for (std::uint32_t k = kLevels; k >= 1; --k) {
    const std::uint32_t size = 5 + 8 * k;
    // BSON lengths are little-endian, so the lowest byte is pushed first whatever the byte order
    // of the machine.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    // Type 0x03 announces an embedded document, and the key is a followed by its NUL.
    bytes.insert(bytes.end(), {0x03, 'a', 0x00});
  }
  // The empty innermost document: a length of 5 that counts its own 4 bytes and the terminator.
  bytes.insert(bytes.end(), {0x05, 0x00, 0x00, 0x00, 0x00});
  // One terminator for each of the levels opened above. A different number would contradict the
  // lengths already written.
  bytes.insert(bytes.end(), kLevels, 0x00);
  bson_t document;
  // bson_init_static only points at the bytes and copies nothing, so the vector must stay alive
  // and unchanged while the document is in use.
  ASSERT_TRUE(bson_init_static(&document, bytes.data(), bytes.size()));
  auto value = canonical_document(&document);
  ASSERT_FALSE(value.has_value());
  // The refusal is an ordinary error value with a message that can be shown to the user, and it
  // names the limit of 200 levels.
  EXPECT_EQ(value.error(), "MongoDB returned a document nested more than 200 levels deep.");
}

// Reads `json` as an Extended JSON document and writes it back in canonical form.
std::string round_trip(std::string_view text) {
  // Text that is not JSON is a mistake in the test's own table, so it is reported as a failure and
  // not returned as a refusal.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return "";
  auto document = read_extended_document(*parsed);
  // The prefix keeps a refusal apart from written JSON, so the tables of accepted and refused
  // inputs can share this helper.
  if (!document) return "error: " + document.error().message;
  auto value = canonical_document(document->get());
  return value ? json::write(*value) : "error: " + value.error();
}

TEST(ExtendedJsonReader, RelaxedAndCanonicalForms) {
  // Plain integers take the smallest type that holds them: 2147483647 is an int32, 2147483648 an
  // int64, and 9223372036854775808, one past the int64 range, a double. A fraction or exponent
  // makes a double at once, so 20.0 does not become an int32. An offset is taken off a date:
  // 00:13:20+02:00 on the 15th is 22:13:20Z on the 14th.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"a":5})", R"({"a":{"$numberInt":"5"}})"},
      {R"({"a":2147483647})", R"({"a":{"$numberInt":"2147483647"}})"},
      {R"({"a":2147483648})", R"({"a":{"$numberLong":"2147483648"}})"},
      {R"({"a":-2147483648})", R"({"a":{"$numberInt":"-2147483648"}})"},
      {R"({"a":-2147483649})", R"({"a":{"$numberLong":"-2147483649"}})"},
      {R"({"a":9223372036854775807})", R"({"a":{"$numberLong":"9223372036854775807"}})"},
      {R"({"a":9223372036854775808})", R"({"a":{"$numberDouble":"9223372036854776000.0"}})"},
      {R"({"a":18446744073709551616})", R"({"a":{"$numberDouble":"18446744073709552000.0"}})"},
      {R"({"a":0.1})", R"({"a":{"$numberDouble":"0.1"}})"},
      {R"({"a":1e21})", R"({"a":{"$numberDouble":"1000000000000000000000.0"}})"},
      {R"({"a":20.0})", R"({"a":{"$numberDouble":"20.0"}})"},
      {R"({"a":{"$numberLong":"18"}})", R"({"a":{"$numberLong":"18"}})"},
      {R"({"a":{"$numberInt":"-7"}})", R"({"a":{"$numberInt":"-7"}})"},
      {R"({"a":{"$numberDouble":"-Infinity"}})", R"({"a":{"$numberDouble":"-Infinity"}})"},
      {R"({"a":{"$numberDecimal":"0.10"}})", R"({"a":{"$numberDecimal":"0.10"}})"},
      {R"({"_id":{"$oid":"5F1D7C3E9A1B2C3D4E5F6A7B"}})",
       R"({"_id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"}})"},
      {R"({"d":{"$date":{"$numberLong":"1700000000123"}}})",
       R"({"d":{"$date":{"$numberLong":"1700000000123"}}})"},
      {R"({"d":{"$date":"2023-11-14T22:13:20.123Z"}})",
       R"({"d":{"$date":{"$numberLong":"1700000000123"}}})"},
      {R"({"d":{"$date":"2023-11-15T00:13:20+02:00"}})",
       R"({"d":{"$date":{"$numberLong":"1700000000000"}}})"},
      // Leap days: every fourth year, not every hundredth, every four hundredth.
      {R"({"d":{"$date":"2024-02-29T00:00:00Z"}})",
       R"({"d":{"$date":{"$numberLong":"1709164800000"}}})"},
      {R"({"d":{"$date":"2000-02-29T00:00:00Z"}})",
       R"({"d":{"$date":{"$numberLong":"951782400000"}}})"},
      {R"({"b":{"$binary":{"base64":"AQL/","subType":"4"}}})",
       R"({"b":{"$binary":{"base64":"AQL/","subType":"04"}}})"},
      {R"({"b":{"$binary":"AQI=","$type":"00"}})",
       R"({"b":{"$binary":{"base64":"AQI=","subType":"00"}}})"},
      // A UUID, hexadecimal digits of either case: binary subtype 4.
      {R"({"u":{"$uuid":"c8edabc3-f738-4ca3-b68d-ab92a91478a4"}})",
       R"({"u":{"$binary":{"base64":"yO2rw/c4TKO2jauSqRR4pA==","subType":"04"}}})"},
      {R"({"u":{"$uuid":"C8EDABC3-F738-4CA3-B68D-AB92A91478A4"}})",
       R"({"u":{"$binary":{"base64":"yO2rw/c4TKO2jauSqRR4pA==","subType":"04"}}})"},
      {R"({"d":{"$date":"2024-01-01T23:59:59.999Z"}})",
       R"({"d":{"$date":{"$numberLong":"1704153599999"}}})"},
      {R"({"r":{"$regularExpression":{"pattern":"^a","options":"mi"}}})",
       R"({"r":{"$regularExpression":{"pattern":"^a","options":"im"}}})"},
      {R"({"t":{"$timestamp":{"t":1,"i":2}}})", R"({"t":{"$timestamp":{"t":1,"i":2}}})"},
      {R"({"k":{"$minKey":1},"m":{"$maxKey":1},"u":{"$undefined":true}})",
       R"({"k":{"$minKey":1},"m":{"$maxKey":1},"u":{"$undefined":true}})"},
      {R"({"s":{"$symbol":"x"},"c":{"$code":"f"}})", R"({"s":{"$symbol":"x"},"c":{"$code":"f"}})"},
      // Query operators are documents, not type wrappers.
      {R"({"name":{"$regex":"^a","$options":"i"},"n":{"$type":"string"}})",
       R"({"name":{"$regex":"^a","$options":"i"},"n":{"$type":"string"}})"},
      {R"({"z":[1,{"y":null}],"a":true})", R"({"z":[{"$numberInt":"1"},{"y":null}],"a":true})"},
  };
  // The accepted spellings are wider than the written ones. An uppercase $oid, a one-digit subType
  // and the older $binary with $type all come out in the one canonical form.
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

// Gives the raw bytes of a document as uppercase hexadecimal, the form in which the expected
// values are written. This checks the stored bytes directly, without relying on the writer.
std::string hex(const bson_t* document) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  const std::uint8_t* data = bson_get_data(document);
  // The len member is the size of the whole document in bytes, with the length field and the
  // terminator included.
  for (std::uint32_t i = 0; i < document->len; ++i) {
    // The upper four bits go first, so the byte 0x1A gives the characters 1 and A.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// Code is a BSON string, which may hold a NUL: the bytes are the BSON corpus's own, and the
// document reads back as written.
TEST(ExtendedJsonReader, CodeKeepsItsNul) {
  // A BSON string is stored with a length that counts its closing NUL. The code of the first case
  // has five bytes, its inner NUL included, so its stored length is 6. Code cut at the inner NUL
  // would give both a smaller length and fewer bytes.
  struct Case {
    const char* json;
    const char* bson;
  } cases[] = {
      {R"({"a":{"$code":"ab\u0000ba"}})", "120000000D61000600000061620062610000"},
      {R"({"a":{"$code":"\u00e9\u0000d","$scope":{}}})",
       "1A0000000F61001200000005000000C3A9006400050000000000"},
      {R"({"a":{"$code":"\u0000","$scope":{"x":1}}})",
       "1E0000000F6100160000000200000000000C000000107800010000000000"},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.json);
    // ASSERT stops the test here because the next line reads the parsed value.
    ASSERT_TRUE(parsed) << c.json;
    auto document = read_extended_document(*parsed);
    ASSERT_TRUE(document) << c.json << ": " << document.error().message;
    EXPECT_EQ(hex(document->get()), c.bson) << c.json;
  }
  // The bytes are correct at this point, so a difference in these texts points to the writer.
  EXPECT_EQ(round_trip(R"({"a":{"$code":"ab\u0000ba"}})"), R"({"a":{"$code":"ab\u0000ba"}})");
  EXPECT_EQ(round_trip(R"({"a":{"$code":"\u0000","$scope":{"x":1}}})"),
            R"({"a":{"$code":"\u0000","$scope":{"x":{"$numberInt":"1"}}}})");
}

// The message names the field u, so it fits only rows that use that key. The error prefix is the
// one round_trip adds.
constexpr const char* kBadUuid =
    "error: $uuid of field \"u\" must be a string of 32 hexadecimal digits in groups of 8, 4, "
    "4, 4 and 12 joined by hyphens";

// The general refusal for a $date of the wrong shape, without a field name. A date in the right
// shape with an impossible day or with second 60 gets its own message instead.
constexpr const char* kBadDate =
    "error: $date must hold an ISO-8601 date or {\"$numberLong\": \"milliseconds\"}";

// The rows sit close to the edge of what is accepted: 2147483648 is one past $numberInt, and 1e400
// is too large for a finite double. 1900 was no leap year, while 2000 in the accepted table was.
// Second 60 is named as a leap second, but second 61 is just a malformed date.
TEST(ExtendedJsonReader, Refusals) {
  // A wrapper must be the only key of its object and must hold exactly the expected type, so
  // $numberLong with the bare number 18 is refused although the value would fit.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"_id":{"$oid":"xyz"}})", "error: $oid must be a string of 24 hexadecimal digits"},
      {R"({"_id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b","x":1}})",
       "error: $oid must be the only key of its object"},
      {R"({"a":{"$numberInt":"2147483648"}})",
       "error: $numberInt must be a string holding a 32-bit integer"},
      {R"({"a":{"$numberLong":18}})",
       "error: $numberLong must be a string holding a 64-bit integer"},
      {R"({"a":{"$numberLong":"18446744073709551616"}})",
       "error: $numberLong must be a string holding a 64-bit integer"},
      {R"({"a":{"$numberDouble":"1e400"}})",
       "error: $numberDouble must be a string holding a decimal number"},
      {R"({"a":{"$numberDecimal":"abc"}})",
       "error: $numberDecimal must be a string holding a decimal number"},
      {R"({"d":{"$date":"yesterday"}})", kBadDate},
      // A number is neither the canonical nor the relaxed form.
      {R"({"d":{"$date":42}})", kBadDate},
      {R"({"d":{"$date":-1}})", kBadDate},
      {R"({"d":{"$date":1.5}})", kBadDate},
      {R"({"d":{"$date":{"$numberLong":42}}})", kBadDate},
      {R"({"d":{"$date":{"$numberLong":"42","x":1}}})", kBadDate},
      {R"({"c":{"$code":5}})", "error: $code must be a string"},
      {R"({"c":{"$code":null,"$scope":{}}})", "error: $code must be a string"},
      // Days their month does not have, refused with the field named.
      {R"({"d":{"$date":"2024-02-30T00:00:00Z"}})",
       "error: $date of field \"d\" names a day that does not exist: 2024-02-30T00:00:00Z"},
      {R"({"when":{"$date":"2023-02-29T12:00:00Z"}})",
       "error: $date of field \"when\" names a day that does not exist: 2023-02-29T12:00:00Z"},
      {R"({"d":{"$date":"1900-02-29T00:00:00Z"}})",
       "error: $date of field \"d\" names a day that does not exist: 1900-02-29T00:00:00Z"},
      {R"({"d":{"$date":"2024-04-31T00:00:00+02:00"}})",
       "error: $date of field \"d\" names a day that does not exist: 2024-04-31T00:00:00+02:00"},
      // Second 60, which a date cannot hold, refused with the field named.
      {R"({"d":{"$date":"2024-01-01T23:59:60Z"}})",
       "error: $date of field \"d\" names a leap second, which a date cannot hold: "
       "2024-01-01T23:59:60Z"},
      {R"({"at":{"$date":"2016-12-31T23:59:60.500+01:00"}})",
       "error: $date of field \"at\" names a leap second, which a date cannot hold: "
       "2016-12-31T23:59:60.500+01:00"},
      {R"({"d":{"$date":"2024-01-01T23:59:61Z"}})", kBadDate},
      // A UUID that is not one, refused with the field named.
      {R"({"u":{"$uuid":"c8edabc3f7384ca3b68dab92a91478a4"}})", kBadUuid},
      {R"({"u":{"$uuid":"c8edabc3-f738-4ca3-b68d-ab92a91478aZ"}})", kBadUuid},
      {R"({"u":{"$uuid":"c8edabc3-f738-4ca3-b68d-ab92a91478a44"}})", kBadUuid},
      {R"({"u":{"$uuid":"c8edabc3-f7384-ca3-b68d-ab92a91478a4"}})", kBadUuid},
      {R"({"u":{"$uuid":5}})", kBadUuid},
      {R"({"u":{"$uuid":"c8edabc3-f738-4ca3-b68d-ab92a91478a4","x":1}})",
       "error: $uuid must be the only key of its object"},
      {R"({"b":{"$binary":{"base64":"A","subType":"00"}}})",
       "error: $binary holds text that is not base64"},
      {R"({"r":{"$regularExpression":{"pattern":"a","options":"q"}}})",
       "error: $regularExpression options may only hold the letters i, l, m, s, u, x"},
      {R"({"a\u0000b":1})", "error: Field names cannot contain NUL characters"},
      {R"({"k":{"$minKey":2}})", "error: $minKey must be 1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
}

// The last input is a JSON object, but its $oid key makes it an ObjectId and not a document.
TEST(ExtendedJsonReader, OnlyDocumentsAreDocuments) {
  for (const char* text : {"null", "[1]", "5", "\"x\"", R"({"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"})"}) {
    auto parsed = json::parse(text);
    // All the inputs are valid JSON, so the refusal must come from the Extended JSON reader and
    // not from the parser.
    ASSERT_TRUE(parsed.has_value());
    auto document = read_extended_document(*parsed);
    ASSERT_FALSE(document.has_value()) << text;
    // The kind of fault is compared and not the wording. It lets a caller tell a value that is no
    // document from a bad value inside one; the console, for example, refuses a filter that is
    // just an $oid with its own message, Expected a JSON object.
    EXPECT_EQ(document.error().fault, ReadFault::NotDocument) << text;
  }
}

}  // namespace
}  // namespace tavolk::mongodb
