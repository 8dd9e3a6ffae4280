/*
 * Pins down the tray menu as plain data, without a desktop. One table feeds connection lists to
 * the menu model and compares the result as text lines, which covers sorting, labels and the fixed
 * entries around the connections. The other goes the opposite way, from the id of a clicked entry
 * to the action it stands for. The two meet in the entry ids: what the model writes, such as
 * "connection:" followed by an id, is what the action lookup must read.
 */
#include "shell/tray_menu.hpp"

#include <gtest/gtest.h>

namespace tavolk::app {
namespace {

// Group and order have defaults because the menu is expected to ignore them; one case sets both to
// prove it.
ConnectionConfig connection(std::string id, std::string name, Environment environment,
                            std::optional<std::string> group = {}, std::int64_t order = 0) {
  ConnectionConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.environment = environment;
  c.group = std::move(group);
  c.order = order;
  return c;
}

// The menu as compact lines: "id|text|enabled|accelerator", separators as "---".
std::vector<std::string> lines(const std::vector<TrayMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const TrayMenuEntry& e : menu) {
    // A separator is compared by its kind alone; its other fields do not show up in the result.
    if (e.kind == TrayMenuEntry::Kind::Separator) {
      out.push_back("---");
    } else {
      // The accelerator and its bar appear only when one is set, so "new" gives three fields and
      // "quit" gives four.
      out.push_back(e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off") +
                    (e.accelerator.empty() ? "" : "|" + e.accelerator));
    }
  }
  return out;
}

// Connections are expected by environment rank first, then by lower-cased name, then in their
// stored order.
TEST(TrayMenu, Table) {
  using E = Environment;
  struct Case {
    std::string name;
    std::vector<ConnectionConfig> connections;
    std::vector<std::string> middle;  // the lines between the first and the second separator
  };
  const Case cases[] = {
      {"empty", {}, {"none|No connections|off"}},
      {"environment first, then name without case",
       {connection("b", "beta", E::Local), connection("a", "Alpha", E::Local),
        connection("z", "zeta", E::Production)},
       {"heading|Connections|off", "connection:z|zeta \u2014 Production|on",
        "connection:a|Alpha \u2014 Local|on", "connection:b|beta \u2014 Local|on"}},
      {"every environment in its rank",
       {connection("l", "a", E::Local), connection("d", "a", E::Development),
        connection("s", "a", E::Staging), connection("p", "a", E::Production)},
       {"heading|Connections|off", "connection:p|a \u2014 Production|on",
        "connection:s|a \u2014 Staging|on", "connection:d|a \u2014 Development|on",
        "connection:l|a \u2014 Local|on"}},
      {"equal names keep the stored order, also when they differ only in case",
       {connection("2", "Main", E::Local), connection("1", "main", E::Local),
        connection("3", "Main", E::Local)},
       {"heading|Connections|off", "connection:2|Main \u2014 Local|on",
        "connection:1|main \u2014 Local|on", "connection:3|Main \u2014 Local|on"}},
      {"a prefix comes first; group and order play no part",
       {connection("x", "dbx", E::Staging, "Z group", -5),
        connection("y", "db", E::Staging, "A", 9)},
       {"heading|Connections|off", "connection:y|db \u2014 Staging|on",
        "connection:x|dbx \u2014 Staging|on"}},
      {"Unicode lower-casing, then bytes",
       {connection("o", "\u00d6l", E::Local), connection("z", "Zebra", E::Local),
        connection("s", "\u0395psilon", E::Local)},
       {"heading|Connections|off", "connection:z|Zebra \u2014 Local|on",
        "connection:o|\u00d6l \u2014 Local|on", "connection:s|\u0395psilon \u2014 Local|on"}},
      {"an empty id still gets its item",
       {connection("", "nameless", E::Development)},
       {"heading|Connections|off", "connection:|nameless \u2014 Development|on"}},
  };
  for (const Case& c : cases) {
    // The fixed entries are added here, so a case lists just its middle part. The empty list has
    // one middle line and gives 2 + 1 + 4 = 7 lines.
    std::vector<std::string> expected = {"open|Open Tavolk|on", "---"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"---", "new|New Connection\u2026|on", "---",
                                     "quit|Quit Tavolk|on|CmdOrCtrl+Q"});
    EXPECT_EQ(lines(tray_menu_model(c.connections)), expected) << c.name;
  }
}

// Everything after "connection:" is the connection id, even when it is empty. Matching is
// case-sensitive, so "Quit" does nothing, and neither do the disabled entries "heading" and "none"
// or an empty id.
TEST(TrayMenu, Actions) {
  using K = TrayAction::Kind;
  const std::pair<std::string_view, TrayAction> cases[] = {
      {"open", {K::ShowWindow, ""}},
      {"new", {K::NewConnection, ""}},
      {"quit", {K::Quit, ""}},
      {"connection:7c9e6679-7425-40de-944b-e07fc1f90ae7",
       {K::SelectConnection, "7c9e6679-7425-40de-944b-e07fc1f90ae7"}},
      {"connection:", {K::SelectConnection, ""}},
      {"heading", {K::Nothing, ""}},
      {"none", {K::Nothing, ""}},
      {"Quit", {K::Nothing, ""}},
      {"", {K::Nothing, ""}},
  };
  for (const auto& [id, action] : cases) {
    // Kind and connection id are compared together, so a right kind with a wrong id fails too.
    EXPECT_EQ(tray_action_for(id), action) << id;
  }
}

}  // namespace
}  // namespace tavolk::app
