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

#include <string>
#include <string_view>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk::clickhouse {

// A writer holding the body's table as its one ended statement, or Query with
// `read_document`'s message for a body that is not JSONCompact.
Result<ConsoleAnswerWriter> console_table(std::string_view body);

// The same table alone, {"columns","row_count","truncated","rows"}: a listing view's report.
Result<std::string> view_table(std::string_view body);

// The pieces of console_table, for tests: the budget of its writers (more than any table
// the body holds takes), and the walk alone, which writes the table into `answer` and
// answers true, or answers false (`answer` then half written) where the value reader decides.
std::size_t console_budget(std::string_view body);
bool walk_console_table(std::string_view body, ConsoleAnswerWriter& answer);

}  // namespace tavolk::clickhouse
