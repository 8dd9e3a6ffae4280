/*
 * Builds the JSON text of console and view answers and converts between that text, its tree and
 * the ConsoleAnswer summary. ConsoleAnswerWriter appends to one string: begin_statement, the
 * columns, begin_row, cells and end_row for each row, end_statement, and at last finish or
 * finish_table, which moves the string out. Its statements share one byte budget, and a cell that
 * does not fit leaves the text as it was. The EngineSession methods here load views through
 * load_view and refuse console input.
 */
#include "tavolk/core/engine.hpp"

#include <algorithm>

#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk {

namespace {

// Nullopt covers a missing member and one that is not a string, so callers give one fallback with
// value_or.
std::optional<std::string> text_at(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The structure the budget does not charge: the keys of the statements and of the answer,
// the brackets and commas of the rows (three bytes a row: 150 KB for 50 statements of 1000
// rows), the error. Reserved pages that are never written cost nothing; past this the text
// grows as any string does.
constexpr std::size_t kAnswerSlack = 256 * 1024;

}  // namespace

ViewDescriptor view_descriptor(std::string_view id, std::string_view title) {
  return ViewDescriptor{std::string(id), std::string(title)};
}

// Derives the summary from the members of a finished tree. A non-null "error" wins; without one,
// the first of "results" whose reply has type "error" or "refused" gives the message. Rows are
// counted apart from that, so a failed answer can still have some: the row_count values of
// "statements" are added up (3 and 4 give 7), or "documents" is measured when there is no
// statements array.
ConsoleAnswer console_answer_of(const json::Value& output) {
  ConsoleAnswer answer;
  answer.text = json::write(output);
  if (const json::Value* error = output.find("error"); error != nullptr && !error->is_null()) {
    answer.error = text_at(error->find("message")).value_or("Query failed");
  } else if (const json::Value* results = output.find("results");
             results != nullptr && results->is_array()) {
    for (const json::Value& command : results->as_array()) {
      const json::Value* reply = command.find("reply");
      const json::Value* type = reply == nullptr ? nullptr : reply->find("type");
      if (type == nullptr || !type->is_string()) continue;
      if (type->as_string() != "error" && type->as_string() != "refused") continue;
      answer.error = text_at(reply->find("value")).value_or("Command failed");
      break;
    }
  }

  if (const json::Value* statements = output.find("statements");
      statements != nullptr && statements->is_array()) {
    for (const json::Value& statement : statements->as_array()) {
      const json::Value* count = statement.find("row_count");
      if (count == nullptr || !count->is_number()) continue;
      const json::Number& n = count->as_number();
      // Only counts held as non-negative integers; 3.0 or -1 add nothing.
      if (n.text().empty() && n.kind() == json::Number::Kind::Unsigned)
        answer.rows += n.as_unsigned();
    }
  } else if (const json::Value* documents = output.find("documents");
             documents != nullptr && documents->is_array()) {
    answer.rows = documents->as_array().size();
  }
  return answer;
}

Result<json::Value> console_value_of(Result<ConsoleAnswer> answer) {
  if (!answer) return fail(std::move(answer).error());
  return view_value_of(std::move(answer->text));
}

// Text that does not parse becomes a Json error that names no file yet.
Result<json::Value> view_value_of(Result<std::string> answer) {
  if (!answer) return fail(std::move(answer).error());
  auto value = json::parse(*answer);
  if (!value) return fail(CoreError::corrupt(std::move(value).error()));
  return std::move(*value);
}

ConsoleAnswerWriter::ConsoleAnswerWriter(std::size_t budget) : budget_(budget) {
  out_ += "{\"statements\":[";
}

// Reserves room for the whole remaining budget at once, so that cells append without the string
// being copied as it grows. The budget only shrinks, so later statements find the first
// reservation large enough.
void ConsoleAnswerWriter::begin_statement() {
  if (out_.capacity() < budget_ + kAnswerSlack) {
    const std::size_t room = out_.size() + budget_ + kAnswerSlack;
    // The room is charged to the request when it is reserved: where the request has too little
    // left, the cells are refused as cells over the byte budget are, rather than the run failing
    // at the reservation.
    if (!RequestBudget::current().fits(room - out_.capacity())) {
      refused_ = true;
    } else {
      // The check and the reservation are two steps, and another thread may spend from the request
      // in between; hence the soft charge.
      RequestBudget::Soft racing_another_thread;
      out_.reserve(room);
    }
  }
  // Taken before the comma, so that drop_statement removes the separator too.
  statement_start_ = out_.size();
  if (statements_ > 0) out_.push_back(',');
  out_ += "{\"columns\":[";
  open_ = true;
  in_columns_ = true;
  first_item_ = true;
  rows_ = 0;
}

bool ConsoleAnswerWriter::column(std::string_view name) {
  // Charged and written as a cell is.
  return cell(name) != json::QuotedWithin::OverBudget;
}

void ConsoleAnswerWriter::close_columns() {
  // Skips the "]," about to be written: this is the offset of the "rows" key, where end_statement
  // may insert the count.
  rows_key_ = out_.size() + 2;
  out_ += "],\"rows\":[";
  in_columns_ = false;
  first_item_ = true;
}

void ConsoleAnswerWriter::begin_row() {
  if (in_columns_) close_columns();
  if (rows_ > 0) out_.push_back(',');
  out_.push_back('[');
  first_item_ = true;
  ++rows_;
}

// Answers for the room begin_statement asked for, not for one cell: once that was refused, cells
// are refused even while budget_ has bytes left.
bool ConsoleAnswerWriter::held(std::size_t) const {
  return !refused_;
}

// Writes first and takes back on refusal: out_ is cut to the mark, comma included, and budget_ is
// updated only on success. One byte is set aside for the comma even when a first cell writes none.
json::QuotedWithin ConsoleAnswerWriter::cell(std::string_view text) {
  if (budget_ < 1) return json::QuotedWithin::OverBudget;
  std::size_t left = budget_ - 1;
  const std::size_t mark = out_.size();
  if (!first_item_) out_.push_back(',');
  json::QuotedWithin written = json::append_quoted_within_checked(out_, text, left);
  if (written == json::QuotedWithin::OverBudget || !held(0)) {
    out_.resize(mark);
    return json::QuotedWithin::OverBudget;
  }
  budget_ = left;
  first_item_ = false;
  return written;
}

// Takes text already escaped, without its quotes, so the cost is known beforehand: abc costs 6
// bytes, and the first cell of a row pays for a comma it does not write.
bool ConsoleAnswerWriter::quoted_cell(std::string_view quoted) {
  const std::size_t bytes = quoted.size() + 3;  // the quotes and the comma
  if (budget_ < bytes || !held(bytes)) return false;
  budget_ -= bytes;
  out_ += first_item_ ? std::string_view("\"") : std::string_view(",\"");
  out_ += quoted;
  out_ += '"';
  first_item_ = false;
  return true;
}

bool ConsoleAnswerWriter::null_cell() {
  constexpr std::size_t kNullBytes = 5;  // null and its comma
  if (budget_ < kNullBytes || !held(kNullBytes)) return false;
  budget_ -= kNullBytes;
  if (!first_item_) out_.push_back(',');
  out_ += "null";
  first_item_ = false;
  return true;
}

bool ConsoleAnswerWriter::charge(std::size_t bytes) {
  if (budget_ < bytes || !held(bytes)) return false;
  budget_ -= bytes;
  return true;
}

void ConsoleAnswerWriter::end_row() {
  out_.push_back(']');
}

// Closes the rows and puts the count where the form wants it. Two of the places lie before the
// rows, so the text is inserted at rows_key_: ],"rows":[ becomes ],"row_count":2,"rows":[ and the
// rows shift along. The members added here are not charged to budget_; kAnswerSlack leaves room
// for them.
void ConsoleAnswerWriter::end_statement(std::uint64_t row_count, bool truncated,
                                        const ConsoleStatementForm& form) {
  if (!open_) begin_statement();
  if (in_columns_) close_columns();
  out_ += ']';
  std::string count = "\"row_count\":";
  json::append_unsigned(count, row_count);
  const std::string_view truncated_member =
      truncated ? "\"truncated\":true" : "\"truncated\":false";
  switch (form.count_place) {
    case ConsoleCountPlace::AfterRows:
      out_ += ',';
      out_ += count;
      out_ += ',';
      out_ += truncated_member;
      break;
    case ConsoleCountPlace::CountBeforeRows:
      // Known only now: the rows written so far move up once to make room for it.
      count += ',';
      out_.insert(rows_key_, count);
      out_ += ',';
      out_ += truncated_member;
      break;
    case ConsoleCountPlace::CountTruncatedBeforeRows:
      count += ',';
      count += truncated_member;
      count += ',';
      out_.insert(rows_key_, count);
      break;
  }
  if (form.command) {
    out_ += ",\"command\":";
    json::append_quoted(out_, *form.command);
  }
  if (form.rows_affected) {
    out_ += ",\"rows_affected\":";
    json::append_unsigned(out_, *form.rows_affected);
  }
  out_ += '}';
  open_ = false;
  // Counted only here, so a dropped statement needs no correction of either total.
  ++statements_;
  rows_total_ += row_count;
}

// Cuts the text back to where begin_statement found it. Bytes its cells took from budget_ stay
// taken.
void ConsoleAnswerWriter::drop_statement() {
  if (!open_) return;
  out_.resize(statement_start_);
  open_ = false;
  in_columns_ = false;
  rows_ = 0;
}

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::append_quoted(out, *text);
  else
    out += "null";
}

}  // namespace

// A statement still open is dropped first, so the array holds finished statements only, and
// answer.rows counts just those. The message goes both into the text and into answer.error. The
// writer is spent afterwards, as its text has been moved out.
ConsoleAnswer ConsoleAnswerWriter::finish(const std::optional<ConsoleError>& error, bool read_only,
                                          double duration_ms) {
  drop_statement();
  ConsoleAnswer answer;
  out_ += "],\"error\":";
  if (error) {
    out_ += "{\"message\":";
    json::append_quoted(out_, error->message);
    out_ += ",\"code\":";
    append_optional_text(out_, error->code);
    out_ += ",\"detail\":";
    append_optional_text(out_, error->detail);
    out_ += ",\"hint\":";
    append_optional_text(out_, error->hint);
    out_ += ",\"position\":";
    if (error->position)
      json::append_unsigned(out_, *error->position);
    else
      out_ += "null";
    out_ += '}';
    answer.error = error->message;
  } else {
    out_ += "null";
  }
  out_ += read_only ? ",\"read_only\":true" : ",\"read_only\":false";
  out_ += ",\"duration_ms\":";
  json::append_double(out_, duration_ms);
  out_ += '}';
  answer.text = std::move(out_);
  answer.rows = rows_total_;
  return answer;
}

// Gives the bare statement objects, separated by commas, without the array's brackets.
std::string ConsoleAnswerWriter::finish_table() && {
  drop_statement();
  // The text moves up once, by the answer's opening.
  out_.erase(0, std::string_view("{\"statements\":[").size());
  return std::move(out_);
}

Result<std::string> EngineSession::load_view_answer(const std::string& view,
                                                    const json::Value& params) {
  // The text is charged to the request as it is written, beside the report's tree.
  return json::write(TAVOLK_TRY(load_view(view, params)));
}

Result<json::Value> EngineSession::run_console(const std::string&) {
  return fail(CoreError::invalid_input("this server has no console"));
}

Result<ConsoleAnswer> EngineSession::run_console_answer(const std::string& input) {
  json::Value output = TAVOLK_TRY(run_console(input));
  return console_answer_of(output);
}

// Succeeds without doing anything: the run_console above starts nothing that could be cancelled.
Result<void> EngineSession::cancel_console() {
  return {};
}

namespace detail {

CoreError over_budget_error(std::string_view subject, const BudgetExceeded& refused) {
  return CoreError::query(std::string(subject) + " is too large: " + refused.what());
}

// Goes by the peak, not by what is still in use: memory a large request has already freed is what
// the heap can give back.
void after_request(const RequestBudget& budget) {
  if (budget.peak() >= kTrimAfterAnswerBytes) give_back_free_heap();
}

}  // namespace detail

}  // namespace tavolk
