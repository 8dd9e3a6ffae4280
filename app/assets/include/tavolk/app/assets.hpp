// The embedded interface: every file of the built web interface, brotli-compressed into a
// read-only table compiled into the executable, and the rules by which a request path of
// the window finds its file. Nothing of the interface is read from disk at run time.
//
// Thread safety: the table is immutable; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavolk::app {

struct AssetEntry {
  std::string_view path;                      // "/index.html", "/assets/index-XXXXXXXX.js"
  std::span<const unsigned char> compressed;  // one brotli stream
};

// The generated table, sorted by path. Empty when the interface was not built.
std::span<const AssetEntry> asset_table();

// The entry stored under exactly `path`, or null.
const AssetEntry* find_asset(std::string_view path);

// The content policy of the page, with the script sources the host adds when it serves it.
std::string_view content_security_policy();

struct AssetResponse {
  std::string path;          // the key that answered
  std::string content_type;  // "text/html", "text/javascript", ...
  std::string body;          // the plain bytes
  // Set for pages (keys ending in ".html"): the Content-Security-Policy header value.
  std::optional<std::string> content_policy;
};

// Answers a request of the window for `request_path`: one trailing "/" dropped and percent
// escapes decoded ("" means "/index.html"); then the path, the path + ".html", the path +
// "/index.html"; anything else gets the page. Empty only when the table has no page.
std::optional<AssetResponse> resolve_asset_request(std::string_view request_path);

// The plain bytes of a stored stream; empty on a corrupt stream (a build fault).
std::optional<std::string> decompress_asset(const AssetEntry& entry);

}  // namespace tavolk::app
