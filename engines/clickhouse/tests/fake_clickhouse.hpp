// A stand-in for a ClickHouse server's HTTP interface on testing/'s fake HTTP server: it
// answers recorded bodies keyed by the SQL text of the request and records every request
// (URL query, authorization header, body). Statements it has no answer for get the 404
// "unknown table" answer a real server gives for a missing system table.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "safe_mode.hpp"
#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/testing/fake_http_server.hpp"

namespace tavolk {
// Failed expectations print the sentence the user would read.
inline void PrintTo(const CoreError& error, std::ostream* out) {
  *out << core_error_display(error);
}
}  // namespace tavolk

namespace tavolk::clickhouse::testing {

using ::tavolk::testing::CapturedRequest;
using ::tavolk::testing::FakeAnswer;
using ::tavolk::testing::FakeHttpServer;

// A JSONCompact body: meta from (name, type) pairs, rows as JSON texts.
inline std::string compact_body(const std::vector<std::pair<std::string, std::string>>& meta,
                                const std::vector<std::string>& rows) {
  std::string body = "{\n\t\"meta\":\n\t[";
  for (std::size_t i = 0; i < meta.size(); ++i) {
    body += i ? "," : "";
    body += "\n\t\t{\"name\": \"" + meta[i].first + "\", \"type\": \"" + meta[i].second + "\"}";
  }
  body += "\n\t],\n\n\t\"data\":\n\t[";
  for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? ",\n\t\t" : "\n\t\t") + rows[i];
  body += "\n\t],\n\n\t\"rows\": " + std::to_string(rows.size()) + "\n}\n";
  return body;
}

inline FakeAnswer ok(std::string body) {
  FakeAnswer answer;
  answer.body = std::move(body);
  return answer;
}

inline FakeAnswer server_error(int status, std::string text) {
  FakeAnswer answer;
  answer.status = status;
  answer.content_type = "text/plain; charset=UTF-8";
  answer.body = std::move(text);
  return answer;
}

inline constexpr const char* kTableFunctionsSql = "SELECT name FROM system.table_functions";

inline std::string upper_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One object of the fake's catalogue: a table or view of `database` (with its CREATE text),
// or a user-defined function when `database` is empty (engine its origin).
struct CatalogueEntry {
  std::string database;
  std::string name;
  std::string engine;
  std::string definition;
};

// A row of a catalogue page as the server writes it.
inline std::string catalogue_row(char section, const std::string& database, const std::string& name,
                                 const std::string& engine, const std::string& definition) {
  return "[\"" + std::string(1, section) + "\", \"" + upper_hex(database) + "\", \"" +
         upper_hex(name) + "\", " + json_text(engine) + ", " + json_text(definition) + "]";
}

inline FakeAnswer catalogue_page(const std::vector<std::string>& rows) {
  return ok(compact_body({{"section", "String"},
                          {"database_hex", "String"},
                          {"name_hex", "String"},
                          {"kind", "String"},
                          {"definition", "String"}},
                         rows));
}

// Answers the console's catalogue look-ups (catalogue_sql) from its databases and objects as
// the server would: the session's database, the databases that are not local, and the
// objects, filtered by the look-up's names, in the page order, after the look-up's position,
// up to its LIMIT. Safe to use from the fake server's threads once filled.
class FakeCatalogue {
 public:
  // `any_session`: whatever database the session has is a local one.
  void set(std::map<std::string, std::string> databases, std::vector<CatalogueEntry> objects,
           bool any_session = false) {
    any_session_ = any_session;
    rows_.clear();
    session_rows_.clear();
    for (const auto& [name, engine] : databases) {
      session_rows_[upper_hex(name)] = catalogue_row('C', name, "", engine, "");
      if (!local_database(engine)) add('D', name, "", engine, "", name);
    }
    for (const CatalogueEntry& entry : objects)
      add(entry.database.empty() ? 'F' : 'T', entry.database, entry.name, entry.engine,
          entry.definition, entry.name);
    std::sort(rows_.begin(), rows_.end(),
              [](const Row& a, const Row& b) { return a.position < b.position; });
  }

  static bool is_lookup(const std::string& sql) {
    return sql.starts_with("SELECT section, database_hex, name_hex, kind, definition FROM (");
  }

  FakeAnswer answer(const std::string& sql) const {
    const auto quoted_after = [&](const std::string& marker) -> std::optional<std::string> {
      const std::size_t at = sql.find(marker);
      if (at == std::string::npos) return std::nullopt;
      const std::size_t start = at + marker.size();
      return sql.substr(start, sql.find('\'', start) - start);
    };
    const bool functions = sql.find("FROM system.functions") != std::string::npos;
    std::optional<std::set<std::string>> keys;
    bool long_names = false;
    if (sql.find(" WHERE (section = 'C'") != std::string::npos) {
      keys.emplace();
      const std::size_t list = sql.find(" OR key IN (");
      if (list != std::string::npos) {
        std::size_t at = list + 12;
        const std::size_t end = sql.find(')', at);
        while (at < end) {
          const std::size_t open = sql.find('\'', at);
          if (open >= end) break;
          const std::size_t close = sql.find('\'', open + 1);
          keys->insert(sql.substr(open + 1, close - open - 1));
          at = close + 1;
        }
      }
      long_names = sql.find(" OR long_name)") != std::string::npos;
    }
    std::string after;
    if (auto section = quoted_after("(section > '")) {
      after = *section + "/" + *quoted_after("(database_hex > '") + "/" +
              *quoted_after("AND name_hex > '");
    }
    const std::size_t limit = std::stoul(sql.substr(sql.rfind(" LIMIT ") + 7));

    // The session's database sorts first, the rest is kept in the page order.
    std::vector<std::string> page;
    const auto offer = [&](const Row& row) {
      if (!after.empty() && row.position <= after) return;
      if (page.size() < limit) page.push_back(row.text);
    };
    const std::string session = *quoted_after("WHERE hex(name) = '");
    if (const auto found = session_rows_.find(session); found != session_rows_.end())
      offer(Row{"C/" + session + "/", "", false, found->second});
    else if (any_session_)
      offer(Row{"C/" + session + "/", "", false,
                "[\"C\", \"" + session + "\", \"\", \"Ordinary\", \"\"]"});
    auto row = rows_.begin();
    if (!after.empty())
      row = std::upper_bound(rows_.begin(), rows_.end(), after,
                             [](const std::string& at, const Row& r) { return at < r.position; });
    for (; row != rows_.end() && page.size() < limit; ++row) {
      if (row->position[0] == 'F' && !functions) continue;
      if (keys && !keys->count(row->key) && !(long_names && row->long_name)) continue;
      offer(*row);
    }
    return catalogue_page(page);
  }

 private:
  struct Row {
    std::string position;  // section/database_hex/name_hex, which sorts as the server's order
    std::string key;
    bool long_name = false;
    std::string text;
  };

  static bool local_database(const std::string& engine) {
    for (const char* local : {"Ordinary", "Atomic", "Lazy", "Memory", "Replicated"})
      if (engine == local) return true;
    return false;
  }

  void add(char section, const std::string& database, const std::string& name,
           const std::string& engine, const std::string& definition, const std::string& keyed) {
    std::string upper = keyed;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    rows_.push_back(Row{std::string(1, section) + "/" + upper_hex(database) + "/" + upper_hex(name),
                        upper_hex(upper), keyed.size() > kLongName,
                        catalogue_row(section, database, name, engine, definition)});
  }

  std::map<std::string, std::string> session_rows_;
  bool any_session_ = false;
  std::vector<Row> rows_;
};

class FakeClickHouse {
 public:
  FakeClickHouse() : server_() { install(); }
  explicit FakeClickHouse(const ::tavolk::testing::TestCertificates& certificates,
                          FakeHttpServer::Certificate certificate)
      : server_(certificates, certificate) {
    install();
  }

  void answer(const std::string& sql, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[sql] = std::move(answer);
  }
  // Answers the probe: the version, "SELECT 1 ... LIMIT 0" for each readable table, and
  // the table functions.
  void readable(const std::vector<std::string>& tables, const std::string& version = "24.8.1",
                const std::vector<std::string>& table_functions = {"file", "url", "numbers",
                                                                   "remote", "prometheusQuery",
                                                                   "mergeTreeAnalyzeIndexes"}) {
    answer("SELECT version() AS version",
           ok(compact_body({{"version", "String"}}, {"[\"" + version + "\"]"})));
    for (const std::string& table : tables)
      answer("SELECT 1 FROM system." + table + " LIMIT 0", ok(compact_body({{"1", "UInt8"}}, {})));
    std::vector<std::string> rows;
    for (const std::string& name : table_functions) rows.push_back("[\"" + name + "\"]");
    answer(kTableFunctionsSql, ok(compact_body({{"name", "String"}}, rows)));
    answer(kFunctionColumnsSql, ok(compact_body({{"name", "String"}}, {})));
  }
  // What the console's look-ups find: the databases (name to engine; a session database
  // missing from them is not listed) and the objects. Until it is called: the session's
  // database, whichever it is, as a local one, and one URL table, d.url_t.
  void catalogue(std::map<std::string, std::string> databases,
                 std::vector<CatalogueEntry> objects) {
    std::lock_guard lock(mutex_);
    catalogue_.set(std::move(databases), std::move(objects));
  }
  // The next `times` look-ups (every one for -1) get `answer` instead (a refusal, or one
  // that stalls); nullopt for the catalogue's answers again.
  void lookup_answer(std::optional<FakeAnswer> answer, int times = -1) {
    std::lock_guard lock(mutex_);
    lookup_answer_ = std::move(answer);
    lookup_answer_times_ = times;
  }
  std::size_t lookups() const {
    std::size_t count = 0;
    for (auto& request : server_.requests()) count += FakeCatalogue::is_lookup(request.body);
    return count;
  }

  // Answers every statement that has no recorded answer and is not a look-up or a kill
  // (instead of the missing table's 404).
  void otherwise(std::function<FakeAnswer(const std::string& sql)> answer) {
    std::lock_guard lock(mutex_);
    otherwise_ = std::move(answer);
  }

  std::vector<CapturedRequest> requests() const { return server_.requests(); }
  std::vector<CapturedRequest> requests_for(const std::string& sql) const {
    std::vector<CapturedRequest> out;
    for (auto& request : server_.requests())
      if (request.body == sql) out.push_back(request);
    return out;
  }
  FakeHttpServer& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

  ConnectionConfig config() const {
    ConnectionConfig config;
    config.name = "fake clickhouse";
    config.engine = EngineKind::Clickhouse;
    config.host = "127.0.0.1";
    config.port = server_.port();
    return config;
  }

 private:
  void install() {
    catalogue_.set(
        {},
        {{"d", "url_t", "URL", "CREATE TABLE d.url_t (a String) ENGINE = URL('http://x/', CSV)"}},
        true);
    server_.route("POST", "/", [this](const CapturedRequest& request) {
      std::lock_guard lock(mutex_);
      auto found = answers_.find(request.body);
      if (found != answers_.end()) return found->second;
      if (FakeCatalogue::is_lookup(request.body)) {
        if (!lookup_answer_ || lookup_answer_times_ == 0) return catalogue_.answer(request.body);
        if (lookup_answer_times_ > 0) --lookup_answer_times_;
        return *lookup_answer_;
      }
      // A kill of a console run's query id, which the test cannot know beforehand, answers
      // as 18.16 does.
      if (request.body.starts_with("KILL QUERY WHERE query_id = ")) return ok("");
      if (otherwise_) return otherwise_(request.body);
      return server_error(404, "Code: 60, e.displayText() = DB::Exception: Table " + request.body +
                                   " doesn't exist., e.what() = DB::Exception\n");
    });
  }

  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeAnswer> answers_;
  FakeCatalogue catalogue_;
  std::optional<FakeAnswer> lookup_answer_;
  int lookup_answer_times_ = -1;
  std::function<FakeAnswer(const std::string&)> otherwise_;
};

}  // namespace tavolk::clickhouse::testing
