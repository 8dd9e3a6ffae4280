#include "tds_tokens.hpp"

#include <cstdio>
#include <cstring>

#include "tavolk/core/text.hpp"

namespace tavolk::sqlserver {
namespace {

std::string server_error_text(std::int32_t number, std::uint8_t state, std::uint8_t klass,
                              const std::string& message, const std::string& server,
                              const std::string& procedure, std::uint32_t line) {
  return "Token error: '" + message + "' on server " + server + " executing " + procedure +
         " on line " + std::to_string(line) + " (code: " + std::to_string(number) +
         ", state: " + std::to_string(state) + ", class: " + std::to_string(klass) + ")";
}

std::string hex_byte(std::uint8_t value) {
  char buffer[4];
  std::snprintf(buffer, sizeof buffer, "%02x", value);
  return buffer;
}

bool stopped(const TdsError& error) {
  return error.kind == TdsError::Kind::TimedOut || error.kind == TdsError::Kind::Interrupted;
}

}  // namespace

// ---- reading bytes of the current message ------------------------------------------------

void TokenStream::begin_message() {
  message_.clear();
  position_ = 0;
  token_start_ = 0;
  message_complete_ = false;
}

TdsResult<void> TokenStream::ensure(std::size_t count) {
  while (message_.size() - position_ < count) {
    if (message_complete_) return fail(protocol_error("the message ended inside a token"));
    auto packet = TAVOLK_TRY(source_());
    if (packet.type != kTabularResult)
      return fail(protocol_error("unexpected packet type " + std::to_string(packet.type)));
    // Only the bytes before the current token's start are dropped: a stopped read starts
    // that token again.
    message_.erase(0, token_start_);
    position_ -= token_start_;
    token_start_ = 0;
    message_ += packet.payload;
    if (packet.last()) message_complete_ = true;
  }
  return {};
}

// The one way bytes leave the message. The view is valid until the next take.
TdsResult<std::string_view> TokenStream::take(std::size_t count) {
  TAVOLK_CHECK(ensure(count));
  std::string_view bytes(message_.data() + position_, count);
  position_ += count;
  return bytes;
}
// ---- tokens ------------------------------------------------------------------------------

TdsResult<ResultMetadata> TokenStream::read_column_metadata() {
  auto count = TAVOLK_TRY(u16());
  // 0xFFFF: no metadata, the result set keeps the columns it has.
  if (count != 0xFFFF) {
    std::vector<Column> list;
    list.reserve(std::min<std::size_t>(count, 256));
    for (unsigned i = 0; i < count; ++i) {
      TAVOLK_TRY(u32());  // user type
      TAVOLK_TRY(u16());  // flags
      Column column;
      column.type = TAVOLK_TRY(read_type_info());
      column.name = TAVOLK_TRY(b_varchar());
      list.push_back(std::move(column));
    }
    columns_ = std::move(list);
    have_columns_ = true;
  }
  ResultMetadata metadata;
  metadata.index = next_result_index_++;
  for (const auto& column : columns_) metadata.columns.push_back({column.name});
  return metadata;
}

TdsResult<TdsError> TokenStream::read_message_token() {
  auto length = TAVOLK_TRY(u16());
  ByteReader body(TAVOLK_TRY(take(length)), "message token");
  auto number = static_cast<std::int32_t>(TAVOLK_TRY(body.u32()));
  auto state = TAVOLK_TRY(body.u8());
  auto klass = TAVOLK_TRY(body.u8());
  auto text = TAVOLK_TRY(body.us_varchar());
  auto server = TAVOLK_TRY(body.b_varchar());
  auto procedure = TAVOLK_TRY(body.b_varchar());
  auto line = TAVOLK_TRY(body.u32());
  return TdsError{TdsError::Kind::Server,
                  server_error_text(number, state, klass, text, server, procedure, line)};
}

TdsResult<TokenStream::TokenRead> TokenStream::read_token(RowSink& rows) {
  token_start_ = position_;
  auto read = [&]() -> TdsResult<TokenRead> { return read_token_body(TAVOLK_TRY(u8()), rows); }();
  if (!read) {
    if (stopped(read.error()))
      position_ = token_start_;
    else
      usable_ = false;
  }
  return read;
}

TdsResult<TokenStream::TokenRead> TokenStream::read_token_body(std::uint8_t token, RowSink& rows) {
  TokenRead read;
  read.token = token;
  switch (token) {
    case kTokenColMetadata: read.item = ResultItem(TAVOLK_TRY(read_column_metadata())); break;
    case kTokenRow: read.item = ResultItem(TAVOLK_TRY(read_row(false, rows))); break;
    case kTokenNbcRow: read.item = ResultItem(TAVOLK_TRY(read_row(true, rows))); break;
    case kTokenError: read.error = TAVOLK_TRY(read_message_token()); break;
    case kTokenInfo: TAVOLK_TRY(read_message_token()); break;
    case kTokenDone:
    case kTokenDoneProc:
    case kTokenDoneInProc: {
      ByteReader body(TAVOLK_TRY(take(12)), "DONE token");
      read.done_status = TAVOLK_TRY(body.u16());  // then the current command and row count
      break;
    }
    case kTokenEnvChange: TAVOLK_CHECK(read_env_change()); break;
    case kTokenLoginAck:
    case kTokenOrder:
    case kTokenColInfo:
    case kTokenTabName: TAVOLK_TRY(take(TAVOLK_TRY(u16()))); break;
    case kTokenFeatureExtAck:
      for (;;) {
        auto feature = TAVOLK_TRY(u8());
        if (feature == 0xFF) break;
        auto length = TAVOLK_TRY(u32());
        if (length > kWireLimitBytes) return fail(io_error(kWireLimitText));
        TAVOLK_TRY(take(length));
      }
      break;
    case kTokenReturnStatus: TAVOLK_TRY(take(4)); break;
    default: return fail(protocol_error("unexpected token 0x" + hex_byte(token)));
  }
  return read;
}

// ---- the three readers -------------------------------------------------------------------

TdsResult<void> TokenStream::read_login_reply() {
  begin_message();
  bool acknowledged = false;
  DroppedRows dropped;
  while (!finished()) {
    auto token = TAVOLK_TRY(read_token(dropped));
    if (token.error) {
      usable_ = false;  // a refused login ends the connection
      return fail(std::move(*token.error));
    }
    if (token.token == kTokenLoginAck) acknowledged = true;
  }
  if (!acknowledged) {
    usable_ = false;
    return fail(protocol_error("the server did not acknowledge the login"));
  }
  return {};
}

void TokenStream::start_batch() {
  begin_message();
  have_columns_ = false;
  columns_.clear();
  next_result_index_ = 0;
  stream_open_ = true;
}

TdsResult<ResultItem> TokenStream::read_item(RowSink& rows) {
  for (;;) {
    if (!stream_open_ || finished()) {
      stream_open_ = false;
      return ResultItem(EndOfStream{});
    }
    auto token = TAVOLK_TRY(read_token(rows));
    if (token.error) return fail(std::move(*token.error));
    if (token.item) return std::move(*token.item);
  }
}

TdsResult<ResultItem> TokenStream::next_item(RowSink& rows) {
  if (!usable_) return fail(protocol_error("the connection is unusable after an earlier failure"));
  return read_item(rows);
}

TdsResult<void> TokenStream::finish_reply() {
  if (!usable_) return fail(protocol_error("the connection is unusable after an earlier failure"));
  DroppedRows dropped;
  for (;;) {
    auto more = read_item(dropped);
    if (!more && more.error().kind != TdsError::Kind::Server) return fail(std::move(more).error());
    if (more && std::holds_alternative<EndOfStream>(*more)) return {};
  }
}

TdsResult<void> TokenStream::await_attention_ack() {
  stream_open_ = false;
  if (!usable_) return fail(protocol_error("the connection is unusable after an earlier failure"));
  DroppedRows dropped;
  for (;;) {
    if (finished()) begin_message();
    auto token = read_token(dropped);
    if (!token) {
      if (token.error().kind == TdsError::Kind::Io &&
          token.error().text.ends_with("the server closed the connection"))
        return fail(protocol_error("Never got a DONE token acknowledging the Attention signal."));
      return fail(std::move(token).error());
    }
    if (token->error) return fail(std::move(*token->error));
    const bool done = token->token == kTokenDone || token->token == kTokenDoneProc ||
                      token->token == kTokenDoneInProc;
    if (done && (token->done_status & kDoneAttention)) return {};
  }
}

// ---- column types and values -------------------------------------------------------------

TdsResult<TypeInfo> TokenStream::read_type_info() {
  TypeInfo info;
  info.type = TAVOLK_TRY(u8());
  switch (info.type) {
    case kNull:
    case kInt1:
    case kBit:
    case kInt2:
    case kInt4:
    case kDateTim4:
    case kFlt4:
    case kMoney:
    case kDateTime:
    case kFlt8:
    case kMoney4:
    case kInt8:
    case kDateN: break;
    case kGuid:
    case kIntN:
    case kBitN:
    case kFltN:
    case kMoneyN:
    case kDateTimeN: info.length = TAVOLK_TRY(u8()); break;
    case kDecimalN:
    case kNumericN:
      info.length = TAVOLK_TRY(u8());
      info.precision = TAVOLK_TRY(u8());
      info.scale = TAVOLK_TRY(u8());
      TAVOLK_CHECK(check_decimal_description(info));
      break;
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN:
      info.scale = TAVOLK_TRY(u8());
      if (info.scale > 7) return fail(protocol_error("time scale above 7"));
      break;
    case kBigVarBinary:
    case kBigBinary:
      info.length = TAVOLK_TRY(u16());
      info.plp = info.length == 0xFFFF;
      break;
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar: {
      info.length = TAVOLK_TRY(u16());
      info.plp = info.length == 0xFFFF;
      auto collation = TAVOLK_TRY(take(5));
      if (info.type == kBigVarChar || info.type == kBigChar)
        info.decoder = TAVOLK_TRY(decoder_of_collation(collation));
      break;
    }
    case kText:
    case kNText:
    case kImage: {
      info.length = TAVOLK_TRY(u32());
      if (info.type != kImage) {
        auto collation = TAVOLK_TRY(take(5));
        if (info.type == kText) info.decoder = TAVOLK_TRY(decoder_of_collation(collation));
      }
      auto parts = TAVOLK_TRY(u8());
      for (unsigned i = 0; i < parts; ++i) TAVOLK_TRY(us_varchar());
      break;
    }
    case kXml: {
      auto schema = TAVOLK_TRY(u8());
      if (schema) {
        TAVOLK_TRY(b_varchar());
        TAVOLK_TRY(b_varchar());
        TAVOLK_TRY(us_varchar());
      }
      info.plp = true;
      break;
    }
    case kUdt:
      info.length = TAVOLK_TRY(u16());
      TAVOLK_TRY(b_varchar());
      TAVOLK_TRY(b_varchar());
      TAVOLK_TRY(b_varchar());
      TAVOLK_TRY(us_varchar());
      info.plp = true;
      break;
    case kVariant: info.length = TAVOLK_TRY(u32()); break;
    default: return fail(protocol_error("unsupported data type 0x" + hex_byte(info.type)));
  }
  return info;
}

TdsResult<std::optional<std::string_view>> TokenStream::read_plp() {
  auto total = TAVOLK_TRY(u64());
  if (total == 0xFFFFFFFFFFFFFFFFull) return std::optional<std::string_view>();
  // The total is the value's length, unless the server marks it unknown.
  const bool known = total != 0xFFFFFFFFFFFFFFFEull;
  const auto malformed = [] {
    return protocol_error("the reply is malformed: a PLP value's chunks disagree with its length");
  };
  // Offsets from the token's start, which stay put while takes drop the bytes before it.
  const std::size_t start = position_ - token_start_;
  std::size_t chunks = 0;
  std::size_t bytes = 0;
  for (;;) {
    auto chunk = TAVOLK_TRY(u32());
    if (chunk == 0) break;
    // A chunk longer than what its value has left is no chunk length (another token, say).
    if (known && chunk > total - bytes) return fail(malformed());
    // The wire limit bounds what a chunk may claim, and so the whole value: it must arrive
    // before it is kept.
    if (chunk > kWireLimitBytes) return fail(io_error(kWireLimitText));
    TAVOLK_TRY(take(chunk));
    ++chunks;
    bytes += chunk;
  }
  if (known && bytes != total) return fail(malformed());
  // The value stays in the message, its only copy. Its chunks are moved together behind
  // one length, which encodes the same value as one chunk: a read taken up again from the
  // token's start reads it the same way.
  char* base = message_.data() + token_start_ + start;
  if (chunks > 1) {
    std::size_t from = 0;
    std::size_t to = 4;
    for (std::size_t i = 0; i < chunks; ++i) {
      const auto length = static_cast<std::size_t>(little_endian(std::string_view(base + from, 4)));
      std::memmove(base + to, base + from + 4, length);
      from += 4 + length;
      to += length;
    }
    for (int b = 0; b < 4; ++b) base[b] = static_cast<char>(bytes >> (8 * b) & 0xFF);
    std::memset(base + to, 0, 4);
    const std::size_t gap = from - to;
    message_.erase(token_start_ + start + to + 4, gap);
    position_ -= gap;
    base = message_.data() + token_start_ + start;
  }
  return std::optional<std::string_view>(std::string_view(base + (chunks > 0 ? 4 : 0), bytes));
}

TdsResult<void> TokenStream::text_cell(const TypeInfo& info, std::string_view bytes,
                                       RowSink& rows) {
  // Text the server sent as UTF-8 is shown as it came, once checked.
  if (info.decoder && info.decoder->utf8()) {
    if (!is_valid_utf8(bytes)) return fail(TdsError{TdsError::Kind::Encoding, "UTF-8 error"});
    rows.cell(bytes);
    return {};
  }
  cell_text_.clear();
  TAVOLK_CHECK(append_text_cell(cell_text_, info, bytes));
  rows.cell(std::string_view(cell_text_));
  return {};
}

TdsResult<void> TokenStream::value_cell(TdsResult<SqlValue> value, RowSink& rows) {
  if (!value) return fail(std::move(value).error());
  if (std::holds_alternative<NullValue>(*value)) {
    rows.cell(std::nullopt);
    return {};
  }
  cell_text_.clear();
  sqlserver_append_cell_text(cell_text_, *value);
  rows.cell(std::string_view(cell_text_));
  return {};
}

TdsResult<void> TokenStream::read_cell(const TypeInfo& info, RowSink& rows) {
  const std::uint8_t type = info.type;
  if (std::size_t size = fixed_size(type); size != SIZE_MAX) {
    if (size == 0) return value_cell(SqlValue(NullValue{}), rows);
    return value_cell(decode_fixed(type, TAVOLK_TRY(take(size)), info), rows);
  }
  switch (type) {
    case kGuid:
    case kIntN:
    case kBitN:
    case kFltN:
    case kMoneyN:
    case kDateTimeN:
    case kDecimalN:
    case kNumericN:
    case kDateN:
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN: {
      auto length = TAVOLK_TRY(u8());
      if (length == 0) return value_cell(SqlValue(NullValue{}), rows);
      return value_cell(decode_fixed(type, TAVOLK_TRY(take(length)), info), rows);
    }
    case kBigVarBinary:
    case kBigBinary:
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
    case kXml:
    case kUdt: {
      if (info.plp) {
        auto plp = TAVOLK_TRY(read_plp());
        if (!plp) return value_cell(SqlValue(NullValue{}), rows);
        return text_cell(info, *plp, rows);
      }
      auto length = TAVOLK_TRY(u16());
      if (length == 0xFFFF) return value_cell(SqlValue(NullValue{}), rows);
      return text_cell(info, TAVOLK_TRY(take(length)), rows);
    }
    case kText:
    case kNText:
    case kImage: {
      auto pointer = TAVOLK_TRY(u8());
      if (pointer == 0) return value_cell(SqlValue(NullValue{}), rows);
      TAVOLK_TRY(take(pointer));
      TAVOLK_TRY(take(8));  // timestamp
      auto length = TAVOLK_TRY(u32());
      if (length > kWireLimitBytes) return fail(io_error(kWireLimitText));
      return text_cell(info, TAVOLK_TRY(take(length)), rows);
    }
    case kVariant: {
      auto total = TAVOLK_TRY(u32());
      if (total == 0) return value_cell(SqlValue(NullValue{}), rows);
      if (total > kWireLimitBytes) return fail(io_error(kWireLimitText));
      return value_cell(decode_variant(TAVOLK_TRY(take(total))), rows);
    }
    default: return fail(protocol_error("unsupported data type " + std::to_string(type)));
  }
}

TdsResult<ResultRow> TokenStream::read_row(bool null_bitmap, RowSink& rows) {
  if (!have_columns_) return fail(protocol_error("ROW token arrived before any column metadata"));
  // Kept apart from the message: a later take may move it.
  if (null_bitmap) null_bitmap_.assign(TAVOLK_TRY(take((columns_.size() + 7) / 8)));
  rows.begin_row();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (null_bitmap && (static_cast<unsigned char>(null_bitmap_[i / 8]) >> (i % 8) & 1)) {
      rows.cell(std::nullopt);
      continue;
    }
    TAVOLK_CHECK(read_cell(columns_[i].type, rows));
  }
  return ResultRow{};
}

TdsResult<void> TokenStream::read_env_change() {
  auto length = TAVOLK_TRY(u16());
  ByteReader body(TAVOLK_TRY(take(length)), "ENVCHANGE");
  if (body.empty()) return {};
  const auto type = TAVOLK_TRY(body.u8());
  if (type == 4) {
    // Packet size, as decimal text.
    auto text = TAVOLK_TRY(body.b_varchar());
    std::size_t size = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || size > kMaxPacketSize)
        return fail(TdsError{TdsError::Kind::Protocol, "Error parsing an integer: " + text});
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    if (size < 512 || size > kMaxPacketSize)
      return fail(protocol_error("packet size " + text + " is out of range"));
    packet_size_ = size;
  } else if (type == 20) {
    // Routing: a redirect to another server, which we do not follow.
    TAVOLK_TRY(body.u16());  // the routing data's length
    TAVOLK_TRY(body.u8());   // protocol
    const auto port = TAVOLK_TRY(body.u16());
    auto host = TAVOLK_TRY(body.us_varchar());
    return fail(TdsError{TdsError::Kind::Routing,
                         "Server requested a connection to an alternative address: `" + host + ":" +
                             std::to_string(port) + "`"});
  }
  return {};
}

}  // namespace tavolk::sqlserver
