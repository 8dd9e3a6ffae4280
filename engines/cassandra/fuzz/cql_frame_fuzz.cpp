// Any bytes as a response frame (header and body): the header, a RESULT or ERROR body and
// every cell of a rows page decode or fail with a ProtocolError; never a crash, and never
// an allocation the body could not hold. A marshal class name is fed through the type
// parser too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cells.hpp"
#include "protocol.hpp"

using namespace tavolk::cassandra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto header = decode_header(bytes);
  if (!header) {
    (void)parse_marshal_type(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  auto body = bytes.subspan(kHeaderSize);
  if (header->opcode == Opcode::Error) {
    (void)decode_error(body, header->flags);
    return 0;
  }
  auto result = decode_result(body, header->flags);
  if (!result || result->kind != ResultBody::Kind::Rows) return 0;
  const auto& page = result->rows;
  const std::size_t width = page.columns.size();
  for (std::size_t i = 0; i < page.cells.size() && width > 0; ++i) {
    if (page.cells[i]) (void)cassandra_cell_text(page.columns[i % width].type, *page.cells[i]);
  }
  return 0;
}
