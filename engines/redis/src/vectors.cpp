#include <algorithm>

#include "tavolk/core/findings.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

// Collection of vector-set keys stops at this many keys or SCAN requests.
constexpr std::size_t kMaxVectorSets = 200;
constexpr int kMaxScans = 100;
constexpr double kBytesPerMegabyte = 1048576.0;

std::string upper_text(const RespValue* value) {
  if (!value) return "";
  auto text = reply_text(*value);
  return text ? unicode_upper(*text) : std::string();
}

std::optional<std::int64_t> field_int(const RespValue& value, std::string_view name) {
  const RespValue* field = reply_field(value, name);
  return field ? reply_int(*field) : std::nullopt;
}

std::optional<std::string> field_text(const RespValue& value, std::string_view name) {
  const RespValue* field = reply_field(value, name);
  return field ? reply_text(*field) : std::nullopt;
}

std::optional<std::int64_t> megabytes(const RespValue& reply, std::string_view name) {
  const RespValue* field = reply_field(reply, name);
  if (!field) return std::nullopt;
  auto value = reply_float(*field);
  if (!value) return std::nullopt;
  return saturate_to_int(*value * kBytesPerMegabyte);
}

bool is_vector_type(std::string_view type) {
  if (type.size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "vector"[i]) return false;
  }
  return true;
}

std::optional<std::string> error_text(const RespValue& errors, std::string_view name) {
  auto text = field_text(errors, name);
  if (!text || text->empty() || *text == "N/A") return std::nullopt;
  return text;
}

}  // namespace

SearchIndex redis_index_report(const std::string& name, const RespValue& reply) {
  SearchIndex index;
  index.name = name;
  if (const RespValue* definition = reply_field(reply, "index_definition")) {
    index.key_type = field_text(*definition, "key_type").value_or("");
    if (const RespValue* prefixes = reply_field(*definition, "prefixes");
        prefixes && prefixes->is_list()) {
      // An index created without PREFIX lists the empty prefix, which matches every key: the
      // report says "every key" with an empty list.
      for (const auto& prefix : prefixes->items)
        if (auto text = reply_text(prefix); text && !text->empty()) index.prefixes.push_back(*text);
    }
  }
  const RespValue* statistics = reply_field(reply, "field statistics");
  if (const RespValue* attributes = reply_field(reply, "attributes");
      attributes && attributes->is_list()) {
    for (const auto& attribute : attributes->items) {
      auto declared = field_text(attribute, "attribute");
      std::string field_name =
          declared ? *declared : field_text(attribute, "identifier").value_or("");
      std::string type = field_text(attribute, "type").value_or("");
      if (!is_vector_type(type)) {
        index.other_fields.push_back(field_name + " " + type);
        continue;
      }
      VectorField field;
      field.name = field_name;
      field.algorithm = upper_text(reply_field(attribute, "algorithm"));
      field.data_type = upper_text(reply_field(attribute, "data_type"));
      field.distance = upper_text(reply_field(attribute, "distance_metric"));
      field.dimensions = field_int(attribute, "dim");
      if (attribute.is_list()) {
        static const std::vector<std::string_view> kKnown = {
            "identifier", "attribute", "type", "algorithm", "data_type", "dim", "distance_metric"};
        for (std::size_t i = 0; i + 1 < attribute.items.size(); i += 2) {
          auto key = reply_text(attribute.items[i]);
          auto value = reply_text(attribute.items[i + 1]);
          if (!key || !value) continue;
          if (std::find(kKnown.begin(), kKnown.end(), *key) != kKnown.end()) continue;
          field.parameters.emplace_back(*key, *value);
        }
      }
      if (statistics && statistics->is_list()) {
        for (const auto& entry : statistics->items) {
          auto attribute_name = field_text(entry, "attribute");
          if (attribute_name && *attribute_name == field.name) {
            field.bytes = field_int(entry, "memory");
            break;
          }
        }
      }
      index.vector_fields.push_back(std::move(field));
    }
  }
  index.documents = field_int(reply, "num_docs");
  auto indexing = field_int(reply, "indexing");
  index.indexing = indexing && *indexing != 0;
  if (const RespValue* percent = reply_field(reply, "percent_indexed"))
    index.percent_indexed = reply_float(*percent);
  const RespValue* errors = reply_field(reply, "Index Errors");
  if (auto failures = field_int(reply, "hash_indexing_failures")) {
    index.failures = *failures;
  } else if (errors) {
    index.failures = field_int(*errors, "indexing failures").value_or(0);
  }
  if (errors) {
    index.last_error = error_text(*errors, "last indexing error");
    index.last_error_key = error_text(*errors, "last indexing error key");
  }
  index.vector_bytes = megabytes(reply, "vector_index_sz_mb");
  index.total_bytes = megabytes(reply, "total_index_memory_sz_mb");
  index.uses = field_int(reply, "number_of_uses");
  return index;
}

std::vector<Insight> redis_vector_insights(const VectorsReport& report) {
  std::vector<Insight> found;
  auto plural = [](std::int64_t n) { return n == 1 ? "" : "s"; };
  for (const auto& index : report.indexes) {
    if (index.failures <= 0) continue;
    Insight insight = insight_with_title(
        "redis.search_indexing_failures", Severity::Warning,
        index.name + " could not index " + int_to_string(index.failures) + " key" +
            plural(index.failures),
        "Searches never find these keys. For vectors the usual cause is a blob of the wrong size: "
        "written with another model, dimension or data type than the index expects.");
    insight = insight_evidence_number(std::move(insight), "Failures", index.failures);
    if (index.last_error)
      insight = insight_evidence_display(std::move(insight), "Last error", *index.last_error);
    if (index.last_error_key)
      insight = insight_evidence_display(std::move(insight), "Last key", *index.last_error_key);
    found.push_back(insight_with_view(std::move(insight), "vectors"));
  }
  for (const auto& index : report.indexes) {
    if (!index.indexing) continue;
    Insight insight = insight_with_title(
        "redis.search_indexing", Severity::Info, index.name + " is still indexing",
        "Searches only see the documents indexed so far. Large HNSW indexes take a while to build "
        "after FT.CREATE or a restart.");
    insight =
        insight_evidence(std::move(insight), "Done",
                         index.percent_indexed ? format_fixed(*index.percent_indexed * 100, 0) + "%"
                                               : std::string("\xE2\x80\x94"));
    found.push_back(insight_with_view(std::move(insight), "vectors"));
  }
  for (const auto& index : report.indexes) {
    if (index.indexing || !index.documents || *index.documents != 0 || index.vector_fields.empty())
      continue;
    Insight insight = insight_with_title(
        "redis.search_empty_index", Severity::Info, index.name + " has no documents",
        "No key matches its prefixes and key type, so every search returns nothing. Check the "
        "prefixes against the keys your application writes.");
    insight = insight_evidence(std::move(insight), "Prefixes", join_texts(index.prefixes, ", "));
    insight = insight_evidence_display(std::move(insight), "Key type", index.key_type);
    found.push_back(insight_with_view(std::move(insight), "vectors"));
  }
  for (const auto& index : report.indexes) {
    std::int64_t documents = index.documents.value_or(0);
    for (const auto& field : index.vector_fields) {
      if (field.algorithm == "FLAT" && documents > 100000) {
        Insight insight = insight_with_title(
            "redis.vector_flat_large", Severity::Info,
            index.name + "." + field.name + " compares every vector on each search",
            "FLAT is exact but reads all vectors per query, which gets slow past about a hundred "
            "thousand. HNSW answers in a fraction of the time with approximate results.");
        insight = insight_evidence_number(std::move(insight), "Documents", documents);
        insight = insight_evidence_display(std::move(insight), "Algorithm", "FLAT");
        found.push_back(insight_with_view(std::move(insight), "vectors"));
      }
      if (field.data_type == "FLOAT64") {
        Insight insight = insight_with_title(
            "redis.vector_float64", Severity::Info,
            index.name + "." + field.name + " stores 64-bit floats",
            "Embeddings rarely need double precision. FLOAT32 halves the memory, FLOAT16 or "
            "BFLOAT16 quarter it, with almost no loss in search quality.");
        insight = insight_evidence_display(std::move(insight), "Data type", "FLOAT64");
        insight = insight_evidence(
            std::move(insight), "Dimensions",
            field.dimensions ? int_to_string(*field.dimensions) : std::string("\xE2\x80\x94"));
        found.push_back(insight_with_view(std::move(insight), "vectors"));
      }
    }
  }
  if (report.max_memory) {
    __int128 total = 0;
    for (const auto& index : report.indexes) total += index.vector_bytes.value_or(0);
    if (report.vector_sets)
      for (const auto& set : *report.vector_sets) total += set.bytes.value_or(0);
    if (total > *report.max_memory / 2) {
      std::int64_t shown = total > std::numeric_limits<std::int64_t>::max()
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(total);
      Insight insight = insight_with_static_title(
          "redis.vector_memory", Severity::Warning, "Vectors take more than half of maxmemory",
          "Vector indexes and sets live in memory next to the data. Lower precision (FLOAT16, int8 "
          "quantization in vector sets) or fewer dimensions leave room for the rest.");
      insight = insight_evidence(std::move(insight), "Vectors", format_size(shown));
      insight = insight_evidence(std::move(insight), "maxmemory", format_size(*report.max_memory));
      found.push_back(insight_with_view(std::move(insight), "vectors"));
    }
  }
  sort_insights(found);
  return found;
}

json::Value vectors_to_value(const VectorsReport& report) {
  json::Array indexes;
  for (const auto& index : report.indexes) {
    json::Object item;
    item.set("name", index.name);
    item.set("key_type", index.key_type);
    json::Array prefixes;
    for (const auto& prefix : index.prefixes) prefixes.push_back(prefix);
    item.set("prefixes", std::move(prefixes));
    item.set("documents", optional_value(index.documents));
    json::Array fields;
    for (const auto& field : index.vector_fields) {
      json::Object f;
      f.set("name", field.name);
      f.set("algorithm", field.algorithm);
      f.set("data_type", field.data_type);
      f.set("dimensions", optional_value(field.dimensions));
      f.set("distance", field.distance);
      json::Array parameters;
      for (const auto& [name, value] : field.parameters)
        parameters.push_back(json::Array{json::Value(name), json::Value(value)});
      f.set("parameters", std::move(parameters));
      f.set("bytes", optional_value(field.bytes));
      fields.push_back(std::move(f));
    }
    item.set("vector_fields", std::move(fields));
    json::Array others;
    for (const auto& other : index.other_fields) others.push_back(other);
    item.set("other_fields", std::move(others));
    item.set("indexing", index.indexing);
    item.set("percent_indexed", optional_value(index.percent_indexed));
    item.set("failures", index.failures);
    item.set("last_error", optional_value(index.last_error));
    item.set("last_error_key", optional_value(index.last_error_key));
    item.set("vector_bytes", optional_value(index.vector_bytes));
    item.set("total_bytes", optional_value(index.total_bytes));
    item.set("uses", optional_value(index.uses));
    indexes.push_back(std::move(item));
  }
  json::Object out;
  out.set("indexes", std::move(indexes));
  if (report.vector_sets) {
    json::Array sets;
    for (const auto& set : *report.vector_sets) {
      json::Object item;
      item.set("key", set.key);
      item.set("elements", optional_value(set.elements));
      item.set("dimensions", optional_value(set.dimensions));
      item.set("quantization", optional_value(set.quantization));
      item.set("m", optional_value(set.m));
      item.set("max_level", optional_value(set.max_level));
      item.set("bytes", optional_value(set.bytes));
      sets.push_back(std::move(item));
    }
    out.set("vector_sets", std::move(sets));
  } else {
    out.set("vector_sets", nullptr);
  }
  out.set("vector_sets_partial", report.vector_sets_partial);
  out.set("used_memory", optional_value(report.used_memory));
  out.set("max_memory", optional_value(report.max_memory));
  json::Array insights;
  for (const auto& insight : report.insights) insights.push_back(insight_to_value(insight));
  out.set("insights", std::move(insights));
  return out;
}

Result<VectorsReport> redis_vectors_view(RedisSessionState& session, bool include_vector_sets) {
  auto connection = session.connection;
  VectorsReport report;
  if (session.search_module) {
    auto list = connection->command({"FT._LIST"});
    if (!list) return fail(query_error(list.error()));
    auto names = reply_as_texts(*list);
    if (!names) return fail(query_error(names.error()));
    for (const auto& name : *names) {
      auto info = connection->command({"FT.INFO", name});
      if (!info) continue;
      report.indexes.push_back(redis_index_report(name, *info));
    }
    std::stable_sort(report.indexes.begin(), report.indexes.end(),
                     [](const SearchIndex& a, const SearchIndex& b) {
                       bool av = !a.vector_fields.empty(), bv = !b.vector_fields.empty();
                       if (av != bv) return av;
                       return a.vector_bytes.value_or(0) > b.vector_bytes.value_or(0);
                     });
  }
  if (include_vector_sets && session.vector_sets) {
    std::uint64_t cursor = 0;
    std::vector<std::string> keys;
    bool complete = false;
    for (int scans = 1;; ++scans) {
      auto reply = connection->command(
          {"SCAN", std::to_string(cursor), "COUNT", "1000", "TYPE", "vectorset"});
      if (!reply) return fail(query_error(reply.error()));
      auto scan = reply_as_scan(std::move(*reply));
      if (!scan) return fail(query_error(scan.error()));
      for (auto& key : scan->second) keys.push_back(std::move(key));
      cursor = scan->first;
      if (cursor == 0) {
        complete = true;
        break;
      }
      if (keys.size() >= kMaxVectorSets || scans >= kMaxScans) break;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() > kMaxVectorSets) keys.resize(kMaxVectorSets);
    std::vector<VectorSet> sets;
    for (const auto& key : keys) {
      VectorSet set;
      set.key = to_valid_utf8(key);
      auto vinfo = connection->command({"VINFO", key});
      RespValue info = vinfo ? std::move(*vinfo) : RespValue::null();
      set.elements = field_int(info, "size");
      set.dimensions = field_int(info, "vector-dim");
      set.quantization = field_text(info, "quant-type");
      set.m = field_int(info, "hnsw-m");
      set.max_level = field_int(info, "max-level");
      if (auto usage = connection->command({"MEMORY", "USAGE", key})) {
        if (auto bytes = reply_as_optional_int(*usage)) set.bytes = *bytes;
      }
      sets.push_back(std::move(set));
    }
    report.vector_sets = std::move(sets);
    report.vector_sets_partial = !complete;
  }
  auto info = redis_info(*connection);
  if (!info) return fail(std::move(info).error());
  report.used_memory = info_int(*info, "used_memory");
  if (auto max = info_int(*info, "maxmemory"); max && *max > 0) report.max_memory = *max;
  report.insights = redis_vector_insights(report);
  return report;
}

}  // namespace tavolk::redis
