/*
 * Two statements feed this report: one reads the user indexes with their statistics, the other the
 * foreign keys without a supporting index. Each index row becomes an Index for the report and an
 * IndexShape for comparison, kept in two vectors that must stay in step by position. Once the
 * listed rows are read, the indexes are judged against each other in memory, so an index beyond
 * the row limit plays no part. The foreign keys are judged by the server inside their own
 * statement. The result leaves as one JSON object.
 */
#include "indexes.hpp"

#include <algorithm>

#include "view_support.hpp"

namespace tavolk::postgres {

// postgres_index_row reads these columns by position, 0 to 15, so a change here needs the same
// change there. ORDER BY counts from 1, so 6 is the size that the reader knows as column 5. LIMIT
// is kIndexesLimit plus one, and the two must change together.
const std::string_view kIndexesQuery =
    "SELECT s.schemaname::text, s.relname::text, s.indexrelname::text, "
    "pg_get_indexdef(s.indexrelid),\n"
    "am.amname::text, pg_relation_size(s.indexrelid), s.idx_scan, s.idx_tup_read, "
    "s.idx_tup_fetch,\n"
    "i.indisunique, i.indisprimary, i.indisvalid,\n"
    "i.indrelid, string_to_array(i.indkey::text, ' ')::int2[], string_to_array(i.indclass::text, "
    "' '),\n"
    "i.indexprs IS NULL AND i.indpred IS NULL\n"
    "FROM pg_stat_user_indexes s\n"
    "JOIN pg_index i ON i.indexrelid = s.indexrelid\n"
    "JOIN pg_class ic ON ic.oid = s.indexrelid\n"
    "JOIN pg_am am ON am.oid = ic.relam\n"
    "ORDER BY 6 DESC, 1, 2, 3\n"
    "LIMIT 2001\n";

// The slice takes as many leading index columns as the key has, and containment both ways makes
// the order irrelevant. For a key on columns {3,1}, an index on 1,3,5 gives {1,3} and supports it;
// one on 1,5,3 gives {1,5} and does not. The trip through text matters: indkey counts from 0,
// while string_to_array yields an array from 1, as the slice expects. WITH ORDINALITY keeps the
// column names in the constraint's order.
const std::string_view kForeignKeysQuery =
    "SELECT c.conrelid::regclass::text, c.conname::text, c.confrelid::regclass::text,\n"
    "ARRAY(SELECT a.attname::text\n"
    "FROM unnest(c.conkey) WITH ORDINALITY k(attnum, n)\n"
    "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum\n"
    "ORDER BY k.n),\n"
    "coalesce(s.n_live_tup, 0)\n"
    "FROM pg_constraint c\n"
    "JOIN pg_stat_user_tables s ON s.relid = c.conrelid\n"
    "WHERE c.contype = 'f'\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM pg_index i\n"
    "WHERE i.indrelid = c.conrelid AND i.indpred IS NULL\n"
    "AND (string_to_array(i.indkey::text, ' ')::int2[])[1:cardinality(c.conkey)] @> c.conkey\n"
    "AND (string_to_array(i.indkey::text, ' ')::int2[])[1:cardinality(c.conkey)] <@ c.conkey)\n"
    "ORDER BY 5 DESC, 1, 2\n";

// These names go into the JSON report. The final return is reached only by a value outside the
// enumerators.
std::string_view index_issue_name(IndexIssue issue) {
  switch (issue) {
    case IndexIssue::Invalid: return "invalid";
    case IndexIssue::Duplicate: return "duplicate";
    case IndexIssue::Redundant: return "redundant";
    case IndexIssue::Unused: return "unused";
  }
  return "unused";
}

namespace {

// The cheap tests first: validity, the plain flags and the table before any text or list.
bool comparable(const Index& y, const IndexShape& sx, const IndexShape& sy) {
  // Validity is asked of Y alone because postgres_index_issues has already settled an invalid X.
  // Both must be plain: an expression has column number 0 in the key list, so two different
  // expressions would look equal, and a partial index holds only some of the rows.
  return y.valid && sx.plain && sy.plain && sx.table_oid == sy.table_oid;
}

// Uniqueness is left out on purpose of the comparison: a unique and an ordinary index on the same
// columns still match, and outranks then keeps the unique one.
bool identical(const Index& x, const IndexShape& sx, const Index& y, const IndexShape& sy) {
  return comparable(y, sx, sy) && x.method == y.method && sx.key_columns == sy.key_columns &&
         sx.operator_classes == sy.operator_classes;
}

// Whether the identical index Y is the one to keep rather than X: primary, then unique,
// then more scans, then the smaller name (byte order, a prefix before its extensions).
bool outranks(const Index& y, const Index& x) {
  // Each test decides only when the two differ. With equal flags and scans, orders_a_idx is kept
  // over orders_a_idx1. Identical indexes share a table and so a schema, where names are unique,
  // so exactly one of the two outranks the other and a group never loses its last member as a
  // duplicate.
  if (y.primary != x.primary) return y.primary;
  if (y.unique != x.unique) return y.unique;
  if (y.scans != x.scans) return y.scans > x.scans;
  return x.name > y.name;
}

// The size test must come first: this form of std::equal reads as many elements from `longer` as
// `prefix` has.
template <class T>
bool starts_with(const std::vector<T>& longer, const std::vector<T>& prefix) {
  return prefix.size() <= longer.size() && std::equal(prefix.begin(), prefix.end(), longer.begin());
}

// X on columns {2} is redundant to Y on {2,5}, but X on {5} is not, since a btree is searched from
// its leading columns. X must be strictly shorter, which leaves equal lists to the duplicate rule.
// A unique X is exempt because the longer index does not enforce its uniqueness.
bool redundant_to(const Index& x, const IndexShape& sx, const Index& y, const IndexShape& sy) {
  return comparable(y, sx, sy) && x.method == y.method && x.method == "btree" && !x.unique &&
         sx.key_columns.size() < sy.key_columns.size() &&
         starts_with(sy.key_columns, sx.key_columns) &&
         starts_with(sy.operator_classes, sx.operator_classes);
}

}  // namespace

// An index gets one issue at most, and the order of the steps is the precedence: invalid,
// duplicate, redundant, unused. `covered_by` names the first match in list order, which may itself
// be marked: {1} can point to {1,2} while that one points to {1,2,3}.
void postgres_index_issues(std::vector<Index>& indexes, const std::vector<IndexShape>& shapes) {
  const std::size_t count = std::min(indexes.size(), shapes.size());
  for (std::size_t x = 0; x < count; ++x) {
    Index& index = indexes[x];
    if (!index.valid) {
      index.issue = IndexIssue::Invalid;
      continue;
    }
    for (std::size_t y = 0; y < count && !index.issue; ++y) {
      if (y == x || !identical(index, shapes[x], indexes[y], shapes[y])) continue;
      // An identical index that does not outrank this one leaves it unmarked, and the search goes
      // on, as a third copy may still outrank it.
      if (outranks(indexes[y], index)) {
        index.issue = IndexIssue::Duplicate;
        index.covered_by = indexes[y].name;
      }
    }
    for (std::size_t y = 0; y < count && !index.issue; ++y) {
      if (y == x || !redundant_to(index, shapes[x], indexes[y], shapes[y])) continue;
      index.issue = IndexIssue::Redundant;
      index.covered_by = indexes[y].name;
    }
    // Unique and primary indexes enforce a constraint even if no query ever scans them, so zero
    // scans does not make them unused.
    if (!index.issue && index.scans == 0 && !index.unique && !index.primary)
      index.issue = IndexIssue::Unused;
  }
}

// There are three outcomes: an error, nothing for a row to skip, or the pair. The null check
// leaves out columns 6 to 8, the counters, because a NULL there has a meaning of its own below.
Expected<std::optional<std::pair<Index, IndexShape>>, ClientError> postgres_index_row(
    const Rows& rows, int row) {
  using Out = std::optional<std::pair<Index, IndexShape>>;
  if (any_null(rows, row, {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15})) return Out();
  Index index;
  index.schema = TAVOLK_TRY(rows.text(row, 0));
  index.table = TAVOLK_TRY(rows.text(row, 1));
  index.name = TAVOLK_TRY(rows.text(row, 2));
  index.definition = TAVOLK_TRY(rows.text(row, 3));
  index.method = TAVOLK_TRY(rows.text(row, 4));
  index.size_bytes = TAVOLK_TRY(rows.int64(row, 5));
  // A counter that is NULL reads as 0, so such an index can be marked unused.
  index.scans = TAVOLK_TRY(rows.optional_int64(row, 6)).value_or(0);
  index.tuples_read = TAVOLK_TRY(rows.optional_int64(row, 7)).value_or(0);
  index.tuples_fetched = TAVOLK_TRY(rows.optional_int64(row, 8)).value_or(0);
  index.unique = TAVOLK_TRY(rows.boolean(row, 9));
  index.primary = TAVOLK_TRY(rows.boolean(row, 10));
  index.valid = TAVOLK_TRY(rows.boolean(row, 11));
  IndexShape shape;
  shape.table_oid = TAVOLK_TRY(rows.oid(row, 12));
  shape.key_columns = TAVOLK_TRY(rows.int16_array(row, 13));
  shape.operator_classes = TAVOLK_TRY(rows.text_array(row, 14));
  shape.plain = TAVOLK_TRY(rows.boolean(row, 15));
  return Out(std::pair(std::move(index), std::move(shape)));
}

Expected<std::optional<ForeignKey>, ClientError> postgres_foreign_key_row(const Rows& rows,
                                                                          int row) {
  if (any_null(rows, row, {0, 1, 2, 3, 4})) return std::optional<ForeignKey>();
  ForeignKey key;
  key.table = TAVOLK_TRY(rows.text(row, 0));
  key.constraint = TAVOLK_TRY(rows.text(row, 1));
  key.references = TAVOLK_TRY(rows.text(row, 2));
  key.columns = TAVOLK_TRY(rows.text_array(row, 3));
  key.table_rows = TAVOLK_TRY(rows.int64(row, 4));
  return std::optional<ForeignKey>(std::move(key));
}

// Rows that come back as nothing are skipped, so the list may be shorter than the result; the
// server's order is kept.
Result<std::vector<ForeignKey>> postgres_unindexed_foreign_keys(PgClient& client) {
  Rows rows = TAVOLK_PG_TRY(client.query(kForeignKeysQuery));
  std::vector<ForeignKey> keys;
  keys.reserve(static_cast<std::size_t>(rows.size()));
  for (int row = 0; row < rows.size(); ++row) {
    auto key = TAVOLK_PG_TRY(postgres_foreign_key_row(rows, row));
    if (key) keys.push_back(std::move(*key));
  }
  return keys;
}

namespace {

json::Value texts_to_json(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return json::Value(std::move(out));
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// Each key is written even without a value: `issue` and `covered_by` become JSON null, so the
// object's form does not vary.
json::Value index_to_json(const Index& index) {
  json::Object out;
  out.set("schema", index.schema);
  out.set("table", index.table);
  out.set("name", index.name);
  out.set("definition", index.definition);
  out.set("method", index.method);
  out.set("size_bytes", index.size_bytes);
  out.set("scans", index.scans);
  out.set("tuples_read", index.tuples_read);
  out.set("tuples_fetched", index.tuples_fetched);
  out.set("unique", index.unique);
  out.set("primary", index.primary);
  out.set("valid", index.valid);
  out.set("issue", index.issue ? json::Value(index_issue_name(*index.issue)) : json::Value());
  out.set("covered_by", optional_text(index.covered_by));
  return json::Value(std::move(out));
}

json::Value foreign_key_to_json(const ForeignKey& key) {
  json::Object out;
  out.set("table", key.table);
  out.set("constraint", key.constraint);
  out.set("columns", texts_to_json(key.columns));
  out.set("references", key.references);
  out.set("table_rows", key.table_rows);
  return json::Value(std::move(out));
}

}  // namespace

// `truncated` speaks of the index list alone; the foreign-key statement has no limit.
json::Value indexes_to_json(const Indexes& report) {
  json::Array indexes;
  indexes.reserve(report.indexes.size());
  for (const auto& index : report.indexes) indexes.push_back(index_to_json(index));
  json::Array keys;
  keys.reserve(report.unindexed_foreign_keys.size());
  for (const auto& key : report.unindexed_foreign_keys) keys.push_back(foreign_key_to_json(key));
  json::Object out;
  out.set("indexes", std::move(indexes));
  out.set("unindexed_foreign_keys", std::move(keys));
  out.set("truncated", report.truncated);
  return json::Value(std::move(out));
}

Result<json::Value> postgres_load_indexes(PgClient& client) {
  Rows rows = TAVOLK_PG_TRY(client.query(kIndexesQuery));
  Indexes report;
  // The one more row the query asks for only tells that the list stopped at its limit.
  report.truncated = rows.size() > kIndexesLimit;
  // With 2001 rows, `truncated` is set and 2000 are listed; with exactly 2000, the list is
  // complete and the flag stays false.
  const int listed = std::min(rows.size(), kIndexesLimit);
  std::vector<IndexShape> shapes;
  report.indexes.reserve(static_cast<std::size_t>(listed));
  shapes.reserve(static_cast<std::size_t>(listed));
  for (int row = 0; row < listed; ++row) {
    auto read = TAVOLK_PG_TRY(postgres_index_row(rows, row));
    // A skipped row must add to neither vector, or the later shapes would sit beside the wrong
    // indexes.
    if (!read) continue;
    report.indexes.push_back(std::move(read->first));
    shapes.push_back(std::move(read->second));
  }
  // This has to wait until the loop ends, since an index may be covered by one that comes later in
  // the list.
  postgres_index_issues(report.indexes, shapes);
  report.unindexed_foreign_keys = TAVOLK_TRY(postgres_unindexed_foreign_keys(client));
  return indexes_to_json(report);
}

}  // namespace tavolk::postgres
