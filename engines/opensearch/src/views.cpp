#include "views.hpp"

#include "console.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::opensearch {
namespace {

std::vector<std::string> split_columns(std::string_view columns) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = columns.find(',', start);
    names.emplace_back(columns.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value insight_json(const Insight& insight) {
  return insight_to_value(insight);
}

Result<json::Value> overview(ViewContext& context) {
  json::Array warnings;
  // The health document is passed on as the server sent it, but its tree (up to eight times its
  // text) is not held while the index listing is read into a tree of its own: only its compact
  // text is kept, and read again once the listing (which keeps no tree) is done.
  std::optional<std::string> health_text;
  {
    Result<json::Value> fetched = context.request({"_cluster", "health"}, {{"timeout", "5s"}});
    if (context.expired) return fetched;
    if (fetched) {
      health_text = json::write(*fetched);
    } else {
      warnings.emplace_back("Cluster health unavailable: " + core_error_display(fetched.error()));
    }
  }  // The health answer's tree ends here.
  json::Value indices;
  json::Value partial;
  Result<json::Object> listing = opensearch_list_indices(context);
  if (context.expired) return fail(std::move(listing).error());
  if (listing) {
    indices = *listing->find("row_count");
    partial = *listing->find("truncated");
  } else {
    warnings.emplace_back("Index diagnostics unavailable: " + core_error_display(listing.error()) +
                          ". You can still enter an index in Documents or Search console.");
  }
  json::Value health;
  if (health_text) {
    // Our own text of a document that was read within these limits: it reads back.
    if (auto read = json::parse(*health_text, json::kDataDepth)) health = std::move(*read);
    std::string().swap(*health_text);
  }

  json::Array insights;
  const json::Value* status = health.find("status");
  if (status != nullptr && status->is_string() &&
      (status->as_string() == "yellow" || status->as_string() == "red")) {
    bool red = status->as_string() == "red";
    Insight finding = insight_with_static_title(
        "opensearch.cluster_health", red ? Severity::Critical : Severity::Warning,
        red ? "Some primary shards are unavailable" : "Some replica shards are unassigned",
        "Inspect shard allocation. A single-node demo with replicas can be yellow; red can make "
        "data unavailable.");
    const json::Value* unassigned = health.find("unassigned_shards");
    finding = insight_evidence(std::move(finding), "status", json::write(*status));
    finding = insight_evidence(std::move(finding), "unassigned shards",
                               unassigned != nullptr ? json::write(*unassigned) : "null");
    insights.push_back(insight_json(insight_with_view(std::move(finding), "shards")));
  }

  const auto& scope = context.session.index_scope();
  json::Object report;
  report.set("health", std::move(health));
  report.set("indices", std::move(indices));
  report.set("indices_partial", std::move(partial));
  report.set("scope", text_or_null(scope));
  report.set("warnings", json::Value(std::move(warnings)));
  report.set("insights", json::Value(std::move(insights)));
  return json::Value(std::move(report));
}

Result<json::Value> mappings(ViewContext& context, const json::Value& params) {
  std::string index = TAVOLK_TRY(opensearch_view_index(context.session, params));
  json::Value response = TAVOLK_TRY(context.request({index, "_mapping"}, {}));
  if (!response.is_object()) return fail(CoreError::query("Unexpected OpenSearch response"));
  std::vector<Row> rows;
  for (const auto& [name, document] : response.as_object()) {
    const json::Value* mapping = document.find("mappings");
    const json::Value* properties = mapping == nullptr ? nullptr : mapping->find("properties");
    opensearch_flatten_mapping(name, "", properties, rows, 0);
  }
  bool truncated = rows.size() > kMaxMappingRows;
  if (truncated) rows.resize(kMaxMappingRows);
  return json::Value(
      opensearch_result_table({"index", "field", "type", "details"}, std::move(rows), truncated));
}

Result<json::Value> documents(ViewContext& context, const json::Value& params) {
  std::string index = TAVOLK_TRY(opensearch_view_index(context.session, params));
  const json::Value* from = params.find("from");
  json::Object request;
  request.set("index", json::Value(index));
  request.set("size", json::Value(std::uint64_t{50}));
  request.set("from", from != nullptr ? *from : json::Value(std::uint64_t{0}));
  request.set("sort", json::Value(json::Array{json::Value("_doc")}));
  SearchRequest checked = TAVOLK_TRY(opensearch_check_search(
      json::write(json::Value(std::move(request))), context.session.index_scope()));
  auto searched = opensearch_search(context.session.client(), checked.index, checked.body,
                                    RequestControl{nullptr, context.deadline});
  if (!searched) {
    if (searched.error().stop == RequestFailure::Stop::Deadline) context.expired = true;
    return fail(std::move(searched).error().error);
  }
  return json::Value(std::move(*searched));
}

// The access view's evidence is bounded whatever the roles hold: one text per write
// permission of a role's cluster list and one per index permission entry (its write actions
// together, with its patterns once), at most kMaxEvidenceTexts of them, each part of a text cut
// to a length of its own. What is cut or left out is said inside the texts.
constexpr std::size_t kMaxEvidenceTexts = 64;
constexpr std::size_t kRoleBytes = 256;
constexpr std::size_t kActionBytes = 512;
constexpr std::size_t kPatternBytes = 1024;

// `text` whole when it fits in `limit` bytes; otherwise its start, cut at a character boundary,
// and how many bytes were left out.
std::string within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size() - cut) +
         " more bytes)";
}

// The entry's write actions, joined by ", " as far as they fit, then how many more there are.
std::string actions_text(const std::vector<std::string_view>& actions) {
  std::string out;
  std::size_t shown = 0;
  for (std::string_view action : actions) {
    const std::size_t more = (shown == 0 ? 0 : 2) + action.size();
    if (shown > 0 && out.size() + more > kActionBytes) break;
    if (shown > 0) out += ", ";
    out += shown == 0 ? within(action, kActionBytes) : std::string(action);
    ++shown;
  }
  if (shown < actions.size())
    out += " and " + std::to_string(actions.size() - shown) + " more write actions";
  return out;
}

// The compact JSON of an entry's "index_patterns" (null when absent); an array's patterns as
// far as they fit, then how many more there are.
std::string patterns_text(const json::Value* patterns) {
  if (patterns == nullptr) return "null";
  if (!patterns->is_array()) return within(json::write(*patterns), kPatternBytes);
  const json::Array& list = patterns->as_array();
  std::string out = "[";
  std::size_t shown = 0;
  for (const json::Value& pattern : list) {
    const std::string text = json::write(pattern);
    if (shown > 0 && out.size() + 1 + text.size() + 1 > kPatternBytes) break;
    if (shown > 0) out += ",";
    out += shown == 0 ? within(text, kPatternBytes) : text;
    ++shown;
  }
  out += "]";
  if (shown < list.size()) out += " and " + std::to_string(list.size() - shown) + " more patterns";
  return out;
}

// The evidence texts of the roles examined so far, and how many findings found no place.
struct Evidence {
  json::Array texts;
  std::size_t left_out = 0;

  // Whether a finding still has a place; counts it among those left out when not.
  bool room() {
    if (texts.size() < kMaxEvidenceTexts) return true;
    ++left_out;
    return false;
  }
  bool empty() const { return texts.empty(); }
};

void add_write_findings(const std::string& role, const json::Value* definition,
                        Evidence& evidence) {
  if (definition == nullptr) return;
  const std::string name = within(role, kRoleBytes);
  if (const json::Value* cluster = definition->find("cluster_permissions");
      cluster != nullptr && cluster->is_array()) {
    for (const json::Value& permission : cluster->as_array()) {
      if (permission.is_string() && opensearch_is_write_action(permission.as_string())) {
        if (evidence.room())
          evidence.texts.emplace_back(name + ": " + within(permission.as_string(), kActionBytes));
      }
    }
  }
  const json::Value* index = definition->find("index_permissions");
  if (index == nullptr || !index->is_array()) return;
  std::vector<std::string_view> actions;
  for (const json::Value& entry : index->as_array()) {
    const json::Value* allowed = entry.find("allowed_actions");
    if (allowed == nullptr || !allowed->is_array()) continue;
    actions.clear();
    for (const json::Value& action : allowed->as_array())
      if (action.is_string() && opensearch_is_write_action(action.as_string()))
        actions.push_back(action.as_string());
    if (actions.empty()) continue;
    if (evidence.room())
      evidence.texts.emplace_back(name + ": " + actions_text(actions) + " on " +
                                  patterns_text(entry.find("index_patterns")));
  }
}

Result<json::Value> access(ViewContext& context) {
  json::Array notes;
  notes.emplace_back(
      "Safe Mode limits requests sent by Tavolk. It does not revoke database permissions. Use a "
      "dedicated account with read-only grants.");
  json::Array roles;
  Evidence evidence;
  Result<json::Value> account = context.request({"_plugins", "_security", "authinfo"}, {});
  if (context.expired) return account;
  if (!account) {
    notes.emplace_back("Security role information is unavailable for this endpoint or account.");
  } else if (const json::Value* listed = account->find("roles");
             listed != nullptr && listed->is_array()) {
    std::size_t examined = 0;
    for (const json::Value& name : listed->as_array()) {
      if (!name.is_string()) continue;
      if (examined == kMaxAccessRoles) break;
      ++examined;
      const std::string role(name.as_string());
      roles.emplace_back(role);
      Result<json::Value> definition =
          context.request({"_plugins", "_security", "api", "roles", role}, {});
      if (context.expired) return definition;
      // A role the account may not read says nothing either way.
      if (!definition) continue;
      add_write_findings(role, definition->find(role), evidence);
    }
  }
  if (evidence.left_out > 0)
    evidence.texts.emplace_back(std::to_string(evidence.left_out) +
                                (evidence.left_out == 1
                                     ? " more write or administrative permission is"
                                     : " more write or administrative permissions are") +
                                " not listed here.");
  notes.emplace_back(
      evidence.empty()
          ? "Write privileges could not be ruled out. Role visibility, custom action groups, "
            "aliases and external authorization can prevent a complete check; ask your "
            "administrator to verify grants."
          : "Write or administrative privileges were found in visible roles. Prefer a dedicated "
            "read-only account for production.");
  json::Object report;
  report.set("write_access", json::Value(evidence.empty() ? "unknown" : "detected"));
  report.set("roles", json::Value(std::move(roles)));
  report.set("evidence", json::Value(std::move(evidence.texts)));
  report.set("notes", json::Value(std::move(notes)));
  return json::Value(std::move(report));
}

}  // namespace

Result<json::Value> ViewContext::request(const PathSegments& path, const QueryPairs& query,
                                         const json::Object* body) {
  auto sent =
      opensearch_send(session.client(), path, query, body, RequestControl{nullptr, deadline});
  if (!sent) {
    if (sent.error().stop == RequestFailure::Stop::Deadline) expired = true;
    return fail(std::move(sent).error().error);
  }
  return std::move(*sent);
}

Result<json::Object> opensearch_cat_table(ViewContext& context, const PathSegments& path,
                                          std::string_view columns, const QueryPairs& extra) {
  QueryPairs query = {{"format", "json"}, {"h", std::string(columns)}};
  query.insert(query.end(), extra.begin(), extra.end());
  json::Value response = TAVOLK_TRY(context.request(path, query));
  if (!response.is_array()) return fail(CoreError::query("Unexpected OpenSearch response"));
  std::vector<std::string> names = split_columns(columns);
  const json::Array& lines = response.as_array();
  std::vector<Row> rows;
  for (std::size_t i = 0; i < lines.size() && i < kMaxCatRows; ++i) {
    Row row;
    row.reserve(names.size());
    for (const std::string& name : names) row.push_back(opensearch_cell_text(lines[i].find(name)));
    rows.push_back(std::move(row));
  }
  return opensearch_result_table(names, std::move(rows), lines.size() > kMaxCatRows);
}

Result<json::Object> opensearch_list_indices(ViewContext& context) {
  const auto& scope = context.session.index_scope();
  PathSegments path = {"_cat", "indices"};
  if (scope) path.push_back(*scope);
  json::Object table = TAVOLK_TRY(
      opensearch_cat_table(context, path, "index,health,status,docs.count,store.size,pri,rep",
                           {{"bytes", "b"}, {"s", "index"}, {"expand_wildcards", "open"}}));
  json::Array kept;
  json::Array names;
  for (json::Value& row : table.find("rows")->as_array()) {
    const json::Value& name = row.as_array().front();
    if (!name.is_string() || !opensearch_check_index(name.as_string())) continue;
    names.push_back(name);
    kept.push_back(std::move(row));
  }
  table.set("row_count", json::Value(static_cast<std::uint64_t>(kept.size())));
  table.set("rows", json::Value(std::move(kept)));
  table.set("names", json::Value(std::move(names)));
  table.set("scope", text_or_null(scope));
  return table;
}

void opensearch_flatten_mapping(const std::string& index, const std::string& prefix,
                                const json::Value* properties, std::vector<Row>& rows, int depth) {
  if (rows.size() > kMaxMappingRows) return;
  if (depth > kMaxMappingDepth) {
    rows.push_back(Row{index, prefix, std::string("nested mapping limit"), std::nullopt});
    return;
  }
  if (properties == nullptr || !properties->is_object()) return;
  for (const auto& [name, definition] : properties->as_object()) {
    if (rows.size() > kMaxMappingRows) return;
    std::string path = prefix.empty() ? std::string(name) : prefix + "." + name;
    std::optional<std::string> type = opensearch_cell_text(definition.find("type"));
    json::Object details;
    if (definition.is_object()) {
      for (const auto& [key, value] : definition.as_object()) {
        if (key != "properties" && key != "fields") details.set(key, value);
      }
    }
    rows.push_back(Row{index, path, type ? std::move(type) : std::string("object"),
                       json::write(json::Value(std::move(details)))});
    opensearch_flatten_mapping(index, path, definition.find("properties"), rows, depth + 1);
    opensearch_flatten_mapping(index, path, definition.find("fields"), rows, depth + 1);
  }
}

bool opensearch_is_write_action(std::string_view name) {
  static constexpr std::string_view kWriteNames[] = {
      "*",
      "crud",
      "write",
      "index",
      "delete",
      "manage",
      "cluster:*",
      "indices:*",
      "cluster_all",
      "indices_all",
      "cluster:admin/*",
      "indices:admin/*",
      "indices:admin/open",
      "indices:admin/close",
      "indices:admin/create",
      "indices:admin/delete",
      "indices:admin/aliases",
      "indices:admin/mapping/put",
      "cluster:admin/settings/update",
      "indices:admin/settings/update",
  };
  for (std::string_view write : kWriteNames) {
    if (name == write) return true;
  }
  return name.starts_with("indices:data/write/");
}

Result<json::Value> opensearch_view_body(ViewContext& context, const std::string& id,
                                         const json::Value& params) {
  if (id == "overview") return overview(context);
  if (id == "indices") return json::Value(TAVOLK_TRY(opensearch_list_indices(context)));
  if (id == "mappings") return mappings(context, params);
  if (id == "documents") return documents(context, params);
  if (id == "shards") {
    std::string index = TAVOLK_TRY(opensearch_view_index(context.session, params));
    return json::Value(TAVOLK_TRY(opensearch_cat_table(context, {"_cat", "shards", index},
                                                       "index,shard,prirep,state,docs,store,node",
                                                       {{"bytes", "b"}})));
  }
  if (id == "nodes") {
    return json::Value(TAVOLK_TRY(
        opensearch_cat_table(context, {"_cat", "nodes"},
                             "name,version,node.role,master,cpu,heap.percent,ram.percent", {})));
  }
  if (id == "access") return access(context);
  return fail(CoreError::unknown_view(id));
}

}  // namespace tavolk::opensearch
