#include "cells.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tavolk/core/text.hpp"

namespace tavolk::cassandra {
namespace {

using K = CqlType::Kind;

// The calendar the renderings can express: years -262144 to 262143, as the date-time types
// of most CQL tools. Beyond it a cell names its range instead of a wrong date.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
// Nesting depth of values: the type tree is bounded when it is read, this is its mirror.
constexpr int kMaxValueDepth = 40;

ProtocolError bad_value(std::string_view type, std::size_t size) {
  return ProtocolError{"Could not decode a Cassandra " + std::string(type) + " value of " +
                       std::to_string(size) + " bytes"};
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

std::int64_t be_signed(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  if (!bytes.empty() && bytes.size() < 8 && (bytes[0] & 0x80)) {
    v |= ~std::uint64_t{0} << (bytes.size() * 8);
  }
  return static_cast<std::int64_t>(v);
}

std::uint64_t be_unsigned(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

void append_quoted_literal(std::string& out, std::span<const std::uint8_t> bytes) {
  append_quoted(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                '\'');
}

template <class I>
void append_integer(std::string& out, I value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void append_year(std::string& out, std::int64_t y) {
  char buf[32];
  int n;
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  } else if (y < 0) {
    n = std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-y));
  } else {
    n = std::snprintf(buf, sizeof buf, "+%04lld", static_cast<long long>(y));
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// 'YYYY-MM-DD' without quotes; false (nothing appended) out of range.
bool append_date_days(std::string& out, std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < kMinYear || y > kMaxYear) return false;
  append_year(out, y);
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "-%02u-%02u", m, d);
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// "YYYY-MM-DD HH:MM:SS.mmm+0000"; false (nothing appended) out of range.
bool append_timestamp_ms(std::string& out, std::int64_t ms) {
  std::int64_t days = ms / 86'400'000;
  std::int64_t rest = ms % 86'400'000;
  if (rest < 0) {
    rest += 86'400'000;
    --days;
  }
  if (!append_date_days(out, days)) return false;
  char buf[32];
  int n = std::snprintf(
      buf, sizeof buf, " %02lld:%02lld:%02lld.%03lld+0000",
      static_cast<long long>(rest / 3'600'000), static_cast<long long>(rest / 60'000 % 60),
      static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Cassandra's unsigned variable-length integer: the count of leading one bits of the first
// byte is the count of bytes that follow.
Decoded<std::uint64_t> read_vint(std::span<const std::uint8_t>& bytes) {
  if (bytes.empty()) return fail(ProtocolError{"Could not decode a Cassandra duration value"});
  std::uint8_t first = bytes[0];
  int extra = 0;
  while (extra < 8 && (first & (0x80 >> extra))) ++extra;
  if (bytes.size() < static_cast<std::size_t>(extra) + 1) {
    return fail(ProtocolError{"Could not decode a Cassandra variable-length integer"});
  }
  std::uint64_t value = extra == 8 ? 0 : (first & (0xFF >> (extra + 1)));
  for (int i = 1; i <= extra; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  bytes = bytes.subspan(static_cast<std::size_t>(extra) + 1);
  return value;
}

std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// The fixed byte size of an element inside a vector, or 0 when it carries its length.
std::size_t fixed_size(const CqlType& type) {
  switch (type.kind) {
    case K::Boolean:
    case K::Tinyint: return 1;
    case K::Smallint: return 2;
    case K::Int:
    case K::Float:
    case K::Date: return 4;
    case K::Bigint:
    case K::Counter:
    case K::Double:
    case K::Timestamp:
    case K::Time: return 8;
    case K::Uuid:
    case K::Timeuuid: return 16;
    default: return 0;
  }
}

Decoded<void> append_literal(std::string& out, const CqlType& type,
                             std::span<const std::uint8_t> bytes, int depth);

// An element of a collection, tuple or UDT: its literal, or null.
Decoded<void> append_element(std::string& out, const CqlType& type, Reader& reader, int depth) {
  auto value = TAVOLK_TRY(reader.bytes());
  if (!value) {
    out += "null";
    return {};
  }
  return append_literal(out, type, *value, depth + 1);
}

Decoded<void> append_literal(std::string& out, const CqlType& type,
                             std::span<const std::uint8_t> bytes, int depth) {
  if (depth > kMaxValueDepth) return fail(ProtocolError{"Cassandra value nested too deeply"});
  if (bytes.empty() && type.kind != K::Ascii && type.kind != K::Varchar && type.kind != K::Blob) {
    out += "0x";
    return {};
  }
  const auto size = bytes.size();
  switch (type.kind) {
    case K::Ascii:
    case K::Varchar: append_quoted_literal(out, bytes); return {};
    case K::Blob:
    case K::Custom:
      out += "0x";
      append_hex(out, bytes);
      return {};
    case K::Boolean:
      if (size != 1) return fail(bad_value("boolean", size));
      out += bytes[0] ? "true" : "false";
      return {};
    case K::Tinyint:
      if (size != 1) return fail(bad_value("tinyint", size));
      append_integer(out, be_signed(bytes));
      return {};
    case K::Smallint:
      if (size != 2) return fail(bad_value("smallint", size));
      append_integer(out, be_signed(bytes));
      return {};
    case K::Int:
      if (size != 4) return fail(bad_value("int", size));
      append_integer(out, be_signed(bytes));
      return {};
    case K::Bigint:
    case K::Counter:
      if (size != 8) return fail(bad_value("bigint", size));
      append_integer(out, be_signed(bytes));
      return {};
    case K::Float: {
      if (size != 4) return fail(bad_value("float", size));
      auto bits = static_cast<std::uint32_t>(be_unsigned(bytes));
      float value;
      std::memcpy(&value, &bits, 4);
      out += format_float(value);
      return {};
    }
    case K::Double: {
      if (size != 8) return fail(bad_value("double", size));
      auto bits = be_unsigned(bytes);
      double value;
      std::memcpy(&value, &bits, 8);
      out += format_double(value);
      return {};
    }
    case K::Varint:
      out += "blobAsVarint(0x";
      append_hex(out, bytes);
      out += ')';
      return {};
    case K::Decimal:
      if (size < 4) return fail(bad_value("decimal", size));
      out += "blobAsDecimal(0x";
      append_hex(out, bytes);
      out += ')';
      return {};
    case K::Date: {
      if (size != 4) return fail(bad_value("date", size));
      auto days = static_cast<std::int64_t>(be_unsigned(bytes)) - (std::int64_t{1} << 31);
      const std::size_t mark = out.size();
      out += '\'';
      if (!append_date_days(out, days)) {
        out.resize(mark);
        out += "<date out of representable range>";
        return {};
      }
      out += '\'';
      return {};
    }
    case K::Time: {
      if (size != 8) return fail(bad_value("time", size));
      auto ns = be_signed(bytes);
      if (ns < 0 || ns >= 86'400'000'000'000) return fail(bad_value("time", size));
      char buf[40];
      int n = std::snprintf(buf, sizeof buf, "'%02lld:%02lld:%02lld.%09lld'",
                            static_cast<long long>(ns / 3'600'000'000'000),
                            static_cast<long long>(ns / 60'000'000'000 % 60),
                            static_cast<long long>(ns / 1'000'000'000 % 60),
                            static_cast<long long>(ns % 1'000'000'000));
      out.append(buf, static_cast<std::size_t>(n));
      return {};
    }
    case K::Timestamp: {
      if (size != 8) return fail(bad_value("timestamp", size));
      const std::size_t mark = out.size();
      out += '\'';
      if (!append_timestamp_ms(out, be_signed(bytes))) {
        out.resize(mark);
        out += "<timestamp out of representable range>";
        return {};
      }
      out += '\'';
      return {};
    }
    case K::Duration: {
      auto rest = bytes;
      auto months = unzigzag(TAVOLK_TRY(read_vint(rest)));
      auto days = unzigzag(TAVOLK_TRY(read_vint(rest)));
      auto nanos = unzigzag(TAVOLK_TRY(read_vint(rest)));
      if (!rest.empty() || months < INT32_MIN || months > INT32_MAX || days < INT32_MIN ||
          days > INT32_MAX) {
        return fail(bad_value("duration", size));
      }
      append_integer(out, months);
      out += "mo";
      append_integer(out, days);
      out += 'd';
      append_integer(out, nanos);
      out += "ns";
      return {};
    }
    case K::Inet: {
      char buf[INET6_ADDRSTRLEN];
      if (size != 4 && size != 16) return fail(bad_value("inet", size));
      inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
      out += '\'';
      out += buf;
      out += '\'';
      return {};
    }
    case K::Uuid:
    case K::Timeuuid: {
      if (size != 16) return fail(bad_value("uuid", size));
      for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        append_hex(out, bytes.subspan(i, 1));
      }
      return {};
    }
    case K::List:
    case K::Set: {
      Reader reader(bytes);
      auto n = TAVOLK_TRY(reader.i32());
      if (n < 0) return fail(bad_value("collection", size));
      out += type.kind == K::List ? '[' : '{';
      for (std::int32_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        TAVOLK_CHECK(append_element(out, type.params.at(0), reader, depth));
      }
      if (reader.remaining()) return fail(bad_value("collection", size));
      out += type.kind == K::List ? ']' : '}';
      return {};
    }
    case K::Map: {
      Reader reader(bytes);
      auto n = TAVOLK_TRY(reader.i32());
      if (n < 0) return fail(bad_value("map", size));
      out += '{';
      for (std::int32_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        TAVOLK_CHECK(append_element(out, type.params.at(0), reader, depth));
        out.push_back(':');
        TAVOLK_CHECK(append_element(out, type.params.at(1), reader, depth));
      }
      if (reader.remaining()) return fail(bad_value("map", size));
      out += '}';
      return {};
    }
    case K::Udt: {
      Reader reader(bytes);
      out += '{';
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        if (i) out.push_back(',');
        out += type.field_names[i];
        out += ':';
        if (reader.remaining() == 0) {
          out += "null";
          continue;
        }
        TAVOLK_CHECK(append_element(out, type.params[i], reader, depth));
      }
      if (reader.remaining()) return fail(bad_value("user-defined type", size));
      out += '}';
      return {};
    }
    case K::Tuple: {
      Reader reader(bytes);
      out += '(';
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        if (i) out.push_back(',');
        if (reader.remaining() == 0) {
          out += "null";
          continue;
        }
        TAVOLK_CHECK(append_element(out, type.params[i], reader, depth));
      }
      if (reader.remaining()) return fail(bad_value("tuple", size));
      out += ')';
      return {};
    }
    case K::Vector: {
      const auto& element = type.params.at(0);
      const std::size_t width = fixed_size(element);
      auto rest = bytes;
      out += '[';
      for (std::uint32_t i = 0; i < type.dimension; ++i) {
        if (i) out.push_back(',');
        std::size_t n = width;
        if (n == 0) {
          auto length = TAVOLK_TRY(read_vint(rest));
          if (length > rest.size()) return fail(bad_value("vector", size));
          n = static_cast<std::size_t>(length);
        }
        if (n > rest.size()) return fail(bad_value("vector", size));
        TAVOLK_CHECK(append_literal(out, element, rest.first(n), depth + 1));
        rest = rest.subspan(n);
      }
      if (!rest.empty()) return fail(bad_value("vector", size));
      out += ']';
      return {};
    }
  }
  return fail(bad_value("unknown", size));
}

}  // namespace

std::string format_double(double value) {
  return plain_decimal(value);
}

std::string format_float(float value) {
  return plain_decimal(value);
}

std::optional<std::string> format_date_days(std::int64_t days) {
  std::string out;
  if (!append_date_days(out, days)) return std::nullopt;
  return out;
}

std::optional<std::string> format_timestamp_ms(std::int64_t ms) {
  std::string out;
  if (!append_timestamp_ms(out, ms)) return std::nullopt;
  return out;
}

Decoded<std::string> cql_value_literal(const CqlType& type, std::span<const std::uint8_t> bytes) {
  std::string out;
  TAVOLK_CHECK(append_literal(out, type, bytes, 0));
  return out;
}

bool cassandra_cell_is_text(const CqlType& type) {
  return type.kind == K::Ascii || type.kind == K::Varchar;
}

Decoded<std::string> cassandra_cell_text(const CqlType& type, std::span<const std::uint8_t> bytes) {
  std::string out;
  TAVOLK_CHECK(cassandra_append_cell_text(out, type, bytes));
  return out;
}

Decoded<void> cassandra_append_cell_text(std::string& out, const CqlType& type,
                                         std::span<const std::uint8_t> bytes) {
  if (cassandra_cell_is_text(type)) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  return append_literal(out, type, bytes, 0);
}

}  // namespace tavolk::cassandra
