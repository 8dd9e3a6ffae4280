/*
 * Turns a request path into a response by looking it up in a sorted table of brotli streams. The
 * path is decoded, tried under up to three keys and then replaced by the page, so an unknown path
 * still gets an answer. The entry found is decompressed afresh for each request, and this comes
 * before the media type is chosen, because fonts are recognised by their plain bytes.
 */
#include "tavolk/app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>

namespace tavolk::app {

namespace {

constexpr std::string_view kPage = "/index.html";

// The served policy: the configured one, plus the script sources the host adds. The page
// has no inline script and the host injects none that needs a hash.
constexpr std::string_view kContentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data:; script-src 'self'";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' counts as an escape only when two hex digits follow: "%54" gives 5 * 16 + 4 = 84, the
// letter T. Otherwise, as in "%zz" or a final "%4", it is kept as it stands. Decoding runs once,
// so "%2541" becomes "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type(std::string_view path, std::string_view body) {
  // Fonts are told by their signature bytes, like the other formats by their name.
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

const AssetEntry* find_asset(std::string_view path) {
  std::span<const AssetEntry> table = asset_table();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // The search yields the first path not less than the one asked for, which may be another file or
  // the end, so equality must be checked.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view content_security_policy() {
  return kContentPolicy;
}

std::optional<std::string> decompress_asset(const AssetEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = entry.compressed.data();
  std::size_t available_in = entry.compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass yields at most 65,536 bytes, while the decoder itself advances next_in and
  // available_in. The whole stream is supplied up front, so a request for more input means it is
  // truncated; that ends the loop and is refused below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[1 << 16];
    uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<AssetResponse> resolve_asset_request(std::string_view request_path) {
  std::string path = percent_decode(request_path);
  // Runs after decoding, so a trailing "%2F" is dropped too. "/" becomes empty and turns into the
  // page; "/docs/" becomes "/docs" and is found as "/docs/index.html".
  if (ends_with(path, "/")) path.pop_back();
  if (path.empty()) path = kPage;

  const AssetEntry* entry = find_asset(path);
  if (!entry) entry = find_asset(path + ".html");
  if (!entry) entry = find_asset(path + "/index.html");
  if (!entry) entry = find_asset(kPage);
  if (!entry) return std::nullopt;

  std::optional<std::string> body = decompress_asset(*entry);
  if (!body) return std::nullopt;
  AssetResponse response;
  response.path = std::string(entry->path);
  response.content_type = content_type(entry->path, *body);
  // Tested on the key that answered, not on the request: "/settings" is served the page and must
  // carry its policy.
  if (ends_with(entry->path, ".html")) response.content_policy = std::string(kContentPolicy);
  response.body = std::move(*body);
  return response;
}

}  // namespace tavolk::app
