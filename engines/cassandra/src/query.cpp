#include "query.hpp"

#include "cells.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::cassandra {
namespace {

// The paging loop every statement goes through: each page of rows goes to `take`, which
// answers whether to read on (false once the row limit is met) or fails the run.
template <class TakePage>
Result<void> read_pages(CqlConnection& connection, const std::string& cql,
                        const QueryLimits& limits, std::stop_token stop, TakePage&& take) {
  auto deadline = Clock::now() + limits.total;
  if (limits.until) deadline = std::min(deadline, *limits.until);
  std::uint64_t raw_bytes = 0;
  std::optional<std::string> paging_state;
  while (true) {
    const auto page_deadline = std::min(deadline, Clock::now() + limits.request);
    auto reply = connection.request(Opcode::Query, query_body(cql, limits.page_size, paging_state),
                                    page_deadline, stop);
    if (!reply) {
      const auto& failure = reply.error();
      switch (failure.kind) {
        case RequestFailure::Kind::Timeout:
          if (page_deadline == deadline)
            return fail(CoreError::query(std::string(kQueryTimeoutText)));
          return fail(CoreError::query("Request execution exceeded a client timeout of " +
                                       std::to_string(limits.request.count()) + "ms"));
        case RequestFailure::Kind::Stopped: return fail(CoreError::query(""));
        case RequestFailure::Kind::FrameTooLarge:
          return fail(CoreError::query(std::string(kRawCapText)));
        case RequestFailure::Kind::Connection: return fail(CoreError::query(failure.text));
        case RequestFailure::Kind::OverBudget:
          return fail(CoreError::query(cassandra_over_budget_text(failure.text)));
      }
    }
    if (reply->opcode != Opcode::Result) return fail(CoreError::query(failure_text(*reply)));
    auto result = decode_result(reply->body, reply->flags);
    if (!result) return fail(CoreError::query(result.error().text));
    if (result->kind != ResultBody::Kind::Rows) {
      return fail(CoreError::query(std::string(kNotRowsText)));
    }
    const auto& page = result->rows;
    raw_bytes += page.raw_bytes;
    if (raw_bytes > limits.raw_bytes) return fail(CoreError::query(std::string(kRawCapText)));
    if (!TAVOLK_TRY(take(page)) || !page.paging_state) return {};
    paging_state = page.paging_state;
  }
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The console's statement written into its answer as each page arrives. Its keys keep the
// order the console's statements always had: columns, row_count, rows, truncated.
class StatementWriter {
 public:
  StatementWriter(ConsoleAnswerWriter& answer, std::uint64_t limit, std::uint64_t json_bytes)
      : answer_(answer), limit_(limit), json_bytes_(json_bytes), mark_(answer.size()) {}

  Result<bool> take(const RowsPage& page) {
    if (!have_columns_ && !page.columns.empty()) {
      open();
      for (const auto& column : page.columns)
        if (!over_ && !answer_.column(column.name)) over_ = true;
      have_columns_ = true;
      // Rows that came before any column had no cells; they follow the names.
      write_empty_rows();
    }
    const std::size_t width = page.columns.size();
    for (std::uint32_t r = 0; r < page.row_count; ++r) {
      if (rows_ == limit_) {
        truncated_ = true;
        return false;
      }
      ++rows_;
      if (!have_columns_) {
        ++empty_rows_;  // no cells until columns arrive
        continue;
      }
      if (!over_) answer_.begin_row();
      for (std::size_t c = 0; c < width; ++c)
        TAVOLK_CHECK(write_cell(page.columns[c].type, page.cells[r * width + c]));
      if (!over_) answer_.end_row();
    }
    return true;
  }

  // Ends the statement; fails when its text is over the limit.
  Result<void> finish() {
    open();
    write_empty_rows();
    if (!over_) {
      answer_.end_statement(rows_, truncated_,
                            ConsoleStatementForm{ConsoleCountPlace::CountBeforeRows, {}, {}});
      over_ = answer_.size() - mark_ > json_bytes_;
    }
    if (over_) return fail(CoreError::query(std::string(kJsonCapText)));
    return {};
  }

 private:
  void open() {
    if (!answer_.in_statement()) answer_.begin_statement();
  }

  void write_empty_rows() {
    for (; empty_rows_ > 0; --empty_rows_) {
      answer_.begin_row();
      answer_.end_row();
    }
  }

  Result<void> write_cell(const CqlType& type,
                          const std::optional<std::span<const std::uint8_t>>& cell) {
    if (!cell) {
      if (!over_ && !answer_.null_cell()) over_ = true;
      return {};
    }
    // Text is its bytes as they came: written from the page, with no copy of its own.
    if (cassandra_cell_is_text(type)) {
      if (!over_ && answer_.cell(text_of(*cell)) == json::QuotedWithin::OverBudget) over_ = true;
      return {};
    }
    // Past the limit the cells are still decoded: a value that does not decode fails the
    // run as it always did.
    cell_text_.clear();
    if (auto formatted = cassandra_append_cell_text(cell_text_, type, *cell); !formatted)
      return fail(CoreError::query(formatted.error().text));
    if (!over_ && answer_.cell(cell_text_) == json::QuotedWithin::OverBudget) over_ = true;
    return {};
  }

  ConsoleAnswerWriter& answer_;
  const std::uint64_t limit_;
  // The writer charges names and cells with a comma each, less than their text takes with
  // its brackets and keys: once it refuses one, the statement is certainly over this many
  // bytes. Below that, the statement's text is measured exactly at the end.
  const std::uint64_t json_bytes_;
  const std::size_t mark_;  // where the statement begins in the answer
  bool have_columns_ = false;
  bool over_ = false;  // over the limit: nothing more is written
  bool truncated_ = false;
  std::uint64_t rows_ = 0;
  std::uint64_t empty_rows_ = 0;  // rows waiting for the column names
  std::string cell_text_;         // a cell's literal, reused from cell to cell
};

// The length of the compact JSON text of a statement,
//   {"columns":[...],"row_count":N,"rows":[[...],...],"truncated":B}
// counted as its columns and rows are added, so that a statement past the cap is known to be
// without its text ever being written.
class StatementSize {
 public:
  void column(std::string_view name) { columns_ += separator(columns_) + quoted(name); }
  // A row of `cells` bytes of items with their commas.
  void row(std::size_t cells) { rows_ += separator(rows_) + 2 + cells; }
  std::size_t cell(const std::optional<std::string_view>& text) {
    return text ? quoted(*text) : std::string_view("null").size();
  }
  // The text's length so far when it has the fewest row_count digits and the shorter word.
  std::size_t at_least() const { return total(0, true); }
  std::size_t total(std::uint64_t row_count, bool truncated) const {
    return kFrame.size() + columns_ + rows_ + std::to_string(row_count).size() +
           (truncated ? 4 : 5);
  }

 private:
  static constexpr std::string_view kFrame =
      R"({"columns":[],"row_count":,"rows":[],"truncated":})";
  static std::size_t separator(std::size_t so_far) { return so_far == 0 ? 0 : 1; }
  std::size_t quoted(std::string_view text) {
    scratch_.clear();
    json::append_quoted(scratch_, text);
    return scratch_.size();
  }

  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::string scratch_;  // a text as written, reused from text to text
};

// The text of a statement whose memory ran out.
CoreError over_budget(const BudgetExceeded& refused) {
  RequestBudget::Soft soft;
  return CoreError::query(cassandra_over_budget_text(refused.what()));
}

}  // namespace

std::string cassandra_over_budget_text(std::string_view refusal) {
  return "Cassandra result is too large: " + std::string(refusal) +
         "; select fewer columns or rows";
}

Result<json::Value> cassandra_run_query(CqlConnection& connection, const std::string& cql,
                                        std::uint64_t limit, const QueryLimits& limits,
                                        std::stop_token stop) try {
  json::Array columns;
  json::Array rows;
  std::uint64_t kept = 0;
  bool truncated = false;
  bool have_columns = false;
  // Past the cap nothing more is kept; the rows are still decoded, so that a value that does
  // not decode, or a later page past the raw cap, fails the run as itself.
  StatementSize size;
  bool over = false;
  auto take = [&](const RowsPage& page) -> Result<bool> {
    if (!have_columns) {
      for (const auto& column : page.columns) {
        columns.emplace_back(column.name);
        size.column(column.name);
      }
      have_columns = !page.columns.empty();
    }
    const std::size_t width = page.columns.size();
    for (std::uint32_t r = 0; r < page.row_count; ++r) {
      if (kept == limit) {
        truncated = true;
        return false;
      }
      ++kept;
      json::Array row;
      if (!over) row.reserve(width);
      std::size_t cells = 0;
      for (std::size_t c = 0; c < width; ++c) {
        const auto& cell = page.cells[r * width + c];
        cells += c == 0 ? 0 : 1;
        if (!cell) {
          cells += size.cell(std::nullopt);
          if (!over) row.emplace_back(nullptr);
          continue;
        }
        auto text = cassandra_cell_text(page.columns[c].type, *cell);
        if (!text) return fail(CoreError::query(text.error().text));
        cells += size.cell(*text);
        if (!over) row.emplace_back(std::move(*text));
      }
      size.row(cells);
      if (!over && size.at_least() > limits.json_bytes) {
        over = true;
        rows = json::Array();
      }
      if (!over) rows.emplace_back(std::move(row));
    }
    return true;
  };
  TAVOLK_CHECK(read_pages(connection, cql, limits, std::move(stop), take));
  // The compact text is never written: its length is known exactly.
  if (over || size.total(kept, truncated) > limits.json_bytes)
    return fail(CoreError::query(std::string(kJsonCapText)));
  return json::Value(json::Object{{"columns", std::move(columns)},
                                  {"row_count", kept},
                                  {"rows", std::move(rows)},
                                  {"truncated", truncated}});
} catch (const BudgetExceeded& refused) {
  return fail(over_budget(refused));
}

Result<void> cassandra_write_query(CqlConnection& connection, const std::string& cql,
                                   std::uint64_t limit, ConsoleAnswerWriter& answer,
                                   const QueryLimits& limits, std::stop_token stop) try {
  StatementWriter statement(answer, limit, limits.json_bytes);
  TAVOLK_CHECK(read_pages(connection, cql, limits, std::move(stop),
                          [&](const RowsPage& page) { return statement.take(page); }));
  return statement.finish();
} catch (const BudgetExceeded& refused) {
  return fail(over_budget(refused));
}

}  // namespace tavolk::cassandra
