/*
 * Turns the raw bytes of column values into SqlValue objects or into UTF-8 text, and rejects
 * lengths and values outside the bounds of the declared type. A collation is first mapped to a
 * code page and wrapped in a CodePageDecoder, which has to sit in the TypeInfo before char,
 * varchar or text bytes are decoded. Character and binary values then go through decode_text, or
 * through append_text_cell when only the text is wanted, while numbers, dates and GUIDs go through
 * decode_fixed. A sql_variant carries its own type description, so decode_variant rebuilds a
 * TypeInfo from the value and hands it to the same functions. Integers are assembled byte by byte,
 * so the results do not depend on the host's byte order. Failures come back as a TdsError, and the
 * one state kept between calls is the converter handle inside a CodePageDecoder.
 */
#include "tds_types.hpp"

#include <cstdio>
#include <cstring>

#include "tavolk/core/text.hpp"

namespace tavolk::sqlserver {
namespace {

// The day that smalldatetime and datetime count from; decode_fixed adds their day counts to it.
// The date, datetime2 and datetimeoffset types do not use it, as their counts start at 0001-01-01.
std::int64_t days_1900() {
  return days_from_civil(1900, 1, 1);
}

// Looks up a nonzero sort id. An id outside the listed ranges gives nullopt, and
// decoder_of_collation then reports the collation as unsupported instead of falling back to the
// LCID.
std::optional<std::string> code_page_of_sort_id(std::uint8_t sort_id) {
  if (sort_id >= 30 && sort_id <= 34) return "CP437";
  if ((sort_id >= 40 && sort_id <= 44) || sort_id == 49 || (sort_id >= 55 && sort_id <= 61))
    return "CP850";
  if ((sort_id >= 51 && sort_id <= 54) || (sort_id >= 71 && sort_id <= 72) ||
      (sort_id >= 183 && sort_id <= 186) || (sort_id >= 210 && sort_id <= 217))
    return "CP1252";
  if (sort_id >= 80 && sort_id <= 96) return "CP1250";
  if (sort_id >= 104 && sort_id <= 108) return "CP1251";
  if (sort_id >= 112 && sort_id <= 124) return "CP1253";
  if (sort_id >= 128 && sort_id <= 130) return "CP1254";
  if (sort_id >= 136 && sort_id <= 138) return "CP1255";
  if (sort_id >= 144 && sort_id <= 146) return "CP1256";
  if (sort_id >= 152 && sort_id <= 160) return "CP1257";
  return std::nullopt;
}

std::optional<std::string> code_page_of_lcid(std::uint32_t lcid) {
  // The low ten bits hold the primary language and the bits above them its regional variant:
  // 0x0411 & 0x3FF is 0x11, which gives CP932. Where one language is written with several code
  // pages, the cases below look at the whole lcid again.
  const std::uint32_t language = lcid & 0x3FF;
  switch (language) {
    case 0x01:
    case 0x20:
    case 0x29: return "CP1256";
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x2F:
    case 0x3F: return "CP1251";
    case 0x04: return (lcid == 0x0804 || lcid == 0x1004) ? "CP936" : "CP950";
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1B:
    case 0x1C:
    case 0x24: return "CP1250";
    case 0x1A:
      // Serbian in Cyrillic script; Croatian and Latin Serbian use the central European page.
      return (lcid == 0x0C1A || lcid == 0x1C1A) ? "CP1251" : "CP1250";
    case 0x08: return "CP1253";
    case 0x0D: return "CP1255";
    case 0x11: return "CP932";
    case 0x12: return "CP949";
    case 0x1E: return "CP874";
    case 0x1F: return "CP1254";
    case 0x25:
    case 0x26:
    case 0x27: return "CP1257";
    case 0x2A: return "CP1258";
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1D:
    case 0x21:
    case 0x2D:
    case 0x36:
    case 0x38:
    case 0x3E:
    case 0x41:
    case 0x56: return "CP1252";
    // An unknown language is an error for the caller to report; a guessed page would decode the
    // text into wrong characters without any failure.
    default: return std::nullopt;
  }
}

// The bounds of the server's own types: days from 0001-01-01 up to 9999-12-31, a time of
// day below 24 hours, an offset within 14 hours either way. A value beyond them is none the
// server could have stored, and its text could not be written as a date and time.
constexpr std::int64_t kLastDay = 3'652'058;  // 9999-12-31
constexpr std::int64_t kNanosecondsPerDay = 86'400'000'000'000;
constexpr std::int64_t kMaxOffsetMinutes = 14 * 60;

// The rule completes the sentence begun here, so it has to start with a verb: "a date value must
// be a date from ...".
TdsError out_of_range(std::string_view type, std::string_view rule) {
  return {TdsError::Kind::Protocol,
          "Conversion error: a " + std::string(type) + " value " + std::string(rule)};
}
constexpr std::string_view kDateRule = "must be a date from 0001-01-01 to 9999-12-31";
constexpr std::string_view kTimeRule = "must hold a time of day below 24 hours";

// Scales a count of 10^-scale seconds up to nanoseconds. At scale 7 one second arrives as
// 10,000,000 and is multiplied by 10 twice. The product cannot overflow for a length given by
// time_length: the largest case, three bytes at scale 0, stays below 1.7 * 10^16. The caller still
// has to check the result against one day.
std::int64_t time_nanoseconds(std::string_view bytes, std::uint8_t scale) {
  std::int64_t value = static_cast<std::int64_t>(little_endian(bytes));
  for (int i = scale; i < 9; ++i) value *= 10;
  return value;
}

}  // namespace

// Walks from the last byte to the first, so 34 12 gives 0x1234. Empty input gives 0, and beyond
// eight bytes the high ones are shifted out, so callers pass at most eight.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// decode_fixed relies on this check before it computes 10^precision: a precision of at most 38 is
// what keeps that power within 128 bits.
TdsResult<void> check_decimal_description(const TypeInfo& info) {
  if (info.precision >= 1 && info.precision <= 38 && info.scale <= info.precision) return {};
  const char* name = info.type == kDecimalN ? "decimal" : "numeric";
  return fail(protocol_error("the reply is malformed: a " + std::string(name) + " described as " +
                             name + "(" + std::to_string(info.precision) + "," +
                             std::to_string(info.scale) + "); a " + name +
                             "'s precision is 1 to 38 and its scale at most its precision"));
}

// The bytes needed for the time part at a given scale. A day has 8,640,000 units at scale 2, which
// fits three bytes; 864,000,000 at scale 4, which fits four; and 864,000,000,000 at scale 7, which
// needs five.
std::size_t time_length(std::uint8_t scale) {
  return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

// ---- text conversions ------------------------------------------------------------------

TdsResult<void> utf16_append_utf8(std::string& out, std::string_view bytes) {
  // An odd length cannot be whole 16-bit units; refusing it here also lets unit() read bytes[i +
  // 1] without a check of its own. When a later unit turns out to be bad, the text converted
  // before it stays in `out`.
  if (bytes.size() % 2 != 0) return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
  out.reserve(out.size() + bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t code = unit(i);
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
      continue;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      // The length is even, so i + 3 is the last byte of the low surrogate. A high surrogate that
      // ends the input fails here instead of being read past the end.
      if (i + 3 >= bytes.size()) return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
      std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF)
        return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
      // Each surrogate carries ten bits of the code point less 0x10000: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the low surrogate just used.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return fail(TdsError{TdsError::Kind::Encoding, "UTF-16 error"});
    }
    append_utf8(out, code);
  }
  return {};
}

TdsResult<std::string> utf16_to_utf8(std::string_view bytes) {
  std::string out;
  TAVOLK_CHECK(utf16_append_utf8(out, bytes));
  return out;
}

TdsResult<std::string> utf8_to_utf16(std::string_view text) {
  // The loop below reads continuation bytes without checking bounds or bit patterns, so the whole
  // text has to be validated before it starts.
  if (!is_valid_utf8(text)) return fail(TdsError{TdsError::Kind::Encoding, "UTF-8 error"});
  std::string out;
  // Two bytes of output per byte of input is the upper bound, reached by ASCII; longer sequences
  // need one byte or less per input byte.
  out.reserve(text.size() * 2);
  auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code;
    std::size_t extra;
    if (byte < 0x80) {
      code = byte;
      extra = 0;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F;
      extra = 1;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F;
      extra = 2;
    } else {
      code = byte & 0x07;
      extra = 3;
    }
    for (std::size_t k = 1; k <= extra; ++k)
      code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    if (code >= 0x10000) {
      // Splits the code point into a surrogate pair, the reverse of utf16_append_utf8: 0x1F600
      // less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200 give
      // DE00.
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

CodePageDecoder::~CodePageDecoder() {
  // iconv_open reports failure as -1, and the same value marks a converter not opened yet, so
  // neither case may reach iconv_close.
  if (handle_ != reinterpret_cast<iconv_t>(-1)) iconv_close(handle_);
}

TdsResult<void> CodePageDecoder::decode_into(std::string& out, std::string_view bytes) {
  // UTF-8 needs no conversion, only validation, so iconv is never opened for it and the bytes are
  // appended as they are.
  if (utf8()) {
    if (!is_valid_utf8(bytes)) return fail(TdsError{TdsError::Kind::Encoding, "UTF-8 error"});
    out += bytes;
    return {};
  }
  // The converter is opened at the first value that needs it and kept for later ones. After a
  // failed open the handle is still -1, so the next call tries again. The handle holds conversion
  // state, so two threads must not use one decoder at the same time.
  if (handle_ == reinterpret_cast<iconv_t>(-1)) {
    handle_ = iconv_open("UTF-8", name_.c_str());
    if (handle_ == reinterpret_cast<iconv_t>(-1))
      return fail(TdsError{TdsError::Kind::Encoding,
                           "Encoding error: code page " + name_ + " is unavailable"});
  }
  // Puts the converter back in its initial state, so that nothing left by the previous value,
  // which may have failed halfway, affects this one.
  iconv(handle_, nullptr, nullptr, nullptr, nullptr);
  const std::size_t at = out.size();
  // Makes room for the worst growth up front, so that one iconv call is enough: a single byte can
  // become three, as 0x80 in CP1252 does for the euro sign. The resize may move the buffer, so the
  // output pointer is taken only after it.
  out.resize(at + bytes.size() * 4 + 4);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* put = out.data() + at;
  std::size_t out_left = out.size() - at;
  if (iconv(handle_, &in, &in_left, &put, &out_left) == static_cast<std::size_t>(-1)) {
    // Drops the partly converted text, so that a failed call leaves `out` as it was.
    out.resize(at);
    return fail(TdsError{TdsError::Kind::Encoding,
                         "Encoding error: text is not valid in code page " + name_});
  }
  // out_left is the part of the reserved room iconv did not fill; it is cut off so that the string
  // ends at the last converted byte.
  out.resize(out.size() - out_left);
  return {};
}

TdsResult<std::string> CodePageDecoder::decode(std::string_view bytes) {
  std::string out;
  TAVOLK_CHECK(decode_into(out, bytes));
  return out;
}

// A collation is four little-endian bytes, with the LCID in the low 20 bits and flags above, then
// a sort id. The UTF-8 flag is tested first, then a nonzero sort id wins over the LCID. For 09 04
// D0 00 34 the sort id is 52, giving CP1252; with a sort id of 0, LCID 0x0409 would give the same
// page through its language 0x09.
TdsResult<std::shared_ptr<CodePageDecoder>> decoder_of_collation(std::string_view collation) {
  if (collation.size() != 5) return fail(protocol_error("collation is malformed"));
  const auto info = static_cast<std::uint32_t>(little_endian(collation.substr(0, 4)));
  const auto sort_id = static_cast<std::uint8_t>(collation[4]);
  if (info & (1u << 26)) return std::make_shared<CodePageDecoder>("UTF-8");
  std::optional<std::string> page;
  if (sort_id != 0) {
    page = code_page_of_sort_id(sort_id);
  } else {
    page = code_page_of_lcid(info & 0xFFFFF);
  }
  if (!page) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Encoding error: unsupported collation 0x%05x/%u",
                  info & 0xFFFFF, static_cast<unsigned>(sort_id));
    return fail(TdsError{TdsError::Kind::Encoding, buffer});
  }
  return std::make_shared<CodePageDecoder>(*page);
}

// For char, varchar and text, info.decoder must already be set, as it is used without a check. A
// type that is neither character data nor XML comes out as Binary, so numeric and date types
// belong in decode_fixed.
TdsResult<SqlValue> decode_text(const TypeInfo& info, std::string_view bytes) {
  if (info.type == kNVarChar || info.type == kNChar || info.type == kNText)
    return SqlValue(TAVOLK_TRY(utf16_to_utf8(bytes)));
  if (info.type == kBigVarChar || info.type == kBigChar || info.type == kText)
    return SqlValue(TAVOLK_TRY(info.decoder->decode(bytes)));
  if (info.type == kXml) return SqlValue(Xml{TAVOLK_TRY(utf16_to_utf8(bytes))});
  return SqlValue(Binary{std::string(bytes)});
}

TdsResult<void> append_text_cell(std::string& out, const TypeInfo& info, std::string_view bytes) {
  // The same split by type as in decode_text, but the text goes straight into the caller's buffer
  // without a string of its own per cell. XML is plain text here, and the remaining types are
  // written as hex.
  if (info.type == kNVarChar || info.type == kNChar || info.type == kNText || info.type == kXml)
    return utf16_append_utf8(out, bytes);
  if (info.type == kBigVarChar || info.type == kBigChar || info.type == kText)
    return info.decoder->decode_into(out, bytes);
  sqlserver_append_hex(out, bytes);
  return {};
}

// A value of fixed size `bytes` of type `type` (fixed types, or the N types after their length).
TdsResult<SqlValue> decode_fixed(std::uint8_t type, std::string_view bytes, const TypeInfo& info) {
  // Sign-extends a value narrower than eight bytes: FF FF with size 2 reads as 0xFFFF, bit 15 is
  // set, and filling the bits above gives -1. Eight bytes need no filling, and a shift by 64 would
  // be undefined, hence the size < 8 test. The plain fixed types below trust the caller for the
  // length; the N types check it before they delegate.
  auto signed_of = [&](std::size_t size) {
    std::uint64_t raw = little_endian(bytes);
    if (size < 8 && (raw >> (size * 8 - 1) & 1)) raw |= ~0ull << (size * 8);
    return static_cast<std::int64_t>(raw);
  };
  switch (type) {
    case kInt1: return SqlValue(static_cast<std::uint8_t>(bytes[0]));
    case kInt2: return SqlValue(static_cast<std::int16_t>(signed_of(2)));
    case kInt4: return SqlValue(static_cast<std::int32_t>(signed_of(4)));
    case kInt8: return SqlValue(signed_of(8));
    case kIntN:
      switch (bytes.size()) {
        case 1: return decode_fixed(kInt1, bytes, info);
        case 2: return decode_fixed(kInt2, bytes, info);
        case 4: return decode_fixed(kInt4, bytes, info);
        case 8: return decode_fixed(kInt8, bytes, info);
      }
      break;
    case kBit:
    case kBitN:
      if (bytes.size() == 1) return SqlValue(bytes[0] != 0);
      break;
    case kFlt4: {
      float value;
      std::uint32_t raw = static_cast<std::uint32_t>(little_endian(bytes));
      // The integer already has the host's byte order, so copying its bits gives the IEEE value on
      // any host; memcpy avoids the undefined behaviour of a pointer cast.
      std::memcpy(&value, &raw, 4);
      return SqlValue(value);
    }
    case kFlt8: {
      double value;
      std::uint64_t raw = little_endian(bytes);
      std::memcpy(&value, &raw, 8);
      return SqlValue(value);
    }
    case kFltN:
      if (bytes.size() == 4) return decode_fixed(kFlt4, bytes, info);
      if (bytes.size() == 8) return decode_fixed(kFlt8, bytes, info);
      break;
    case kMoney4: return SqlValue(Money{signed_of(4)});
    case kMoney: {
      // Eight bytes: the high half first, each half little-endian.
      std::uint64_t high = little_endian(bytes.substr(0, 4));
      std::uint64_t low = little_endian(bytes.substr(4, 4));
      // The amount is a signed count of ten-thousandths: 00 00 00 00 10 27 00 00 has high 0 and
      // low 10,000, which is 1.0000.
      return SqlValue(Money{static_cast<std::int64_t>(high << 32 | low)});
    }
    case kMoneyN:
      if (bytes.size() == 4) return decode_fixed(kMoney4, bytes, info);
      if (bytes.size() == 8) return decode_fixed(kMoney, bytes, info);
      break;
    case kDateTim4: {
      // Two unsigned bytes of days since 1900-01-01, then two bytes of minutes since midnight, so
      // this type cannot go back before 1900.
      std::int64_t days = static_cast<std::int64_t>(little_endian(bytes.substr(0, 2)));
      std::int64_t minutes = static_cast<std::int64_t>(little_endian(bytes.substr(2, 2)));
      if (minutes >= 1440) return fail(out_of_range("smalldatetime", kTimeRule));
      return SqlValue(SmallDateTimeValue{days_1900() + days, minutes * 60'000'000'000});
    }
    case kDateTime: {
      // Unlike in smalldatetime the day count is signed, since datetime reaches back before 1900;
      // the cast to 32 bits restores the sign.
      std::int64_t days = static_cast<std::int32_t>(little_endian(bytes.substr(0, 4)));
      std::int64_t ticks = static_cast<std::int64_t>(little_endian(bytes.substr(4, 4)));
      if (ticks >= 300LL * 86'400) return fail(out_of_range("datetime", kTimeRule));
      // 1753-01-01 to 9999-12-31, the datetime type's own range.
      if (days < -53'690 || days > 2'958'463)
        return fail(out_of_range("datetime", "must be a date from 1753-01-01 to 9999-12-31"));
      // Ticks are 1/300 of a second. Multiplying first keeps the precision and stays below 2.6 *
      // 10^16; the division then truncates, so one tick becomes 3,333,333 ns.
      return SqlValue(DateTimeValue{days_1900() + days, ticks * 1'000'000'000 / 300});
    }
    case kDateTimeN:
      if (bytes.size() == 4) return decode_fixed(kDateTim4, bytes, info);
      if (bytes.size() == 8) return decode_fixed(kDateTime, bytes, info);
      break;
    case kGuid: {
      if (bytes.size() != 16) break;
      Guid guid;
      // The first three GUID fields, of four, two and two bytes, arrive little-endian and are
      // reversed here into the order in which a GUID is written: 33 22 11 00 becomes 00 11 22 33.
      // The last eight bytes keep their order.
      static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(bytes[kOrder[i]]);
      return SqlValue(guid);
    }
    case kDecimalN:
    case kNumericN: {
      // One sign byte and 1 to 16 bytes of magnitude, the most that 128 bits hold.
      if (bytes.size() < 2 || bytes.size() > 17) break;
      TAVOLK_CHECK(check_decimal_description(info));
      const char* name = type == kDecimalN ? "decimal" : "numeric";
      // The sign byte: 0 negative, 1 positive.
      if (bytes[0] != 0 && bytes[0] != 1)
        return fail(out_of_range(name, "must have a sign byte of 0 or 1"));
      // The magnitude is little-endian after the sign byte, so the loop runs from the end and
      // stops before index 0. With decimal(5,2), 01 39 30 gives 0x3039 = 12345, which at scale 2
      // stands for 123.45.
      unsigned __int128 magnitude = 0;
      for (std::size_t i = bytes.size(); i-- > 1;)
        magnitude = magnitude << 8 | static_cast<unsigned char>(bytes[i]);
      // No more digits than the declared precision: decimal(5,0) holds 99999 at most.
      unsigned __int128 limit = 1;
      for (int i = 0; i < info.precision; ++i) limit *= 10;
      if (magnitude >= limit)
        return fail(
            out_of_range(name, "must have at most " + std::to_string(info.precision) + " digits"));
      // The magnitude is now below 10^38, which is less than 2^127, so neither the signed cast nor
      // the negation can overflow.
      __int128 value = static_cast<__int128>(magnitude);
      if (bytes[0] == 0) value = -value;
      return SqlValue(Numeric{value, info.scale});
    }
    case kDateN: {
      if (bytes.size() != 3) break;
      // Days since 0001-01-01 with no offset to add: 5B 95 0A is 693,595, which is 1900-01-01.
      const auto days = static_cast<std::int64_t>(little_endian(bytes));
      if (days > kLastDay) return fail(out_of_range("date", kDateRule));
      return SqlValue(DateValue{days});
    }
    case kTimeN: {
      if (bytes.size() != time_length(info.scale)) break;
      const std::int64_t nanoseconds = time_nanoseconds(bytes, info.scale);
      if (nanoseconds >= kNanosecondsPerDay) return fail(out_of_range("time", kTimeRule));
      return SqlValue(TimeValue{nanoseconds});
    }
    case kDateTime2N: {
      // The time comes first and its length depends on the scale, so the position of the three
      // date bytes has to be worked out from it.
      const std::size_t time = time_length(info.scale);
      if (bytes.size() != time + 3) break;
      const auto days = static_cast<std::int64_t>(little_endian(bytes.substr(time)));
      const std::int64_t nanoseconds = time_nanoseconds(bytes.substr(0, time), info.scale);
      if (nanoseconds >= kNanosecondsPerDay) return fail(out_of_range("datetime2", kTimeRule));
      if (days > kLastDay) return fail(out_of_range("datetime2", kDateRule));
      return SqlValue(DateTime2Value{days, nanoseconds});
    }
    case kDateTimeOffsetN: {
      const std::size_t time = time_length(info.scale);
      if (bytes.size() != time + 5) break;
      const auto days = static_cast<std::int64_t>(little_endian(bytes.substr(time, 3)));
      const std::int64_t nanoseconds = time_nanoseconds(bytes.substr(0, time), info.scale);
      auto offset = static_cast<std::int16_t>(little_endian(bytes.substr(time + 3, 2)));
      if (nanoseconds >= kNanosecondsPerDay) return fail(out_of_range("datetimeoffset", kTimeRule));
      if (offset < -kMaxOffsetMinutes || offset > kMaxOffsetMinutes)
        return fail(out_of_range("datetimeoffset", "must have an offset from -14:00 to +14:00"));
      // The stored UTC date and the local date at the offset, which is at most a day apart.
      const std::int64_t local_minutes = nanoseconds / 60'000'000'000 + offset;
      const std::int64_t local_days = days + (local_minutes < 0 ? -1 : local_minutes / 1440);
      if (days > kLastDay || local_days < 0 || local_days > kLastDay)
        return fail(out_of_range("datetimeoffset", kDateRule));
      return SqlValue(DateTimeOffsetValue{days, nanoseconds, offset});
    }
    default: break;
  }
  // Reached by the cases that break on a wrong length, such as an IntN of three bytes, and by
  // types not handled above.
  return fail(protocol_error("invalid value of " + std::to_string(bytes.size()) +
                             " bytes for data type " + std::to_string(type)));
}

std::size_t fixed_size(std::uint8_t type) {
  switch (type) {
    case kNull: return 0;
    case kInt1:
    case kBit: return 1;
    case kInt2: return 2;
    case kInt4:
    case kDateTim4:
    case kFlt4:
    case kMoney4: return 4;
    case kMoney:
    case kDateTime:
    case kFlt8:
    case kInt8: return 8;
    // SIZE_MAX stands for "no fixed size": no value has that length, so the comparison in
    // decode_variant fails for such a type.
    default: return SIZE_MAX;
  }
}
// The body is a base type byte, a byte with the length of the properties, the properties, and the
// data up to the end. Each base type demands its exact property length before reading from it.
TdsResult<SqlValue> decode_variant(std::string_view body) {
  ByteReader reader(body, "sql_variant");
  auto base = TAVOLK_TRY(reader.u8());
  auto properties = TAVOLK_TRY(reader.u8());
  auto props = TAVOLK_TRY(reader.take(properties));
  // Cannot wrap below zero: the reads above have already shown that the body holds two bytes plus
  // the properties.
  auto data = TAVOLK_TRY(reader.take(body.size() - 2 - properties));
  TypeInfo info;
  info.type = base;
  switch (base) {
    case kDecimalN:
    case kNumericN:
      if (props.size() != 2) break;
      info.precision = static_cast<std::uint8_t>(props[0]);
      info.scale = static_cast<std::uint8_t>(props[1]);
      return decode_fixed(base, data, info);
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN:
      if (props.size() != 1) break;
      info.scale = static_cast<std::uint8_t>(props[0]);
      // decode_fixed does not check the scale, and time_length answers 5 for anything above 4, so
      // a scale beyond 7 has to be stopped here.
      if (info.scale > 7) break;
      return decode_fixed(base, data, info);
    case kBigVarChar:
    case kBigChar:
      // Five bytes of collation and two of maximum length; the maximum is not needed, as the data
      // has its own length. The Unicode types below carry the same seven bytes but skip the
      // collation, since their text is UTF-16.
      if (props.size() != 7) break;
      info.decoder = TAVOLK_TRY(decoder_of_collation(props.substr(0, 5)));
      return decode_text(info, data);
    case kNVarChar:
    case kNChar:
      if (props.size() != 7) break;
      return decode_text(info, data);
    case kBigVarBinary:
    case kBigBinary:
      if (props.size() != 2) break;
      return SqlValue(Binary{std::string(data)});
    case kGuid:
    case kDateN: return decode_fixed(base, data, info);
    default:
      // decode_fixed reads the plain fixed types without checking their length, so the exact match
      // here is what keeps it within the data.
      if (fixed_size(base) == data.size() && props.empty()) return decode_fixed(base, data, info);
      break;
  }
  return fail(protocol_error("unsupported sql_variant base type " + std::to_string(base)));
}

TdsResult<std::string_view> ByteReader::take(std::size_t count) {
  // Comparing with what is left, instead of adding to a position, cannot overflow for a huge
  // count. A failed take consumes nothing. The returned view points into the reader's input and is
  // valid only as long as that is.
  if (count > rest_.size())
    return fail(protocol_error(std::string(what_) + " overruns its length"));
  auto bytes = rest_.substr(0, count);
  rest_.remove_prefix(count);
  return bytes;
}

}  // namespace tavolk::sqlserver
