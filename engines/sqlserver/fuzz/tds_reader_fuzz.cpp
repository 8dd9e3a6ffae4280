// The TDS reader over the bytes a server sends: the pre-login answer, the login reply, a
// batch's result stream (read past its end after a server error) and an Attention's
// acknowledgement, as packets in that order. Every
// input ends in a value or a clear error; the reader never reads outside what arrived.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tds_tokens.hpp"

namespace sqlserver = tavolk::sqlserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto next_packet = [&input]() -> sqlserver::TdsResult<sqlserver::Packet> {
    auto packet = TAVOLK_TRY(sqlserver::take_packet(input));
    if (!packet) return tavolk::fail(sqlserver::io_error("the server closed the connection"));
    return std::move(*packet);
  };

  std::string answer;
  for (;;) {
    auto packet = next_packet();
    if (!packet) return 0;
    answer += packet->payload;
    if (packet->last()) break;
  }
  (void)sqlserver::prelogin_encryption(answer);

  sqlserver::TokenStream login(next_packet);
  (void)login.read_login_reply();

  // The batch on a stream of its own, so a refused login still leaves the rest to read.
  sqlserver::TokenStream batch(next_packet);
  batch.start_batch();
  sqlserver::DroppedRows rows;
  for (;;) {
    auto item = batch.next_item(rows);
    if (!item) {
      // The server's error comes at once; the rest of its reply is read past before a batch
      // that would follow it.
      if (item.error().kind == sqlserver::TdsError::Kind::Server) (void)batch.finish_reply();
      break;
    }
    if (std::holds_alternative<sqlserver::EndOfStream>(*item)) break;
  }
  (void)batch.await_attention_ack();
  return 0;
}
