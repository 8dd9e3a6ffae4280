// The console answer written straight from the rows gives, byte for byte, the text of the
// value the console built before (names and cells copied into a value tree, then written),
// and charges its budget exactly as that path did.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk {
namespace {

using Cell = std::optional<std::string>;

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  std::uint64_t row_count = 0;  // as the server counted it
  bool truncated = false;
  bool has_rows = true;  // false: a statement without a result set (an UPDATE)
  ConsoleStatementForm form;
};

// How a run meets a cell that is not UTF-8: it ends the run with an error (PostgreSQL), or
// the cell is shown with U+FFFD in its place (MySQL).
enum class NotUtf8 { Fails, Replaced };

constexpr std::string_view kBudgetMessage = "over budget";
constexpr std::string_view kNotUtf8Message = "not UTF-8";

// The path as it was: cells copied into strings, each charged by its own measure of the
// escaped size before the UTF-8 check, the tables put into a value and written at the end.
std::size_t measured_size(std::string_view text) {
  std::size_t size = 2;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
      size += 2;
    else if (byte < 0x20)
      size += 6;
    else
      size += 1;
  }
  return size;
}

std::string reference(const std::vector<Table>& tables, std::size_t budget, NotUtf8 rule,
                      std::optional<ConsoleError> error, bool read_only, double duration_ms) {
  json::Array statements;
  auto charge = [&](std::size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };
  bool stopped = false;
  for (const Table& table : tables) {
    if (stopped) break;
    std::vector<std::string> columns;
    TextRows rows;
    bool dropped = false;
    for (const std::string& name : table.columns) {
      if (!charge(measured_size(name) + 1)) {
        dropped = true;
        break;
      }
      columns.push_back(name);
    }
    for (std::size_t r = 0; !dropped && r < table.rows.size(); ++r) {
      std::vector<Cell> row;
      for (const Cell& cell : table.rows[r]) {
        if (!cell) {
          if (!charge(5)) {
            dropped = true;
            break;
          }
          row.emplace_back(std::nullopt);
          continue;
        }
        std::string text = rule == NotUtf8::Replaced ? to_valid_utf8(*cell) : *cell;
        // The one change: a cell that is not UTF-8 fails as such even where it would also
        // pass the budget (the old path charged it first), so that the message names what
        // the user can mend.
        if (!is_valid_utf8(text)) {
          error = ConsoleError{std::string(kNotUtf8Message), {}, {}, {}, {}};
          dropped = true;
          break;
        }
        if (!charge(measured_size(text) + 1)) {
          dropped = true;
          break;
        }
        row.push_back(std::move(text));
      }
      if (!dropped) rows.push_back(std::move(row));
    }
    if (dropped) {
      if (!error) error = ConsoleError{std::string(kBudgetMessage), {}, {}, {}, {}};
      stopped = true;
      break;
    }
    json::Object statement =
        result_table_object(std::move(columns), std::move(rows), table.row_count, table.truncated);
    if (table.form.count_place != ConsoleCountPlace::AfterRows) {
      const bool truncated_first =
          table.form.count_place == ConsoleCountPlace::CountTruncatedBeforeRows;
      json::Object moved;
      for (const char* key : {"columns", "row_count", truncated_first ? "truncated" : "rows",
                              truncated_first ? "rows" : "truncated"})
        moved.set(key, std::move(*statement.find(key)));
      statement = std::move(moved);
    }
    if (table.form.command) statement.set("command", std::string(*table.form.command));
    if (table.form.rows_affected) statement.set("rows_affected", *table.form.rows_affected);
    statements.emplace_back(std::move(statement));
  }
  json::Value error_value(nullptr);
  if (error) {
    auto optional_text = [](const std::optional<std::string>& text) {
      return text ? json::Value(*text) : json::Value(nullptr);
    };
    json::Object object;
    object.set("message", error->message);
    object.set("code", optional_text(error->code));
    object.set("detail", optional_text(error->detail));
    object.set("hint", optional_text(error->hint));
    object.set("position", error->position ? json::Value(*error->position) : json::Value(nullptr));
    error_value = std::move(object);
  }
  json::Object answer;
  answer.set("statements", std::move(statements));
  answer.set("error", std::move(error_value));
  answer.set("read_only", read_only);
  answer.set("duration_ms", duration_ms);
  return json::write(answer);
}

// The same run through the writer, as the engines drive it.
ConsoleAnswer written(const std::vector<Table>& tables, std::size_t budget, NotUtf8 rule,
                      std::optional<ConsoleError> error, bool read_only, double duration_ms) {
  ConsoleAnswerWriter answer(budget);
  auto stop = [&](std::string_view message) {
    if (!error) error = ConsoleError{std::string(message), {}, {}, {}, {}};
    answer.drop_statement();
  };
  for (const Table& table : tables) {
    if (!table.has_rows) {
      answer.end_statement(table.row_count, false, table.form);
      continue;
    }
    answer.begin_statement();
    bool ok = true;
    for (const std::string& name : table.columns) {
      if (!answer.column(name)) {
        ok = false;
        stop(kBudgetMessage);
        break;
      }
    }
    for (std::size_t r = 0; ok && r < table.rows.size(); ++r) {
      answer.begin_row();
      for (const Cell& cell : table.rows[r]) {
        if (!cell) {
          if (!answer.null_cell()) {
            ok = false;
            stop(kBudgetMessage);
          }
        } else {
          json::QuotedWithin outcome = answer.cell(*cell);
          const bool not_utf8 =
              outcome == json::QuotedWithin::Replaced ||
              (outcome == json::QuotedWithin::OverBudget && !is_valid_utf8(*cell));
          if (not_utf8 && rule == NotUtf8::Fails) {
            ok = false;
            error = ConsoleError{std::string(kNotUtf8Message), {}, {}, {}, {}};
            answer.drop_statement();
          } else if (outcome == json::QuotedWithin::OverBudget) {
            ok = false;
            stop(kBudgetMessage);
          }
        }
        if (!ok) break;
      }
      if (ok) answer.end_row();
    }
    if (!ok) break;
    answer.end_statement(table.row_count, table.truncated, table.form);
  }
  return answer.finish(error, read_only, duration_ms);
}

// The budget the tables take as the old path charged it: names and cells with their commas.
std::size_t charge_of(const std::vector<Table>& tables, NotUtf8 rule) {
  std::size_t total = 0;
  for (const Table& table : tables) {
    for (const std::string& name : table.columns) total += measured_size(name) + 1;
    for (const auto& row : table.rows)
      for (const Cell& cell : row)
        total +=
            cell ? measured_size(rule == NotUtf8::Replaced ? to_valid_utf8(*cell) : *cell) + 1 : 5;
  }
  return total;
}

Table table(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows) {
  Table t;
  t.columns = std::move(columns);
  t.row_count = rows.size();
  t.rows = std::move(rows);
  return t;
}

constexpr auto kAfter = ConsoleCountPlace::AfterRows;
constexpr auto kBefore = ConsoleCountPlace::CountBeforeRows;
constexpr auto kWithTruncated = ConsoleCountPlace::CountTruncatedBeforeRows;

Table with_form(Table t, ConsoleStatementForm form) {
  t.form = form;
  return t;
}

Table command(std::uint64_t count) {
  Table t;
  t.has_rows = false;
  t.row_count = count;
  return t;
}

struct Case {
  const char* name;
  std::vector<Table> tables;
  NotUtf8 rule = NotUtf8::Fails;
};

std::vector<Case> cases() {
  std::string control;
  for (int c = 0; c < 0x20; ++c) control.push_back(static_cast<char>(c));
  control += "\x7f\"\\/";
  Table truncated = table({"n"}, {{"1"}, {"2"}});
  truncated.row_count = 5000;
  truncated.truncated = true;
  return {
      {"types",
       {table({"int", "text", "null", "bool", "json", "time"},
              {{"42", "plain", std::nullopt, "t", R"({"a":[1,2]})", "2024-01-02 03:04:05"},
               {"-1", "", std::nullopt, "f", "null", "00:00:00.000001"}})}},
      {"escapes", {table({"c\"olumn\\", "tab\there"}, {{control, "line\nbreak\r\n"}})}},
      {"multibyte",
       {table({"\xc3\xa9t\xc3\xa9"}, {{"\xf0\x9f\x98\x80 \xe2\x80\xa8 \xe4\xb8\xad"}})}},
      {"several statements", {command(3), table({"a"}, {{"x"}}), command(0), truncated}},
      {"nothing", {}},
      {"empty table", {table({"a", "b"}, {})}},
      {"long cell", {table({"big"}, {{std::string(1 << 20, 'x')}, {std::string(70000, '"')}})}},
      {"not UTF-8 fails", {table({"a"}, {{"ok"}}), table({"b"}, {{"fine"}, {"bad \xff byte"}})}},
      {"truncated sequence fails", {table({"a"}, {{"\xc3"}})}},
      {"overlong fails", {table({"a"}, {{"\xc0\x80"}})}},
      {"surrogate fails", {table({"a"}, {{"\xed\xa0\x80"}})}},
      {"statement forms",
       {with_form(table({"a", "b"}, {{"1", std::nullopt}, {"\"", "x"}}), {kBefore, {}, {}}),
        with_form(truncated, {kAfter, "SELECT", 0}),
        with_form(table({"c"}, {}), {kBefore, "SEL\"ECT", 12}),
        with_form(command(4), {kBefore, {}, {}}), with_form(table({}, {{}, {}}), {kBefore, {}, 7}),
        with_form(truncated, {kWithTruncated, {}, {}}),
        with_form(table({"d"}, {{"1"}, {std::nullopt}}), {kWithTruncated, {}, {}}),
        with_form(command(2), {kWithTruncated, {}, {}})}},
      {"not UTF-8 replaced",
       {table({"a"}, {{"bad \xff byte"}, {"\xc3"}, {"\xed\xa0\x80x"}, {std::nullopt}})},
       NotUtf8::Replaced},
  };
}

TEST(ConsoleAnswerWriter, TextMatchesTheValuePath) {
  const std::optional<ConsoleError> errors[] = {
      std::nullopt,
      ConsoleError{"syntax error at or near \"SELEC\"", "42601", "detail \xff", std::nullopt, 8},
      ConsoleError{"lost", std::nullopt, std::nullopt, "hint", std::nullopt},
  };
  const double durations[] = {0, 0.734, 1e-7, 12345.678, 3};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t e = 0; e < std::size(errors); ++e) {
      const double duration = durations[e % std::size(durations)];
      const bool read_only = e % 2 == 1;
      ConsoleAnswer answer = written(c.tables, 8u << 20, c.rule, errors[e], read_only, duration);
      EXPECT_EQ(answer.text, reference(c.tables, 8u << 20, c.rule, errors[e], read_only, duration));
      // The facts the history keeps are those of the answer read back.
      ConsoleAnswer facts = console_answer_of(*console_value_of(answer));
      EXPECT_EQ(answer.error, facts.error);
      EXPECT_EQ(answer.rows, facts.rows);
    }
  }
}

TEST(ConsoleAnswerWriter, BudgetEdgesMatchTheValuePath) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t exact = charge_of(c.tables, c.rule);
    // Every budget around the exact charge and around each cell boundary near the end.
    for (std::size_t budget :
         {exact + 1, exact, exact == 0 ? 0 : exact - 1, exact < 5 ? 0 : exact - 5,
          exact < 7 ? 0 : exact - 7, exact / 2, std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(budget);
      EXPECT_EQ(written(c.tables, budget, c.rule, std::nullopt, false, 1).text,
                reference(c.tables, budget, c.rule, std::nullopt, false, 1));
    }
  }
}

TEST(ConsoleAnswerWriter, EveryBudgetOfASmallRunMatches) {
  const std::vector<Table> tables = {
      table({"a", "b\n"}, {{"1", std::nullopt}, {"\x01x", "\xc3\xa9"}}), command(2),
      table({"c"}, {{"\"\\"}})};
  const std::size_t exact = charge_of(tables, NotUtf8::Fails);
  for (std::size_t budget = 0; budget <= exact + 2; ++budget) {
    SCOPED_TRACE(budget);
    ConsoleAnswer answer = written(tables, budget, NotUtf8::Fails, std::nullopt, false, 2);
    EXPECT_EQ(answer.text, reference(tables, budget, NotUtf8::Fails, std::nullopt, false, 2));
    EXPECT_EQ(answer.error.has_value(), budget < exact);
  }
}

TEST(ConsoleAnswerWriter, ChargeTakesExactlyWhatFits) {
  ConsoleAnswerWriter answer(10);
  answer.begin_statement();
  EXPECT_FALSE(answer.charge(11));
  EXPECT_TRUE(answer.charge(6));
  EXPECT_FALSE(answer.column("ab"));  // 5 bytes with its comma; 4 left
  EXPECT_TRUE(answer.charge(4));
  EXPECT_FALSE(answer.null_cell());
  EXPECT_TRUE(answer.charge(0));
}

// A cell given in its quoted form is the cell that text gives, charged the same.
TEST(ConsoleAnswerWriter, AQuotedCellIsItsTextsCell) {
  const std::pair<std::string, std::string> cells[] = {
      {"", ""}, {"42", "42"}, {"a\"b\\c\n", "a\\\"b\\\\c\\n"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& [text, quoted] : cells) {
    const std::size_t exact = 10 + quoted.size() + 3;  // two columns of 5, then the cell
    for (std::size_t budget : {exact, exact - 1}) {
      ConsoleAnswerWriter plain(budget), given(budget);
      for (ConsoleAnswerWriter* answer : {&plain, &given}) {
        answer->begin_statement();
        ASSERT_TRUE(answer->column("ab"));
        ASSERT_TRUE(answer->column("cd"));
        answer->begin_row();
      }
      const bool fits = plain.cell(text) != json::QuotedWithin::OverBudget;
      EXPECT_EQ(given.quoted_cell(quoted), fits) << quoted;
      EXPECT_EQ(fits, budget == exact) << quoted;
      EXPECT_EQ(given.charge(1), plain.charge(1)) << quoted;  // the same left over
      for (ConsoleAnswerWriter* answer : {&plain, &given}) {
        answer->end_row();
        answer->end_statement(1, false);
      }
      EXPECT_EQ(std::move(given).finish_table(), std::move(plain).finish_table()) << quoted;
    }
  }
}

TEST(ConsoleAnswerWriter, AStatementLeftOpenIsDropped) {
  ConsoleAnswerWriter answer(1024);
  answer.end_statement(1, false);
  answer.begin_statement();
  answer.column("a");
  answer.begin_row();
  answer.cell("x");
  answer.end_row();
  EXPECT_EQ(answer.finish(std::nullopt, false, 0).text,
            R"({"statements":[{"columns":[],"rows":[],"row_count":1,"truncated":false}],)"
            R"("error":null,"read_only":false,"duration_ms":0.0})");
}

TEST(ConsoleAnswerWriter, FinishTableIsTheTableObjectsText) {
  // A table view's report: the one statement alone, as result_table_object's value writes
  // it, with a statement left open dropped.
  const std::vector<std::string> columns = {"a\"", "b", ""};
  const std::vector<std::vector<Cell>> rows = {{"1", std::nullopt, "\x01\n\\"},
                                               {"bad \xff\xc3", "\xc3\xa9", ""}};
  for (bool truncated : {false, true}) {
    ConsoleAnswerWriter answer(1 << 20);
    answer.begin_statement();
    for (const std::string& name : columns) ASSERT_TRUE(answer.column(name));
    for (const auto& row : rows) {
      answer.begin_row();
      for (const Cell& cell : row) {
        if (cell)
          answer.cell(*cell);
        else
          answer.null_cell();
      }
      answer.end_row();
    }
    answer.end_statement(rows.size(), truncated);
    answer.begin_statement();
    answer.column("open");
    TextRows replaced = {{"1", std::nullopt, "\x01\n\\"},
                         {"bad \xef\xbf\xbd\xef\xbf\xbd", "\xc3\xa9", ""}};
    EXPECT_EQ(std::move(answer).finish_table(),
              json::write(json::Value(
                  result_table_object(columns, std::move(replaced), rows.size(), truncated))));
  }
  ConsoleAnswerWriter empty(0);
  empty.end_statement(0, false);
  EXPECT_EQ(std::move(empty).finish_table(),
            R"({"columns":[],"rows":[],"row_count":0,"truncated":false})");
}

// A view's text is, by default, its value's compact text.
TEST(EngineSession, ViewAnswerIsTheViewsCompactText) {
  class Session final : public EngineSession {
   public:
    const ServerInfo& server() const override { return server_; }
    std::vector<ViewDescriptor> views() const override { return {}; }
    Result<json::Value> load_view(const std::string& view, const json::Value&) override {
      if (view != "v") return fail(CoreError::unknown_view(view));
      return *json::parse(R"({"z":[1,null,"\u00e9"],"a":{"b":true}})");
    }
    Result<SeriesSample> load_series() override { return SeriesSample{}; }

   private:
    ServerInfo server_;
  } session;
  auto text = session.load_view_answer("v", json::Value());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, json::write(*session.load_view("v", json::Value())));
  EXPECT_EQ(*text, "{\"z\":[1,null,\"\xc3\xa9\"],\"a\":{\"b\":true}}");
  EXPECT_EQ(session.load_view_answer("w", json::Value()).error(), CoreError::unknown_view("w"));
}

TEST(ConsoleAnswerOf, DerivedFromTheOutputAlone) {
  struct FactsCase {
    const char* output;
    std::optional<std::string> error;
    std::uint64_t rows;
  };
  const FactsCase facts[] = {
      {R"({"error":{"message":"syntax"},"statements":[{"row_count":3}]})", "syntax", 3},
      {R"({"error":{"code":"42"}})", "Query failed", 0},
      {R"({"error":{"message":7}})", "Query failed", 0},
      {R"({"error":{"message":{}}})", "Query failed", 0},
      {R"({"error":"plain"})", "Query failed", 0},
      {R"({"error":null,"statements":[]})", std::nullopt, 0},
      {R"({"statements":[{"row_count":2},{"row_count":-1},{"row_count":1.5},{"row_count":4},)"
       R"({"row_count":3.0},{}]})",
       std::nullopt, 6},
      // An empty statements list is the count: documents are not consulted.
      {R"({"statements":[],"documents":[1,2]})", std::nullopt, 0},
      {R"({"documents":[{},{},{}],"truncated":false})", std::nullopt, 3},
      {R"({"results":[{"reply":{"type":"ok","value":1}},{"reply":{"type":"error","value":"ERR x"}},)"
       R"({"reply":{"type":"refused","value":"later"}}]})",
       "ERR x", 0},
      {R"({"results":[{"reply":{"type":"refused","value":5}}]})", "Command failed", 0},
      {R"({"results":[{"reply":{"type":"Error","value":"a"}},{"reply":{"type":" error",)"
       R"("value":"b"}}]})",
       std::nullopt, 0},
      {R"([1,2])", std::nullopt, 0},
      {R"("text")", std::nullopt, 0},
  };
  for (const FactsCase& c : facts) {
    SCOPED_TRACE(c.output);
    auto value = json::parse(c.output);
    ASSERT_TRUE(value);
    ConsoleAnswer answer = console_answer_of(*value);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.rows, c.rows);
    EXPECT_EQ(answer.text, json::write(*value));
  }
}

}  // namespace
}  // namespace tavolk
