#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace tavolk::app {
namespace {

// The host commands granted to the window "main" for local content, sorted by name so that
// admission is a binary search. Grouped by service in the comments below:
//  app         the application's bundle type, identifier, name and version, the framework
//              version, multi-window support, and application event listeners
//  clipboard   text only: images, HTML and clearing are not granted
//  event       emit, emit to a target, listen, stop listening
//  image, menu, path, resources, tray, webview: the read and build operations of those
//              services (no web view can be created, developer tools only toggled)
//  opener      open an address (subject to the scope) and reveal a file in its folder
//  os          every query but the host name
//  process     restart, never exit: quitting is the tray's own action
//  updater     check, download, install, download and install
//  window      setting the theme, the maximize toggle and the read-only queries; nothing
//              else that changes the window (close, hide, resize, move, title, ...)
constexpr auto kPermitted = std::to_array<std::string_view>({
    "app|bundle_type",
    "app|framework_version",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|supports_multiple_windows",
    "app|version",
    "clipboard|read_text",
    "clipboard|write_text",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "opener|open_url",
    "opener|reveal_item_in_dir",
    "os|arch",
    "os|exe_extension",
    "os|family",
    "os|locale",
    "os|os_type",
    "os|platform",
    "os|version",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "process|restart",
    "resources|close",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "updater|check",
    "updater|download",
    "updater|download_and_install",
    "updater|install",
    "webview|get_all_webviews",
    "webview|toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|set_theme",
    "window|theme",
    "window|title",
    "window|toggle_maximize",
});

static_assert(std::is_sorted(kPermitted.begin(), kPermitted.end()));

constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*",
                                                          "https://*"};

}  // namespace

HostPermissions::HostPermissions() : permitted_(kPermitted) {}

std::span<const std::string_view> HostPermissions::permitted() const {
  return permitted_;
}

Expected<void, std::string> HostPermissions::admit(std::string_view command,
                                                   const CallOrigin& origin) const {
  const bool granted = origin.local && origin.window_label == "main" &&
                       std::binary_search(permitted_.begin(), permitted_.end(), command);
  if (!granted) return fail("Command " + std::string(command) + " not allowed by ACL");
  return {};
}

Expected<void, std::string> HostPermissions::check_open_url(std::string_view address) {
  for (std::string_view pattern : kOpenerScope) {
    if (glob_match(pattern, address)) return {};
  }
  return fail("Not allowed to open url " + std::string(address));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: the last "*" seen and where in the text
  // it started matching. Linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tavolk::app
