// The tray menu as data: which entries the tray shows for a connection list, and what
// choosing an entry does. Both are pure functions, so the menu is checked without a tray
// host; tray.hpp turns the model into the real menu.
//
// Thread safety: pure functions over values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/connection.hpp"

namespace tavolk::app {

struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators
  std::string text;
  bool enabled = true;
  std::string accelerator;  // "CmdOrCtrl+Q" on quit, empty elsewhere

  bool operator==(const TrayMenuEntry&) const = default;
};

inline constexpr std::string_view kTrayOpen = "open";
inline constexpr std::string_view kTrayHeading = "heading";
inline constexpr std::string_view kTrayNone = "none";
inline constexpr std::string_view kTrayNew = "new";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr std::string_view kTrayConnectionPrefix = "connection:";

inline constexpr std::string_view kTrayNewConnectionEvent = "tray:new-connection";
inline constexpr std::string_view kTraySelectConnectionEvent = "tray:select-connection";

// "Local", "Development", "Staging", "Production".
std::string_view environment_label(Environment environment);

// The menu for `connections`, top to bottom: "Open Tavolk", separator, then either the
// disabled "Connections" heading with one item per connection or the disabled
// "No connections", separator, "New Connection…", separator, "Quit Tavolk" (CmdOrCtrl+Q).
// Connections are ordered by environment (production, staging, development, local), then
// by their Unicode-lower-cased names compared byte by byte; ties keep the list's order.
// Group and order play no part.
std::vector<TrayMenuEntry> tray_menu_model(std::span<const ConnectionConfig> connections);

// What choosing an entry does.
struct TrayAction {
  enum class Kind { Nothing, ShowWindow, NewConnection, SelectConnection, Quit };
  Kind kind = Kind::Nothing;
  std::string connection_id;  // for SelectConnection, possibly empty

  bool operator==(const TrayAction&) const = default;
};

// "open" shows the window; "new" shows it and emits tray:new-connection; "connection:<id>"
// shows it and emits tray:select-connection with <id>; "quit" ends the program with 0;
// anything else (the disabled entries included) does nothing.
TrayAction tray_action_for(std::string_view id);

}  // namespace tavolk::app
