// A catalogue held in memory and read as the server reads one for the console's look-ups
// (catalogue_sql): the session's database when it is listed, the databases that are not
// local, and the objects, each selected by a look-up's names. For the walk's own tests and
// the console fuzz target.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.hpp"

namespace tavolk::clickhouse::testing {

class MemoryCatalogue {
 public:
  // Databases by name with their engines; objects are 'T' rows (a table or view with its
  // database) and 'F' rows (a user-defined function).
  MemoryCatalogue(std::map<std::string, std::string> databases, std::vector<CatalogueRow> objects)
      : databases_(std::move(databases)), objects_(std::move(objects)) {}

  // A reader of this catalogue that counts its reads and the look-ups' texts' names.
  CatalogueReader reader() {
    return [this](const CatalogueQuery& query,
                  const std::function<bool(const CatalogueRow&)>& take) -> Result<void> {
      ++reads;
      if (query.keys != nullptr) {
        std::size_t bytes = 0;
        for (const std::string& key : *query.keys) bytes += key.size();
        largest_keys = std::max(largest_keys, bytes);
      }
      const auto selected = [&](const std::string& name) {
        if (query.keys == nullptr) return true;
        if (query.long_names && name.size() > kLongName) return true;
        const std::string upper = upper_ascii(name);
        return std::find(query.keys->begin(), query.keys->end(), upper) != query.keys->end();
      };
      // The session's database first, as the server's order puts it.
      std::vector<CatalogueRow> rows;
      if (auto session = databases_.find(query.session_database); session != databases_.end())
        rows.push_back(CatalogueRow{'C', session->first, "", session->second, ""});
      for (const auto& [name, engine] : databases_) {
        const bool local = engine == "Ordinary" || engine == "Atomic" || engine == "Lazy" ||
                           engine == "Memory" || engine == "Replicated";
        if (!local && selected(name)) rows.push_back(CatalogueRow{'D', name, "", engine, ""});
      }
      for (const CatalogueRow& object : objects_) {
        if (object.section == 'F' && query.functions == UserFunctions::None) continue;
        if (selected(object.name)) rows.push_back(object);
      }
      for (const CatalogueRow& row : rows)
        if (!take(row)) break;
      return {};
    };
  }

  int reads = 0;
  std::size_t largest_keys = 0;

 private:
  std::map<std::string, std::string> databases_;
  std::vector<CatalogueRow> objects_;
};

// What the walk makes of `input` over `catalogue`, with `rounds` look-ups by name before the
// whole catalogue: nothing when it passes, else the error's text.
inline std::optional<std::string> walk_verdict(
    std::string_view input, MemoryCatalogue& catalogue, const std::string& session = "default",
    int rounds = kLookupRounds, const TableFunctionNames& table_functions = std::nullopt,
    const std::function<bool()>& stopped = [] { return false; }) {
  auto checked = check_console_input(input, table_functions);
  if (!checked) return checked.error().text();
  auto walked =
      walk_catalogue(*checked, table_functions, CatalogueQuery{UserFunctions::ByOrigin, session},
                     catalogue.reader(), stopped, rounds);
  if (walked) return std::nullopt;
  return walked.error().text();
}

}  // namespace tavolk::clickhouse::testing
