/*
 * Turns an opened vector store into the JSON report on its collections. vector_list_collections
 * copies the store's statistics into plain rows, and the later steps work from those rows, without
 * going back to the collections. overview_report adds up the totals, calls vector_insights for the
 * findings and joins both with the facts of the opening. The rows must therefore come from the
 * same opening that is passed to it, or the totals would not belong to the revision shown. The
 * functions share no state, and the current time is passed in by the caller.
 */
#include "overview.hpp"

#include <algorithm>

#include "tavolk/core/findings.hpp"

namespace tavolk::vector {
namespace {

// A collection whose unreachable share passes this is critical, not a warning.
constexpr double kCriticalUnreachableShare = 0.01;
// Deleted vectors matter once there are this many and they pass this share of the nodes.
constexpr std::uint64_t kDeletedFloor = 100;
// Both tests must hold, and this one is strict: 100 deleted of 1000 nodes is exactly a tenth and
// raises nothing, while 100 of 900 does.
constexpr double kDeletedShare = 0.1;
// A graph is judged sparse only with enough live vectors to tell, and when layer 0 holds
// fewer links than this share of m.
constexpr std::uint64_t kSparseLiveFloor = 1000;
// For m = 16 the finding needs an average below 8 links.
constexpr double kSparseDegreeShare = 0.5;

json::Value numbers(const std::vector<std::uint64_t>& values) {
  json::Array out;
  out.reserve(values.size());
  for (std::uint64_t v : values) out.emplace_back(v);
  return json::Value(std::move(out));
}

// A new CollectionInfo field shows up in the report only once it is set here and filled in
// vector_list_collections.
json::Value row_value(const CollectionInfo& row) {
  json::Object out;
  out.set("name", row.name);
  out.set("dim", row.dim);
  out.set("metric", row.metric);
  out.set("quantization", row.quantization);
  out.set("live", row.live);
  out.set("deleted", row.deleted);
  out.set("m", row.m);
  out.set("ef_construction", row.ef_construction);
  out.set("ef_search", row.ef_search);
  out.set("nodes_per_layer", numbers(row.nodes_per_layer));
  out.set("avg_degree", row.avg_degree);
  out.set("unreachable", row.unreachable);
  out.set("vector_bytes", row.vector_bytes);
  out.set("graph_bytes", row.graph_bytes);
  out.set("metadata_bytes", row.metadata_bytes);
  return json::Value(std::move(out));
}

}  // namespace

std::vector<CollectionInfo> vector_list_collections(const vector_store::Database& database) {
  std::vector<CollectionInfo> rows;
  rows.reserve(database.collections().size());
  for (const auto& [name, collection] : database.collections()) {
    // The statistics are a local value, so moving the name and the layer counts out of them leaves
    // the store untouched.
    vector_store::CollectionStats stats = vector_store::vector_collection_stats(collection);
    CollectionInfo row;
    row.name = std::move(stats.name);
    row.dim = stats.dim;
    row.metric = std::string(vector_store::metric_name(stats.metric));
    // Whatever is not F32 is labelled int8, so a further quantization kind would need its own
    // case.
    row.quantization = stats.quantization == vector_store::Quantization::F32 ? "f32" : "int8";
    row.live = stats.live;
    row.deleted = stats.deleted;
    row.m = stats.m;
    row.ef_construction = stats.ef_construction;
    row.ef_search = stats.ef_search;
    row.nodes_per_layer = std::move(stats.nodes_per_layer);
    row.avg_degree = stats.avg_degree;
    row.unreachable = stats.unreachable;
    row.vector_bytes = stats.vector_bytes;
    row.graph_bytes = stats.graph_bytes;
    row.metadata_bytes = stats.metadata_bytes;
    rows.push_back(std::move(row));
  }
  return rows;
}

// One collection can raise up to three findings, since the checks are independent of each other.
std::vector<Insight> vector_insights(const std::vector<CollectionInfo>& rows) {
  std::vector<Insight> insights;
  for (const CollectionInfo& row : rows) {
    if (row.unreachable > 0) {
      // The floor of 1 avoids a division by zero when no vector is live. 5 unreachable of 1000
      // live is 0.005, a warning; 20 of 1000 is 0.02, critical; exactly 0.01 is still a warning.
      double share = static_cast<double>(row.unreachable) /
                     static_cast<double>(std::max<std::uint64_t>(row.live, 1));
      Insight insight = insight_with_title(
          "vector.unreachable",
          share > kCriticalUnreachableShare ? Severity::Critical : Severity::Warning,
          int_to_string(static_cast<std::int64_t>(row.unreachable)) + " vectors in " + row.name +
              " cannot be found by search",
          "No path in the HNSW graph leads to them from the entry point, so approximate search "
          "never returns them. Rebuilding the collection relinks them.");
      insight =
          insight_evidence(std::move(insight), "Unreachable", std::to_string(row.unreachable));
      insight = insight_evidence(std::move(insight), "Live vectors", std::to_string(row.live));
      insights.push_back(insight_with_view(std::move(insight), "index"));
    }
    // Deleted vectors remain graph nodes, so the share is taken of live and deleted together. 150
    // deleted beside 850 live pass the limit of 100 and read as 15%. The floor on the deleted
    // count also keeps the divisor above zero.
    std::uint64_t nodes = row.live + row.deleted;
    if (row.deleted >= kDeletedFloor &&
        static_cast<double>(row.deleted) > kDeletedShare * static_cast<double>(nodes)) {
      double percent = static_cast<double>(row.deleted) * 100.0 / static_cast<double>(nodes);
      Insight insight = insight_with_title(
          "vector.deleted", Severity::Warning,
          format_fixed(percent, 0) + "% of " + row.name + " is deleted vectors",
          "Deleted vectors keep their place in the graph: searches still walk them and the file "
          "keeps their space. compact() rebuilds the collection without them.");
      insight = insight_evidence(std::move(insight), "Deleted", std::to_string(row.deleted));
      insight = insight_evidence(std::move(insight), "Live", std::to_string(row.live));
      insights.push_back(insight_with_view(std::move(insight), "index"));
    }
    if (row.live >= kSparseLiveFloor &&
        row.avg_degree < static_cast<double>(row.m) * kSparseDegreeShare) {
      Insight insight = insight_with_title(
          "vector.sparse_graph", Severity::Info, "The graph of " + row.name + " is sparse",
          "Nodes on layer 0 have far fewer links than m allows, which usually costs recall. "
          "Check Recall, and consider a larger ef_construction.");
      insight =
          insight_evidence(std::move(insight), "Links per node", format_fixed(row.avg_degree, 1));
      // Layer 0 may hold 2 * m links, so the limit tested above is a quarter of the number shown:
      // for m = 16, below 8 with 32 allowed.
      insight = insight_evidence(std::move(insight), "Allowed", std::to_string(2 * row.m));
      insights.push_back(insight_with_view(std::move(insight), "recall"));
    }
  }
  // Findings were gathered collection by collection, so only a sort after the loop can order them
  // by severity across all collections.
  sort_insights(insights);
  return insights;
}

json::Value modified_seconds(vector_store::FileTime modified, vector_store::FileTime now) {
  // A file stamp ahead of the clock gives null, so that no negative age is shown.
  if (modified > now) return json::Value();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified).count();
  // Whole seconds and the remainder are converted apart, because a nanosecond count past 2^53,
  // about 104 days, would already be rounded as a double. 1,500,000,000 ns becomes 1 + 0.5.
  double seconds = static_cast<double>(elapsed / 1'000'000'000) +
                   static_cast<double>(elapsed % 1'000'000'000) / 1e9;
  return json::Value(seconds);
}

// `opened.database` must not be null, as its format version is read here. With no rows the totals
// are 0 and both lists are empty.
json::Value overview_report(const vector_store::OpenedDatabase& opened,
                            const std::string& display_path,
                            const std::vector<CollectionInfo>& rows, vector_store::FileTime now) {
  std::uint64_t vectors = 0, deleted = 0, memory = 0;
  json::Array collections;
  collections.reserve(rows.size());
  for (const CollectionInfo& row : rows) {
    vectors += row.live;
    deleted += row.deleted;
    // This sums the three parts the statistics report; it is separate from the size of the file,
    // which is given as file_bytes.
    memory += row.vector_bytes + row.graph_bytes + row.metadata_bytes;
    collections.push_back(row_value(row));
  }
  json::Array insights;
  for (const Insight& insight : vector_insights(rows))
    insights.push_back(insight_to_value(insight));
  json::Object out;
  out.set("revision", opened.revision);
  out.set("path", display_path);
  out.set("file_bytes", opened.file_bytes);
  out.set("modified_seconds", modified_seconds(opened.modified, now));
  out.set("format_version", opened.database->format_version());
  out.set("vectors", vectors);
  out.set("deleted", deleted);
  out.set("memory_bytes", memory);
  out.set("collections", std::move(collections));
  out.set("insights", std::move(insights));
  return json::Value(std::move(out));
}

}  // namespace tavolk::vector
