#include "query.hpp"

#include "cells.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::cassandra {

Result<json::Value> cassandra_run_query(CqlConnection& connection, const std::string& cql,
                                        std::uint64_t limit, const QueryLimits& limits,
                                        std::stop_token stop) {
  auto deadline = Clock::now() + limits.total;
  if (limits.until) deadline = std::min(deadline, *limits.until);
  json::Array columns;
  json::Array rows;
  std::uint64_t raw_bytes = 0;
  bool truncated = false;
  bool have_columns = false;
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
    if (!have_columns) {
      for (const auto& column : page.columns) columns.emplace_back(column.name);
      have_columns = !page.columns.empty();
    }
    const std::size_t width = page.columns.size();
    for (std::uint32_t r = 0; r < page.row_count; ++r) {
      if (rows.size() == limit) {
        truncated = true;
        break;
      }
      json::Array row;
      row.reserve(width);
      for (std::size_t c = 0; c < width; ++c) {
        const auto& cell = page.cells[r * width + c];
        if (!cell) {
          row.emplace_back(nullptr);
          continue;
        }
        auto text = cassandra_cell_text(page.columns[c].type, *cell);
        if (!text) return fail(CoreError::query(text.error().text));
        row.emplace_back(std::move(*text));
      }
      rows.emplace_back(std::move(row));
    }
    if (truncated || !page.paging_state) break;
    paging_state = page.paging_state;
  }
  const auto row_count = static_cast<std::uint64_t>(rows.size());
  json::Value statement(json::Object{{"columns", std::move(columns)},
                                     {"row_count", row_count},
                                     {"rows", std::move(rows)},
                                     {"truncated", truncated}});
  if (json::write(statement).size() > limits.json_bytes) {
    return fail(CoreError::query(std::string(kJsonCapText)));
  }
  return statement;
}

}  // namespace tavolk::cassandra
