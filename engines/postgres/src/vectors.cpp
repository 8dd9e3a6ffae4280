/*
 * Builds the pgvector report: vector columns, HNSW and IVFFlat indexes, related settings, running
 * index builds and costly searches, plus findings drawn from them. postgres_load_vectors runs the
 * queries in a fixed order and passes each row to a reader that returns a struct, or nothing when
 * a required column is NULL. Indexes are loaded before columns, because each column is matched
 * against them, and postgres_vector_insights runs last, because it reads the other parts of the
 * report. vectors_to_json then writes the finished report. The readers use column positions, so
 * each SELECT list must change together with its reader.
 */
#include "vectors.hpp"

#include <cmath>
#include <limits>

#include "tavolk/core/findings.hpp"
#include "view_support.hpp"

namespace tavolk::postgres {

// This order is the order of the settings in the report. The names also go unescaped into the
// query parameter, so they must not contain quotes or backslashes.
const VectorSettingEntry kVectorSettings[7] = {
    {"hnsw.ef_search",
     "Candidates HNSW keeps while searching. Higher finds more true neighbours, slower. Must be "
     "at least the LIMIT."},
    {"hnsw.iterative_scan",
     "With a WHERE filter, keep scanning the index until enough rows pass (pgvector 0.8)."},
    {"hnsw.max_scan_tuples", "How far an iterative HNSW scan goes before it stops."},
    {"ivfflat.probes", "Lists IVFFlat searches. Higher finds more true neighbours, slower."},
    {"ivfflat.iterative_scan",
     "With a WHERE filter, keep probing more lists until enough rows pass (pgvector 0.8)."},
    {"maintenance_work_mem",
     "Memory for building an index. An HNSW build is much faster while the graph fits."},
    {"max_parallel_maintenance_workers", "Workers that help build an index."},
};

// Casting a literal to the vector type makes the server load the extension's library in this
// session. The hnsw and ivfflat settings are registered by that library, so until then pg_settings
// may not list them. The type name is qualified with the extension's schema, so the cast does not
// depend on the search path.
std::string vector_probe_statement(std::string_view schema) {
  return "SELECT '[0]'::" + in_schema(schema, "vector");
}

// In coalesce(ic.reloptions, '{}') the braces are the literal of an empty text array.
const std::string_view kVectorIndexesQuery =
    "SELECT n.nspname::text, t.relname::text, ic.relname::text, a.attname::text,\n"
    "       am.amname::text, opc.opcname::text, coalesce(ic.reloptions, '{}'),\n"
    "       pg_relation_size(i.indexrelid), greatest(t.reltuples, 0)::int8,\n"
    "       coalesce(s.idx_scan, 0), i.indisvalid, pg_get_indexdef(i.indexrelid)\n"
    "FROM pg_index i\n"
    "JOIN pg_class ic ON ic.oid = i.indexrelid\n"
    "JOIN pg_class t ON t.oid = i.indrelid\n"
    "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
    "JOIN pg_am am ON am.oid = ic.relam\n"
    "JOIN pg_opclass opc ON opc.oid = i.indclass[0]\n"
    "LEFT JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = i.indkey[0] AND "
    "i.indkey[0] <> 0\n"
    "LEFT JOIN pg_stat_user_indexes s ON s.indexrelid = i.indexrelid\n"
    "WHERE am.amname IN ('hnsw', 'ivfflat')\n"
    "ORDER BY 8 DESC\n"
    "LIMIT 500";

// The extension's own types only: another schema may hold types of the same names.
const std::string_view kVectorColumnsQuery =
    "SELECT n.nspname::text, c.relname::text, a.attname::text, t.typname::text, a.atttypmod,\n"
    "       greatest(c.reltuples, 0)::int8, pg_total_relation_size(c.oid)\n"
    "FROM pg_attribute a\n"
    "JOIN pg_class c ON c.oid = a.attrelid\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_type t ON t.oid = a.atttypid\n"
    "WHERE t.typname IN ('vector', 'halfvec', 'sparsevec')\n"
    "AND t.typnamespace = (SELECT extnamespace FROM pg_extension WHERE extname = 'vector')\n"
    "AND c.relkind IN ('r', 'p', 'm') AND a.attnum > 0 AND NOT a.attisdropped\n"
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema')\n"
    "ORDER BY 7 DESC\n"
    "LIMIT 500";

// $1 is the array literal from settings_parameter. A name the server does not know simply gives no
// row. The setting column is a bare number for numeric settings, with its unit in a column of its
// own.
const std::string_view kVectorSettingsQuery =
    "SELECT name, setting, unit FROM pg_settings WHERE name = ANY($1)";

// The catalog row of an index built by a plain CREATE INDEX is not visible to other sessions until
// it commits. The LEFT JOINs keep such a build, coalesce gives it an empty index name, and since
// its access method is then NULL, the test on the phase text is what lets it through.
const std::string_view kIndexBuildsQuery =
    "SELECT p.pid, coalesce(ic.relname, '')::text, coalesce(t.relname, '')::text, p.phase,\n"
    "       p.tuples_done, p.tuples_total, p.blocks_done, p.blocks_total,\n"
    "       coalesce(extract(epoch FROM now() - a.query_start), 0)::float8\n"
    "FROM pg_stat_progress_create_index p\n"
    "LEFT JOIN pg_class ic ON ic.oid = p.index_relid\n"
    "LEFT JOIN pg_class t ON t.oid = p.relid\n"
    "LEFT JOIN pg_am am ON am.oid = ic.relam\n"
    "LEFT JOIN pg_stat_activity a ON a.pid = p.pid\n"
    "WHERE am.amname IN ('hnsw', 'ivfflat') OR p.phase LIKE 'building index:%'";

namespace {

// From Postgres 13 on, pg_stat_statements names its timing columns mean_exec_time and
// total_exec_time; servers below that have mean_time and total_time.
constexpr std::int32_t kExecColumnsVersion = 130000;

// HNSW and IVFFlat index vector columns up to 2,000 dimensions and halfvec up to 4,000.
constexpr std::int32_t kVectorIndexDimensions = 2000;
constexpr std::int32_t kHalfvecIndexDimensions = 4000;
// A column with this many rows and no index makes every search read the whole table.
constexpr std::int64_t kUnindexedColumnRows = 10000;
// Above a million rows, IVFFlat works best with about sqrt(rows) lists, below with rows/1000;
// a count off by more than a factor of four is worth a rebuild.
constexpr std::int64_t kIvfflatSqrtRows = 1000000;
constexpr std::int64_t kIvfflatRowsPerList = 1000;
constexpr std::int64_t kIvfflatListsFactor = 4;
// Used when an index does not name its own number of lists, both for the parameters shown and for
// the check of the list count.
constexpr std::int64_t kIvfflatDefaultLists = 100;
// Unused indexes below 10 MiB are not worth a finding.
constexpr std::int64_t kUnusedIndexBytes = 10485760;
// A vector search is slow when it averages more than 100 ms over at least 20 calls; more
// than a second is a warning.
constexpr std::int64_t kSlowSearchCalls = 20;
constexpr double kSlowSearchMs = 100;
constexpr double kSlowSearchWarningMs = 1000;

// key is the word looked up from an operator class name, distance is the name shown in the report,
// and op is the operator a query must order by to use such an index.
struct Distance {
  std::string_view key, distance, op;
};
constexpr Distance kDistances[] = {
    {"cosine", "cosine", "<=>"}, {"l2", "l2", "<->"},           {"ip", "inner product", "<#>"},
    {"l1", "l1", "<+>"},         {"hamming", "hamming", "<~>"}, {"jaccard", "jaccard", "<%>"},
};

// A whole number as written in a storage option or a setting: an optional sign, digits only,
// at least one, within 64 bits.
std::optional<std::int64_t> read_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The limit here is 2^63, one more than the largest positive value, so that the digits of
    // -9223372036854775808 get through. Testing after each digit also keeps value small enough
    // that the next multiplication cannot wrap, however long the text is.
    if (value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1)
      return std::nullopt;
  }
  // Without a minus sign 2^63 itself does not fit, so 9223372036854775808 is refused here while
  // 9223372036854775807 passes.
  if (!negative && value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  // Negated as an unsigned number, because 2^63 has no positive signed form to negate. For that
  // value 0 - 2^63 is again 2^63 in 64 unsigned bits, which converts to the smallest signed value.
  if (negative) return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(value));
  return static_cast<std::int64_t>(value);
}

// One part of a version text: an optional "+", digits only, within 32 bits; 0 otherwise.
std::uint32_t read_version_part(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the 64-bit value never comes near wrapping before an oversized
    // part is turned into 0.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Writes the names as a Postgres array literal, {"hnsw.ef_search","hnsw.iterative_scan",...},
// which the settings query receives as its single parameter.
std::string settings_parameter() {
  std::string array = "{";
  for (std::size_t i = 0; i < std::size(kVectorSettings); ++i) {
    if (i > 0) array += ',';
    array += '"';
    array += kVectorSettings[i].name;
    array += '"';
  }
  array += '}';
  return array;
}

}  // namespace

// Builds the search statistics query with the timing column names of the given server version and
// the schema that holds pg_stat_statements. The columns come out as query, calls, mean, total and
// rows, the order postgres_vector_query_row expects. Only statements of the current database whose
// text contains a distance operator are taken. In the pattern the plus sign of <+> is escaped,
// since a bare + would mean repetition.
std::string vector_queries_statement(std::int32_t server_version_num, std::string_view schema) {
  bool exec = server_version_num >= kExecColumnsVersion;
  std::string_view mean = exec ? "mean_exec_time" : "mean_time";
  std::string_view total = exec ? "total_exec_time" : "total_time";
  std::string text = "SELECT query, calls, ";
  text += mean;
  text += ", ";
  text += total;
  text +=
      ", rows\n"
      "FROM ";
  text += in_schema(schema, "pg_stat_statements");
  text +=
      "\n"
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())\n"
      "AND query ~ '<=>|<->|<#>|<\\+>|<~>|<%>'\n"
      "ORDER BY ";
  // The same column that is selected also sorts the rows, so the 20 kept are those with the most
  // total time. A slow but rarely run search can therefore fall outside the list and the findings.
  text += total;
  text += " DESC\nLIMIT 20";
  return text;
}

// Cuts the name at its last underscore and takes the last word of what remains. For
// vector_cosine_ops that is first vector_cosine, then cosine, which gives the operator <=>. A name
// without underscores is looked up whole, and a word not in kDistances gives "unknown" with an
// empty operator. The returned views point at string literals, so they outlive the argument.
std::pair<std::string_view, std::string_view> vector_opclass_distance(
    std::string_view operator_class) {
  std::string_view stem = operator_class;
  if (std::size_t cut = stem.rfind('_'); cut != std::string_view::npos) stem = stem.substr(0, cut);
  std::string_view key = stem;
  if (std::size_t cut = key.rfind('_'); cut != std::string_view::npos) key = key.substr(cut + 1);
  for (const auto& distance : kDistances)
    if (distance.key == key) return {distance.distance, distance.op};
  return {"unknown", ""};
}

// Returns the build parameters of an index in a fixed order, with the default for each one its
// storage options do not set. An hnsw index with only m=24 gives m 24 and ef_construction 64. Any
// method other than hnsw is treated as having lists.
std::vector<std::pair<std::string, std::int64_t>> vector_index_parameters(
    std::string_view method, const std::vector<std::string>& storage_options) {
  struct Parameter {
    std::string_view name;
    std::int64_t fallback;
  };
  static constexpr Parameter kHnsw[] = {{"m", 16}, {"ef_construction", 64}};
  static constexpr Parameter kOther[] = {{"lists", kIvfflatDefaultLists}};
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto add = [&](const Parameter& parameter) {
    std::int64_t value = parameter.fallback;
    for (const auto& option : storage_options) {
      std::size_t equals = option.find('=');
      // The whole name before the equals sign must match, so ef_construction=64 is not taken for
      // m.
      if (equals == std::string::npos ||
          std::string_view(option).substr(0, equals) != parameter.name)
        continue;
      // The first option with a readable number wins. An unreadable one does not end the search,
      // and if no other follows, the default stays.
      if (auto number = read_int64(std::string_view(option).substr(equals + 1))) {
        value = *number;
        break;
      }
    }
    out.emplace_back(std::string(parameter.name), value);
  };
  if (method == "hnsw") {
    for (const auto& parameter : kHnsw) add(parameter);
  } else {
    for (const auto& parameter : kOther) add(parameter);
  }
  return out;
}

// Names the indexes that serve one column, in the order of the given list. Validity is not
// considered, so an invalid index is named too.
std::vector<std::string> vector_column_indexes(std::string_view schema, std::string_view table,
                                               std::string_view column,
                                               const std::vector<vectors::Index>& indexes) {
  std::vector<std::string> names;
  for (const auto& index : indexes) {
    if (index.schema != schema || index.table != table) continue;
    // An index on an expression has no column of its own, so its definition is searched for the
    // column name instead. An index on (embedding::halfvec(3072)) is found this way for the column
    // embedding.
    bool covers =
        index.column ? *index.column == column : index.definition.find(column) != std::string::npos;
    if (covers) names.push_back(index.name);
  }
  return names;
}

// Joins a fixed entry, which has the description, with the server's row, which has the value and
// unit. A setting without a row gives nothing and is left out of the report.
std::optional<vectors::Setting> postgres_vector_setting(
    const VectorSettingEntry& entry, const std::vector<vectors::SettingRow>& rows) {
  for (const auto& row : rows) {
    if (row.name != entry.name) continue;
    return vectors::Setting{std::string(entry.name), row.value, row.unit,
                            std::string(entry.description)};
  }
  return std::nullopt;
}

Expected<std::optional<vectors::Index>, ClientError> postgres_vector_index_row(const Rows& rows,
                                                                               int row) {
  using Out = std::optional<vectors::Index>;
  // Position 3, the column name, is left out because it is NULL for an index on an expression. A
  // NULL in another position drops the index; the size and definition functions can return one
  // when the index is dropped while the query runs.
  if (any_null(rows, row, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11})) return Out();
  vectors::Index index;
  index.schema = TAVOLK_TRY(rows.text(row, 0));
  index.table = TAVOLK_TRY(rows.text(row, 1));
  index.name = TAVOLK_TRY(rows.text(row, 2));
  index.column = TAVOLK_TRY(rows.optional_text(row, 3));
  index.method = TAVOLK_TRY(rows.text(row, 4));
  index.operator_class = TAVOLK_TRY(rows.text(row, 5));
  std::vector<std::string> options = TAVOLK_TRY(rows.text_array(row, 6));
  index.size_bytes = TAVOLK_TRY(rows.int64(row, 7));
  index.table_rows = TAVOLK_TRY(rows.int64(row, 8));
  index.scans = TAVOLK_TRY(rows.int64(row, 9));
  index.valid = TAVOLK_TRY(rows.boolean(row, 10));
  index.definition = TAVOLK_TRY(rows.text(row, 11));
  // The distance and the parameters are not selected but derived from the operator class and the
  // options, so those must be read first.
  auto [distance, op] = vector_opclass_distance(index.operator_class);
  index.distance = std::string(distance);
  index.distance_operator = std::string(op);
  index.parameters = vector_index_parameters(index.method, options);
  return Out(std::move(index));
}

Expected<std::optional<vectors::Column>, ClientError> postgres_vector_column_row(
    const Rows& rows, int row, const std::vector<vectors::Index>& indexes) {
  using Out = std::optional<vectors::Column>;
  if (any_null(rows, row, {0, 1, 2, 3, 4, 5, 6})) return Out();
  vectors::Column column;
  column.schema = TAVOLK_TRY(rows.text(row, 0));
  column.table = TAVOLK_TRY(rows.text(row, 1));
  column.column = TAVOLK_TRY(rows.text(row, 2));
  column.kind = TAVOLK_TRY(rows.text(row, 3));
  std::int32_t modifier = TAVOLK_TRY(rows.int32(row, 4));
  // A column declared as vector(1536) has the type modifier 1536, while a plain vector column has
  // -1. In that case dimensions stays empty instead of showing a negative number.
  if (modifier > 0) column.dimensions = modifier;
  column.rows = TAVOLK_TRY(rows.int64(row, 5));
  column.table_bytes = TAVOLK_TRY(rows.int64(row, 6));
  // Matches only against the indexes passed in, so that list must be complete before the first
  // column is read.
  column.indexes = vector_column_indexes(column.schema, column.table, column.column, indexes);
  return Out(std::move(column));
}

Expected<std::optional<vectors::Build>, ClientError> postgres_index_build_row(const Rows& rows,
                                                                              int row) {
  using Out = std::optional<vectors::Build>;
  // The query turns missing names and a missing start time into empty text and 0, so those do not
  // drop a build here.
  if (any_null(rows, row, {0, 1, 2, 3, 4, 5, 6, 7, 8})) return Out();
  vectors::Build build;
  build.pid = TAVOLK_TRY(rows.int32(row, 0));
  build.index = TAVOLK_TRY(rows.text(row, 1));
  build.table = TAVOLK_TRY(rows.text(row, 2));
  build.phase = TAVOLK_TRY(rows.text(row, 3));
  build.tuples_done = TAVOLK_TRY(rows.int64(row, 4));
  build.tuples_total = TAVOLK_TRY(rows.int64(row, 5));
  build.blocks_done = TAVOLK_TRY(rows.int64(row, 6));
  build.blocks_total = TAVOLK_TRY(rows.int64(row, 7));
  build.seconds = TAVOLK_TRY(rows.float8(row, 8));
  return Out(std::move(build));
}

Expected<std::optional<vectors::Query>, ClientError> postgres_vector_query_row(const Rows& rows,
                                                                               int row) {
  using Out = std::optional<vectors::Query>;
  if (any_null(rows, row, {0, 1, 2, 3, 4})) return Out();
  vectors::Query query;
  query.query = TAVOLK_TRY(rows.text(row, 0));
  query.calls = TAVOLK_TRY(rows.int64(row, 1));
  query.mean_ms = TAVOLK_TRY(rows.float8(row, 2));
  query.total_ms = TAVOLK_TRY(rows.float8(row, 3));
  query.rows = TAVOLK_TRY(rows.int64(row, 4));
  return Out(std::move(query));
}

// Derives the findings from a loaded report without asking the server anything. The loops over
// indexes and columns can add one finding per item, while the checks of build memory, version and
// slow searches add at most one each. An item can appear in several findings.
std::vector<Insight> postgres_vector_insights(const vectors::Vectors& report) {
  std::vector<Insight> found;
  // Findings go through here so that each one is marked as belonging to the vectors view.
  auto add = [&](Insight insight) {
    found.push_back(insight_with_view(std::move(insight), "vectors"));
  };

  for (const auto& index : report.indexes) {
    // Only invalid indexes are reported here. The checks for list counts and unused indexes skip
    // them in turn, because advice on tuning an index that queries cannot use would be of no help.
    if (index.valid) continue;
    Insight insight = insight_with_title(
        "pgvector.invalid_index", Severity::Warning, "Vector index " + index.name + " is invalid",
        "A CREATE INDEX CONCURRENTLY failed or is still running. Postgres keeps updating the "
        "index on every write but never uses it. Drop it and build it again.");
    insight = insight_evidence_display(std::move(insight), "Index", index.name);
    insight = insight_evidence(std::move(insight), "Table", index.schema + "." + index.table);
    insight = insight_evidence(std::move(insight), "Size", format_size(index.size_bytes));
    add(std::move(insight));
  }

  for (const auto& column : report.columns) {
    // The row count is the planner's estimate, and the query raises a negative one to 0, so a
    // table that was never analyzed stays below the limit. A column whose only index is invalid is
    // not reported here either, since column.indexes names that index.
    if (column.rows < kUnindexedColumnRows || !column.indexes.empty()) continue;
    // Picks the advice, not whether there is a finding. vector(3072) is too wide for a direct
    // index, while halfvec(3072) is not. A column without declared dimensions, or of another type
    // such as sparsevec, gets the general advice.
    bool too_wide = column.dimensions &&
                    ((column.kind == "vector" && *column.dimensions > kVectorIndexDimensions) ||
                     (column.kind == "halfvec" && *column.dimensions > kHalfvecIndexDimensions));
    std::string_view detail =
        too_wide ? "Every nearest-neighbour query reads the whole table. HNSW and IVFFlat index "
                   "vector up to 2,000 dimensions, so index a halfvec cast of the column, or a "
                   "binary_quantize expression with a re-ranking query."
                 : "Every nearest-neighbour query on this column reads and compares the whole "
                   "table. An HNSW index with the operator class for the distance your queries "
                   "use makes them fast, at the cost of approximate results.";
    Insight insight =
        insight_with_title("pgvector.unindexed_column", Severity::Warning,
                           column.table + "." + column.column + " has no vector index", detail);
    insight = insight_evidence(std::move(insight), "Rows", group_thousands(column.rows));
    insight = insight_evidence(std::move(insight), "Type",
                               column.dimensions
                                   ? column.kind + "(" + std::to_string(*column.dimensions) + ")"
                                   : column.kind);
    insight = insight_evidence(std::move(insight), "Table size", format_size(column.table_bytes));
    add(std::move(insight));
  }

  for (const auto& index : report.indexes) {
    if (index.method != "ivfflat" || !index.valid) continue;
    std::int64_t lists = kIvfflatDefaultLists;
    for (const auto& [name, value] : index.parameters) {
      if (name == "lists") {
        lists = value;
        break;
      }
    }
    // At least 1, so the formulas below also work for an empty table or one without an estimate.
    std::int64_t rows = std::max<std::int64_t>(index.table_rows, 1);
    std::int64_t suggested = 0;
    // The two formulas meet at the border: a million rows give 1000 lists either way. Above it
    // 4,000,000 rows give 2000; below it 250,000 rows give 250, and fewer than 1000 rows still
    // give 1.
    if (index.table_rows > kIvfflatSqrtRows) {
      suggested = static_cast<std::int64_t>(std::sqrt(static_cast<double>(rows)));
      // The double's square root can land one off for very large counts.
      while (static_cast<__int128>(suggested) * suggested > rows) --suggested;
      while (static_cast<__int128>(suggested + 1) * (suggested + 1) <= rows) ++suggested;
    } else {
      suggested = std::max<std::int64_t>(rows / kIvfflatRowsPerList, 1);
    }
    // Widened because lists comes from a storage option and can be any 64-bit number, which times
    // four might overflow.
    __int128 wide_lists = lists;
    __int128 wide_suggested = suggested;
    // With 4,000,000 rows, 2000 lists are suggested: 100 lists are reported because 400 is below
    // 2000, but 500 are not, because 2000 is not below 2000. In the other direction 10,000 rows
    // suggest 10, and 100 lists are reported because they exceed 40.
    if (!(wide_lists * kIvfflatListsFactor < wide_suggested ||
          wide_lists > wide_suggested * kIvfflatListsFactor))
      continue;
    // Equal numbers never get this far, so lists is either too high or too low here.
    std::string_view detail =
        lists > suggested
            ? "With this many lists each one holds few rows, and a search with the default probes "
              "misses many true neighbours. Rebuild with fewer lists, or raise ivfflat.probes."
            : "With this few lists each one holds many rows, so every probe reads a lot. Rebuild "
              "with more lists: the table has grown since the index was built.";
    Insight insight =
        insight_with_title("pgvector.ivfflat_lists", Severity::Info,
                           index.name + " has " + int_to_string(lists) + " lists for " +
                               group_thousands(index.table_rows) + " rows",
                           detail);
    insight = insight_evidence_number(std::move(insight), "Lists", lists);
    insight = insight_evidence_number(std::move(insight), "Suggested", suggested);
    insight = insight_evidence(std::move(insight), "Rows", group_thousands(index.table_rows));
    add(std::move(insight));
  }

  for (const auto& index : report.indexes) {
    // An index without a statistics row counts as 0 scans, because the query replaces the missing
    // value. The size must be above 10 MiB, so an index of exactly that size is left alone.
    if (!index.valid || index.scans != 0 || index.size_bytes <= kUnusedIndexBytes) continue;
    // An operator class that is not recognized has an empty operator, which would leave a gap in
    // the sentence below.
    std::string op =
        index.distance_operator.empty() ? "the matching operator" : index.distance_operator;
    Insight insight = insight_with_title(
        "pgvector.unused_index", Severity::Info,
        "Vector index " + index.name + " has never been used",
        "No query used it since statistics were reset. Queries use it only with ORDER BY " + op +
            " and a LIMIT; another operator, a missing LIMIT or a cast skips it.");
    insight = insight_evidence_display(std::move(insight), "Index", index.name);
    insight = insight_evidence_display(std::move(insight), "Distance", index.distance);
    insight = insight_evidence(std::move(insight), "Size", format_size(index.size_bytes));
    add(std::move(insight));
  }

  for (const auto& setting : report.settings) {
    if (setting.name != "maintenance_work_mem") continue;
    // Empty when the text is not a whole number; no comparison is made then.
    std::optional<std::int64_t> kibibytes = read_int64(setting.value);
    const vectors::Index* largest = nullptr;
    // Looks at HNSW indexes only, valid or not. Among indexes of equal size the last one in the
    // list is taken.
    for (const auto& index : report.indexes)
      if (index.method == "hnsw" && (largest == nullptr || index.size_bytes >= largest->size_bytes))
        largest = &index;
    if (kibibytes && largest != nullptr) {
      // The setting is in kibibytes whatever unit text the server shows.
      __int128 memory = static_cast<__int128>(*kibibytes) * 1024;
      // A setting of 65536 is 67,108,864 bytes, or 64 MiB. An index larger than that is reported,
      // one of exactly that size is not. The size on disk stands in for the size of the graph in
      // memory.
      if (largest->size_bytes > memory) {
        // The product can lie outside 64 bits, so it is clamped to the nearest limit before it is
        // narrowed for display.
        std::int64_t shown = memory > std::numeric_limits<std::int64_t>::max()
                                 ? std::numeric_limits<std::int64_t>::max()
                             : memory < std::numeric_limits<std::int64_t>::min()
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(memory);
        Insight insight = insight_with_static_title(
            "pgvector.build_memory", Severity::Info, "HNSW indexes outgrow maintenance_work_mem",
            "When the graph no longer fits in maintenance_work_mem, pgvector builds the rest of "
            "it far more slowly. Raise it for the session before rebuilding (SET "
            "maintenance_work_mem = '\xE2\x80\xA6').");
        insight = insight_evidence(std::move(insight), "Largest HNSW index",
                                   largest->name + " (" + format_size(largest->size_bytes) + ")");
        insight = insight_evidence(std::move(insight), "maintenance_work_mem", format_size(shown));
        add(std::move(insight));
      }
    }
    // Stands outside the check, so the search ends at the first matching setting whether or not it
    // led to a finding.
    break;
  }

  // The version matters only where a vector index exists, since the missing feature concerns index
  // scans.
  if (!report.indexes.empty()) {
    std::string_view version = report.extension_version;
    std::size_t dot = version.find('.');
    // Without a dot, substr takes the whole text as the major part and minor stays 0. For 0.7.4
    // the parts are 0 and 7, with the rest ignored.
    std::uint32_t major = read_version_part(version.substr(0, dot));
    std::uint32_t minor = 0;
    if (dot != std::string_view::npos) {
      std::string_view rest = version.substr(dot + 1);
      minor = read_version_part(rest.substr(0, rest.find('.')));
    }
    // 0.7.4 is reported, while 0.8.0 and 1.0 are not. Comparing the parts as numbers matters: as
    // text, 0.10 would sort before 0.8.
    if (major == 0 && minor < 8) {
      Insight insight = insight_with_title(
          "pgvector.old_version", Severity::Info,
          "pgvector " + report.extension_version + " has no iterative index scans",
          "Before 0.8, a nearest-neighbour query with a WHERE filter can return fewer rows than "
          "its LIMIT, because the index stops after ef_search candidates. 0.8 adds "
          "hnsw.iterative_scan; ALTER EXTENSION vector UPDATE after installing it.");
      insight = insight_evidence_display(std::move(insight), "Installed", report.extension_version);
      add(std::move(insight));
    }
  }

  // Skipped when pg_stat_statements is not available, because the report then has no list of
  // queries at all.
  if (report.queries) {
    const vectors::Query* slowest = nullptr;
    for (const auto& query : *report.queries) {
      // 20 calls are enough, but the mean must be above 100 ms, so exactly 100 does not count. The
      // negated comparison also skips a mean that is not a number, which a plain <= test would let
      // through.
      if (query.calls < kSlowSearchCalls || !(query.mean_ms > kSlowSearchMs)) continue;
      // Only the slowest search is reported. On equal means the later one in the list replaces the
      // earlier. The pointer goes into the report, which is not changed here.
      if (slowest == nullptr || query.mean_ms >= slowest->mean_ms) slowest = &query;
    }
    if (slowest != nullptr) {
      // A mean of 1000 ms is still Info; only above that does it become a Warning.
      Insight insight = insight_with_title(
          "pgvector.slow_search",
          slowest->mean_ms > kSlowSearchWarningMs ? Severity::Warning : Severity::Info,
          "A vector search takes " + format_mean_time(slowest->mean_ms) + " on average",
          "Check with EXPLAIN that it uses a vector index: it needs ORDER BY with the index's "
          "operator and a LIMIT. Without them Postgres compares every row.");
      insight = insight_evidence(std::move(insight), "Query", compact_query(slowest->query));
      insight = insight_evidence(std::move(insight), "Calls", group_thousands(slowest->calls));
      insight = insight_evidence(std::move(insight), "Mean", format_mean_time(slowest->mean_ms));
      add(std::move(insight));
    }
  }

  // The checks above add findings by topic, so the order is settled once, after the last of them.
  sort_insights(found);
  return found;
}

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& text : list) out.emplace_back(text);
  return json::Value(std::move(out));
}

}  // namespace

// Writes the whole report as one object. Optional values without content are still set, as a
// default json::Value, so a reader can tell an unknown value from 0 or an empty text.
json::Value vectors_to_json(const vectors::Vectors& report) {
  json::Array columns;
  for (const auto& column : report.columns) {
    json::Object out;
    out.set("schema", column.schema);
    out.set("table", column.table);
    out.set("column", column.column);
    out.set("kind", column.kind);
    out.set("dimensions", column.dimensions ? json::Value(*column.dimensions) : json::Value());
    out.set("rows", column.rows);
    out.set("table_bytes", column.table_bytes);
    out.set("indexes", texts(column.indexes));
    columns.emplace_back(std::move(out));
  }
  json::Array indexes;
  for (const auto& index : report.indexes) {
    json::Array parameters;
    // Each parameter becomes a pair in an array, [["m",16],["ef_construction",64]], which keeps
    // the order that vector_index_parameters gave them.
    for (const auto& [name, value] : index.parameters)
      parameters.emplace_back(json::Array{json::Value(name), json::Value(value)});
    json::Object out;
    out.set("schema", index.schema);
    out.set("table", index.table);
    out.set("name", index.name);
    out.set("column", optional_text(index.column));
    out.set("method", index.method);
    out.set("operator_class", index.operator_class);
    out.set("distance", index.distance);
    out.set("operator", index.distance_operator);
    out.set("parameters", std::move(parameters));
    out.set("size_bytes", index.size_bytes);
    out.set("table_rows", index.table_rows);
    out.set("scans", index.scans);
    out.set("valid", index.valid);
    out.set("definition", index.definition);
    indexes.emplace_back(std::move(out));
  }
  json::Array settings;
  for (const auto& setting : report.settings) {
    json::Object out;
    out.set("name", setting.name);
    out.set("value", setting.value);
    out.set("unit", optional_text(setting.unit));
    out.set("description", setting.description);
    settings.emplace_back(std::move(out));
  }
  json::Array builds;
  for (const auto& build : report.builds) {
    json::Object out;
    out.set("pid", build.pid);
    out.set("index", build.index);
    out.set("table", build.table);
    out.set("phase", build.phase);
    out.set("tuples_done", build.tuples_done);
    out.set("tuples_total", build.tuples_total);
    out.set("blocks_done", build.blocks_done);
    out.set("blocks_total", build.blocks_total);
    out.set("seconds", build.seconds);
    builds.emplace_back(std::move(out));
  }
  // Stays a default value when the statistics could not be read, and becomes an array, possibly an
  // empty one, when they were read.
  json::Value queries;
  if (report.queries) {
    json::Array list;
    for (const auto& query : *report.queries) {
      json::Object out;
      out.set("query", query.query);
      out.set("calls", query.calls);
      out.set("mean_ms", query.mean_ms);
      out.set("total_ms", query.total_ms);
      out.set("rows", query.rows);
      list.emplace_back(std::move(out));
    }
    queries = json::Value(std::move(list));
  }
  json::Array insights;
  for (const auto& insight : report.insights) insights.push_back(insight_to_value(insight));
  json::Object out;
  out.set("extension_version", report.extension_version);
  out.set("columns", std::move(columns));
  out.set("indexes", std::move(indexes));
  out.set("settings", std::move(settings));
  out.set("builds", std::move(builds));
  out.set("queries", std::move(queries));
  out.set("insights", std::move(insights));
  return json::Value(std::move(out));
}

// Fills the report step by step on one connection. The capabilities supply the schemas of both
// extensions, the server version and whether pg_stat_statements can be queried.
Result<vectors::Vectors> postgres_load_vectors(PgClient& client, const Capabilities& capabilities,
                                               std::string_view extension_version) {
  // Must come before the settings query and on the same connection, because it loads the library
  // that registers the extension's settings for this session.
  TAVOLK_PG_CHECK(client.batch(vector_probe_statement(capabilities.vector_schema)));
  vectors::Vectors report;
  report.extension_version = std::string(extension_version);
  {
    // Indexes come first because the column reader below receives report.indexes. Each result
    // lives in its own block, so it goes out of scope before the next query is sent.
    Rows rows = TAVOLK_PG_TRY(client.query(kVectorIndexesQuery));
    for (int row = 0; row < rows.size(); ++row)
      if (auto index = TAVOLK_PG_TRY(postgres_vector_index_row(rows, row)))
        report.indexes.push_back(std::move(*index));
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kVectorColumnsQuery));
    for (int row = 0; row < rows.size(); ++row)
      if (auto column = TAVOLK_PG_TRY(postgres_vector_column_row(rows, row, report.indexes)))
        report.columns.push_back(std::move(*column));
  }
  {
    // The rows are collected first, because the query promises no order. The loop over
    // kVectorSettings then picks them out in the order of that table.
    Rows rows = TAVOLK_PG_TRY(client.query(kVectorSettingsQuery, {settings_parameter()}));
    std::vector<vectors::SettingRow> found;
    for (int row = 0; row < rows.size(); ++row) {
      vectors::SettingRow setting;
      setting.name = TAVOLK_PG_TRY(rows.text(row, 0));
      setting.value = TAVOLK_PG_TRY(rows.text(row, 1));
      setting.unit = TAVOLK_PG_TRY(rows.optional_text(row, 2));
      found.push_back(std::move(setting));
    }
    for (const auto& entry : kVectorSettings)
      if (auto setting = postgres_vector_setting(entry, found))
        report.settings.push_back(std::move(*setting));
  }
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kIndexBuildsQuery));
    for (int row = 0; row < rows.size(); ++row)
      if (auto build = TAVOLK_PG_TRY(postgres_index_build_row(rows, row)))
        report.builds.push_back(std::move(*build));
  }
  // Without the extension its view does not exist, so the query is not sent and report.queries
  // stays unset.
  if (capabilities.has_pg_stat_statements) {
    Rows rows = TAVOLK_PG_TRY(client.query(vector_queries_statement(
        capabilities.server_version_num, capabilities.pg_stat_statements_schema)));
    std::vector<vectors::Query> queries;
    for (int row = 0; row < rows.size(); ++row)
      if (auto query = TAVOLK_PG_TRY(postgres_vector_query_row(rows, row)))
        queries.push_back(std::move(*query));
    // Assigned even when the list is empty, which tells "no vector searches recorded" apart from
    // "no statistics available".
    report.queries = std::move(queries);
  }
  // Last, because the findings compare indexes, columns, settings, version and queries; a part
  // filled in after this would not be considered.
  report.insights = postgres_vector_insights(report);
  return report;
}

}  // namespace tavolk::postgres
