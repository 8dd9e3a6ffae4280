#include "connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::sqlite {

namespace {

// SQLITE_OPEN_EXRESCODE exists from this library version on; older ones switch extended
// codes on after the open.
constexpr int kExtendedCodesOpenFlagVersion = 3037000;

CoreError open_failure(const std::filesystem::path& path, std::string_view reason) {
  return CoreError::connection("Could not open " + display_path(path) + ": " + std::string(reason));
}

}  // namespace

void InterruptHandle::interrupt() {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr || !running_) return;
  cancelled_.store(true, std::memory_order_release);
  sqlite3_interrupt(db_);
}

void InterruptHandle::begin_run() {
  std::lock_guard lock(mutex_);
  running_ = true;
  cancelled_.store(false, std::memory_order_release);
}

void InterruptHandle::end_run() {
  std::lock_guard lock(mutex_);
  running_ = false;
  cancelled_.store(false, std::memory_order_release);
}

void InterruptHandle::detach() {
  std::lock_guard lock(mutex_);
  db_ = nullptr;
  running_ = false;
}

Connection::Connection(sqlite3* db) : db_(db), interrupt_(std::make_shared<InterruptHandle>(db)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), interrupt_(std::move(other.interrupt_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (db_ == nullptr) return;
  // Detach first: a cancel that arrives from now on must not reach a freed handle.
  if (interrupt_) interrupt_->detach();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void StatementFinalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqliteFailure sqlite_failure(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_extended_errcode(db) == code) {
    return {code, sqlite3_errmsg(db)};
  }
  return {code, sqlite3_errstr(code)};
}

CoreError sqlite_error(const SqliteFailure& failure) {
  if (failure.message.empty()) return CoreError::query(sqlite3_errstr(failure.code));
  return CoreError::query(failure.message);
}

std::optional<std::string> sqlite_wal_access_problem(const std::filesystem::path& path) {
  // Even a reader of a WAL database needs its -shm file writable, or the folder writable so
  // that SQLite can create the -shm and -wal files; without them it reports only "attempt to
  // write a readonly database".
  auto writable = [](const std::filesystem::path& file) {
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
  };
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path shm = path;
  shm += "-shm";
  std::error_code ignored;
  bool shm_exists = std::filesystem::exists(shm, ignored);
  std::string name = path.filename().string();
  if (shm_exists && !writable(shm)) {
    return "it is in WAL mode, and its shared-memory file " + name +
           "-shm cannot be written by this user; SQLite needs to write it even to read";
  }
  if (!writable(folder)) {
    return "it is in WAL mode, and its folder " + display_path(folder) +
           " cannot be written by this user, so SQLite cannot create the " + name + "-shm and " +
           name + "-wal files it needs even to read";
  }
  return std::nullopt;
}

CoreError sqlite_not_a_database(const std::filesystem::path& path, const SqliteFailure& failure) {
  // A journal left by a write that never finished must be played back before anyone reads,
  // which a read-only open may not do; SQLite says only "attempt to write a readonly
  // database", and the file is a database all the same.
  if (failure.code == SQLITE_READONLY_ROLLBACK) {
    return CoreError::connection(
        "Could not open " + display_path(path) + ": a write to it was cut short, and its " +
        path.filename().string() +
        "-journal file must be rolled back before it can be read, which a read-only "
        "connection may not do. Open it once with Safe Mode off to roll it back.");
  }
  if ((failure.code & 0xff) == SQLITE_READONLY) {
    if (auto problem = sqlite_wal_access_problem(path))
      return CoreError::connection("Could not open " + display_path(path) + ": " + *problem);
  }
  std::string message = failure.message.empty() ? sqlite3_errstr(failure.code) : failure.message;
  return CoreError::connection(display_path(path) + " is not a SQLite database: " + message);
}

Result<Connection> sqlite_open(const std::filesystem::path& path, bool read_only,
                               const SqliteLimits& limits) {
  const std::string& native = path.native();
  // SQLite opens a private temporary database for an empty name and reports success,
  // which would show the user an empty database instead of their file.
  if (native.empty()) return fail(CoreError::invalid_input("database file is required"));
  if (native.find('\0') != std::string::npos) {
    return fail(open_failure(path, "the path holds a NUL character"));
  }
  if (!is_valid_utf8(native)) return fail(open_failure(path, "the path is not valid UTF-8"));
  // Only regular files are databases: opening a FIFO would block for ever, and a device
  // such as /dev/zero reads as an empty database.
  struct stat status {};
  if (::stat(native.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return fail(open_failure(path, "not a regular file"));
  }
  // Debian's library reads names beginning with "file:" as URIs whatever the open flags
  // say, and ":memory:" names an in-memory database. A relative name therefore goes in as
  // "./name": the same file, but neither form can change what is opened.
  std::string name = native.front() == '/' ? native : "./" + native;

  int flags = SQLITE_OPEN_NOMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  bool open_flag_codes = sqlite3_libversion_number() >= kExtendedCodesOpenFlagVersion;
  if (open_flag_codes) flags |= SQLITE_OPEN_EXRESCODE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) message += ": " + name;
    sqlite3_close_v2(raw);
    return fail(open_failure(path, message));
  }
  Connection connection(raw);
  if (!open_flag_codes) sqlite3_extended_result_codes(raw, 1);

  rc = sqlite3_busy_timeout(raw, static_cast<int>(limits.busy_timeout.count()));
  if (rc != SQLITE_OK) return fail(sqlite_error(sqlite_failure(raw, rc)));
  // The two-argument fts3_tokenizer() hands SQLite a raw function pointer taken from SQL
  // text; Debian builds it in.
  rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(sqlite_failure(raw, rc)));
  if (read_only) {
    rc = sqlite3_exec(raw, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(sqlite_failure(raw, rc)));
    // A file the user opens for reading may have been crafted: defensive mode keeps SQL
    // from corrupting it through shadow tables or writable_schema, and an untrusted schema
    // keeps its views and triggers from calling functions with side effects.
    rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(sqlite_failure(raw, rc)));
    rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(sqlite_failure(raw, rc)));
  }
  return connection;
}

CoreError sqlite_too_large_view(std::string_view view, std::string_view refusal) {
  return CoreError::query("The SQLite " + std::string(view) +
                          " view is too large to show: " + std::string(refusal));
}

std::string sqlite_too_large_console(std::string_view refusal) {
  return "SQLite console result is too large: " + std::string(refusal) +
         "; select fewer or smaller values";
}

std::filesystem::path sqlite_wal_path(const std::filesystem::path& database) {
  return std::filesystem::path(database.native() + "-wal");
}

}  // namespace tavolk::sqlite
