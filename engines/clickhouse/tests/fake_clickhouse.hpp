// A stand-in for a ClickHouse server's HTTP interface on testing/'s fake HTTP server: it
// answers recorded bodies keyed by the SQL text of the request and records every request
// (URL query, authorization header, body). Statements it has no answer for get the 404
// "unknown table" answer a real server gives for a missing system table.
#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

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

// The probe's first page of candidates, the only one a list shorter than a page needs.
inline std::string first_candidates_sql() {
  return *outside_candidates_sql(std::nullopt, 1000);
}

inline std::string upper_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// A row of a candidates page as the server writes it: a database (engine "Database"), a
// user-defined function (no database) or a table of `database`. The texts are JSON-ready.
inline std::string candidate_row(const std::string& database, const std::string& name,
                                 const std::string& engine, const std::string& definition) {
  const bool is_database = engine == "Database";
  const std::string section = is_database ? "D" : database.empty() ? "F" : "T";
  return "[\"" + section + "\", \"" + upper_hex(is_database ? name : database) + "\", \"" +
         (is_database ? "" : upper_hex(name)) + "\", \"" + engine + "\", \"" + definition + "\"]";
}

inline FakeAnswer candidates_page(const std::vector<std::string>& rows) {
  return ok(compact_body({{"section", "String"},
                          {"database_hex", "String"},
                          {"name_hex", "String"},
                          {"kind", "String"},
                          {"definition", "String"}},
                         rows));
}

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
    answer(first_candidates_sql(),
           candidates_page({candidate_row("d", "url_t", "URL",
                                          "CREATE TABLE d.url_t (a String) ENGINE = "
                                          "URL('http://x/', CSV)")}));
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
    server_.route("POST", "/", [this](const CapturedRequest& request) {
      std::lock_guard lock(mutex_);
      auto found = answers_.find(request.body);
      if (found != answers_.end()) return found->second;
      return server_error(404, "Code: 60, e.displayText() = DB::Exception: Table " + request.body +
                                   " doesn't exist., e.what() = DB::Exception\n");
    });
  }

  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeAnswer> answers_;
};

}  // namespace tavolk::clickhouse::testing
