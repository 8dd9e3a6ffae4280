// The MySQL engine's cases: a fake server that answers every statement the views, the sample
// and the console send with as much as the engine reads (8 MiB of rows as a view holds them, a
// console result past its 8 MiB), in each dense shape; and the real MariaDB of the test
// services filled with what such a server can hold (sessions whose statements are 64 KiB of
// 0x01 waiting on one row lock, tables and indexes whose names are as long as names may be,
// Safe Mode over a catalogue of long views).
//
// The real cases need `scripts/services start DIR mariadb` and its services.env sourced; without
// the variables they fail at their connect. While one runs it holds the lock the engine's server
// tests take around server-wide state.
#include <fcntl.h>
#include <mysql.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../bench_support.hpp"
#include "sweep.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/mysql/mysql.hpp"
#include "tavolk/testing/fake_mysql_server.hpp"

namespace tavolk::bench::sweep {
namespace {

using testing::FakeMysqlConnection;
using testing::FakeMysqlScript;
using testing::FakeMysqlServer;
namespace wire = testing::mysql_wire;

// ---- the metric sample, as one more request ----

// The session with the metric sample offered as a view of its own ("series"), so that the
// sweep measures it as it measures the views: the sampler runs it as a request too.
class WithSeries final : public EngineSession {
 public:
  explicit WithSeries(std::unique_ptr<EngineSession> inner) : inner_(std::move(inner)) {}

  const ServerInfo& server() const override { return inner_->server(); }
  std::vector<ViewDescriptor> views() const override {
    std::vector<ViewDescriptor> views = inner_->views();
    views.insert(views.end() - 1, view_descriptor("series", "Series"));
    return views;
  }
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override {
    return inner_->load_view(view, params);
  }
  Result<std::string> load_view_answer(const std::string& view,
                                       const json::Value& params) override {
    if (view != "series") return inner_->load_view_answer(view, params);
    SeriesSample sample = TAVOLK_TRY(inner_->load_series());
    json::Object out;
    for (auto& [key, value] : sample.gauges) out.set(std::move(key), json::Value(value));
    for (auto& [key, value] : sample.counters) out.set(std::move(key), json::Value(value));
    return json::write(json::Value(std::move(out)));
  }
  Result<SeriesSample> load_series() override { return inner_->load_series(); }
  Result<json::Value> run_console(const std::string& input) override {
    return inner_->run_console(input);
  }
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override {
    return inner_->run_console_answer(input);
  }
  Result<void> cancel_console() override { return inner_->cancel_console(); }
  void dropped() override { inner_->dropped(); }

 private:
  std::unique_ptr<EngineSession> inner_;
};

Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                               std::optional<std::string> password) {
  std::unique_ptr<EngineSession> session =
      TAVOLK_TRY(mysql::MysqlConnector().connect(config, std::move(password), std::nullopt));
  return std::unique_ptr<EngineSession>(std::make_unique<WithSeries>(std::move(session)));
}

// ---- the fake server ----

// What a view holds of its rows at most (the engine's 8 MiB), less a little: the fake's answers
// come as close to it as they can without passing it.
constexpr std::size_t kViewRowBytes = (8u << 20) - (256u << 10);

// What the engine counts a kept row as holding: its cells, the texts too long to sit inside a
// cell, and its share of the list of rows.
std::size_t held(const std::vector<std::optional<std::string>>& cells) {
  std::size_t bytes = 64 + 40 * cells.size();
  for (const auto& cell : cells)
    if (cell && cell->size() > 15) bytes += cell->size() + 17;
  return bytes;
}

// One column of a statement's result, by what the engine reads from it.
enum class Cell {
  Number,   // an integer or a figure
  Text,     // a text the report shows
  Name,     // a name or key the report shows, distinct in every row
  Status,   // the name of an InnoDB status counter, distinct in every row
  Engine,   // "InnoDB"
  Zero,     // "0": no primary key
  Next,     // an auto-increment value near its type's end
  Column,   // "id int": the auto-increment column and its type
  Btree,    // "BTREE"
  Holders,  // a list of connection ids
  Monitor,  // the one cell of the engine monitor's report
};

struct Shape {
  std::string name;
  // The cells of a text and of a name in row `row`; a number; a list of holders; the monitor's
  // report of about `bytes`.
  std::function<std::string(std::size_t row)> text;
  std::function<std::string(std::size_t row)> key;
  std::string number;
  std::string holders;
  std::function<std::string(std::size_t bytes)> monitor;
  // The column names of the replica-status result, and how many columns it has.
  std::function<std::string(std::size_t column)> column_name;
  std::size_t replica_columns = 64;
  // When set, every result is one row whose first text is this long: past what a view reads.
  std::size_t one_row_bytes = 0;
};

// Every result one row of 16 MiB of 0x01 in its first text, as no server's statement could.
constexpr const char* kLongRow = "long-row";

std::string with_row(std::string text, std::size_t row) {
  return text + std::to_string(row);
}

Shape shape_of(std::string_view name) {
  Shape shape;
  shape.name = std::string(name);
  shape.number = "1";
  shape.holders = "1,2";
  shape.column_name = [](std::size_t column) { return "Column_" + std::to_string(column); };
  if (name == kEscapes) {
    // Each byte writes as \u0001.
    shape.text = [](std::size_t) { return std::string(16 << 10, '\x01'); };
    shape.key = [](std::size_t row) { return with_row(std::string(16 << 10, '\x01'), row); };
    shape.monitor = [](std::size_t bytes) { return std::string(bytes, '\x01'); };
  } else if (name == kLongNames) {
    // One name of 16 KiB in every row (and as every column's name of the replica status).
    const std::string long_name(16 << 10, 'n');
    shape.text = [](std::size_t) { return std::string("x"); };
    shape.key = [long_name](std::size_t row) { return with_row(long_name, row); };
    shape.monitor = [](std::size_t bytes) { return std::string(bytes, 'n'); };
    shape.column_name = [long_name](std::size_t column) { return with_row(long_name, column); };
  } else if (name == kKeptNumbers) {
    // Figures as a server would never send them, and texts of digits.
    shape.number = "-99999999999999999999.99999999999999999999e-400";
    std::string digits;
    for (int i = 0; i < 100; ++i) digits += "1234567890";
    shape.text = [digits](std::size_t) { return digits; };
    shape.key = [](std::size_t row) { return std::to_string(row) + "00000000000000000000"; };
    for (int id = 1; id < 4000; ++id) shape.holders += "," + std::to_string(id);
    shape.monitor = [](std::size_t bytes) { return std::string(bytes, '9'); };
  } else if (name == kLongRow) {
    shape.text = [](std::size_t) { return std::string("x"); };
    shape.key = [](std::size_t row) { return with_row("k", row); };
    shape.monitor = [](std::size_t) { return std::string("x"); };
    shape.one_row_bytes = 16u << 20;
  } else {
    // The most rows: empty texts, short distinct names.
    shape.text = [](std::size_t) { return std::string(); };
    shape.key = [](std::size_t row) { return with_row("k", row); };
    shape.monitor = [](std::size_t) { return std::string(); };
  }
  return shape;
}

std::string cell_of(const Shape& shape, Cell cell, std::size_t row) {
  switch (cell) {
    case Cell::Number: return shape.number;
    case Cell::Text: return shape.text(row);
    case Cell::Name: return shape.key(row);
    case Cell::Status: return "Innodb_" + shape.key(row);
    case Cell::Engine: return "InnoDB";
    case Cell::Zero: return "0";
    case Cell::Next: return "2147483000";
    case Cell::Column: return "id int";
    case Cell::Btree: return "BTREE";
    case Cell::Holders: return shape.holders;
    // As long as the one row may be beside its two short cells.
    case Cell::Monitor: return shape.monitor(kViewRowBytes - 256);
  }
  return "";
}

// A result: its column definitions and its rows, as the fake sends them.
struct Answer {
  std::vector<std::string> head;  // the column count, the definitions, EOF
  std::vector<std::string> rows;  // row packets, then EOF
};

Answer answer_of(const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::optional<std::string>>>& rows) {
  Answer answer;
  answer.head.push_back(wire::column_count(columns.size()));
  for (const std::string& name : columns) answer.head.push_back(wire::column(name));
  answer.head.push_back(wire::eof());
  for (const auto& cells : rows) answer.rows.push_back(wire::row(cells));
  answer.rows.push_back(wire::eof());
  return answer;
}

// Rows of `cells` in `shape` until the view would hold kViewRowBytes; `most` rows at most. The
// columns are named by `name`, else c0, c1, ...
Answer rows_at_limit(const Shape& shape, const std::vector<Cell>& cells,
                     std::size_t most = static_cast<std::size_t>(-1),
                     const std::function<std::string(std::size_t)>& name = nullptr) {
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < cells.size(); ++i)
    columns.push_back(name ? name(i) : "c" + std::to_string(i));
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (shape.one_row_bytes > 0) {
    std::vector<std::optional<std::string>> row;
    for (Cell cell : cells) row.emplace_back(cell_of(shape, cell, 0));
    auto text = std::find(cells.begin(), cells.end(), Cell::Text);
    if (text == cells.end()) text = std::find(cells.begin(), cells.end(), Cell::Monitor);
    if (text != cells.end()) row[text - cells.begin()] = std::string(shape.one_row_bytes, '\x01');
    rows.push_back(std::move(row));
    return answer_of(columns, rows);
  }
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < most; ++r) {
    std::vector<std::optional<std::string>> row;
    for (Cell cell : cells) row.emplace_back(cell_of(shape, cell, r));
    bytes += held(row);
    if (bytes > kViewRowBytes) break;
    rows.push_back(std::move(row));
  }
  return answer_of(columns, rows);
}

// Every statement the views and the sample send, by how it begins, and the answer it gets.
std::vector<std::pair<std::string, Answer>> view_answers(const Shape& shape) {
  using C = Cell;
  const std::vector<Cell> processes = {C::Number, C::Name,   C::Name,  C::Name,
                                       C::Text,   C::Number, C::Text,  C::Text,
                                       C::Number, C::Number, C::Number};
  std::vector<std::pair<std::string, Answer>> answers;
  answers.emplace_back("SHOW GLOBAL STATUS", rows_at_limit(shape, {C::Status, C::Text}));
  answers.emplace_back("SHOW GLOBAL VARIABLES", rows_at_limit(shape, {C::Status, C::Text}));
  answers.emplace_back("SELECT p.ID", rows_at_limit(shape, processes));
  answers.emplace_back("SELECT ID, USER", rows_at_limit(shape, processes));
  answers.emplace_back(
      "SELECT r.trx_mysql_thread_id",
      rows_at_limit(shape, {C::Number, C::Text, C::Number, C::Name, C::Name, C::Text, C::Number,
                            C::Text, C::Text, C::Name, C::Number}));
  answers.emplace_back(
      "SELECT t.PROCESSLIST_ID",
      rows_at_limit(shape, {C::Number, C::Text, C::Name, C::Text, C::Number, C::Holders}));
  answers.emplace_back("SELECT SCHEMA_NAME, DIGEST_TEXT",
                       rows_at_limit(shape, {C::Name, C::Text, C::Text, C::Number, C::Number,
                                             C::Number, C::Number, C::Number, C::Number, C::Number,
                                             C::Number, C::Number, C::Number, C::Number, C::Text}));
  answers.emplace_back(
      "SELECT t.TABLE_SCHEMA",
      rows_at_limit(shape, {C::Name, C::Name, C::Engine, C::Number, C::Number, C::Number, C::Number,
                            C::Next, C::Text, C::Zero, C::Column}));
  // Read and write counts of tables the list does not hold: each is looked for in all of it.
  answers.emplace_back("SELECT OBJECT_SCHEMA, OBJECT_NAME, COUNT_READ",
                       rows_at_limit(shape, {C::Text, C::Name, C::Number, C::Number}));
  // Indexes of one table on columns of their own: none covers another.
  answers.emplace_back("SELECT TABLE_SCHEMA, TABLE_NAME, INDEX_NAME",
                       rows_at_limit(shape, {C::Text, C::Text, C::Name, C::Number, C::Btree,
                                             C::Name, C::Number, C::Text, C::Number}));
  answers.emplace_back("SELECT OBJECT_SCHEMA, OBJECT_NAME, INDEX_NAME",
                       rows_at_limit(shape, {C::Text, C::Text, C::Name, C::Number}));
  answers.emplace_back("SHOW ENGINE INNODB STATUS",
                       rows_at_limit(shape, {C::Engine, C::Engine, C::Monitor}, 1));
  // The replica status: many columns in the shape's names.
  answers.emplace_back("SHOW REPLICA STATUS",
                       rows_at_limit(shape, std::vector<Cell>(shape.replica_columns, C::Text),
                                     static_cast<std::size_t>(-1), shape.column_name));
  return answers;
}

// The console's inputs and what the fake answers each with: rows without end, in the shape.
constexpr std::string_view kWideInput = "SELECT wide";  // long cells
constexpr std::string_view kManyInput = "SELECT many";  // past the row limit

bool endless_rows(FakeMysqlConnection& c, const Shape& shape, std::size_t columns, bool wide) {
  std::vector<std::string> head{wire::column_count(columns)};
  for (std::size_t i = 0; i < columns; ++i) head.push_back(wire::column("c" + std::to_string(i)));
  head.push_back(wire::eof());
  if (!c.write_packets(head)) return false;
  std::vector<std::string> batch;
  for (std::size_t r = 0; r < (wide ? 8 : 500); ++r) {
    std::vector<std::optional<std::string>> cells;
    for (std::size_t i = 0; i < columns; ++i)
      cells.emplace_back(wide ? shape.text(r) : shape.key(r));
    if (wide && shape.one_row_bytes > 0) cells[0] = std::string(shape.one_row_bytes, '\x01');
    batch.push_back(wire::row(cells));
  }
  // Until the console stops reading and ends the connection.
  while (c.write_packets(batch)) {
  }
  return false;
}

// The set-up of a pooled or a console connection: an OK for each setting, then the character
// set read back, and the default database.
bool set_up(FakeMysqlConnection& c, const std::string& text) {
  constexpr std::uint16_t kMoreResults = 0x000a;
  std::vector<std::string> packets(std::count(text.begin(), text.end(), ';'),
                                   wire::ok(0, kMoreResults));
  for (std::string packet : {wire::column_count(4), wire::column("a"), wire::column("b"),
                             wire::column("c"), wire::column("d"), wire::eof(),
                             wire::row({"utf8mb4", "utf8mb4", "utf8mb4", "sweep"}), wire::eof()})
    packets.push_back(std::move(packet));
  return c.write_packets(packets);
}

// A MySQL 8 server whose performance schema the account reads, answering in one shape.
class FakeViews final : public Server {
 public:
  explicit FakeViews(std::string_view shape)
      : shape_(shape_of(shape)), answers_(view_answers(shape_)), server_(script()) {}
  std::string where() const override { return std::to_string(server_.port()); }

 private:
  FakeMysqlScript script() {
    FakeMysqlScript script;
    script.command = [this](FakeMysqlConnection& c, std::uint8_t command, const std::string& text) {
      constexpr std::uint8_t kComQuery = 0x03;
      if (command != kComQuery) return c.write_packet(wire::ok());
      if (text.starts_with("SET NAMES")) return set_up(c, text);
      if (text.starts_with("SELECT VERSION()"))
        return c.write_result({"v", "c", "p", "d"}, {{"8.0.36", "sweep", "1", "sweep"}});
      if (text.starts_with("SELECT 1 FROM performance_schema")) return c.write_result({"1"}, {});
      if (text == kWideInput) return endless_rows(c, shape_, 4, true);
      if (text == kManyInput) return endless_rows(c, shape_, 16, false);
      for (const auto& [start, answer] : answers_) {
        if (!text.starts_with(start)) continue;
        return c.write_packets(answer.head) && c.write_packets(answer.rows);
      }
      return c.write_packet(wire::ok());  // ROLLBACK, KILL
    };
    return script;
  }

  const Shape shape_;
  const std::vector<std::pair<std::string, Answer>> answers_;
  FakeMysqlServer server_;  // last: its threads read the answers
};

Result<std::unique_ptr<EngineSession>> open_fake(const std::string& where) {
  ConnectionConfig config = loopback_config(EngineKind::Mysql, where);
  config.username = "sweep";
  return connect(config, std::string("sweep"));
}

Case fake_case(std::string_view shape, bool quick) {
  Case c;
  c.engine = "mysql";
  c.shape = std::string(shape);
  c.quick = quick;
  c.serve = [shape] { return std::make_unique<FakeViews>(shape); };
  c.open = open_fake;
  c.console = {std::string(kWideInput), std::string(kManyInput)};
  return c;
}

// ---- the real server ----

// The services' MariaDB, as the environment names it; nothing when it does not.
struct Mariadb {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;

  static std::optional<Mariadb> from_environment() {
    Mariadb server{env("TAVOLK_MARIADB_HOST"), 0, env("TAVOLK_MARIADB_ADMIN_USER"),
                   env("TAVOLK_MARIADB_ADMIN_PASSWORD")};
    const std::string port = env("TAVOLK_MARIADB_PORT");
    if (server.host.empty() || port.empty() || server.user.empty()) return std::nullopt;
    server.port = static_cast<unsigned>(std::stoul(port));
    return server;
  }
};

constexpr std::string_view kNoServer =
    "TAVOLK_MARIADB_HOST, _PORT and _ADMIN_USER are not set: start the test server with "
    "scripts/services start DIR mariadb and source DIR/services.env";

// A blocking connection of the sweep's own, as the admin.
class Client {
 public:
  explicit Client(const Mariadb& server) : mysql_(mysql_init(nullptr)) {
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned long packet = 64ul << 20;
    mysql_options(mysql_, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
    ok_ = mysql_real_connect(mysql_, server.host.c_str(), server.user.c_str(),
                             server.password.c_str(), nullptr, server.port, nullptr,
                             CLIENT_MULTI_STATEMENTS) != nullptr;
    if (!ok_) std::fprintf(stderr, "sweep: %s\n", mysql_error(mysql_));
  }
  ~Client() { mysql_close(mysql_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(mysql_thread_id(mysql_)); }

  // Runs the text and reads every result; says why on stderr when it fails.
  bool run(std::string_view sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) == 0) {
      do {
        if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
      } while (mysql_next_result(mysql_) == 0);
    }
    if (mysql_errno(mysql_) == 0) return true;
    std::fprintf(stderr, "sweep: %s\n", mysql_error(mysql_));
    return false;
  }
  // Sends a statement that will block, reading nothing.
  bool send(std::string_view sql) { return mysql_send_query(mysql_, sql.data(), sql.size()) == 0; }

 private:
  MYSQL* mysql_;
  bool ok_ = false;
};

// Takes the lock the engine's server tests hold around server-wide state: its descriptor,
// which holds it until it is closed.
int server_state_lock() {
  const std::string dir = env("TAVOLK_TEST_SERVICES_DIR");
  const std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/mysql-server-state.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  return fd;
}

std::string quoted_name(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  return out + "`";
}

// A database of the case's own on the real server, filled by the case and dropped with it,
// with the connections the case keeps busy.
class RealDatabase final : public Server {
 public:
  // Fills the database, the admin's default one; false when the server refused.
  using Fill = std::function<bool(Client& admin, const Mariadb& server, const std::string& database,
                                  std::vector<std::unique_ptr<Client>>& busy)>;
  RealDatabase(std::string_view tag, const Fill& fill) {
    std::optional<Mariadb> server = Mariadb::from_environment();
    if (!server) return;
    server_ = *server;
    admin_ = std::make_unique<Client>(server_);
    if (!admin_->ok()) return;
    database_ = "tavolk_sweep_" + std::string(tag) + "_" + std::to_string(::getpid());
    filled_ = admin_->run("DROP DATABASE IF EXISTS " + quoted_name(database_) +
                          "; CREATE DATABASE " + quoted_name(database_) +
                          " CHARACTER SET utf8mb4; USE " + quoted_name(database_)) &&
              fill(*admin_, server_, database_, busy_);
  }
  ~RealDatabase() override {
    if (admin_ && admin_->ok()) clean_up();
    if (lock_ >= 0) ::close(lock_);
  }
  // The database, or "" when the server is not there or refused to fill it.
  std::string where() const override { return filled_ ? database_ : ""; }

 private:
  // Ends the busy sessions and the admin's transaction, and drops the database.
  void clean_up() {
    for (const auto& client : busy_)
      if (client->ok()) admin_->run("KILL CONNECTION " + std::to_string(client->id()));
    busy_.clear();
    admin_->run("ROLLBACK");
    if (!database_.empty()) admin_->run("DROP DATABASE IF EXISTS " + quoted_name(database_));
  }

  const int lock_ = server_state_lock();
  Mariadb server_;
  std::unique_ptr<Client> admin_;
  std::string database_;
  bool filled_ = false;
  std::vector<std::unique_ptr<Client>> busy_;
};

Result<std::unique_ptr<EngineSession>> open_real(const std::string& database, bool read_only) {
  std::optional<Mariadb> server = Mariadb::from_environment();
  if (!server) return fail(CoreError::connection(std::string(kNoServer)));
  if (database.empty())
    return fail(CoreError::connection("The test server refused the case's data (see above)"));
  ConnectionConfig config;
  config.engine = EngineKind::Mysql;
  config.name = "sweep";
  config.host = server->host;
  config.port = static_cast<std::uint16_t>(server->port);
  config.username = server->user;
  config.database = database;
  config.read_only = read_only;
  return connect(config, server->password);
}

// A case on the real server: its database filled by `fill`, its session in Safe Mode or not.
Case real_case(std::string shape, std::string tag, RealDatabase::Fill fill, bool read_only) {
  Case c;
  c.engine = "mysql";
  c.shape = std::move(shape);
  c.serve = [tag, fill] { return std::make_unique<RealDatabase>(tag, fill); };
  c.open = [read_only](const std::string& where) { return open_real(where, read_only); };
  return c;
}

// 120 sessions whose statements are 64 KiB of 0x01 (as much as the process list shows of a
// statement), all waiting for one row the admin holds: the sessions view at its 8 MiB, every
// session blocked in the locks view, and a console reading their texts.
Case real_escapes() {
  Case c = real_case(
      "server-escapes", "e",
      [](Client& admin, const Mariadb& server, const std::string& database,
         std::vector<std::unique_ptr<Client>>& busy) {
        const std::string table = quoted_name(database) + ".t";
        if (!admin.run("CREATE TABLE " + table + " (id INT PRIMARY KEY, v LONGTEXT)") ||
            !admin.run("INSERT INTO " + table + " VALUES (1, REPEAT(CHAR(1), 1000000))") ||
            !admin.run("BEGIN; SELECT id FROM " + table + " WHERE id = 1 FOR UPDATE"))
          return false;
        const std::string statement = "SELECT id FROM " + table + " WHERE id = 1 FOR UPDATE /* " +
                                      std::string(65000, '\x01') + " */";
        for (int i = 0; i < 120; ++i) {
          auto client = std::make_unique<Client>(server);
          if (!client->ok() || !client->run("SET SESSION innodb_lock_wait_timeout = 3600") ||
              !client->run("BEGIN") || !client->send(statement))
            return false;
          busy.push_back(std::move(client));
        }
        return true;
      },
      false);
  c.console = {"SELECT INFO FROM information_schema.PROCESSLIST",
               "SELECT REPEAT(CHAR(1), 1000000) FROM seq_1_to_100", "SELECT v, v, v FROM t"};
  return c;
}

// 90 tables whose names, and the names of their 16 columns and 15 indexes of five columns
// each, are 64 characters (most of three bytes), none with a primary key and each near its
// auto-increment's end: the indexes view near the 8 MiB the views read, the tables view and
// the overview's findings; statements of their own in the statement digests. (The tables
// statement costs the server about as much again for every table more: 260 such tables take
// it 15 s.)
Case real_long_names() {
  Case c = real_case(
      "server-long-names", "n",
      [](Client& admin, const Mariadb&, const std::string&, std::vector<std::unique_ptr<Client>>&) {
        // 64 characters, the most a name may have: a letter, a number, then euro signs. A
        // table's name is a file's too, where a euro sign takes five bytes: 40 of them and
        // letters after.
        auto name = [](char kind, int number, std::size_t euros = 64) {
          std::string out = std::string(1, kind) + std::to_string(number);
          for (std::size_t i = out.size(); i < 64; ++i) out += i < euros ? "\xe2\x82\xac" : "x";
          return out;
        };
        for (int t = 0; t < 90; ++t) {
          std::string sql = "CREATE TABLE " + quoted_name(name('t', t, 40)) +
                            " (id INT NOT NULL AUTO_INCREMENT, UNIQUE KEY (id)";
          for (int k = 0; k < 16; ++k) sql += ", " + quoted_name(name('c', k)) + " INT";
          for (int k = 0; k < 15; ++k) {
            sql += ", KEY " + quoted_name(name('i', k)) + " (" + quoted_name(name('c', k));
            for (int c = 1; c < 5; ++c) sql += ", " + quoted_name(name('c', (k + c) % 16));
            sql += ")";
          }
          if (!admin.run(sql + ") ENGINE=InnoDB AUTO_INCREMENT=2147483000")) return false;
        }
        // Statements of many shapes, each with a long digest.
        for (int n = 1; n <= 250; ++n) {
          std::string sql = "SELECT 1";
          for (int k = 0; k < n; ++k) sql += ", " + std::to_string(k) + " AS " + name('a', k);
          if (!admin.run(sql)) return false;
        }
        return true;
      },
      false);
  c.console = {
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE()",
      "SELECT REPEAT('\xe2\x82\xac', 1000000), seq FROM seq_1_to_20"};
  return c;
}

// Safe Mode over a catalogue of 200 views whose definitions are 60 KiB each, with inputs that
// read a view, values through the binary protocol and more rows than a result keeps.
Case real_safe_mode() {
  Case c = real_case(
      "server-safe-mode", "s",
      [](Client& admin, const Mariadb&, const std::string&, std::vector<std::unique_ptr<Client>>&) {
        if (!admin.run("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)") ||
            !admin.run("INSERT INTO t SELECT seq, REPEAT(CHAR(1), 60000) FROM seq_1_to_300"))
          return false;
        for (int v = 0; v < 200; ++v)
          if (!admin.run("CREATE VIEW v" + std::to_string(v) + " AS SELECT id, v, '" +
                         std::string(60000, 'v') + "' AS w FROM t"))
            return false;
        return true;
      },
      true);
  c.skip_views = {"overview", "sessions", "locks",       "queries", "tables",
                  "indexes",  "innodb",   "replication", "series"};
  c.console = {"SELECT id, v FROM v7", "SELECT REPEAT(CHAR(1), 1000000) FROM seq_1_to_100",
               "SELECT seq, seq * 1.5, seq / 7, NOW(), CAST(seq AS DATE) FROM seq_1_to_2000"};
  return c;
}

std::vector<Case> mysql_cases() {
  return {fake_case(kEscapes, true),
          fake_case(kLongNames, false),
          fake_case(kKeptNumbers, false),
          fake_case(kDenseObjects, false),
          fake_case(kLongRow, false),
          real_escapes(),
          real_long_names(),
          real_safe_mode()};
}

}  // namespace

TAVOLK_SWEEP_CASES(mysql_cases);

}  // namespace tavolk::bench::sweep
