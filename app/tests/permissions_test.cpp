/*
 * Checks which commands a page may call, which addresses it may have opened, and the wildcard
 * matcher. admit() weighs a command name together with the origin of the call and answers with
 * success or an error text. The tests use a default-constructed HostPermissions, so they see its
 * built-in table, while check_open_url() is static and needs no object.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace tavolk::app {
namespace {

// The origin that is admitted here: the window label main with the flag true. A later test shows
// that changing either part is enough for a refusal.
constexpr CallOrigin kMain{"main", true};

TEST(HostPermissions, MainWindowGetsWhatItNeedsAndNothingElse) {
  HostPermissions permissions;
  const std::string_view permitted[] = {
      "app|version",
      "process|restart",
      "opener|open_url",
      "opener|reveal_item_in_dir",
      "window|set_theme",
      "window|theme",
      "window|title",
      "window|is_maximized",
      "window|toggle_maximize",
      "clipboard|read_text",
      "clipboard|write_text",
      "os|arch",
      "os|version",
      "os|locale",
      "updater|check",
      "updater|download",
      "updater|install",
      "updater|download_and_install",
      "event|listen",
      "event|unlisten",
      "resources|close",
  };
  for (std::string_view command : permitted) {
    EXPECT_TRUE(permissions.admit(command, kMain)) << command;
  }
  // Names are matched whole, so a trailing space makes window|set_theme unknown. Being listed
  // under a group grants nothing to its neighbours: toggle_maximize is permitted but maximize is
  // not, and read_text is permitted but read_image is not.
  const std::string_view refused[] = {
      "clipboard|read_image",
      "clipboard|write_image",
      "clipboard|write_html",
      "clipboard|clear",
      "window|close",
      "window|hide",
      "window|show",
      "window|minimize",
      "window|maximize",
      "window|set_size",
      "window|set_position",
      "window|set_title",
      "window|start_dragging",
      "window|create",
      "webview|create_webview",
      "process|exit",
      "os|hostname",
      "shell|execute",
      "",
      "list_connections|",
      "window|set_theme ",
  };
  for (std::string_view command : refused) {
    auto admitted = permissions.admit(command, kMain);
    ASSERT_FALSE(admitted) << command;
    EXPECT_EQ(admitted.error(), "Command " + std::string(command) + " not allowed by ACL");
  }
}

TEST(HostPermissions, OnlyTheMainWindowWithLocalContentMayCall) {
  HostPermissions permissions;
  EXPECT_FALSE(permissions.admit("app|version", CallOrigin{"other", true}));
  EXPECT_FALSE(permissions.admit("app|version", CallOrigin{"main", false}));
  EXPECT_FALSE(permissions.admit("app|version", CallOrigin{"", true}));
}

TEST(HostPermissions, TableHoldsEachCommandOnceInOrder) {
  HostPermissions permissions;
  auto names = permissions.permitted();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find compares neighbours only, which finds a duplicate anywhere because the list is
  // sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (std::string_view name : names) {
    EXPECT_NE(name.find('|'), std::string_view::npos) << name;
  }
}

TEST(HostPermissions, OpenerScope) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://tavolk.app/docs", true},
      {"http://example.com", true},
      {"mailto:support@tavolk.app?subject=Problem", true},
      {"tel:+4930123456", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"tavolk://localhost/index.html", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& [address, allowed] : cases) {
    auto checked = HostPermissions::check_open_url(address);
    EXPECT_EQ(checked.has_value(), allowed) << address;
    if (!allowed) {
      EXPECT_EQ(checked.error(), "Not allowed to open url " + std::string(address));
    }
  }
}

// A star stands for any run of characters, including none, so a*c accepts ac and a** accepts a.
// The pattern must cover the whole text: abc does not match abcd, and a*c fails on ab because
// nothing is left for the c.
TEST(HostPermissions, GlobMatching) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a*c", "ac"));
  EXPECT_FALSE(glob_match("a*c", "ab"));
  EXPECT_TRUE(glob_match("*b*", "aaabaaa"));
  EXPECT_FALSE(glob_match("abc", "abcd"));
  EXPECT_TRUE(glob_match("a**", "a"));
}

}  // namespace
}  // namespace tavolk::app
