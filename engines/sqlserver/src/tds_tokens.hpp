// The token stream of the server's replies: the login answer, the result stream of one
// batch, and the wait for an Attention's acknowledgement.
//
// Every byte is read through one bounds-checked `take`, which waits for packets until the
// bytes it needs have arrived. The bytes of the token being read stay buffered until the
// token is whole, so a read stopped by a deadline or an interrupt is taken up again from the
// token's start (the Attention wait reads on from there). A length-prefixed token is taken
// whole and parsed by a ByteReader bounded to its length. Any other failure leaves the
// stream at an unknown place: it is unusable from then on.
//
// Thread safety: one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tds_packets.hpp"
#include "tds_types.hpp"

namespace tavolk::sqlserver {

// Tokens.
inline constexpr std::uint8_t kTokenColMetadata = 0x81;
inline constexpr std::uint8_t kTokenRow = 0xD1;
inline constexpr std::uint8_t kTokenNbcRow = 0xD2;
inline constexpr std::uint8_t kTokenDone = 0xFD;
inline constexpr std::uint8_t kTokenDoneProc = 0xFE;
inline constexpr std::uint8_t kTokenDoneInProc = 0xFF;
inline constexpr std::uint8_t kTokenError = 0xAA;
inline constexpr std::uint8_t kTokenInfo = 0xAB;
inline constexpr std::uint8_t kTokenEnvChange = 0xE3;
inline constexpr std::uint8_t kTokenLoginAck = 0xAD;
inline constexpr std::uint8_t kTokenOrder = 0xA9;
inline constexpr std::uint8_t kTokenReturnStatus = 0x79;
inline constexpr std::uint8_t kTokenColInfo = 0xA5;
inline constexpr std::uint8_t kTokenTabName = 0xA4;
inline constexpr std::uint8_t kTokenFeatureExtAck = 0xAE;

inline constexpr std::uint16_t kDoneAttention = 0x0020;

class TokenStream : private WireReads<TokenStream> {
 public:
  // The next packet of the server's reply (the caller's socket, or bytes in memory).
  using PacketSource = std::function<TdsResult<Packet>()>;
  explicit TokenStream(PacketSource source) : source_(std::move(source)) {}

  // The size of the packets the client sends; an ENVCHANGE may change it.
  std::size_t packet_size() const { return packet_size_; }

  // The login answer: the server's error, or a protocol error when no LOGINACK came.
  TdsResult<void> read_login_reply();

  // A batch was sent: `next_item` yields its result stream, a row's cells going to `rows`
  // before its ResultRow. An ERROR token fails the item with Server at once: the server's
  // error is what the caller reads, whatever the rest of the reply would bring (a stall, a
  // close, the wire limit). The rest is left unread until `finish_reply`.
  void start_batch();
  TdsResult<ResultItem> next_item(RowSink& rows);
  // Reads what is left of the current reply and drops it (errors the server reports in it
  // included), so that a connection used again starts at its own reply. Nothing to do when
  // the reply was read to its end.
  TdsResult<void> finish_reply();
  // The last reply was read to its end and the stream is usable: a next batch starts at its
  // own reply at once, with nothing of the last one left to wait for.
  bool reply_ended() const { return usable_ && (!stream_open_ || finished()); }

  // Reads on from where the stopped read left off (the rest of that reply, then whatever
  // follows), dropping everything, until a DONE, DONEPROC or DONEINPROC with the attention
  // bit. An ERROR token on the way fails it with the server's error.
  TdsResult<void> await_attention_ack();

 private:
  struct Column {
    std::string name;
    TypeInfo type;
  };
  // What one token was.
  struct TokenRead {
    std::uint8_t token = 0;
    std::optional<ResultItem> item;  // COLMETADATA or the end of a row
    std::optional<TdsError> error;   // ERROR
    std::uint16_t done_status = 0;   // DONE, DONEPROC, DONEINPROC
  };

  void begin_message();
  bool finished() const { return message_complete_ && position_ == message_.size(); }
  friend class WireReads<TokenStream>;
  TdsResult<void> ensure(std::size_t count);
  // The one way bytes leave the message. The view is valid until the next take.
  TdsResult<std::string_view> take(std::size_t count);

  // `rows` takes the cells of a ROW or NBCROW token.
  TdsResult<TokenRead> read_token(RowSink& rows);
  TdsResult<TokenRead> read_token_body(std::uint8_t token, RowSink& rows);
  TdsResult<ResultItem> read_item(RowSink& rows);
  TdsResult<TypeInfo> read_type_info();
  TdsResult<ResultMetadata> read_column_metadata();
  // A PLP value, as a view of the message valid until the next take; nothing for NULL.
  TdsResult<std::optional<std::string_view>> read_plp();
  // One cell's text to `rows`.
  TdsResult<void> read_cell(const TypeInfo& info, RowSink& rows);
  TdsResult<void> text_cell(const TypeInfo& info, std::string_view bytes, RowSink& rows);
  TdsResult<void> value_cell(TdsResult<SqlValue> value, RowSink& rows);
  TdsResult<ResultRow> read_row(bool null_bitmap, RowSink& rows);
  TdsResult<TdsError> read_message_token();
  TdsResult<void> read_env_change();

  PacketSource source_;
  std::size_t packet_size_ = kRequestedPacketSize;
  bool usable_ = true;

  // The message being read: payload bytes from the start of the token being read, the
  // read position, and whether its last packet has arrived.
  std::string message_;
  std::size_t position_ = 0;
  std::size_t token_start_ = 0;
  bool message_complete_ = true;

  // Reused from cell to cell: the text of a cell that needs converting, the NULL bitmap of
  // an NBCROW.
  std::string cell_text_;
  std::string null_bitmap_;

  // The result stream.
  std::vector<Column> columns_;
  bool have_columns_ = false;
  std::size_t next_result_index_ = 0;
  bool stream_open_ = false;
};

}  // namespace tavolk::sqlserver
