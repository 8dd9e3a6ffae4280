// TDS value decoding: UTF-16 and collation code pages to UTF-8, the TYPE_INFO of a column,
// and the bytes of one value (already taken from the token stream) turned into a SqlValue.
// Also the bounded reader every length-prefixed token body is parsed with.
//
// Thread safety: pure functions; a CodePageDecoder is used by one thread at a time.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tds_client.hpp"

namespace tavolk::sqlserver {

// Data types.
enum : std::uint8_t {
  kNull = 0x1F,
  kInt1 = 0x30,
  kBit = 0x32,
  kInt2 = 0x34,
  kInt4 = 0x38,
  kDateTim4 = 0x3A,
  kFlt4 = 0x3B,
  kMoney = 0x3C,
  kDateTime = 0x3D,
  kFlt8 = 0x3E,
  kMoney4 = 0x7A,
  kInt8 = 0x7F,
  kGuid = 0x24,
  kIntN = 0x26,
  kBitN = 0x68,
  kDecimalN = 0x6A,
  kNumericN = 0x6C,
  kFltN = 0x6D,
  kMoneyN = 0x6E,
  kDateTimeN = 0x6F,
  kDateN = 0x28,
  kTimeN = 0x29,
  kDateTime2N = 0x2A,
  kDateTimeOffsetN = 0x2B,
  kBigVarBinary = 0xA5,
  kBigVarChar = 0xA7,
  kBigBinary = 0xAD,
  kBigChar = 0xAF,
  kNVarChar = 0xE7,
  kNChar = 0xEF,
  kXml = 0xF1,
  kUdt = 0xF0,
  kText = 0x23,
  kImage = 0x22,
  kNText = 0x63,
  kVariant = 0x62,
};

TdsResult<std::string> utf16_to_utf8(std::string_view bytes);
// Appends the UTF-8 of UTF-16LE bytes; on failure `out` holds part of it.
TdsResult<void> utf16_append_utf8(std::string& out, std::string_view bytes);
TdsResult<std::string> utf8_to_utf16(std::string_view text);
std::uint64_t little_endian(std::string_view bytes);

// A code page of a collation, converted to UTF-8 through iconv.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(std::string name) : name_(std::move(name)) {}
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  TdsResult<std::string> decode(std::string_view bytes);
  // Appends the UTF-8 of `bytes`; on failure `out` holds part of it.
  TdsResult<void> decode_into(std::string& out, std::string_view bytes);
  // A UTF-8 collation: its bytes are their own text once checked.
  bool utf8() const { return name_ == "UTF-8"; }

 private:
  std::string name_;
  iconv_t handle_ = reinterpret_cast<iconv_t>(-1);
};

// The decoder of a five-byte collation, or an "Encoding error" for one we cannot name.
TdsResult<std::shared_ptr<CodePageDecoder>> decoder_of_collation(std::string_view collation);

struct TypeInfo {
  std::uint8_t type = 0;
  std::uint32_t length = 0;  // declared maximum, for length-prefixed types
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  bool plp = false;
  std::shared_ptr<CodePageDecoder> decoder;  // char types
};

// The size of a fixed-length type's value, SIZE_MAX for the other types.
std::size_t fixed_size(std::uint8_t type);
// The bytes of a time part at `scale`.
std::size_t time_length(std::uint8_t scale);
// A decimal or numeric column's description is one the server's types allow: a precision
// of 1 to 38 and a scale no greater than it; otherwise the malformed reply's error, naming
// the type as described.
TdsResult<void> check_decimal_description(const TypeInfo& info);
// A value of fixed size `bytes` of type `type` (fixed types, or the N types after their length).
TdsResult<SqlValue> decode_fixed(std::uint8_t type, std::string_view bytes, const TypeInfo& info);
// Character, national, XML and binary values.
TdsResult<SqlValue> decode_text(const TypeInfo& info, std::string_view bytes);
// Appends the cell text of a character, national, XML or binary value (binary as "0x" and
// hex); on failure `out` holds part of it.
TdsResult<void> append_text_cell(std::string& out, const TypeInfo& info, std::string_view bytes);
// An sql_variant's value: the bytes after its four-byte total length.
TdsResult<SqlValue> decode_variant(std::string_view body);

// The little-endian integers and counted UTF-16 texts of TDS, read through the `take` of
// the class deriving from this (the token stream, or a ByteReader over one token's body).
template <class Source>
class WireReads {
 public:
  TdsResult<std::uint8_t> u8() {
    return static_cast<std::uint8_t>(TAVOLK_TRY(source().take(1))[0]);
  }
  TdsResult<std::uint16_t> u16() {
    return static_cast<std::uint16_t>(little_endian(TAVOLK_TRY(source().take(2))));
  }
  TdsResult<std::uint32_t> u32() {
    return static_cast<std::uint32_t>(little_endian(TAVOLK_TRY(source().take(4))));
  }
  TdsResult<std::uint64_t> u64() { return little_endian(TAVOLK_TRY(source().take(8))); }
  // Text with a one-byte or two-byte count of UTF-16 units.
  TdsResult<std::string> b_varchar() {
    auto count = TAVOLK_TRY(u8());
    return utf16_to_utf8(TAVOLK_TRY(source().take(count * 2u)));
  }
  TdsResult<std::string> us_varchar() {
    auto count = TAVOLK_TRY(u16());
    return utf16_to_utf8(TAVOLK_TRY(source().take(count * 2u)));
  }

 private:
  Source& source() { return static_cast<Source&>(*this); }
};

// A bounded cursor over bytes already taken whole (a token body): reading past the end is
// the protocol error "<what> overruns its length", never a read of what follows.
class ByteReader : public WireReads<ByteReader> {
 public:
  ByteReader(std::string_view bytes, std::string_view what) : rest_(bytes), what_(what) {}

  TdsResult<std::string_view> take(std::size_t count);
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  std::string_view what_;
};

}  // namespace tavolk::sqlserver
