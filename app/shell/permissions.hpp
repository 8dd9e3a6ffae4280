// The table of host commands the page may call, and the address scope of the link opener.
//
// Host commands are the services of the shell itself (window, clipboard, link opener,
// updater, ...), named on the bridge "plugin|command" ("window|set_theme"). The program's
// own commands (plain snake-case names) go to the command dispatcher and are outside this
// check. A host command runs only when the table grants it to the calling window for local
// content (the application's own page); every other call is refused with
// "Command <name> not allowed by ACL".
//
// The grant is the one the main window needs: the read-only window queries and the
// maximize toggle, the window theme, paths, events, web-view queries, application
// information, images, resources, menus, tray, clipboard text, the link opener, OS
// information without the host name, the process restart (not exit) and the updater. The
// table is built once and read-only afterwards.
//
// Thread safety: immutable after construction; admit and check_open_url may run on any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tavolk/core/result.hpp"

namespace tavolk::app {

// Where a call came from, as the window sees it.
struct CallOrigin {
  std::string_view window_label;  // the label of the calling window ("main")
  bool local = false;             // the page is the application's own origin
};

class HostPermissions {
 public:
  HostPermissions();

  // Succeeds when `command` may run for a call from `origin`; else the refusal text
  // "Command <command> not allowed by ACL".
  Expected<void, std::string> admit(std::string_view command, const CallOrigin& origin) const;

  // The permitted host commands, sorted by name.
  std::span<const std::string_view> permitted() const;

  // The link opener's scope: succeeds for addresses matching "mailto:*", "tel:*",
  // "http://*" or "https://*"; else "Not allowed to open url <address>".
  static Expected<void, std::string> check_open_url(std::string_view address);

 private:
  std::span<const std::string_view> permitted_;
};

// Glob matching of the scope patterns: "*" stands for any run of characters (also none);
// every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tavolk::app
