#include "catalogue.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "results.hpp"

namespace tavolk::clickhouse {
namespace {

// Engines of databases whose tables are kept by this server.
constexpr std::array<std::string_view, 5> kLocalDatabaseEngines = {
    "Ordinary", "Atomic", "Lazy", "Memory", "Replicated",
};

// Engines of tables whose reading runs a statement kept on the server: what they reach is
// decided by that statement's text.
constexpr std::array<std::string_view, 5> kViewEngines = {
    "View",
    "LiveView",
    "WindowView",
    "MaterializedView",
    // A SQL user-defined function: what its body calls is what a call of it runs.
    "SQLUserDefined",
};

// The local storage engines of the table section: such a table is a candidate only for its
// columns' expressions, and is judged by its CREATE text as a view is.
constexpr std::array<std::string_view, 7> kLocalEngines = {
    "Memory", "Log", "TinyLog", "StripeLog", "Set", "Join", "Null",
};

// A page holds as many rows as a console result keeps (1000), within the 1001 rows every
// statement may return.
constexpr std::size_t kPageRows = kMaxResultRows;
// The pauses before a page is asked again after the catalogue changed under it: short, since
// a drop ends soon, and growing, so that a long one is not asked about without end.
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLastPause{160};
// The part of a look-up's text its names may take, within the server's 256 KiB.
constexpr std::size_t kKeysBytes = 192u << 10;
// What one name held by the walk costs beyond its bytes: its node in the map, its places in
// the tables by id, and its place in the queue.
constexpr std::size_t kNameOverhead = 96;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool judged_by_text(std::string_view engine) {
  return contains(kViewEngines, engine) || contains(kLocalEngines, engine) ||
         engine.ends_with("MergeTree");
}

std::string upper_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// A position's parts are hexadecimal digits and a section letter, as the server wrote them;
// anything else would not be safe to quote as it is.
bool plain_key(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// The rows, each with its section, its database and name in hexadecimal (the page order and
// the next page's start are then ASCII text whatever bytes a name holds, and the name is read
// back exactly as the server has it), the key a look-up compares (the name in ASCII upper
// case, in hexadecimal) and whether the name is too long to be written into a look-up.
constexpr const char* kSessionSql =
    "SELECT 'C' AS section, hex(name) AS database_hex, '' AS name_hex, engine AS kind, "
    "'' AS definition, '' AS key, 0 AS long_name FROM system.databases WHERE hex(name) = ";
constexpr const char* kCandidatesSql =
    " UNION ALL "
    "SELECT 'D', hex(name), '', engine, '', hex(upper(name)), length(name) > 4096 "
    "FROM system.databases WHERE engine NOT IN ('Ordinary', 'Atomic', 'Lazy', 'Memory', "
    "'Replicated') "
    "UNION ALL "
    "SELECT 'T', hex(database), hex(name), engine, create_table_query, hex(upper(name)), "
    "length(name) > 4096 FROM system.tables "
    "WHERE database IN (SELECT name FROM system.databases "
    "WHERE engine IN ('Ordinary', 'Atomic', 'Lazy', 'Memory', 'Replicated')) "
    "AND (NOT (engine LIKE '%MergeTree' OR engine LIKE 'System%' "
    "OR engine IN ('Memory', 'Log', 'TinyLog', 'StripeLog', 'Set', 'Join', 'Null')) "
    // A local table is read through its columns' ALIAS, DEFAULT and MATERIALIZED
    // expressions, which can call what a view can.
    "OR (NOT engine LIKE 'System%' AND (database, name) IN (SELECT database, table "
    "FROM system.columns WHERE default_kind != '' AND database IN (SELECT name FROM "
    "system.databases WHERE engine IN ('Ordinary', 'Atomic', 'Lazy', 'Memory', 'Replicated')))))";

// User-defined functions: a SQL one is judged by its text, as a view is; any other origin
// (ExecutableUserDefined runs a program) is taken to reach outside.
constexpr const char* kFunctionsByOriginSql =
    " UNION ALL SELECT 'F', '', hex(name), origin, create_query, hex(upper(name)), "
    "length(name) > 4096 FROM system.functions WHERE origin != 'System'";
constexpr const char* kFunctionsByTextSql =
    " UNION ALL SELECT 'F', '', hex(name), 'SQLUserDefined', create_query, hex(upper(name)), "
    "length(name) > 4096 FROM system.functions WHERE create_query != ''";

// Whether the server's answer is its error `code` ("Code: 396, …").
bool server_code(const CoreError& error, int code) {
  const std::string& text = error.text();
  const std::string prefix = "Code: " + std::to_string(code);
  return error.kind() == CoreError::Kind::Query && text.starts_with(prefix) &&
         (text.size() == prefix.size() || text[prefix.size()] < '0' || text[prefix.size()] > '9');
}

// The server's "Limit for result exceeded" (here only max_result_bytes, 4 MiB, since no page
// asks for more rows than max_result_rows allows), or our own 8 MiB cap on the body, which
// a page of texts with many escapes can pass within the server's limit.
bool page_too_large(const CoreError& error) {
  return error.text() == kResponseTooLarge || server_code(error, 396);
}

// 18.16 fails a read of system.tables or system.columns when a table or database it lists is
// dropped while it reads ("Code: 60 … Table d.t doesn't exist", "Code: 81 … Database d
// doesn't exist", "Code: 107 … Cannot open file …/metadata/d/t.sql"): the catalogue changed
// under the look-up, and the page is asked again.
bool vanished_while_read(const CoreError& error) {
  return server_code(error, 60) || server_code(error, 81) || server_code(error, 107);
}

// Hands every row `query` selects to `take`, page after page, until `take` says to stop. A
// page over the byte limits is asked again with fewer rows, down to one. Fails with the
// request's error, or InvalidInput kNoOutsideList for an answer that is not such a page.
Result<void> read_catalogue(const Endpoint& endpoint, const CatalogueQuery& query,
                            const QueryControl& control,
                            const std::function<bool(const CatalogueRow&)>& take) {
  std::optional<CataloguePosition> after;
  std::size_t rows = kPageRows;
  auto pause = kFirstPause;
  for (;;) {
    const auto sql = catalogue_sql(query, after, rows);
    if (!sql) return fail(CoreError::invalid_input(kNoOutsideList));
    auto page = run_query(endpoint, *sql, {}, std::nullopt, control);
    if (!page) {
      if (rows > 1 && page_too_large(page.error())) {
        rows /= 2;
        continue;
      }
      // Asked again until the look-up's deadline, which the pause never passes, or a cancel.
      if (vanished_while_read(page.error()) && control.deadline &&
          (control.cancellation == nullptr || !control.cancellation->cancelled())) {
        if (std::chrono::steady_clock::now() + pause >= *control.deadline) {
          if (control.ran_out != nullptr) *control.ran_out = true;
        } else {
          std::this_thread::sleep_for(pause);
          pause = std::min(pause * 2, kLastPause);
          continue;
        }
      }
      return fail(std::move(page).error());
    }
    const auto& data = page->find("data")->as_array();
    if (data.size() > rows) return fail(CoreError::invalid_input(kNoOutsideList));
    for (const json::Value& cells : data) {
      if (!cells.is_array() || cells.as_array().size() != 5 ||
          !std::all_of(cells.as_array().begin(), cells.as_array().end(),
                       [](const json::Value& cell) { return cell.is_string(); }))
        return fail(CoreError::invalid_input(kNoOutsideList));
      const auto& row = cells.as_array();
      CataloguePosition position{std::string(row[0].as_string()), std::string(row[1].as_string()),
                                 std::string(row[2].as_string())};
      auto database = from_hex(position.database_hex);
      auto name = from_hex(position.name_hex);
      if (position.section.size() != 1 || !database || !name)
        return fail(CoreError::invalid_input(kNoOutsideList));
      const CatalogueRow found{position.section[0], std::move(*database), std::move(*name),
                               std::string(row[3].as_string()), std::string(row[4].as_string())};
      if (!take(found)) return {};
      after = std::move(position);
    }
    if (data.size() < rows) return {};
  }
}

}  // namespace

const char* const kFunctionColumnsSql =
    "SELECT name FROM system.columns WHERE database = 'system' AND table = 'functions' "
    "AND name IN ('origin', 'create_query')";

std::string outside_database(const std::string& database,
                             const std::optional<std::string>& engine) {
  const std::string why = engine ? "reaches outside the server (its engine is " + *engine + ")"
                                 : "is not listed by the server";
  return "The read-only console reads no tables on this connection: its database " +
         shown_name(database) + " " + why +
         ", and the server may read any word written without a database, a keyword such as "
         "FROM too, as one of its tables. Choose a local database, such as default, for the "
         "connection";
}

std::optional<std::string> catalogue_sql(const CatalogueQuery& query,
                                         const std::optional<CataloguePosition>& after,
                                         std::size_t rows) {
  std::string sql = "SELECT section, database_hex, name_hex, kind, definition FROM (";
  sql += kSessionSql;
  sql += "'" + upper_hex(query.session_database) + "'";
  sql += kCandidatesSql;
  if (query.functions == UserFunctions::ByOrigin) sql += kFunctionsByOriginSql;
  if (query.functions == UserFunctions::ByText) sql += kFunctionsByTextSql;
  sql += ")";
  std::vector<std::string> conditions;
  if (query.keys != nullptr) {
    std::string named = "(section = 'C'";
    if (!query.keys->empty()) {
      named += " OR key IN (";
      for (std::size_t i = 0; i < query.keys->size(); ++i)
        named += (i ? ", '" : "'") + upper_hex((*query.keys)[i]) + "'";
      named += ")";
    }
    if (query.long_names) named += " OR long_name";
    conditions.push_back(named + ")");
  }
  if (after) {
    if (!plain_key(after->section) || !plain_key(after->database_hex) ||
        !plain_key(after->name_hex))
      return std::nullopt;
    const std::string s = "'" + after->section + "'";
    const std::string d = "'" + after->database_hex + "'";
    const std::string n = "'" + after->name_hex + "'";
    conditions.push_back("(section > " + s + " OR (section = " + s + " AND (database_hex > " + d +
                         " OR (database_hex = " + d + " AND name_hex > " + n + "))))");
  }
  for (std::size_t i = 0; i < conditions.size(); ++i)
    sql += (i ? " AND " : " WHERE ") + conditions[i];
  return sql + " ORDER BY section, database_hex, name_hex LIMIT " + std::to_string(rows);
}

ReachWalk::ReachWalk(const CheckedInput& input, const TableFunctionNames& table_functions,
                     std::string session_database)
    : table_functions_(table_functions),
      session_database_(std::move(session_database)),
      lone_words_(input.lone_words),
      roots_(input.names),
      budget_(RequestBudget::current()) {
  for (std::uint32_t root = 0; root < roots_.size() && !refusal_; ++root)
    reach(intern(roots_[root].upper), root);
}

std::vector<std::string> ReachWalk::next_round() {
  std::vector<std::string> names;
  names.reserve(pending_.size());
  for (std::uint32_t id : pending_) names.push_back(*names_[id]);
  pending_.clear();
  return names;
}

void ReachWalk::looked_up(const CatalogueRow& row) {
  if (!session_row(row)) return;
  const auto found = ids_.find(row_key(row));
  if (found == ids_.end() || root_of_[found->second] == kNone) return;
  const std::uint32_t root = root_of_[found->second];
  const auto names = judged(row);
  if (!names) return refuse(roots_[root].shown + kOutsideSuffix);
  for (const std::string& name : *names) {
    reach(intern(name), root);
    if (refusal_) return;
  }
}

bool ReachWalk::session_row(const CatalogueRow& row) {
  if (refusal_ || !read(row)) return false;
  // The session's database's row sorts first: any other row means it has come or never will.
  if (row.section == 'C') {
    session_engine_ = row.engine;
    return false;
  }
  judge_session_database();
  return !refusal_;
}

void ReachWalk::judge_session_database() {
  if (session_judged_) return;
  session_judged_ = true;
  if (refusal_ || !lone_words_) return;
  if (session_engine_ && contains(kLocalDatabaseEngines, *session_engine_)) return;
  refuse(outside_database(session_database_, session_engine_));
}

void ReachWalk::indexed(const CatalogueRow& row) {
  if (!session_row(row)) return;
  const std::uint32_t key = intern(row_key(row));
  const auto names = judged(row);
  Entry entry{key, static_cast<std::uint32_t>(words_.size()), 0, !names};
  if (names) {
    for (const std::string& name : *names) words_.push_back(intern(name));
    entry.words = static_cast<std::uint32_t>(names->size());
  }
  if (!hold(sizeof(Entry) + entry.words * sizeof(std::uint32_t))) return;
  entries_.push_back(entry);
}

bool ReachWalk::follow_index(const std::function<bool()>& stop) {
  if (refusal_) return true;
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::uint32_t> queue = std::move(pending_);
  pending_.clear();
  for (std::size_t next = 0; next < queue.size(); ++next) {
    if (next % 1024 == 0 && stop()) return false;
    const std::uint32_t id = queue[next];
    const std::uint32_t root = root_of_[id];
    const auto [first, last] =
        std::equal_range(entries_.begin(), entries_.end(), Entry{id, 0, 0, false},
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (auto entry = first; entry != last; ++entry) {
      if (entry->outside) {
        refuse(roots_[root].shown + kOutsideSuffix);
        return true;
      }
      for (std::uint32_t w = entry->first_word; w < entry->first_word + entry->words; ++w) {
        const std::uint32_t word = words_[w];
        if (root_of_[word] != kNone) continue;
        root_of_[word] = root;
        queue.push_back(word);
      }
    }
  }
  return true;
}

std::uint32_t ReachWalk::intern(const std::string& upper) {
  const auto [at, added] = ids_.try_emplace(upper, static_cast<std::uint32_t>(names_.size()));
  if (added) {
    names_.push_back(&at->first);
    root_of_.push_back(kNone);
    hold(upper.size() + kNameOverhead);
  }
  return at->second;
}

std::optional<std::vector<std::string>> ReachWalk::judged(const CatalogueRow& row) const {
  const bool text = row.section == 'T'   ? judged_by_text(row.engine)
                    : row.section == 'F' ? row.engine == "SQLUserDefined"
                                         : false;
  if (!text) return std::nullopt;
  return definition_names(row.definition, table_functions_);
}

std::string ReachWalk::row_key(const CatalogueRow& row) const {
  return upper_ascii(row.section == 'D' ? row.database : row.name);
}

bool ReachWalk::read(const CatalogueRow& row) {
  read_bytes_ += row.database.size() + row.name.size() + row.engine.size() + row.definition.size();
  if (read_bytes_ <= kMaxLookupReadBytes) return true;
  refuse(kLookupTooLarge);
  return false;
}

bool ReachWalk::hold(std::size_t bytes) {
  held_bytes_ += bytes;
  if (held_bytes_ <= kMaxLookupHeldBytes && budget_.add(bytes)) return true;
  refuse(kLookupTooLarge);
  return false;
}

void ReachWalk::reach(std::uint32_t id, std::uint32_t root) {
  if (root_of_[id] != kNone) return;
  root_of_[id] = root;
  pending_.push_back(id);
}

void ReachWalk::refuse(std::string why) {
  if (!refusal_) refusal_ = std::move(why);
}

Result<void> walk_catalogue(const CheckedInput& input, const TableFunctionNames& table_functions,
                            const CatalogueQuery& base, const CatalogueReader& read,
                            const std::function<bool()>& stopped, int rounds) {
  ReachWalk walk(input, table_functions, base.session_database);
  // A walk cut short by the deadline or a cancel has not seen every row it asked for.
  bool cut = false;
  std::size_t rows = 0;
  const auto go_on = [&] {
    if (walk.refusal()) return false;
    if (++rows % 256 == 0 && stopped()) cut = true;
    return !cut;
  };

  CatalogueQuery query = base;
  for (int round = 0; walk.pending() && !walk.refusal() && !cut; ++round) {
    if (stopped()) {
      cut = true;
      break;
    }
    if (round == rounds) {
      query.keys = nullptr;
      TAVOLK_CHECK(read(query, [&](const CatalogueRow& row) {
        walk.indexed(row);
        return go_on();
      }));
      if (!cut) walk.judge_session_database();
      if (!walk.refusal() && !cut) cut = !walk.follow_index(stopped);
      break;
    }
    const std::vector<std::string> names = walk.next_round();
    std::vector<std::vector<std::string>> chunks(1);
    std::size_t chunk_bytes = 0;
    bool long_names = false;
    for (const std::string& name : names) {
      if (name.size() > kLongName) {
        long_names = true;
        continue;
      }
      const std::size_t bytes = name.size() * 2 + 4;
      if (chunk_bytes + bytes > kKeysBytes && !chunks.back().empty()) {
        chunks.emplace_back();
        chunk_bytes = 0;
      }
      chunks.back().push_back(name);
      chunk_bytes += bytes;
    }
    for (std::size_t i = 0; i < chunks.size() && !walk.refusal() && !cut; ++i) {
      query.keys = &chunks[i];
      query.long_names = long_names && i == 0;
      TAVOLK_CHECK(read(query, [&](const CatalogueRow& row) {
        walk.looked_up(row);
        return go_on();
      }));
    }
    if (round == 0 && !cut) walk.judge_session_database();
  }
  if (walk.refusal()) return fail(CoreError::invalid_input(*walk.refusal()));
  if (cut) return fail(CoreError::query(kLookupTooSlow));
  return {};
}

Result<void> check_reach(const Endpoint& endpoint, const CheckedInput& input,
                         const TableFunctionNames& table_functions,
                         const std::optional<UserFunctions>& functions,
                         const QueryControl& control) {
  if (input.names.empty()) return {};
  if (!functions) return fail(CoreError::invalid_input(kNoOutsideList));
  bool ran_out = false;
  QueryControl request = control;
  request.ran_out = &ran_out;
  const auto stopped = [&] {
    if (control.cancellation != nullptr && control.cancellation->cancelled()) return true;
    ran_out =
        ran_out || (control.deadline && std::chrono::steady_clock::now() >= *control.deadline);
    return ran_out;
  };
  const CatalogueReader read = [&](const CatalogueQuery& query,
                                   const std::function<bool(const CatalogueRow&)>& take) {
    return read_catalogue(endpoint, query, request, take);
  };
  auto walked = walk_catalogue(input, table_functions,
                               CatalogueQuery{*functions, endpoint.database}, read, stopped);
  if (walked) return {};
  CoreError error = std::move(walked).error();
  // A refusal stands; a walk that ended early says why (a cancel is the caller's to word);
  // a look-up the server refused leaves any name under suspicion.
  if (error.kind() == CoreError::Kind::InvalidInput) return fail(std::move(error));
  if (stopped()) return fail(ran_out ? CoreError::query(kLookupTooSlow) : std::move(error));
  if (error.kind() == CoreError::Kind::Query) return fail(CoreError::invalid_input(kNoOutsideList));
  return fail(std::move(error));
}

}  // namespace tavolk::clickhouse
