// The SQLite engine's cases: files the sweep writes, dense where the views and the console read.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sweep.hpp"
#include "tavolk/sqlite/sqlite.hpp"

namespace tavolk::bench::sweep {
namespace {

// A database file in a folder of its own, removed with it.
class SqliteFile final : public Server {
 public:
  explicit SqliteFile(const std::function<void(sqlite3*)>& fill) {
    char folder[] = "/tmp/tavolk-sweep-XXXXXX";
    folder_ = mkdtemp(folder) != nullptr ? folder : "";
    path_ = folder_ + "/sweep.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) == SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA journal_mode=OFF; BEGIN", nullptr, nullptr, nullptr);
      fill(db);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
  ~SqliteFile() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string where() const override { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

void run(sqlite3* db, const std::string& sql) {
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// `bytes` of 0x01 as an SQL text.
std::string escapes(std::size_t bytes) {
  return "'" + std::string(bytes, '\x01') + "'";
}

Result<std::unique_ptr<EngineSession>> open_file(const std::string& where) {
  ConnectionConfig config;
  config.engine = EngineKind::Sqlite;
  config.name = "sweep";
  config.path = where;
  return sqlite::SqliteConnector().connect(config, std::nullopt, std::nullopt);
}

std::vector<Case> sqlite_cases() {
  Case long_names;
  long_names.engine = "sqlite";
  long_names.shape = kLongNames;
  long_names.quick = true;
  // 300 tables, each with a name and a column name of 64 KiB and an index on it: the schema and
  // size views list every one.
  long_names.serve = [] {
    return std::make_unique<SqliteFile>([](sqlite3* db) {
      for (int t = 0; t < 300; ++t) {
        const std::string name = "\"t" + std::to_string(t) + std::string(64 * 1024, 'n') + "\"";
        const std::string column = "\"c" + std::string(64 * 1024, 'c') + "\"";
        run(db, "CREATE TABLE " + name + "(" + column + " TEXT)");
        run(db, "CREATE INDEX \"i" + std::to_string(t) + std::string(64 * 1024, 'i') + "\" ON " +
                    name + "(" + column + ")");
      }
    });
  };
  long_names.open = open_file;
  long_names.console = {"SELECT name, sql FROM sqlite_schema"};

  Case escaped;
  escaped.engine = "sqlite";
  escaped.shape = kEscapes;
  // Rows of texts that write as six bytes each, far past what the console keeps; and 300
  // tables, each with a column and an index, named by 4 KiB of them, which every view lists.
  escaped.serve = [] {
    return std::make_unique<SqliteFile>([](sqlite3* db) {
      run(db, "CREATE TABLE t(v TEXT)");
      for (int r = 0; r < 400; ++r) run(db, "INSERT INTO t VALUES(" + escapes(64 * 1024) + ")");
      const std::string name(4 * 1024, '\x01');
      for (int t = 0; t < 300; ++t) {
        const std::string table = "\"t" + std::to_string(t) + name + "\"";
        const std::string column = "\"c" + name + "\"";
        run(db, "CREATE TABLE " + table + "(" + column + " TEXT REFERENCES t)");
        run(db,
            "CREATE INDEX \"i" + std::to_string(t) + name + "\" ON " + table + "(" + column + ")");
      }
    });
  };
  escaped.open = open_file;
  escaped.console = {"SELECT v FROM t", "SELECT v, v, v, v FROM t"};

  // A thousand rows of the console's own making, `cells` a row.
  auto rows_of = [](const std::string& cell, int cells) {
    std::string sql =
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1001) SELECT ";
    for (int c = 0; c < cells; ++c) sql += (c ? ", " : "") + cell;
    return sql + " FROM r";
  };

  Case objects;
  objects.engine = "sqlite";
  objects.shape = kDenseObjects;
  // 10,000 tables with an index and a foreign key each, short names: the most entries per byte
  // in every view; and rows of 2000 NULLs (SQLite's most columns) in the console.
  objects.serve = [] {
    return std::make_unique<SqliteFile>([](sqlite3* db) {
      for (int t = 0; t < 10000; ++t) {
        const std::string n = std::to_string(t);
        run(db, "CREATE TABLE t" + n + "(a INTEGER PRIMARY KEY, b REFERENCES t" + n + "(a))");
        run(db, "CREATE INDEX i" + n + " ON t" + n + "(a, b)");
      }
    });
  };
  objects.open = open_file;
  objects.console = {rows_of("NULL", 2000)};

  Case numbers;
  numbers.engine = "sqlite";
  numbers.shape = kKeptNumbers;
  // Reals written out in full (1e308 has 309 digits) and the widest integers.
  numbers.serve = [] {
    return std::make_unique<SqliteFile>([](sqlite3* db) { run(db, "CREATE TABLE t(v)"); });
  };
  numbers.open = open_file;
  numbers.console = {rows_of("1e308", 200), rows_of("-9223372036854775808", 2000)};
  return {long_names, escaped, objects, numbers};
}

}  // namespace

TAVOLK_SWEEP_CASES(sqlite_cases);

}  // namespace tavolk::bench::sweep
