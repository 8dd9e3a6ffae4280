/*
 * Checks path lookup, media types, the page policy and decompression against a table whose names
 * and contents are spelled out in the expectations, so the table and these tests must change
 * together.
 */
#include <gtest/gtest.h>

#include "tavolk/app/assets.hpp"

namespace tavolk::app {
namespace {

TEST(Assets, RequestPathsFindTheirFiles) {
  struct Case {
    const char* request;
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-AAAAAAAA.js", "/assets/index-AAAAAAAA.js", "text/javascript"},
      {"/assets/index-BBBBBBBB.css", "/assets/index-BBBBBBBB.css", "text/css"},
      {"/%54avolk.svg", "/Tavolk.svg", "image/svg+xml"},
      {"/assets/font-latin-400-normal-CCCCCCCC.woff2",
       "/assets/font-latin-400-normal-CCCCCCCC.woff2", "application/font-woff"},
      {"/assets/missing.js", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto response = resolve_asset_request(c.request);
    // Ends the test on an empty response, because the checks below dereference it.
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->path, c.path) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
    // Checks both directions: pages must carry a policy and other files must not.
    // "/assets/missing.js" expects one, since the page answers it.
    EXPECT_EQ(response->content_policy.has_value(), response->path.ends_with(".html"));
  }
}

TEST(Assets, StreamsDecompressToTheFiles) {
  auto page = resolve_asset_request("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(
      page->body,
      R"(<!doctype html><html lang="en"><head><title>Tavolk</title></head><body><div id="root"></div></body></html>)");
  EXPECT_EQ(*page->content_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "img-src 'self' data:; script-src 'self'");
  const AssetEntry* font = find_asset("/assets/font-latin-400-normal-CCCCCCCC.woff2");
  ASSERT_TRUE(font);
  // The explicit length of 17 (4 signature bytes, 4 binary bytes, 9 letters) is needed because a
  // plain C string would end at the first zero byte, after "wOF2".
  EXPECT_EQ(*decompress_asset(*font), std::string("wOF2\0\1\0\0fontbytes", 17));
  EXPECT_EQ(find_asset("/INDEX.HTML"), nullptr);
}

}  // namespace
}  // namespace tavolk::app
