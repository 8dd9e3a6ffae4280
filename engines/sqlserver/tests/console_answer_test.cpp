// The console answer written straight from the TDS rows is, byte for byte, the answer the
// console built before from a table of strings (the same rows read into a Table, made a
// value with its "command" and "rows_affected", written at the end), and fails where that
// one failed with the same error; so does a table view's report against the value of its
// Table: over a table of types, NULLs, escapes, text that does not decode, the row limits
// and the budget's edges, against the fake TDS server.
#include <gtest/gtest.h>

#include <map>

#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::sqlserver {
namespace {

namespace tds = testing::tds;
namespace value = testing::tds::value;

constexpr std::string_view kIdentity =
    "SELECT CONVERT(nvarchar(128),SERVERPROPERTY('ProductVersion')) AS "
    "version,CONVERT(nvarchar(128),SERVERPROPERTY('Edition')) AS edition,DB_NAME() AS "
    "database_name,USER_NAME() AS user_name,CONVERT(nvarchar(128),SERVERPROPERTY('ServerName')) "
    "AS server_name";

// The answer text up to its duration, which differs from run to run.
std::string without_duration(std::string text) {
  return text.substr(0, text.rfind(",\"duration_ms\":"));
}

// The console as it was: the rows read into a Table, then a value, then its text.
Result<std::string> value_answer(SqlServerSession& session, const std::string& sql) {
  Table table = TAVOLK_TRY(session.request(nullptr, sql, 1000));
  json::Value statement = sqlserver_table_json(table);
  statement.as_object().set("command", "SELECT");
  statement.as_object().set("rows_affected", 0);
  json::Object output;
  output.set("statements", json::Array{std::move(statement)});
  output.set("error", nullptr);
  output.set("read_only", true);
  output.set("duration_ms", 0.0);
  return without_duration(json::write(json::Value(std::move(output))));
}

// A nvarchar value holding a lone high surrogate, which no text can be.
std::string lone_surrogate() {
  return std::string("\x02\x00\x00\xD8", 4);
}

// A DATETIME without a NULL: days from 1900-01-01, then 1/300 s ticks, little-endian.
std::string fixed_datetime(std::uint32_t days, std::uint32_t ticks) {
  std::string out;
  for (std::uint32_t part : {days, ticks})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(part >> (8 * i) & 0xFF));
  return out;
}

// What a table of rows costs in the budget the tables have always had.
std::uint64_t table_charge(const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::optional<std::string>>>& rows) {
  JsonBudget budget{UINT64_MAX};
  sqlserver_columns_json_size(budget, columns);
  for (const auto& row : rows) sqlserver_row_json_size(budget, row);
  return UINT64_MAX - budget.remaining;
}

class ConsoleAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = testing::make_test_certificates(folder_.path());
    testing::FakeTdsServer::Options options;
    options.encryption = testing::FakeTdsServer::Encryption::On;
    options.cert_file = certificates_.cert_file;
    options.key_file = certificates_.key_file;
    server_ = std::make_unique<testing::FakeTdsServer>(options);
    server_->script([this](const std::string& sql) -> std::optional<testing::FakeTdsReply> {
      std::lock_guard lock(mutex_);
      auto found = replies_.find(sql);
      if (found == replies_.end()) return std::nullopt;
      return testing::FakeTdsReply{found->second};
    });
    std::vector<tds::Column> columns;
    std::vector<std::string> values;
    for (const char* name : {"version", "edition", "database_name", "user_name", "server_name"}) {
      columns.push_back(tds::nvarchar(name, 256));
      values.push_back(value::nvarchar(std::string(name) == "version" ? "16.0.1" : "x"));
    }
    server_->reply(std::string(kIdentity),
                   {tds::colmetadata(columns) + tds::row(values) + tds::done()});
    server_->reply(std::string(kGrantQuery), {tds::colmetadata({tds::int_("view_server_state")}) +
                                              tds::row({value::intn(0, 4)}) + tds::done()});
    ConnectionConfig config;
    config.name = "fake";
    config.engine = EngineKind::Sqlserver;
    config.host = "localhost";
    config.port = server_->port();
    config.username = "tavolk";
    config.database = "app";
    config.tls = TlsMode::Require;
    config.tls_ca_file = certificates_.ca_file.string();
    auto session = SqlServerConnector().connect(config, "peer-secret", std::nullopt);
    ASSERT_TRUE(session) << session.error().text();
    session_.reset(static_cast<SqlServerSession*>(session->release()));
  }

  void answer(const std::string& sql, std::string tokens) {
    std::lock_guard lock(mutex_);
    replies_[sql] = std::move(tokens);
  }

  // Runs `tokens` as the rows of a table view through both its paths, the text written
  // from the rows and the value of the Table read from them; true when the view succeeded.
  bool same_view(const std::string& view, std::size_t row_limit, const std::string& tokens) {
    const std::string sql(sqlserver_view_query(view, session_->monitoring()));
    answer(sql, tokens);
    auto table = session_->request(nullptr, sql, row_limit);
    auto text = session_->load_view_answer(view, json::Value());
    EXPECT_EQ(table.has_value(), text.has_value())
        << (table ? text.error().text() : table.error().text());
    if (!table || !text) {
      if (!table && !text) {
        EXPECT_EQ(text.error(), table.error());
      }
      return false;
    }
    const std::string old_text = json::write(sqlserver_table_json(*table));
    EXPECT_EQ(*text, old_text);
    // load_view reads that text back.
    auto read_back = session_->load_view(view, json::Value());
    EXPECT_TRUE(read_back);
    if (read_back) {
      EXPECT_EQ(json::write(*read_back), old_text);
    }
    return true;
  }

  // Runs `tokens` through both paths of the console and of a table view; true when the run
  // succeeded.
  bool same_answer(const std::string& tokens) {
    const bool view_ran = same_view("tables", 1000, tokens);
    const std::string sql = "SELECT * FROM t" + std::to_string(++runs_);
    answer(sql, tokens);
    auto old_text = value_answer(*session_, sql);
    auto answer = session_->run_console_answer(sql);
    EXPECT_EQ(old_text.has_value(), answer.has_value())
        << (old_text ? answer.error().text() : old_text.error().text());
    if (!old_text || !answer) {
      if (!old_text && !answer) {
        EXPECT_EQ(answer.error(), old_text.error());
      }
      EXPECT_FALSE(view_ran);
      return false;
    }
    EXPECT_TRUE(view_ran);
    EXPECT_EQ(without_duration(answer->text), *old_text);
    EXPECT_FALSE(answer->error);
    // What run_console hands on is that text read back.
    auto read_back = session_->run_console(sql);
    EXPECT_TRUE(read_back);
    if (read_back) {
      EXPECT_EQ(without_duration(json::write(*read_back)), *old_text);
    }
    return true;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  int runs_ = 0;
  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
  std::unique_ptr<testing::FakeTdsServer> server_;
  std::unique_ptr<SqlServerSession> session_;
};

TEST_F(ConsoleAnswerTest, EveryKindOfCellMatchesTheValuePath) {
  const std::vector<tds::Column> columns = {
      tds::tinyint("tiny"),
      tds::smallint("small"),
      tds::int_("int"),
      tds::bigint("big"),
      tds::real("real"),
      tds::float_("float"),
      tds::money("money"),
      tds::smallmoney("smallmoney"),
      tds::bit("bit"),
      tds::varchar("cp1252"),
      tds::varchar("utf8", 8000, tds::collation_utf8()),
      tds::varchar("cyrillic", 8000, tds::collation_cyrillic()),
      tds::varchar_max("varchar_max"),
      tds::nvarchar("n\"v\\c\x01"),
      tds::nvarchar_max("nvarchar_max"),
      tds::text("text"),
      tds::ntext("ntext"),
      tds::image("image"),
      tds::uniqueidentifier("guid"),
      tds::varbinary("varbinary"),
      tds::varbinary_max("varbinary_max"),
      tds::decimal("decimal", 18, 4),
      tds::xml("xml"),
      tds::datetime("datetime"),
      tds::smalldatetime("smalldatetime"),
      tds::time("time", 7),
      tds::date("date"),
      tds::datetime2("datetime2", 3),
      tds::datetimeoffset("datetimeoffset", 7),
      tds::sql_variant("variant"),
      tds::fixed_int("fixed_int"),
      tds::fixed_float("fixed_float"),
      tds::fixed_money("fixed_money"),
      tds::fixed_datetime("fixed_datetime"),
  };
  std::string escapes =
      "q\"b\\n\nr\rt\tb\bf\f/ \x01\x1f\x7f \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc3\xa9";
  const std::vector<std::string> full = {
      value::intn(255, 1),
      value::intn(-32768, 2),
      value::intn(INT32_MIN, 4),
      value::intn(INT64_MIN, 8),
      value::floatn(0.1, 4),
      value::floatn(1e20, 8),
      value::moneyn(-5, 8),
      value::moneyn(123400, 4),
      value::bitn(true),
      value::varchar("caf\xe9 \"x\""),
      value::varchar("\xe4\xb8\xad \xc3\xa9 \\"),
      value::varchar("\xcf\xf0\xe8"),
      value::plp_bytes(std::string(9000, 'v'), 1000),
      value::nvarchar(escapes),
      value::plp_utf16(escapes + std::string(5000, 'w'), 333),
      value::text_value("plain text"),
      value::ntext_value(escapes),
      value::text_value(std::string("\x00\xff", 2)),
      value::guid("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
      value::varbinary(std::string("\x00\x01\xfe", 3)),
      value::plp_bytes(std::string(3000, '\x5a'), 700),
      value::decimal(-123456789, 18),
      value::plp_utf16("<a b=\"1\">\t</a>"),
      value::datetime(1900, 1, 1, 0, 0, 0, 1),
      value::smalldatetime(2024, 2, 29, 23, 59),
      value::time(863999999999, 7),
      value::date(9999, 12, 31),
      value::datetime2(2024, 1, 2, 3723004, 3),
      value::datetimeoffset(2024, 1, 1, 36000000000, 7, -120),
      value::variant_nvarchar("v\"\n"),
      value::fixed_int(-7),
      value::fixed_float(2.5),
      value::fixed_money(10000),
      fixed_datetime(36524, 150),
  };
  const std::vector<std::string> nulls = {
      value::null_bytelen(), value::null_bytelen(), value::null_bytelen(), value::null_bytelen(),
      value::null_bytelen(), value::null_bytelen(), value::null_bytelen(), value::null_bytelen(),
      value::null_bytelen(), value::null_ushort(),  value::null_ushort(),  value::null_ushort(),
      value::null_plp(),     value::null_ushort(),  value::null_plp(),     value::null_text(),
      value::null_text(),    value::null_text(),    value::null_bytelen(), value::null_ushort(),
      value::null_plp(),     value::null_bytelen(), value::null_plp(),     value::null_bytelen(),
      value::null_bytelen(), value::null_bytelen(), value::null_bytelen(), value::null_bytelen(),
      value::null_bytelen(), value::null_variant(), value::fixed_int(0),   value::fixed_float(0),
      value::fixed_money(0), fixed_datetime(0, 0),
  };
  ASSERT_EQ(full.size(), columns.size());
  ASSERT_EQ(nulls.size(), columns.size());
  std::vector<bool> bitmap(columns.size());
  std::vector<std::string> some;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    bitmap[i] = i % 3 == 1;
    if (!bitmap[i]) some.push_back(full[i]);
  }
  const std::string head = tds::colmetadata(columns);
  EXPECT_TRUE(same_answer(head + tds::row(full) + tds::row(nulls) + tds::nbcrow(bitmap, some) +
                          tds::done(tds::kDoneCount, 3)));
  EXPECT_TRUE(same_answer(head + tds::done()));
  EXPECT_TRUE(same_answer(tds::done()));  // no result set at all
  EXPECT_TRUE(same_answer(tds::colmetadata({}) + tds::done()));
}

TEST_F(ConsoleAnswerTest, FailuresMatchTheValuePath) {
  const std::string one_text = tds::colmetadata({tds::nvarchar("s", 100)});
  const std::string utf8_text = tds::colmetadata({tds::varchar("s", 100, tds::collation_utf8())});
  std::vector<tds::Column> wide;
  for (int i = 0; i < 129; ++i) wide.push_back(tds::int_("c" + std::to_string(i)));
  for (const std::string& tokens : {
           one_text + tds::row({value::nvarchar("ok")}) + tds::row({lone_surrogate()}) +
               tds::done(),
           utf8_text + tds::row({value::varchar("bad \xff byte")}) + tds::done(),
           utf8_text + tds::row({value::varchar("\xc3")}) + tds::done(),
           one_text + tds::row({value::nvarchar("a")}) + one_text + tds::done(),
           tds::colmetadata(wide) + tds::done(),
           one_text + tds::row({value::nvarchar("a")}) +
               tds::error(208, 1, 16, "Invalid object name 't'.", "fakesql", "", 1) +
               tds::done(tds::kDoneError),
       }) {
    EXPECT_FALSE(same_answer(tokens));
  }
}

TEST_F(ConsoleAnswerTest, RowLimitMatchesTheValuePath) {
  for (int count : {999, 1000, 1001}) {
    SCOPED_TRACE(count);
    std::string tokens = tds::colmetadata({tds::int_("n"), tds::nvarchar("s", 10)});
    for (int i = 0; i < count; ++i)
      tokens += tds::row({value::intn(i, 4), i % 2 ? value::null_ushort() : value::nvarchar("é")});
    EXPECT_TRUE(
        same_answer(tokens + tds::done(tds::kDoneCount, static_cast<std::uint64_t>(count))));
  }
  // The listings of sessions, locks and queries keep 200 rows.
  for (int count : {199, 200, 201}) {
    SCOPED_TRACE(count);
    std::string tokens = tds::colmetadata({tds::int_("n"), tds::nvarchar("s", 10)});
    for (int i = 0; i < count; ++i)
      tokens += tds::row({value::intn(i, 4), i % 2 ? value::null_ushort() : value::nvarchar("é")});
    EXPECT_TRUE(same_view("sessions", 200,
                          tokens + tds::done(tds::kDoneCount, static_cast<std::uint64_t>(count))));
    auto text = session_->load_view_answer("sessions", json::Value());
    ASSERT_TRUE(text);
    EXPECT_NE(
        text->find(count > 200 ? R"("row_count":200,"truncated":true})" : R"("truncated":false})"),
        std::string::npos);
  }
}

TEST_F(ConsoleAnswerTest, BudgetEdgesMatchTheValuePath) {
  // A first row whose padding grows a byte at a time across the budget's last byte, with
  // escapes and NULLs around it; then a row past the padding.
  const std::vector<std::string> names = {"c", "d\""};
  const std::string head = tds::colmetadata({tds::varchar_max("c"), tds::nvarchar("d\"", 100)});
  const std::string lead = "\"\\\x01";
  const std::vector<std::optional<std::string>> tail = {std::string("tail\n"), std::nullopt};
  const std::uint64_t base = table_charge(names, {{lead, std::string("\xc3\xa9")}, tail});
  ASSERT_LT(base, kResultJsonBudget);
  const std::size_t edge = kResultJsonBudget - base;
  for (std::size_t padding : {edge - 1, edge, edge + 1, edge + 7}) {
    SCOPED_TRACE(padding);
    const std::string pad = lead + std::string(padding, 'p');
    const std::string tokens =
        head + tds::row({value::plp_bytes(pad, 65536), value::nvarchar("é")}) +
        tds::row({value::plp_bytes("tail\n"), value::null_ushort()}) + tds::done();
    EXPECT_EQ(same_answer(tokens), padding <= edge);
  }
  // A row over the budget whose later cell does not decode fails for the cell, as before.
  const std::string tokens =
      tds::colmetadata({tds::varchar_max("c"), tds::nvarchar("d", 100)}) +
      tds::row({value::plp_bytes(std::string(kResultJsonBudget, 'p'), 65536), lone_surrogate()}) +
      tds::done();
  EXPECT_FALSE(same_answer(tokens));
  // The widest list of the longest names.
  std::vector<tds::Column> wide;
  for (int i = 0; i < 128; ++i)
    wide.push_back(tds::nvarchar(std::string(126, 'n') + std::to_string(i)));
  EXPECT_TRUE(same_answer(tds::colmetadata(wide) + tds::done()));
}

}  // namespace
}  // namespace tavolk::sqlserver
