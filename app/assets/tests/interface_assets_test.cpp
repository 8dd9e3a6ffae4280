// The table built from the real interface: the page names the bundle and the style sheet
// that the table holds, and every file decompresses.
#include <gtest/gtest.h>

#include <regex>

#include "tavolk/app/assets.hpp"

namespace tavolk::app {
namespace {

TEST(InterfaceAssets, PageReferencesStoredBundleAndStyleSheet) {
  if (asset_table().empty()) GTEST_SKIP() << "the interface was not built";
  auto page = resolve_asset_request("/");
  ASSERT_TRUE(page);
  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(
      page->body, script,
      std::regex(
          R"(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]{8}\.js)\")")));
  ASSERT_TRUE(std::regex_search(
      page->body, style,
      std::regex(
          R"(<link rel="stylesheet" crossorigin href="(/assets/index-[A-Za-z0-9_-]{8}\.css)\")")));
  EXPECT_NE(find_asset(script[1].str()), nullptr);
  EXPECT_NE(find_asset(style[1].str()), nullptr);
  for (const AssetEntry& entry : asset_table()) EXPECT_TRUE(decompress_asset(entry)) << entry.path;
  EXPECT_EQ(resolve_asset_request("/Tavolk.svg")->content_type, "image/svg+xml");
}

}  // namespace
}  // namespace tavolk::app
