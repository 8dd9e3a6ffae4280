// Files for the SQLite engine's tests: a temporary folder per test, databases written
// through the library directly (never through the engine under test), and the oracles
// that prove a file was left alone.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tavolk/core/json/write.hpp"
#include "tavolk/sqlite/sqlite.hpp"

namespace tavolk::sqlite::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavolk-sqlite-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs a test inside another working folder and goes back afterwards. Each test runs in a
// process of its own (one ctest entry per test), so changing the folder affects no other.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(saved_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path saved_;
};

// A read-write connection of the test's own, creating the file.
class RawDatabase {
 public:
  explicit RawDatabase(const fs::path& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << (db_ ? sqlite3_errmsg(db_) : "");
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Runs `sql` and answers SQLite's result code.
  int exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (message != nullptr) last_message_ = message;
    sqlite3_free(message);
    return rc;
  }
  // The first column of the first row of `sql` as text, nullopt without a row.
  std::optional<std::string> text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      out = value ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    return out;
  }
  sqlite3* handle() const { return db_; }
  const std::string& last_message() const { return last_message_; }

 private:
  sqlite3* db_ = nullptr;
  std::string last_message_;
};

// Creates a database at `path` holding what `sql` makes, and closes it.
inline void make_database(const fs::path& path, const std::string& sql) {
  RawDatabase db(path);
  ASSERT_EQ(db.exec(sql), SQLITE_OK) << db.last_message();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hex SHA-256 of a file's bytes; "absent" when it does not exist.
inline std::string sha256_of(const fs::path& path) {
  if (!fs::exists(path)) return "absent";
  std::string bytes = read_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

inline std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline ConnectionConfig sqlite_config(std::optional<std::string> path, bool read_only = false) {
  ConnectionConfig config;
  config.id = "c0ffee00-0000-4000-8000-000000000001";
  config.name = "file";
  config.engine = EngineKind::Sqlite;
  config.path = std::move(path);
  config.read_only = read_only;
  return config;
}

// Small limits so that a lock wait takes milliseconds.
inline SqliteLimits quick_limits() {
  SqliteLimits limits;
  limits.busy_timeout = std::chrono::milliseconds(50);
  return limits;
}

inline std::unique_ptr<EngineSession> open_session(const fs::path& path, bool read_only = false,
                                                   SqliteLimits limits = quick_limits()) {
  SqliteConnector connector(limits);
  auto session =
      connector.connect(sqlite_config(path.string(), read_only), std::nullopt, std::nullopt);
  EXPECT_TRUE(session) << (session ? "" : core_error_display(session.error()));
  return session ? std::move(*session) : nullptr;
}

// The console output of `input` as compact JSON text, for messages of failed checks.
inline std::string compact(const json::Value& value) {
  return json::write(value);
}

}  // namespace tavolk::sqlite::testing
