// The CQL native protocol, version 4: frame headers, request bodies and the decoding of
// response bodies (RESULT kinds, ERROR, AUTHENTICATE, SUPPORTED). Pure functions over bytes;
// every reader is bounded by the body it was handed and fails with a ProtocolError instead of
// reading past it.
//
// Thread safety: stateless functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/result.hpp"

namespace tavolk::cassandra {

inline constexpr std::uint8_t kRequestVersion = 0x04;
inline constexpr std::uint8_t kResponseVersion = 0x84;
inline constexpr std::size_t kHeaderSize = 9;

enum class Opcode : std::uint8_t {
  Error = 0x00,
  Startup = 0x01,
  Ready = 0x02,
  Authenticate = 0x03,
  Options = 0x05,
  Supported = 0x06,
  Query = 0x07,
  Result = 0x08,
  Register = 0x0B,
  Event = 0x0C,
  AuthChallenge = 0x0E,
  AuthResponse = 0x0F,
  AuthSuccess = 0x10,
};

// Frame header flags.
inline constexpr std::uint8_t kFlagCompression = 0x01;
inline constexpr std::uint8_t kFlagTracing = 0x02;
inline constexpr std::uint8_t kFlagCustomPayload = 0x04;
inline constexpr std::uint8_t kFlagWarning = 0x08;

// LOCAL_ONE: every statement of this engine reads from the contact node alone.
inline constexpr std::uint16_t kConsistencyLocalOne = 0x000A;

// A malformed frame or value; `text` is the message the user reads.
struct ProtocolError {
  std::string text;
};
template <class T>
using Decoded = Expected<T, ProtocolError>;

struct FrameHeader {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::int16_t stream = 0;
  Opcode opcode = Opcode::Error;
  std::uint32_t length = 0;
};

// Reads a response header. Fails on a version other than v4's response version, and on a
// length that does not fit a signed 32-bit integer.
Decoded<FrameHeader> decode_header(std::span<const std::uint8_t> bytes);
// A complete request frame: header (v4, no flags) and body.
std::vector<std::uint8_t> encode_frame(Opcode opcode, std::int16_t stream,
                                       std::span<const std::uint8_t> body);

// Request bodies.
std::vector<std::uint8_t> startup_body();
std::vector<std::uint8_t> auth_response_body(std::string_view token);
// SASL PLAIN: NUL, user, NUL, password.
std::string plain_token(std::string_view username, std::string_view password);
std::vector<std::uint8_t> query_body(std::string_view cql, std::uint32_t page_size,
                                     const std::optional<std::string>& paging_state);
// `"name"` with every double quote doubled: a keyspace name as a CQL identifier.
std::string quote_identifier(std::string_view name);

// A bounded reader over a body: every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t remaining() const { return bytes_.size() - at_; }
  Decoded<std::uint8_t> byte();
  Decoded<std::uint16_t> u16();
  Decoded<std::int32_t> i32();
  Decoded<std::span<const std::uint8_t>> take(std::size_t n);
  Decoded<std::string> string();       // [string]: u16 length
  Decoded<std::string> long_string();  // [long string]: i32 length
  // [bytes]: i32 length, negative for null (nullopt).
  Decoded<std::optional<std::span<const std::uint8_t>>> bytes();
  Decoded<std::vector<std::string>> string_list();
  Decoded<std::map<std::string, std::vector<std::string>>> string_multimap();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The type of a column or a nested value.
struct CqlType {
  enum class Kind : std::uint8_t {
    Ascii,
    Bigint,
    Blob,
    Boolean,
    Counter,
    Decimal,
    Double,
    Float,
    Int,
    Timestamp,
    Uuid,
    Varchar,
    Varint,
    Timeuuid,
    Inet,
    Date,
    Time,
    Smallint,
    Tinyint,
    Duration,
    List,
    Map,
    Set,
    Udt,
    Tuple,
    Vector,
    Custom,  // a marshal class we do not model: shown as its bytes
  };
  Kind kind = Kind::Blob;
  std::vector<CqlType> params;           // elements; key and value; tuple and UDT members
  std::vector<std::string> field_names;  // UDT field names, parallel to params
  std::string keyspace, name;            // UDT keyspace and name; Custom class name
  std::uint32_t dimension = 0;           // Vector
};

// The type nodes (a column's type, each element, member and key of it) one frame's column
// metadata may decode into. A node takes about 120 bytes in memory for as little as two
// bytes of frame, so this budget, not the frame's length, bounds what the metadata holds
// (about 8 MiB); a real schema of a thousand columns uses a few thousand.
inline constexpr std::size_t kMaxTypeNodes = 65'536;
struct TypeBudget {
  std::size_t nodes = kMaxTypeNodes;  // nodes left
};

// Reads an [option] type, taking each node from `budget`. Depth is bounded so nested types
// cannot exhaust the stack.
Decoded<CqlType> read_type(Reader& reader, TypeBudget& budget, int depth = 0);
// Parses a marshal class name ("org.apache.cassandra.db.marshal.VectorType(...FloatType, 3)")
// under a budget of its own.
Decoded<CqlType> parse_marshal_type(std::string_view name);

struct Column {
  std::string name;
  CqlType type;
};

// A page of rows: raw cells, decoded later so that the size check comes first.
struct RowsPage {
  std::vector<Column> columns;
  std::optional<std::string> paging_state;  // present while more pages follow
  std::uint32_t row_count = 0;
  // Every cell of every row, row-major; nullopt is a null cell.
  std::vector<std::optional<std::span<const std::uint8_t>>> cells;
  std::size_t raw_bytes = 0;  // the length of the rows content, from the row count on
};

struct ResultBody {
  enum class Kind : std::uint8_t { Void, Rows, SetKeyspace, Prepared, SchemaChange, Other };
  Kind kind = Kind::Void;
  RowsPage rows;         // Rows only
  std::string keyspace;  // SetKeyspace only
};

// Skips the tracing id, warnings and custom payload that `flags` announce, so `reader`
// stands at the message itself.
Decoded<void> skip_frame_extras(Reader& reader, std::uint8_t flags);
// Decodes a RESULT body (after the extras). The spans in the answer point into `body`.
Decoded<ResultBody> decode_result(std::span<const std::uint8_t> body, std::uint8_t flags);
// An ERROR body: code and message.
struct ServerError {
  std::int32_t code = 0;
  std::string message;
};
Decoded<ServerError> decode_error(std::span<const std::uint8_t> body, std::uint8_t flags);

}  // namespace tavolk::cassandra
