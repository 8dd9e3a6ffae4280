// Any bytes as a configured host (connection lists are files): the URL host parser answers a
// host or nothing, never crashes, and an answer is a host it reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavolk/core/url_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto host = tavolk::http::parse_url_host(text);
  if (host && tavolk::http::parse_url_host(*host) != host) __builtin_trap();
  return 0;
}
