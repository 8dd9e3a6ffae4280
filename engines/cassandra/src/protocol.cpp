#include "protocol.hpp"

#include <charconv>

namespace tavolk::cassandra {
namespace {

// Types nest (list of map of tuple ...); the server never sends more than a few levels, and
// a bound keeps a hostile frame from exhausting the stack.
constexpr int kMaxTypeDepth = 32;
// A tuple or a user-defined type with more members than this is not a real schema.
constexpr std::uint16_t kMaxMembers = 4096;

ProtocolError truncated() {
  return ProtocolError{"Cassandra sent a truncated frame"};
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_i32(std::vector<std::uint8_t>& out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
void put_long_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_i32(out, static_cast<std::int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Splits "A, B(C, D), E" at top-level commas.
std::vector<std::string_view> split_params(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (text[i] == ',' && depth == 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(text.substr(start)));
  return parts;
}

ProtocolError too_many_types() {
  return ProtocolError{"Cassandra sent column types too large to hold"};
}

// Takes one type node from the frame's budget.
Decoded<void> spend(TypeBudget& budget) {
  if (budget.nodes == 0) return fail(too_many_types());
  --budget.nodes;
  return {};
}

// A marshal class we do not model: shown as its bytes, under its class name.
CqlType custom_type(std::string_view name) {
  CqlType type;
  type.kind = CqlType::Kind::Custom;
  type.name = std::string(name);
  return type;
}

Decoded<CqlType> parse_marshal(std::string_view name, TypeBudget& budget, int depth) {
  if (depth > kMaxTypeDepth) return fail(ProtocolError{"Cassandra sent a type nested too deeply"});
  TAVOLK_CHECK(spend(budget));
  name = trim(name);
  std::string_view base = name;
  std::string_view inner;
  if (auto open = name.find('('); open != std::string_view::npos && name.back() == ')') {
    base = name.substr(0, open);
    inner = name.substr(open + 1, name.size() - open - 2);
  }
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(dot + 1);
  using K = CqlType::Kind;
  static const std::pair<std::string_view, K> simple[] = {
      {"AsciiType", K::Ascii},
      {"LongType", K::Bigint},
      {"BytesType", K::Blob},
      {"BooleanType", K::Boolean},
      {"CounterColumnType", K::Counter},
      {"DecimalType", K::Decimal},
      {"DoubleType", K::Double},
      {"FloatType", K::Float},
      {"Int32Type", K::Int},
      {"TimestampType", K::Timestamp},
      {"DateType", K::Timestamp},
      {"UUIDType", K::Uuid},
      {"UTF8Type", K::Varchar},
      {"IntegerType", K::Varint},
      {"TimeUUIDType", K::Timeuuid},
      {"InetAddressType", K::Inet},
      {"SimpleDateType", K::Date},
      {"TimeType", K::Time},
      {"ShortType", K::Smallint},
      {"ByteType", K::Tinyint},
      {"DurationType", K::Duration},
  };
  CqlType type;
  if (inner.empty()) {
    for (const auto& [marshal, kind] : simple) {
      if (base == marshal) {
        type.kind = kind;
        return type;
      }
    }
    return custom_type(name);
  }
  auto params = split_params(inner);
  if (base == "FrozenType" && params.size() == 1) {
    // The wrapper is no node of its own: give back what it took.
    ++budget.nodes;
    return parse_marshal(params[0], budget, depth + 1);
  }
  if ((base == "ListType" || base == "SetType") && params.size() == 1) {
    type.kind = base == "ListType" ? K::List : K::Set;
    type.params.push_back(TAVOLK_TRY(parse_marshal(params[0], budget, depth + 1)));
  } else if (base == "MapType" && params.size() == 2) {
    type.kind = K::Map;
    type.params.push_back(TAVOLK_TRY(parse_marshal(params[0], budget, depth + 1)));
    type.params.push_back(TAVOLK_TRY(parse_marshal(params[1], budget, depth + 1)));
  } else if (base == "VectorType" && params.size() == 2) {
    std::uint32_t dimension = 0;
    auto digits = params[1];
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dimension);
    if (ec != std::errc() || end != digits.data() + digits.size()) return custom_type(name);
    type.kind = K::Vector;
    type.dimension = dimension;
    type.params.push_back(TAVOLK_TRY(parse_marshal(params[0], budget, depth + 1)));
  } else if (base == "TupleType") {
    type.kind = K::Tuple;
    if (params.size() > budget.nodes) return fail(too_many_types());
    type.params.reserve(params.size());
    for (auto p : params) type.params.push_back(TAVOLK_TRY(parse_marshal(p, budget, depth + 1)));
  } else {
    return custom_type(name);
  }
  return type;
}

}  // namespace

Decoded<FrameHeader> decode_header(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return fail(truncated());
  FrameHeader h;
  h.version = b[0];
  h.flags = b[1];
  h.stream = static_cast<std::int16_t>((b[2] << 8) | b[3]);
  h.opcode = static_cast<Opcode>(b[4]);
  h.length =
      (std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8];
  if (h.version != kResponseVersion) {
    return fail(ProtocolError{"Cassandra answered with protocol version " +
                              std::to_string(h.version & 0x7F) + " instead of 4"});
  }
  if (h.length > 0x7FFFFFFFu) return fail(ProtocolError{"Cassandra sent an invalid frame length"});
  return h;
}

std::vector<std::uint8_t> encode_frame(Opcode opcode, std::int16_t stream,
                                       std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(kRequestVersion);
  out.push_back(0);
  put_u16(out, static_cast<std::uint16_t>(stream));
  out.push_back(static_cast<std::uint8_t>(opcode));
  put_i32(out, static_cast<std::int32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> startup_body() {
  std::vector<std::uint8_t> out;
  put_u16(out, 1);
  put_string(out, "CQL_VERSION");
  put_string(out, "3.0.0");
  return out;
}

std::vector<std::uint8_t> auth_response_body(std::string_view token) {
  std::vector<std::uint8_t> out;
  put_i32(out, static_cast<std::int32_t>(token.size()));
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

std::string plain_token(std::string_view username, std::string_view password) {
  std::string token;
  token.push_back('\0');
  token.append(username);
  token.push_back('\0');
  token.append(password);
  return token;
}

std::vector<std::uint8_t> query_body(std::string_view cql, std::uint32_t page_size,
                                     const std::optional<std::string>& paging_state) {
  std::vector<std::uint8_t> out;
  put_long_string(out, cql);
  put_u16(out, kConsistencyLocalOne);
  std::uint8_t flags = 0x04;  // page size
  if (paging_state) flags |= 0x08;
  out.push_back(flags);
  put_i32(out, static_cast<std::int32_t>(page_size));
  if (paging_state) {
    put_i32(out, static_cast<std::int32_t>(paging_state->size()));
    out.insert(out.end(), paging_state->begin(), paging_state->end());
  }
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Decoded<std::uint8_t> Reader::byte() {
  if (remaining() < 1) return fail(truncated());
  return bytes_[at_++];
}

Decoded<std::uint16_t> Reader::u16() {
  if (remaining() < 2) return fail(truncated());
  std::uint16_t v = static_cast<std::uint16_t>((bytes_[at_] << 8) | bytes_[at_ + 1]);
  at_ += 2;
  return v;
}

Decoded<std::int32_t> Reader::i32() {
  if (remaining() < 4) return fail(truncated());
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[at_ + i];
  at_ += 4;
  return static_cast<std::int32_t>(v);
}

Decoded<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  if (remaining() < n) return fail(truncated());
  auto out = bytes_.subspan(at_, n);
  at_ += n;
  return out;
}

Decoded<std::string> Reader::string() {
  auto n = TAVOLK_TRY(u16());
  auto raw = TAVOLK_TRY(take(n));
  return std::string(raw.begin(), raw.end());
}

Decoded<std::string> Reader::long_string() {
  auto n = TAVOLK_TRY(i32());
  if (n < 0) return fail(ProtocolError{"Cassandra sent a negative string length"});
  auto raw = TAVOLK_TRY(take(static_cast<std::size_t>(n)));
  return std::string(raw.begin(), raw.end());
}

Decoded<std::optional<std::span<const std::uint8_t>>> Reader::bytes() {
  auto n = TAVOLK_TRY(i32());
  if (n < 0) return std::optional<std::span<const std::uint8_t>>();
  auto raw = TAVOLK_TRY(take(static_cast<std::size_t>(n)));
  return std::optional<std::span<const std::uint8_t>>(raw);
}

Decoded<std::vector<std::string>> Reader::string_list() {
  auto n = TAVOLK_TRY(u16());
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < n; ++i) out.push_back(TAVOLK_TRY(string()));
  return out;
}

Decoded<std::map<std::string, std::vector<std::string>>> Reader::string_multimap() {
  auto n = TAVOLK_TRY(u16());
  std::map<std::string, std::vector<std::string>> out;
  for (std::uint16_t i = 0; i < n; ++i) {
    auto key = TAVOLK_TRY(string());
    out[key] = TAVOLK_TRY(string_list());
  }
  return out;
}

Decoded<CqlType> read_type(Reader& reader, TypeBudget& budget, int depth) {
  if (depth > kMaxTypeDepth) return fail(ProtocolError{"Cassandra sent a type nested too deeply"});
  using K = CqlType::Kind;
  auto id = TAVOLK_TRY(reader.u16());
  if (id == 0x0000) {
    // The class name stays in the body: only the custom types we do not model copy it.
    auto length = TAVOLK_TRY(reader.u16());
    auto raw = TAVOLK_TRY(reader.take(length));
    return parse_marshal(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                         budget, depth);
  }
  TAVOLK_CHECK(spend(budget));
  CqlType type;
  switch (id) {
    case 0x0001: type.kind = K::Ascii; break;
    case 0x0002: type.kind = K::Bigint; break;
    case 0x0003: type.kind = K::Blob; break;
    case 0x0004: type.kind = K::Boolean; break;
    case 0x0005: type.kind = K::Counter; break;
    case 0x0006: type.kind = K::Decimal; break;
    case 0x0007: type.kind = K::Double; break;
    case 0x0008: type.kind = K::Float; break;
    case 0x0009: type.kind = K::Int; break;
    case 0x000B: type.kind = K::Timestamp; break;
    case 0x000C: type.kind = K::Uuid; break;
    case 0x000D: type.kind = K::Varchar; break;
    case 0x000E: type.kind = K::Varint; break;
    case 0x000F: type.kind = K::Timeuuid; break;
    case 0x0010: type.kind = K::Inet; break;
    case 0x0011: type.kind = K::Date; break;
    case 0x0012: type.kind = K::Time; break;
    case 0x0013: type.kind = K::Smallint; break;
    case 0x0014: type.kind = K::Tinyint; break;
    case 0x0015: type.kind = K::Duration; break;
    case 0x0020:
    case 0x0022:
      type.kind = id == 0x0020 ? K::List : K::Set;
      type.params.push_back(TAVOLK_TRY(read_type(reader, budget, depth + 1)));
      break;
    case 0x0021:
      type.kind = K::Map;
      type.params.push_back(TAVOLK_TRY(read_type(reader, budget, depth + 1)));
      type.params.push_back(TAVOLK_TRY(read_type(reader, budget, depth + 1)));
      break;
    case 0x0030: {
      type.kind = K::Udt;
      type.keyspace = TAVOLK_TRY(reader.string());
      type.name = TAVOLK_TRY(reader.string());
      auto n = TAVOLK_TRY(reader.u16());
      if (n > kMaxMembers) return fail(ProtocolError{"Cassandra sent a type with too many fields"});
      if (n > budget.nodes) return fail(too_many_types());
      type.field_names.reserve(n);
      type.params.reserve(n);
      for (std::uint16_t i = 0; i < n; ++i) {
        type.field_names.push_back(TAVOLK_TRY(reader.string()));
        type.params.push_back(TAVOLK_TRY(read_type(reader, budget, depth + 1)));
      }
      break;
    }
    case 0x0031: {
      type.kind = K::Tuple;
      auto n = TAVOLK_TRY(reader.u16());
      if (n > kMaxMembers) return fail(ProtocolError{"Cassandra sent a type with too many fields"});
      if (n > budget.nodes) return fail(too_many_types());
      type.params.reserve(n);
      for (std::uint16_t i = 0; i < n; ++i) {
        type.params.push_back(TAVOLK_TRY(read_type(reader, budget, depth + 1)));
      }
      break;
    }
    default: return fail(ProtocolError{"Cassandra sent an unknown type id " + std::to_string(id)});
  }
  return type;
}

Decoded<CqlType> parse_marshal_type(std::string_view name) {
  TypeBudget budget;
  return parse_marshal(name, budget, 0);
}

Decoded<void> skip_frame_extras(Reader& reader, std::uint8_t flags) {
  if (flags & kFlagCompression) {
    return fail(ProtocolError{"Cassandra sent a compressed frame that was not asked for"});
  }
  if (flags & kFlagTracing) TAVOLK_TRY(reader.take(16));
  if (flags & kFlagWarning) TAVOLK_TRY(reader.string_list());
  if (flags & kFlagCustomPayload) {
    auto n = TAVOLK_TRY(reader.u16());
    for (std::uint16_t i = 0; i < n; ++i) {
      TAVOLK_TRY(reader.string());
      TAVOLK_TRY(reader.bytes());
    }
  }
  return {};
}

namespace {

Decoded<RowsPage> decode_rows(Reader& reader, std::size_t body_size) {
  RowsPage page;
  auto flags = TAVOLK_TRY(reader.i32());
  auto count = TAVOLK_TRY(reader.i32());
  if (count < 0) return fail(ProtocolError{"Cassandra sent a negative column count"});
  if (flags & 0x0002) {
    auto state = TAVOLK_TRY(reader.bytes());
    if (state) page.paging_state = std::string(state->begin(), state->end());
  }
  if (flags & 0x0004) {
    return fail(ProtocolError{"Cassandra sent rows without their column metadata"});
  }
  // Each column spec takes at least four bytes, which bounds the count by the body.
  if (static_cast<std::size_t>(count) > reader.remaining() / 4) return fail(truncated());
  // Each column takes at least one type node, so a count beyond the budget cannot be held.
  if (static_cast<std::size_t>(count) > kMaxTypeNodes) return fail(too_many_types());
  page.columns.reserve(static_cast<std::size_t>(count));
  const bool global = flags & 0x0001;
  // One budget for every column's type: wide metadata is refused before it is built.
  TypeBudget budget;
  if (global) {
    TAVOLK_TRY(reader.string());
    TAVOLK_TRY(reader.string());
  }
  for (std::int32_t i = 0; i < count; ++i) {
    if (!global) {
      TAVOLK_TRY(reader.string());
      TAVOLK_TRY(reader.string());
    }
    Column column;
    column.name = TAVOLK_TRY(reader.string());
    column.type = TAVOLK_TRY(read_type(reader, budget));
    page.columns.push_back(std::move(column));
  }
  page.raw_bytes = reader.remaining();
  auto rows = TAVOLK_TRY(reader.i32());
  if (rows < 0) return fail(ProtocolError{"Cassandra sent a negative row count"});
  page.row_count = static_cast<std::uint32_t>(rows);
  // Each cell takes at least its four-byte length: a count the body cannot hold is refused
  // before anything is reserved for it.
  const std::uint64_t cells = std::uint64_t(page.row_count) * page.columns.size();
  if (cells > reader.remaining() / 4) return fail(truncated());
  (void)body_size;
  page.cells.reserve(cells);
  for (std::uint64_t i = 0; i < cells; ++i) page.cells.push_back(TAVOLK_TRY(reader.bytes()));
  return page;
}

}  // namespace

Decoded<ResultBody> decode_result(std::span<const std::uint8_t> body, std::uint8_t flags) {
  Reader reader(body);
  TAVOLK_CHECK(skip_frame_extras(reader, flags));
  ResultBody result;
  auto kind = TAVOLK_TRY(reader.i32());
  switch (kind) {
    case 0x0001: result.kind = ResultBody::Kind::Void; break;
    case 0x0002:
      result.kind = ResultBody::Kind::Rows;
      result.rows = TAVOLK_TRY(decode_rows(reader, body.size()));
      break;
    case 0x0003:
      result.kind = ResultBody::Kind::SetKeyspace;
      result.keyspace = TAVOLK_TRY(reader.string());
      break;
    case 0x0004: result.kind = ResultBody::Kind::Prepared; break;
    case 0x0005: result.kind = ResultBody::Kind::SchemaChange; break;
    default:
      return fail(ProtocolError{"Cassandra sent an unknown result kind " + std::to_string(kind)});
  }
  return result;
}

Decoded<ServerError> decode_error(std::span<const std::uint8_t> body, std::uint8_t flags) {
  Reader reader(body);
  TAVOLK_CHECK(skip_frame_extras(reader, flags));
  ServerError error;
  error.code = TAVOLK_TRY(reader.i32());
  error.message = TAVOLK_TRY(reader.string());
  return error;
}

}  // namespace tavolk::cassandra
