// Any bytes a server might send as a document are either refused with a message or written
// as canonical Extended JSON.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>

#include "extended_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bson_t document;
  if (!bson_init_static(&document, data, size)) return 0;
  auto value = tavolk::mongodb::canonical_document(&document);
  if (!value && value.error().empty()) std::abort();
  return 0;
}
