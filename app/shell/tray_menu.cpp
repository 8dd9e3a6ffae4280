/*
 * Builds the tray menu as a list of plain entries and translates a chosen entry's id back into an
 * action. The two directions meet in the id text: tray_menu_model writes each connection's id
 * behind a fixed prefix, and tray_action_for strips that prefix again. Nothing is kept between
 * calls.
 */
#include "shell/tray_menu.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tavolk::app {
namespace {

// Production first: the entries a slip would hurt most are the easiest to find.
int environment_rank(Environment environment) {
  switch (environment) {
    case Environment::Production: return 0;
    case Environment::Staging: return 1;
    case Environment::Development: return 2;
    case Environment::Local: return 3;
  }
  // Reached only by a value outside the enumerators, which then sorts after the local connections.
  return 4;
}

// Full Unicode lower-casing under the root locale (no language-specific rules), as UTF-8.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

TrayMenuEntry item(std::string_view id, std::string text, bool enabled = true) {
  return TrayMenuEntry{TrayMenuEntry::Kind::Item, std::string(id), std::move(text), enabled, {}};
}

TrayMenuEntry separator() {
  return TrayMenuEntry{TrayMenuEntry::Kind::Separator, {}, {}, true, {}};
}

}  // namespace

std::string_view environment_label(Environment environment) {
  switch (environment) {
    case Environment::Local: return "Local";
    case Environment::Development: return "Development";
    case Environment::Staging: return "Staging";
    case Environment::Production: return "Production";
  }
  return "Local";
}

std::vector<TrayMenuEntry> tray_menu_model(std::span<const ConnectionConfig> connections) {
  std::vector<TrayMenuEntry> menu;
  menu.push_back(item(kTrayOpen, "Open Tavolk"));
  menu.push_back(separator());
  if (connections.empty()) {
    menu.push_back(item(kTrayNone, "No connections", false));
  } else {
    menu.push_back(item(kTrayHeading, "Connections", false));
    // The lower-cased key is made once per connection rather than in each comparison. The pointer
    // refers into the caller's span, so rows must not outlive this call.
    struct Row {
      int rank;
      std::string key;
      const ConnectionConfig* connection;
    };
    std::vector<Row> rows;
    rows.reserve(connections.size());
    for (const ConnectionConfig& connection : connections) {
      rows.push_back(
          {environment_rank(connection.environment), unicode_lower(connection.name), &connection});
    }
    // std::string compares bytes as unsigned char, and a prefix sorts first.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      // Rank decides before the name: a production "Zeta" precedes a local "alpha", while in one
      // environment "alpha" precedes "Zeta".
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.key < b.key;
    });
    for (const Row& row : rows) {
      const ConnectionConfig& c = *row.connection;
      // The connection's id goes in unchanged, since tray_action_for must recover exactly this
      // text.
      menu.push_back(item(std::string(kTrayConnectionPrefix) + c.id,
                          c.name + " \u2014 " + std::string(environment_label(c.environment))));
    }
  }
  menu.push_back(separator());
  menu.push_back(item(kTrayNew, "New Connection\u2026"));
  menu.push_back(separator());
  TrayMenuEntry quit = item(kTrayQuit, "Quit Tavolk");
  quit.accelerator = "CmdOrCtrl+Q";
  menu.push_back(std::move(quit));
  return menu;
}

TrayAction tray_action_for(std::string_view id) {
  if (id == kTrayOpen) return {TrayAction::Kind::ShowWindow, {}};
  if (id == kTrayNew) return {TrayAction::Kind::NewConnection, {}};
  if (id == kTrayQuit) return {TrayAction::Kind::Quit, {}};
  // Only the prefix is removed, so "connection:a:b" selects "a:b" and "connection:" selects an
  // empty id.
  if (id.starts_with(kTrayConnectionPrefix)) {
    return {TrayAction::Kind::SelectConnection,
            std::string(id.substr(kTrayConnectionPrefix.size()))};
  }
  // The disabled heading and "No connections" ids end here too, as Kind::Nothing.
  return {};
}

}  // namespace tavolk::app
