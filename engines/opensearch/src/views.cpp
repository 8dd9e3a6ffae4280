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

constexpr std::string_view kIndexColumns = "index,health,status,docs.count,store.size,pri,rep";

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// `text` as a JSON string, or null.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::append_quoted(out, *text);
  else
    out += "null";
}

// The overview is written as text while each answer's tree is held, so that no tree is held
// beside another and no text twice: the health document goes into the answer as the server
// sent it (its compact text) while its tree is held, and the finding's evidence, the compact
// text of its "unassigned_shards" member, is copied from that text once the tree is gone.
Result<std::string> overview(ViewContext& context) {
  std::vector<std::string> warnings;
  std::string out = "{\"health\":";
  // Where the health's "unassigned_shards" text lies in `out`, when a finding quotes it.
  struct Quoted {
    std::size_t from = 0, length = 0;
  };
  std::optional<bool> red;  // a finding: red or yellow
  std::optional<Quoted> unassigned;
  {
    Result<json::Value> fetched = context.request({"_cluster", "health"}, {{"timeout", "5s"}});
    if (context.expired) return fail(std::move(fetched).error());
    if (!fetched) {
      warnings.push_back("Cluster health unavailable: " + core_error_display(fetched.error()));
      out += "null";
    } else {
      const json::Value& health = *fetched;
      const json::Value* status = health.find("status");
      if (status != nullptr && status->is_string() &&
          (status->as_string() == "yellow" || status->as_string() == "red"))
        red = status->as_string() == "red";
      if (!health.is_object()) {
        json::write_to(out, health);
      } else {
        // The writer's compact object, member by member, to see where the evidence lies.
        out += '{';
        bool first = true;
        for (const json::Member& member : health.as_object()) {
          if (!first) out += ',';
          first = false;
          json::append_quoted(out, member.first);
          out += ':';
          const std::size_t from = out.size();
          json::write_to(out, member.second);
          if (red && member.first == "unassigned_shards")
            unassigned = Quoted{from, out.size() - from};
        }
        out += '}';
      }
    }
  }  // The health answer's tree ends here, before the listing's is read.
  Result<IndexCount> listing = opensearch_count_indices(context);
  if (context.expired) return fail(std::move(listing).error());
  if (listing) {
    out += ",\"indices\":";
    json::append_unsigned(out, listing->rows);
    out += listing->truncated ? ",\"indices_partial\":true" : ",\"indices_partial\":false";
  } else {
    warnings.push_back("Index diagnostics unavailable: " + core_error_display(listing.error()) +
                       ". You can still enter an index in Documents or Search console.");
    out += ",\"indices\":null,\"indices_partial\":null";
  }
  out += ",\"scope\":";
  append_optional(out, context.session.index_scope());
  out += ",\"warnings\":[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, warnings[i]);
  }
  out += "],\"insights\":[";
  if (red) {
    Insight finding = insight_with_static_title(
        "opensearch.cluster_health", *red ? Severity::Critical : Severity::Warning,
        *red ? "Some primary shards are unavailable" : "Some replica shards are unassigned",
        "Inspect shard allocation. A single-node demo with replicas can be yellow; red can make "
        "data unavailable.");
    finding = insight_evidence(std::move(finding), "status", *red ? "\"red\"" : "\"yellow\"");
    // The evidence's value is written below, from the health's text.
    finding = insight_evidence(std::move(finding), "unassigned shards", "");
    const std::string text =
        json::write(insight_to_value(insight_with_view(std::move(finding), "shards")));
    constexpr std::string_view kPlace = R"(["unassigned shards",""])";
    const std::size_t place = text.rfind(kPlace) + kPlace.size() - 3;  // its opening quote
    out.append(text, 0, place);
    if (unassigned)
      append_quoted_copy(out, unassigned->from, unassigned->length);
    else
      out += "\"null\"";
    out.append(text, place + 2);
  }
  out += "]}";
  return out;
}

// The mapping walk's rows written straight into the answer's text from the response's tree, as
// the walk meets them: no path, index name or definition is copied into a row of its own first.
// A row repeats its index name and every ancestor's name, so the text can be the product of two
// server lists; rows stop being written once the text would pass its bound (or the request's
// budget), and the table says it is cut.
class MappingRows {
 public:
  MappingRows(std::string& out, std::size_t bound) : out_(out), bound_(bound) {}

  void walk(std::string_view index, const json::Value* properties, int depth) {
    if (stopped()) return;
    if (depth > kMaxMappingDepth) {
      add(index, nullptr);
      return;
    }
    if (properties == nullptr || !properties->is_object()) return;
    for (const json::Member& member : properties->as_object()) {
      if (stopped()) return;
      path_.push_back(member.first.view());
      add(index, &member.second);
      walk(index, member.second.find("properties"), depth + 1);
      walk(index, member.second.find("fields"), depth + 1);
      path_.pop_back();
    }
  }

  std::size_t written() const { return written_; }
  // At least one row more than are shown was met, or the text reached its bound.
  bool truncated() const { return stopped(); }

 private:
  // The walk gives up once one row beyond the shown ones is counted, or once the text is cut.
  bool stopped() const { return collected_ > kMaxMappingRows || cut_; }

  // One row: [index, path, type, details] of a field's `definition`, or the depth limit's row
  // [index, path, "nested mapping limit", null] when there is none.
  void add(std::string_view index, const json::Value* definition) {
    ++collected_;
    if (collected_ > kMaxMappingRows) return;
    try {
      row_.clear();
      row_ += written_ == 0 ? "[" : ",[";
      json::append_quoted(row_, index);
      row_ += ',';
      append_path();
      row_ += ',';
      const json::Value* type = definition != nullptr ? definition->find("type") : nullptr;
      if (definition == nullptr)
        row_ += "\"nested mapping limit\"";
      else if (type == nullptr || type->is_null())
        row_ += "\"object\"";
      else
        append_cell(row_, type, text_);
      row_ += ',';
      if (definition == nullptr)
        row_ += "null";
      else
        append_details(*definition);
      row_ += ']';
      if (out_.size() + row_.size() > bound_) {
        cut_ = true;
        return;
      }
      // The text grows in steps of its own, never past its bound.
      if (out_.capacity() < out_.size() + row_.size())
        out_.reserve(std::min(bound_, std::max(2 * out_.capacity(), out_.size() + row_.size())));
      out_ += row_;
      ++written_;
    } catch (const BudgetExceeded&) {
      // What the row took is given back; the table ends with the rows before it.
      std::string().swap(row_);
      std::string().swap(text_);
      cut_ = true;
    }
  }

  // The field's path, its names joined by ".", as one JSON string.
  void append_path() {
    row_ += '"';
    for (std::size_t i = 0; i < path_.size(); ++i) {
      const std::size_t at = row_.size();
      json::append_quoted(row_, path_[i]);
      row_.pop_back();
      // The name's opening quote becomes the dot before it; the first name's goes.
      if (i > 0)
        row_[at] = '.';
      else
        row_.erase(at, 1);
    }
    row_ += '"';
  }

  // The definition's compact JSON without "properties" and "fields", as a JSON string; {} for
  // a definition that is not an object.
  void append_details(const json::Value& definition) {
    text_ = "{";
    if (definition.is_object()) {
      bool first = true;
      for (const json::Member& member : definition.as_object()) {
        if (member.first == "properties" || member.first == "fields") continue;
        if (!first) text_ += ',';
        first = false;
        json::append_quoted(text_, member.first);
        text_ += ':';
        json::write_to(text_, member.second);
      }
    }
    text_ += '}';
    json::append_quoted(row_, text_);
  }

  std::string& out_;
  const std::size_t bound_;
  std::string row_;                     // the row being written, reused
  std::string text_;                    // a cell's JSON text on its way into the row, reused
  std::vector<std::string_view> path_;  // the names down to the field walked, in the tree
  std::size_t collected_ = 0;           // rows met, as the walk counts them
  std::size_t written_ = 0;
  bool cut_ = false;
};

Result<std::string> mappings(ViewContext& context, const json::Value& params) {
  std::string index = TAVOLK_TRY(opensearch_view_index(context.session, params));
  // Read through const access only: the tree is walked where it lies.
  const json::Value response = TAVOLK_TRY(context.request({index, "_mapping"}, {}));
  if (!response.is_object()) return fail(CoreError::query("Unexpected OpenSearch response"));
  // The head is written last, once the rows are counted: its place is kept for the longest
  // count, and what it does not fill is taken off the front.
  constexpr std::string_view kHead =
      R"({"columns":["index","field","type","details"],"row_count":)";
  constexpr std::size_t kCountDigits = 4;  // of kMaxMappingRows
  constexpr std::string_view kRowsKey = R"(,"rows":[)";
  const std::size_t head_room = kHead.size() + kCountDigits + kRowsKey.size();
  std::string out(head_room, ' ');
  MappingRows rows(out, kMappingAnswerCaps * context.session.client().limits.max_body_bytes);
  for (const json::Member& member : response.as_object()) {
    const json::Value* mapping = member.second.find("mappings");
    rows.walk(member.first.view(), mapping == nullptr ? nullptr : mapping->find("properties"), 0);
  }
  std::string head(kHead);
  json::append_unsigned(head, rows.written());
  head += kRowsKey;
  out.replace(head_room - head.size(), head.size(), head);
  out.erase(0, head_room - head.size());
  out += rows.truncated() ? R"(],"truncated":true})" : R"(],"truncated":false})";
  return out;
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
  // The roles to examine, taken out of the account's answer, whose tree is not held beside the
  // roles' own.
  std::vector<std::string> examined;
  {
    Result<json::Value> account = context.request({"_plugins", "_security", "authinfo"}, {});
    if (context.expired) return account;
    if (!account) {
      notes.emplace_back("Security role information is unavailable for this endpoint or account.");
    } else if (const json::Value* listed = account->find("roles");
               listed != nullptr && listed->is_array()) {
      for (const json::Value& name : listed->as_array()) {
        if (!name.is_string()) continue;
        if (examined.size() == kMaxAccessRoles) break;
        examined.emplace_back(name.as_string());
      }
    }
  }
  for (const std::string& role : examined) {
    roles.emplace_back(role);
    Result<json::Value> definition =
        context.request({"_plugins", "_security", "api", "roles", role}, {});
    if (context.expired) return definition;
    // A role the account may not read says nothing either way.
    if (!definition) continue;
    add_write_findings(role, definition->find(role), evidence);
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

Result<IndexCount> opensearch_count_indices(ViewContext& context) {
  const auto& scope = context.session.index_scope();
  PathSegments path = {"_cat", "indices"};
  if (scope) path.push_back(*scope);
  const QueryPairs query = {{"format", "json"},
                            {"h", std::string(kIndexColumns)},
                            {"bytes", "b"},
                            {"s", "index"},
                            {"expand_wildcards", "open"}};
  const json::Value response = TAVOLK_TRY(context.request(path, query));
  if (!response.is_array()) return fail(CoreError::query("Unexpected OpenSearch response"));
  const json::Array& lines = response.as_array();
  IndexCount count;
  for (std::size_t i = 0; i < lines.size() && i < kMaxCatRows; ++i) {
    const json::Value* name = lines[i].find("index");
    if (name != nullptr && name->is_string() && opensearch_check_index(name->as_string()))
      ++count.rows;
  }
  count.truncated = lines.size() > kMaxCatRows;
  return count;
}

Result<json::Object> opensearch_list_indices(ViewContext& context) {
  const auto& scope = context.session.index_scope();
  PathSegments path = {"_cat", "indices"};
  if (scope) path.push_back(*scope);
  json::Object table = TAVOLK_TRY(
      opensearch_cat_table(context, path, kIndexColumns,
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

Result<std::string> opensearch_view_body(ViewContext& context, const std::string& id,
                                         const json::Value& params) {
  if (id == "overview") return overview(context);
  if (id == "mappings") return mappings(context, params);
  Result<json::Value> report = opensearch_view_value(context, id, params);
  if (!report) return fail(std::move(report).error());
  return json::write(*report);
}

Result<json::Value> opensearch_view_value(ViewContext& context, const std::string& id,
                                          const json::Value& params) {
  if (id == "indices") return json::Value(TAVOLK_TRY(opensearch_list_indices(context)));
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
