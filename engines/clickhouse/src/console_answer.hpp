// The console's table, and a listing view's, written straight from the server's JSONCompact
// body into the answer text: one walk over the body, each cell handed to core's answer writer
// once (which charges, checks UTF-8 and escapes it in one pass), no value per row or cell.
// Cells read as the result table shows them (`read_json_compact`): null, a string's text, or
// the compact JSON text of any other value, numbers digit for digit.
//
// A body the walk does not read alone (anything but `{"meta":[...],"data":[...],...}` in that
// order with unrepeated members, broken JSON, rows of another width) goes to the value reader
// instead, which gives the same table or the failure `read_document` gives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk::clickhouse {

// A writer holding the body's table as its one ended statement, or Query with
// `read_document`'s message for a body that is not JSONCompact.
Result<ConsoleAnswerWriter> console_table(std::string_view body);

// console_table, written while the body arrives. ClickHouse ends each row of a JSONCompact
// body with a line feed, and in JSON a line feed never stands inside a token, so the body up
// to the last line feed that has arrived holds only whole tokens: each time the body grows,
// the rows it holds up to there are written, and when it is whole, the rest. The table is
// the one console_table gives the whole body; a body laid out otherwise (a row that goes on
// past a line feed) is left to be walked once it is whole.
class ArrivingTable {
 public:
  // The answer's budget is that of the largest body read, since the body's size is not
  // known while it arrives; a caller that knows the whole body (a test) may pass its own.
  ArrivingTable();
  explicit ArrivingTable(std::size_t budget);
  ~ArrivingTable();
  ArrivingTable(const ArrivingTable&) = delete;
  ArrivingTable& operator=(const ArrivingTable&) = delete;

  // The body so far; each call's body starts with the last one's.
  void arrived(std::string_view body);
  // The whole body's table, as console_table gives it.
  Result<ConsoleAnswerWriter> finish(std::string_view body);

 private:
  // How many times a head (the document up to its rows) cut off by the end of what has come
  // is read again.
  static constexpr int kHeadTries = 4;
  enum class Stage { Head, Rows, RowsEnded, Stopped };
  struct Walk;
  std::size_t budget_;
  std::unique_ptr<Walk> walk_;
  Stage stage_ = Stage::Head;
  int head_tries_ = 0;
  std::size_t seen_ = 0;      // the bytes walked: up to a line feed
  std::size_t searched_ = 0;  // the bytes searched for line feeds
};

// The same table alone, {"columns","row_count","truncated","rows"}: a listing view's report.
Result<std::string> view_table(std::string_view body);

// The pieces of console_table, for tests: the budget of its writers (more than any table
// the body holds takes), and the walk alone, which writes the table into `answer` and
// answers true, or answers false (`answer` then half written) where the value reader decides.
std::size_t console_budget(std::string_view body);
std::size_t console_budget(std::size_t body_bytes);
bool walk_console_table(std::string_view body, ConsoleAnswerWriter& answer);

}  // namespace tavolk::clickhouse
