// Any console text is either refused with a message or becomes a request for one of the
// four read operations, on a collection that passes the name check, whose body is an object
// with the operation's bounded limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalogue.hpp"
#include "console.hpp"
#include "http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavolk::qdrant;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = qdrant_check_console(text, std::nullopt);
  if (!request) {
    if (request.error().text().empty()) std::abort();
    return 0;
  }
  const std::string& op = request->operation;
  if (op != "query" && op != "scroll" && op != "count" && op != "retrieve") std::abort();
  if (!qdrant_check_collection(request->collection)) std::abort();
  if (!request->body.is_object()) std::abort();
  if (op == "query" || op == "scroll") {
    const auto* limit = request->body.find("limit");
    if (limit == nullptr || !is_unsigned_integer(*limit)) std::abort();
    const auto n = limit->as_number().as_unsigned();
    if (n < 1 || n > 1000) std::abort();
  }
  return 0;
}
