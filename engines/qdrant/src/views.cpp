// The view reports: overview, collections, vectors, payload indexes, points and cluster.
#include <cmath>

#include "catalogue.hpp"
#include "console.hpp"
#include "session.hpp"
#include "tables.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk::qdrant {

namespace {

// The overview reads this many collections' information, one after another, within the
// view's time limit.
constexpr std::size_t kOverviewCollections = 20;
constexpr std::uint64_t kPointsPage = 100;
constexpr std::string_view kNoCluster =
    "Cluster diagnostics are unavailable for this endpoint or API key.";

CoreError unexpected() {
  return CoreError::query(std::string(kUnexpectedStructure));
}

std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// A running sum that becomes unknown for good at the first count that is no unsigned integer.
struct CountSum {
  unsigned __int128 total = 0;
  bool known = true;

  void add(const json::Value* count) {
    if (known && count != nullptr && is_unsigned_integer(*count))
      total += count->as_number().as_unsigned();
    else
      known = false;
  }
  std::optional<std::string> text() const {
    return known ? std::optional<std::string>(u128_text(total)) : std::nullopt;
  }
};

// The buffer a table's answer is written into (qdrant_answer_buffer).
std::string answer_buffer(const QdrantSession& session) {
  return qdrant_answer_buffer(session.client().limits.max_body_bytes);
}

// `text` as a JSON string, or null.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::append_quoted(out, *text);
  else
    out += "null";
}

// "8 MiB", or the bytes when they are no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                           : std::to_string(bytes) + " bytes";
}

// The overview's warning for a collection whose information was not read for its size: what
// was left out and why, which the request routine's advice (fewer points or payload fields)
// does not say for an overview.
std::string not_inspected(const QdrantSession& session, const std::string& name,
                          RequestControl::Oversize oversize) {
  if (oversize == RequestControl::Oversize::OverCap)
    return name + ": not inspected: its information is larger than " +
           size_text(session.client().limits.max_body_bytes);
  return name + ": not inspected: with its information, " +
         RequestBudget::current_or_for_cap().refusal();
}

// The overview's answer is written as text, row by row: each collection's row is written
// while its information is held and the information freed before the next is read. Rows stop
// being added once they would hold more than the response cap (each row may be as large as a
// whole response), so that the information of the collections after them, whose tree may take
// ten times a response, can still be read beside them; the table's "truncated" then says so, and
// the sums still cover every collection read. A collection whose information does not fit is
// left out with a warning saying so, and the overview goes on with the next.
Result<std::string> overview(const QdrantSession& session, RequestControl& control) {
  const auto start = Clock::now();
  TAVOLK_CHECK(qdrant_request(session.client(), {}, nullptr, false, &control));
  const double latency = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  const CollectionNames listed =
      TAVOLK_TRY(qdrant_collection_names(session.client(), session.scope(), &control));
  const std::vector<std::string>& names = listed.names;

  const std::size_t rows_limit = session.client().limits.max_body_bytes;
  std::vector<std::string> rows;  // each row's text
  std::size_t rows_bytes = 0;
  bool rows_cut = false;
  std::size_t inspected = 0;
  std::vector<std::string> warnings;
  CountSum points, indexed;
  for (std::size_t i = 0; i < names.size() && i < kOverviewCollections; ++i) {
    control.oversize = RequestControl::Oversize::None;
    Result<json::Value> info = fail(CoreError::query(std::string(kUnexpectedStructure)));
    try {
      info = qdrant_collection_config(session.client(), names[i], &control);
    } catch (const BudgetExceeded&) {
      // What the failed read held is freed by now.
      control.oversize = RequestControl::Oversize::OverBudget;
    }
    if (!info) {
      warnings.push_back(control.oversize != RequestControl::Oversize::None
                             ? not_inspected(session, names[i], control.oversize)
                             : names[i] + ": " + core_error_display(info.error()));
      continue;
    }
    ++inspected;
    points.add(info->find("points_count"));
    indexed.add(info->find("indexed_vectors_count"));
    if (rows_cut) continue;
    try {
      std::string row = "[";
      json::append_quoted(row, names[i]);
      for (const char* key : {"status", "points_count", "indexed_vectors_count", "segments_count",
                              "optimizer_status"}) {
        row += ',';
        append_member_cell(row, &*info, key);
      }
      row += ']';
      if (rows_bytes + row.size() > rows_limit) {
        rows_cut = true;
        continue;
      }
      rows_bytes += row.size();
      rows.push_back(std::move(row));
    } catch (const BudgetExceeded&) {
      // A row that does not fit beside the information it is written from is cut like one
      // past the rows' limit.
      rows_cut = true;
    }
  }
  if (!names.empty() && inspected == 0) points.known = indexed.known = false;
  const bool listed_partial = listed.truncated;
  // Collections left out of the list are part of the catalogue the overview cannot show.
  if (listed.left_out_warning) warnings.push_back(*listed.left_out_warning);
  const bool catalog_partial =
      listed_partial || names.size() > kOverviewCollections || !warnings.empty();
  if (!session.cluster_available()) warnings.emplace_back(kNoCluster);

  std::string out;
  out.reserve(rows_bytes + 1024);
  out += "{\"collections\":";
  json::append_unsigned(out, names.size());
  out += listed_partial ? ",\"collections_partial\":true" : ",\"collections_partial\":false";
  out += ",\"inspected_collections\":";
  json::append_unsigned(out, inspected);
  out += catalog_partial ? ",\"catalog_partial\":true" : ",\"catalog_partial\":false";
  out += ",\"points\":";
  append_optional(out, points.text());
  out += ",\"indexed_vectors\":";
  append_optional(out, indexed.text());
  out += ",\"latency_ms\":";
  json::append_double(out, latency);
  out += ",\"scope\":";
  append_optional(out, session.scope());
  out += ",\"table\":";
  append_table_head(
      out, {"collection", "status", "points", "indexed_vectors", "segments", "optimizer_status"},
      rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += rows[i];
    std::string().swap(rows[i]);
  }
  append_table_tail(out, catalog_partial || rows_cut);
  out += "},\"warnings\":[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, warnings[i]);
  }
  out += "],\"insights\":[]}";
  return out;
}

// One row per field of the collection's "payload_schema" (none when it is no object).
std::string indexes(const json::Value& info, std::string out) {
  const json::Value* schema = info.find("payload_schema");
  const json::Object* fields =
      schema != nullptr && schema->is_object() ? &schema->as_object() : nullptr;
  append_table_head(out, {"field", "type", "indexed_points", "parameters"},
                    fields != nullptr ? fields->size() : 0);
  if (fields != nullptr) {
    bool first = true;
    for (const json::Member& field : *fields) {
      out += first ? "[" : ",[";
      first = false;
      json::append_quoted(out, field.first);
      for (const char* key : {"data_type", "points", "params"}) {
        out += ',';
        append_member_cell(out, &field.second, key);
      }
      out += ']';
    }
  }
  append_table_tail(out, false);
  out += '}';
  return out;
}

Result<std::string> cluster(const QdrantSession& session, RequestControl& control) {
  json::Value result =
      TAVOLK_TRY(qdrant_request(session.client(), {"cluster"}, nullptr, true, &control));
  if (!result.is_object()) return fail(unexpected());
  std::string out = answer_buffer(session);
  append_table_head(out, {"property", "value"}, result.as_object().size());
  bool first = true;
  for (const json::Member& member : result.as_object()) {
    out += first ? "[" : ",[";
    first = false;
    json::append_quoted(out, member.first);
    out += ',';
    append_cell(out, &member.second);
    out += ']';
  }
  append_table_tail(out, false);
  out += '}';
  return out;
}

Result<std::string> points(const QdrantSession& session, const json::Value& params,
                           RequestControl& control) {
  const std::string collection = TAVOLK_TRY(qdrant_view_collection(session.scope(), params));
  json::Object request;
  request.set("collection", collection);
  request.set("operation", "scroll");
  request.set("limit", kPointsPage);
  if (const json::Value* cursor = params.find("cursor"); cursor && cursor->is_string()) {
    auto offset = json::parse(cursor->as_string(), json::kRecordDepth);
    if (!offset) return fail(CoreError::invalid_input("Invalid point cursor"));
    request.set("offset", std::move(*offset));
  }
  QdrantConsoleRequest checked = TAVOLK_TRY(
      qdrant_check_console(json::write(json::Value(std::move(request))), session.scope()));
  json::Value result = TAVOLK_TRY(qdrant_points_request(session.client(), checked.collection,
                                                        "scroll", checked.body, &control));
  std::string out = answer_buffer(session);
  append_points_table(out, result, false, qdrant_next_page_offset(result));
  return out;
}

}  // namespace

std::string qdrant_answer_buffer(std::uint64_t max_body_bytes) {
  const RequestBudget budget = RequestBudget::current_or_for_cap();
  const std::size_t held = budget.held();
  const std::size_t room = held < budget.limit() ? (budget.limit() - held) / 2 : 0;
  std::string out;
  out.reserve(std::min<std::size_t>(4 * max_body_bytes, room));
  return out;
}

std::string qdrant_vectors_table(json::Value info, std::string out) {
  const json::Value* config = info.find("config");
  const json::Value* params = config ? config->find("params") : nullptr;
  const json::Value* vectors = params ? params->find("vectors") : nullptr;
  const json::Value* sparse = params ? params->find("sparse_vectors") : nullptr;
  const bool single = vectors && vectors->is_object() && vectors->as_object().contains("size");
  const bool named = !single && vectors && vectors->is_object();
  const bool sparse_rows = sparse && sparse->is_object();
  const std::size_t rows = (single  ? 1
                            : named ? vectors->as_object().size()
                                    : 0) +
                           (sparse_rows ? sparse->as_object().size() : 0);
  append_table_head(out, {"name", "kind", "dimensions", "distance", "on_disk", "configuration"},
                    rows);
  // Each row's configuration cell holds its other cells' texts again: they are copied there
  // once the tree is freed.
  TextRepeats repeats;
  std::vector<ShownMember> shown;
  bool first = true;
  auto dense_row = [&](std::string_view name, const json::Value& value) {
    out += first ? "[" : ",[";
    first = false;
    json::append_quoted(out, name);
    out += ",\"dense\"";
    shown.clear();
    for (const char* key : {"size", "distance", "on_disk"}) {
      out += ',';
      if (auto member = append_shown_member_cell(out, &value, {key}))
        shown.push_back(std::move(*member));
    }
    out += ',';
    append_cell_repeating(out, value, shown, repeats);
    out += ']';
  };
  if (single) {
    dense_row("(default)", *vectors);
  } else if (named) {
    for (const json::Member& member : vectors->as_object()) dense_row(member.first, member.second);
  }
  if (sparse_rows) {
    for (const json::Member& member : sparse->as_object()) {
      out += first ? "[" : ",[";
      first = false;
      json::append_quoted(out, member.first);
      out += ",\"sparse\",null,\"Dot\",";
      shown.clear();
      if (auto on_disk = append_shown_member_cell(out, &member.second, {"index", "on_disk"}))
        shown.push_back(std::move(*on_disk));
      out += ',';
      append_cell_repeating(out, member.second, shown, repeats);
      out += ']';
    }
  }
  append_table_tail(out, false);
  // Written from the tree as they are: however large the server made them, nothing else holds
  // them.
  for (const char* key : {"hnsw_config", "quantization_config"}) {
    out += ",\"";
    out += key;
    out += "\":";
    const json::Value* value = config ? config->find(key) : nullptr;
    if (value != nullptr)
      json::write_to(out, *value);
    else
      out += "null";
  }
  out += '}';
  info = json::Value();
  repeats.write(out);
  return out;
}

Result<std::string> qdrant_view_body(const QdrantSession& session, const std::string& view,
                                     const json::Value& params, RequestControl& control) {
  if (view == "overview") return overview(session, control);
  if (view == "collections")
    return json::write(
        TAVOLK_TRY(qdrant_list_collections(session.client(), session.scope(), &control)));
  if (view == "vectors" || view == "indexes") {
    const std::string collection = TAVOLK_TRY(qdrant_view_collection(session.scope(), params));
    json::Value info = TAVOLK_TRY(qdrant_collection_config(session.client(), collection, &control));
    if (view == "vectors") return qdrant_vectors_table(std::move(info), answer_buffer(session));
    return indexes(info, answer_buffer(session));
  }
  if (view == "points") return points(session, params, control);
  if (view == "cluster" && session.cluster_available()) return cluster(session, control);
  return fail(CoreError::unknown_view(view));
}

}  // namespace tavolk::qdrant
