// The table built from the real interface: the page names the bundle and the style sheet
// that the table holds, every file decompresses, and every script a script imports is
// stored and answered as a script.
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

// A screen's chunk is fetched only when the screen first opens; a name the table lacked
// would be answered with the page and the screen would never load.
TEST(InterfaceAssets, EveryImportedScriptIsStoredAndServedAsScript) {
  if (asset_table().empty()) GTEST_SKIP() << "the interface was not built";
  const std::regex import_name(R"(["'`]\./([A-Za-z0-9_-]+\.js)["'`])");
  int imports = 0;
  for (const AssetEntry& entry : asset_table()) {
    if (!entry.path.ends_with(".js")) continue;
    std::optional<std::string> text = decompress_asset(entry);
    ASSERT_TRUE(text) << entry.path;
    for (std::sregex_iterator it(text->begin(), text->end(), import_name), end; it != end; ++it) {
      const std::string path = "/assets/" + (*it)[1].str();
      ++imports;
      ASSERT_NE(find_asset(path), nullptr) << entry.path << " imports " << path;
      auto response = resolve_asset_request(path);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->path, path);
      EXPECT_EQ(response->content_type, "text/javascript");
    }
  }
  // The bundle imports at least the clipboard module and the screens' chunks.
  EXPECT_GT(imports, 1);
}

}  // namespace
}  // namespace tavolk::app
