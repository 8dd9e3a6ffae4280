// Console input through the request check (with and without an index scope), and the same
// bytes as a search response through the hits reader: neither may crash, and a body the
// check accepts must pass the check again once sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console.hpp"
#include "results.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavolk;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)opensearch::opensearch_check_index(input);
  for (const std::optional<std::string>& scope :
       {std::optional<std::string>(), std::optional<std::string>("logs")}) {
    auto checked = opensearch::opensearch_check_search(input, scope);
    if (!checked) continue;
    // The fixed members are not console input, so the sent body minus them is accepted again.
    json::Object again;
    for (const auto& [key, value] : checked->body) {
      if (key != "timeout" && key != "terminate_after" && key != "track_total_hits") {
        again.set(key, value);
      }
    }
    again.set("index", json::Value(checked->index));
    if (!opensearch::opensearch_check_search(json::write(json::Value(std::move(again))), scope)) {
      std::abort();
    }
  }
  if (auto response = json::parse(input)) {
    (void)opensearch::opensearch_read_hits(*response, json::Object{});
  }
  return 0;
}
