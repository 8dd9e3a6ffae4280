// tavolk-fake-tds: the fake TDS server as a process of its own. Makes a test CA in a temporary
// folder, prints "port N" and "ca PATH" once it listens, and serves until its standard input
// closes. Login "tavolk" / "peer-secret"; the server asks for encryption (whole session).
//
//   tavolk-fake-tds          the fixed script of the checks with the npm tedious client and
//                            FreeTDS's tsql: "SELECT typed" answers two rows of typed values;
//                            "SELECT slow" starts an answer and never ends it, so only an
//                            Attention stops it; "SELECT missing" fails with error 208. The
//                            typed and missing batches are also answered with the line break
//                            that tsql sends after them.
//   tavolk-fake-tds views    a SQL Server 2022 database "shop" for the interface's screens:
//                            each catalogue and activity query is answered by what it reads
//                            (sessions, locks, query statistics, tables, columns, indexes),
//                            for a login with monitoring grants and db_datawriter.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace {

namespace tds = tavolk::testing::tds;
namespace value = tavolk::testing::tds::value;
using tavolk::testing::FakeTdsReply;
using tavolk::testing::FakeTdsServer;

void peer_script(FakeTdsServer& server) {
  const FakeTdsReply typed{
      tds::colmetadata({tds::int_("id"), tds::nvarchar("name", 100), tds::bit("flag"),
                        tds::decimal("amount", 10, 2), tds::money("price"), tds::datetime2("at", 7),
                        tds::uniqueidentifier("uid"), tds::varbinary("raw", 10),
                        tds::float_("ratio")}) +
      tds::row({value::intn(42, 4), value::nvarchar("Žluťoučký"), value::bitn(true),
                value::decimal(1250, 10), value::moneyn(123400, 8),
                value::datetime2(2024, 1, 2, 31'234'567, 7),
                value::guid("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                value::varbinary(std::string("\x00\xff", 2)), value::floatn(2.5, 8)}) +
      tds::nbcrow({false, true, true, true, true, true, true, true, true}, {value::intn(7, 4)}) +
      tds::done(tds::kDoneCount, 2)};
  server.reply("SELECT typed", typed);
  // tsql sends the line break that ends its input line with the batch.
  server.reply("SELECT typed\n", typed);
  server.reply("SELECT slow",
               {tds::colmetadata({tds::int_("n")}) + tds::row({value::intn(1, 4)}), true});
  server.reply("SELECT missing\n",
               {tds::error(208, 1, 16, "Invalid object name 'missing'.", "fakesql", "", 1) +
                tds::done(tds::kDoneError)});
  server.reply("SELECT missing",
               {tds::error(208, 1, 16, "Invalid object name 'missing'.", "fakesql", "", 1) +
                tds::done(tds::kDoneError)});
}

// A result of typed columns and rows of encoded values, with its row count.
FakeTdsReply result(const std::vector<tds::Column>& columns,
                    const std::vector<std::vector<std::string>>& rows) {
  std::string tokens = tds::colmetadata(columns);
  for (const auto& row : rows) tokens += tds::row(row);
  return {tokens + tds::done(tds::kDoneCount, rows.size())};
}

std::string text(std::string_view utf8) {
  return value::nvarchar(utf8);
}
std::string no_text() {
  return value::null_ushort();
}
std::string small(std::int64_t n) {
  return value::intn(n, 2);
}
std::string integer(std::int64_t n) {
  return value::intn(n, 4);
}
std::string big(std::int64_t n) {
  return value::intn(n, 8);
}
std::string none() {
  return value::null_bytelen();
}
std::string flag(bool on) {
  return value::bitn(on);
}
std::string at(int day, int hour, int minute) {
  return value::datetime(2026, 12, day, hour, minute, 0, 0);
}

FakeTdsReply identity() {
  return result({tds::nvarchar("version", 256), tds::nvarchar("edition", 256),
                 tds::nvarchar("database_name", 256), tds::nvarchar("user_name", 256),
                 tds::nvarchar("server_name", 256)},
                {{text("16.0.4135.4"), text("Developer Edition (64-bit)"), text("shop"),
                  text("reporter"), text("fakesql")}});
}

// The rights the grant query asks about, in its order: db_datawriter and VIEW SERVER STATE.
FakeTdsReply grants() {
  std::vector<tds::Column> columns;
  std::vector<std::string> cells;
  for (const char* name :
       {"sysadmin", "db_owner", "db_datawriter", "control_server", "control_database",
        "insert_database", "update_database", "delete_database", "alter_database",
        "view_server_state", "view_server_performance_state"}) {
    const std::string_view right = name;
    columns.push_back(tds::int_(name));
    cells.push_back(integer(right == "db_datawriter" || right == "view_server_state" ? 1 : 0));
  }
  return result(columns, {cells});
}

FakeTdsReply overview() {
  return result({tds::nvarchar("database_name", 256), tds::nvarchar("state_desc", 120),
                 tds::nvarchar("recovery_model_desc", 120), tds::bit("is_read_only"),
                 tds::tinyint("compatibility_level"), tds::bigint("visible_tables"),
                 tds::bigint("visible_indexes")},
                {{text("shop"), text("ONLINE"), text("FULL"), flag(false), value::intn(160, 1),
                  big(4), big(7)}});
}

FakeTdsReply sessions() {
  return result(
      {tds::smallint("session_id"), tds::nvarchar("login_name", 256),
       tds::nvarchar("host_name", 256), tds::nvarchar("program_name", 256),
       tds::nvarchar("session_status", 60), tds::nvarchar("request_status", 60),
       tds::nvarchar("command", 64), tds::int_("cpu_ms"), tds::int_("elapsed_ms"),
       tds::bigint("logical_reads"), tds::nvarchar("wait_type", 120), tds::int_("wait_ms"),
       tds::smallint("blocking_session_id"), tds::int_("open_transaction_count"),
       tds::nvarchar("sql_text", 8000)},
      {{small(61), text("shop_app"), text("web-01"), text("Core Microsoft SqlClient Data Provider"),
        text("running"), text("suspended"), text("UPDATE"), integer(12), integer(8450), big(96),
        text("LCK_M_U"), integer(8431), small(64), integer(1),
        text("UPDATE dbo.orders SET status = @status WHERE id = @id")},
       {small(64), text("shop_batch"), text("batch-02"), text("nightly-billing"), text("sleeping"),
        no_text(), no_text(), none(), none(), none(), no_text(), none(), none(), integer(1),
        no_text()},
       {small(72), text("reporter"), text("analyst-7"), text("Tavolk"), text("running"),
        text("running"), text("SELECT"), integer(2310), integer(2650), big(184220), no_text(),
        integer(0), small(0), integer(0),
        text("SELECT c.region, SUM(o.total) FROM dbo.orders o JOIN dbo.customers c ON c.id = "
             "o.customer_id GROUP BY c.region")}});
}

FakeTdsReply locks() {
  return result(
      {tds::int_("session_id"), tds::nvarchar("resource_type", 120),
       tds::nvarchar("resource_description", 512), tds::nvarchar("request_mode", 120),
       tds::nvarchar("request_status", 120), tds::nvarchar("request_owner_type", 120)},
      {{integer(61), text("KEY"), text("(8194443284a0)"), text("U"), text("WAIT"),
        text("TRANSACTION")},
       {integer(64), text("KEY"), text("(8194443284a0)"), text("X"), text("GRANT"),
        text("TRANSACTION")},
       {integer(64), text("OBJECT"), text(""), text("IX"), text("GRANT"), text("TRANSACTION")},
       {integer(72), text("DATABASE"), text(""), text("S"), text("GRANT"),
        text("SHARED_TRANSACTION_WORKSPACE")}});
}

FakeTdsReply queries() {
  const auto ms = [](std::int64_t thousandths) { return value::decimal(thousandths, 20); };
  return result(
      {tds::bigint("execution_count"), tds::decimal("total_elapsed_ms", 20, 3),
       tds::decimal("total_cpu_ms", 20, 3), tds::bigint("total_logical_reads"),
       tds::decimal("mean_elapsed_ms", 20, 3), tds::datetime("last_execution_time"),
       tds::nvarchar("sql_text", 8000)},
      {{big(18204), ms(912'400'125), ms(640'118'500), big(2'904'551), ms(50'120), at(17, 10, 58),
        text("SELECT * FROM dbo.orders WHERE customer_id = @p0")},
       {big(3), ms(188'032'900), ms(171'440'000), big(9'830'112), ms(62'677'633), at(17, 2, 0),
        text("SELECT c.region, SUM(o.total) FROM dbo.orders o JOIN dbo.customers c ON "
             "c.id = o.customer_id GROUP BY c.region")},
       {big(48210), ms(61'003'700), ms(22'114'000), big(144'630), ms(1'265), at(17, 10, 59),
        text("UPDATE dbo.orders SET status = @status WHERE id = @id")}});
}

FakeTdsReply tables() {
  return result(
      {tds::nvarchar("schema_name", 256), tds::nvarchar("table_name", 256), tds::int_("object_id"),
       tds::bigint("estimated_rows"), tds::datetime("create_date"), tds::datetime("modify_date"),
       tds::nvarchar("temporal_type_desc", 120)},
      {{text("dbo"), text("customers"), integer(901578250), big(1250), at(1, 9, 0), at(9, 14, 30),
        text("NON_TEMPORAL_TABLE")},
       {text("dbo"), text("orders"), integer(933578364), big(48210), at(1, 9, 0), at(16, 8, 12),
        text("SYSTEM_VERSIONED_TEMPORAL_TABLE")},
       {text("dbo"), text("orders_history"), integer(1013578649), big(3318), at(1, 9, 0),
        at(16, 8, 12), text("HISTORY_TABLE")},
       {text("sales"), text("order_lines"), integer(965578478), big(193004), at(1, 9, 5),
        at(16, 8, 12), text("NON_TEMPORAL_TABLE")}});
}

FakeTdsReply columns() {
  const auto column = [](std::string_view schema, std::string_view table, int id,
                         std::string_view name, std::string_view type, int length, int precision,
                         int scale, bool nullable, bool identity) {
    return std::vector<std::string>{text(schema),
                                    text(table),
                                    integer(id),
                                    text(name),
                                    text(type),
                                    small(length),
                                    value::intn(precision, 1),
                                    value::intn(scale, 1),
                                    flag(nullable),
                                    flag(identity),
                                    flag(false)};
  };
  return result(
      {tds::nvarchar("schema_name", 256), tds::nvarchar("table_name", 256), tds::int_("column_id"),
       tds::nvarchar("column_name", 256), tds::nvarchar("data_type", 256),
       tds::smallint("max_length_bytes"), tds::tinyint("precision"), tds::tinyint("scale"),
       tds::bit("is_nullable"), tds::bit("is_identity"), tds::bit("is_computed")},
      {column("dbo", "customers", 1, "id", "int", 4, 10, 0, false, true),
       column("dbo", "customers", 2, "name", "nvarchar", 200, 0, 0, false, false),
       column("dbo", "customers", 3, "region", "nvarchar", 64, 0, 0, true, false),
       column("dbo", "orders", 1, "id", "bigint", 8, 19, 0, false, true),
       column("dbo", "orders", 2, "customer_id", "int", 4, 10, 0, false, false),
       column("dbo", "orders", 3, "total", "decimal", 9, 12, 2, false, false),
       column("dbo", "orders", 4, "notes", "nvarchar", -1, 0, 0, true, false),
       column("sales", "order_lines", 1, "order_id", "bigint", 8, 19, 0, false, false),
       column("sales", "order_lines", 2, "sku", "varchar", 32, 0, 0, false, false)});
}

FakeTdsReply indexes() {
  const auto entry = [](std::string_view table, std::string_view index, std::string_view type,
                        bool unique, bool primary, std::string_view column, int ordinal,
                        bool included) {
    return std::vector<std::string>{text(table == "order_lines" ? "sales" : "dbo"),
                                    text(table),
                                    text(index),
                                    text(type),
                                    flag(unique),
                                    flag(primary),
                                    flag(false),
                                    text(column),
                                    value::intn(ordinal, 1),
                                    flag(included),
                                    flag(false)};
  };
  return result(
      {tds::nvarchar("schema_name", 256), tds::nvarchar("table_name", 256),
       tds::nvarchar("index_name", 256), tds::nvarchar("type_desc", 120), tds::bit("is_unique"),
       tds::bit("is_primary_key"), tds::bit("is_disabled"), tds::nvarchar("column_name", 256),
       tds::tinyint("key_ordinal"), tds::bit("is_included_column"), tds::bit("is_descending_key")},
      {entry("customers", "PK_customers", "CLUSTERED", true, true, "id", 1, false),
       entry("customers", "IX_customers_region", "NONCLUSTERED", false, false, "region", 1, false),
       entry("orders", "IX_orders_customer", "NONCLUSTERED", false, false, "customer_id", 1, false),
       entry("orders", "IX_orders_customer", "NONCLUSTERED", false, false, "total", 0, true),
       entry("orders", "PK_orders", "CLUSTERED", true, true, "id", 1, false),
       entry("order_lines", "PK_order_lines", "CLUSTERED", true, true, "order_id", 1, false),
       entry("order_lines", "PK_order_lines", "CLUSTERED", true, true, "sku", 2, false)});
}

bool has(const std::string& sql, std::string_view part) {
  return sql.find(part) != std::string::npos;
}

// Answers by what a batch reads, most specific first: the overview also counts sys.tables,
// the index list joins sys.columns, and the probes read the activity views with TOP (0).
void views_script(FakeTdsServer& server) {
  server.script([](const std::string& sql) -> std::optional<FakeTdsReply> {
    if (sql == "SELECT 1 AS alive") return result({tds::int_("alive")}, {{integer(1)}});
    if (has(sql, "SERVERPROPERTY('ProductVersion')")) return identity();
    if (has(sql, "IS_SRVROLEMEMBER('sysadmin')")) return grants();
    if (has(sql, "FROM sys.databases")) return overview();
    if (has(sql, "FROM sys.dm_exec_sessions")) return sessions();
    if (has(sql, "FROM sys.dm_tran_locks")) return locks();
    if (has(sql, "sys.dm_exec_query_stats")) return queries();
    if (has(sql, "sys.index_columns")) return indexes();
    if (has(sql, "JOIN sys.columns")) return columns();
    if (has(sql, "FROM sys.tables")) return tables();
    return std::nullopt;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!scenario.empty() && scenario != "views")) {
    std::fprintf(stderr, "usage: tavolk-fake-tds [views]\n");
    return 2;
  }
  tavolk::testing::TempFolder folder;
  auto certificates = tavolk::testing::make_test_certificates(folder.path());
  FakeTdsServer::Options options;
  options.encryption = FakeTdsServer::Encryption::On;
  options.cert_file = certificates.cert_file;
  options.key_file = certificates.key_file;
  FakeTdsServer server(options);
  if (scenario == "views")
    views_script(server);
  else
    peer_script(server);
  std::printf("port %u\nca %s\n", static_cast<unsigned>(server.port()),
              certificates.ca_file.c_str());
  std::fflush(stdout);
  // Commands on standard input until it closes: "split N" splits every message sent from
  // now on at byte N (0: not at all), answered with the same line once in force.
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("split ", 0) == 0) {
      const auto at = std::stoul(line.substr(6));
      server.set_split_at(at == 0 ? std::nullopt : std::optional<std::size_t>(at));
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
