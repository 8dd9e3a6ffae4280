#include "overview.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "rows.hpp"
#include "session.hpp"
#include "sizes.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/paths.hpp"

namespace tavolk::sqlite {

namespace {

// 1,048,576 bytes, typed as 64-bit so that the products below are computed in 64 bits.
constexpr std::int64_t kMebibyte = std::int64_t{1} << 20;

// Rule thresholds; every bound is exclusive (a value equal to it does not qualify).
constexpr std::int64_t kFreelistBytes = kMebibyte;
// Byte size and ratio must both be exceeded: a tiny file that is half empty and a huge file with a
// few free megabytes both stay quiet.
constexpr double kFreelistRatio = 0.1;
constexpr std::int64_t kFreelistWarningBytes = 10 * kMebibyte;
constexpr double kFreelistWarningRatio = 0.25;
constexpr std::uint64_t kWalLargeBytes = 64 * kMebibyte;
constexpr std::uint64_t kRollbackJournalFileBytes = 10 * kMebibyte;
constexpr std::int64_t kNotAnalyzedRows = 10000;

// Fails when the answer is not an SQLite integer; nothing is converted.
Result<std::int64_t> read_integer(Connection& connection, std::string_view sql) {
  return sqlite_single_integer(connection.handle(), sql);
}

// The text is returned as its own string, so it outlives the statement, which ends with this
// function.
Result<std::string> read_text(Connection& connection, std::string_view sql) {
  Query query = TAVOLK_TRY(Query::prepare(connection.handle(), sql));
  TAVOLK_CHECK(query.first());
  return query.text(0);
}

// Changes only A to Z, independent of the locale; the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// With 4096-byte pages and 10,000 pages in the file, 3,000 free pages are 12,288,000 bytes and a
// ratio of 0.3, which passes both warning bounds. 2,000 free pages (8,192,000 bytes, 0.2) give
// Info, and 1,000 give nothing because a ratio of 0.1 is not above the bound.
std::optional<Insight> freelist_rule(const Overview& overview) {
  std::int64_t free = overview.freelist_count * overview.page_size;
  // The divisor is at least 1, so a database with no pages yet does not divide by zero.
  double pages = overview.page_count < 2 ? 1.0 : static_cast<double>(overview.page_count);
  double ratio = static_cast<double>(overview.freelist_count) / pages;
  if (!(free > kFreelistBytes && ratio > kFreelistRatio)) return std::nullopt;
  Severity severity = free > kFreelistWarningBytes && ratio > kFreelistWarningRatio
                          ? Severity::Warning
                          : Severity::Info;
  std::string_view detail =
      overview.auto_vacuum == "incremental"
          ? "Deleted data left pages SQLite reuses but never returns to the disk. PRAGMA "
            "incremental_vacuum gives them back without rewriting the file."
          : "Deleted data left pages SQLite reuses but never returns to the disk. VACUUM "
            "rewrites the file without them; it needs as much free disk as the database and "
            "locks it while it runs.";
  Insight insight =
      insight_with_title("sqlite.freelist", severity,
                         format_fixed(ratio * 100, 0) + "% of the file is free pages", detail);
  insight = insight_evidence(std::move(insight), "Free", format_size(free));
  insight = insight_evidence(std::move(insight), "File",
                             format_size(static_cast<std::int64_t>(overview.file_bytes)));
  insight = insight_evidence_display(std::move(insight), "auto_vacuum", overview.auto_vacuum);
  return insight_with_view(std::move(insight), "pragmas");
}

// The log must exceed both 64 MiB and half the database. Beside a 200 MiB database, a 90 MiB log
// is over the first bound but not over 100 MiB, so there is no finding; a 101 MiB log gives the
// warning. An absent log size also means no finding.
std::optional<Insight> wal_rule(const Overview& overview) {
  if (!overview.wal_bytes || *overview.wal_bytes <= kWalLargeBytes ||
      *overview.wal_bytes <= overview.file_bytes / 2) {
    return std::nullopt;
  }
  Insight insight = insight_with_static_title(
      "sqlite.wal_large", Severity::Warning, "The write-ahead log keeps growing",
      "Checkpoints copy the log back into the database, but only up to the oldest open read "
      "transaction. A reader that never finishes, or a long-lived connection inside a "
      "transaction, keeps the log growing and slows every read.");
  insight = insight_evidence(std::move(insight), "WAL",
                             format_size(static_cast<std::int64_t>(*overview.wal_bytes)));
  insight = insight_evidence(std::move(insight), "Database",
                             format_size(static_cast<std::int64_t>(overview.file_bytes)));
  return insight_with_view(std::move(insight), "pragmas");
}

// The comparison is case-sensitive and relies on sqlite_load_overview having lowered the mode. The
// modes off and memory are left out along with wal since neither keeps a rollback journal on disk;
// delete, truncate and persist remain.
std::optional<Insight> rollback_journal_rule(const Overview& overview) {
  const std::string& mode = overview.journal_mode;
  if (mode == "wal" || mode == "off" || mode == "memory") return std::nullopt;
  if (overview.file_bytes <= kRollbackJournalFileBytes) return std::nullopt;
  Insight insight = insight_with_title(
      "sqlite.rollback_journal", Severity::Info, "The database uses the " + mode + " journal",
      "In rollback-journal mode a write blocks every reader and a reader blocks writes. WAL "
      "mode lets readers and one writer work at the same time; PRAGMA journal_mode = WAL "
      "switches it for good.");
  insight = insight_evidence_display(std::move(insight), "journal_mode", mode);
  return insight_with_view(std::move(insight), "pragmas");
}

// One finding stands for all the keys: the title carries the count and the evidence names just the
// first in analysis order.
std::optional<Insight> unindexed_foreign_keys_rule(const SchemaAnalysis& analysis) {
  const auto& keys = analysis.unindexed_foreign_keys;
  if (keys.empty()) return std::nullopt;
  std::size_t n = keys.size();
  Insight insight = insight_with_title(
      "sqlite.unindexed_foreign_keys", Severity::Info,
      std::to_string(n) + " foreign key" + (n == 1 ? "" : "s") + " without an index",
      "Deleting or updating a referenced row makes SQLite scan the whole referencing table to "
      "check it, and joins on the key scan it too. An index on the key columns fixes both.");
  // Safe to take the front here because an empty list has already returned.
  const ForeignKey& first = keys.front();
  insight = insight_evidence(
      std::move(insight), "First",
      first.table + "(" + join_texts(first.columns, ", ") + ") \u2192 " + first.references);
  return insight_with_view(std::move(insight), "indexes");
}

// An index counts as redundant when the schema analysis has set its issue; this rule compares no
// columns itself.
std::optional<Insight> redundant_indexes_rule(const SchemaAnalysis& analysis) {
  // Pointers into the analysis, which the caller keeps alive and unchanged for the whole call.
  std::vector<const Index*> flagged;
  for (const Index& index : analysis.indexes) {
    if (index.issue) flagged.push_back(&index);
  }
  if (flagged.empty()) return std::nullopt;
  auto n = static_cast<std::int64_t>(flagged.size());
  // The issue can be dereferenced unchecked because only indexes that have one were collected.
  auto duplicates = static_cast<std::int64_t>(
      std::count_if(flagged.begin(), flagged.end(),
                    [](const Index* index) { return *index->issue == "duplicate"; }));
  Insight insight = insight_with_title(
      "sqlite.redundant_indexes", Severity::Info,
      std::to_string(n) + " index" + (n == 1 ? "" : "es") + " another one already covers",
      "Every write updates them, and the file carries them, yet lookups use the wider index "
      "anyway.");
  insight = insight_evidence_number(std::move(insight), "Duplicates", duplicates);
  // Whatever is not a duplicate is reported as a prefix: 5 flagged indexes with 2 duplicates show
  // 3 here. A new kind of issue would be counted as a prefix too, unless this line changes.
  insight =
      insight_evidence_number(std::move(insight), "Prefixes of another index", n - duplicates);
  const Index& first = *flagged.front();
  insight = insight_evidence(std::move(insight), "First",
                             first.name + " (covered by " + first.covered_by.value_or("?") + ")");
  return insight_with_view(std::move(insight), "indexes");
}

// Looks at the largest known row count. Tables without a count are skipped, and if none has one
// the value stays 0 and no finding follows. A table of exactly 10,000 rows is still quiet; 10,001
// rows without statistics is reported.
std::optional<Insight> not_analyzed_rule(const SchemaAnalysis& analysis) {
  std::int64_t largest = 0;
  bool any = false;
  for (const Table& table : analysis.tables) {
    if (!table.rows) continue;
    // The first known count replaces the initial 0; later ones only raise it.
    largest = any ? std::max(largest, *table.rows) : *table.rows;
    any = true;
  }
  if (analysis.analyzed || largest <= kNotAnalyzedRows) return std::nullopt;
  Insight insight = insight_with_static_title(
      "sqlite.not_analyzed", Severity::Info, "The query planner has no statistics",
      "Without ANALYZE (sqlite_stat1), SQLite guesses how selective each index is and can pick "
      "a poor one on large tables. Run ANALYZE once, or PRAGMA optimize when connections "
      "close.");
  insight = insight_evidence(std::move(insight), "Largest table", int_to_string(largest) + " rows");
  return insight_with_view(std::move(insight), "tables");
}

// Keeps an unknown count distinct from a real 0 by answering with a default-constructed value.
json::Value optional_count(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace

// Each value is read by its own statement, and the first failure returns at once, dropping the
// values already read. The journal mode is passed on as answered; lowering it is left to
// sqlite_load_overview.
Result<OverviewPragmas> sqlite_overview_pragmas(Connection& connection) {
  OverviewPragmas pragmas;
  pragmas.page_size = TAVOLK_TRY(read_integer(connection, "PRAGMA page_size"));
  pragmas.page_count = TAVOLK_TRY(read_integer(connection, "PRAGMA page_count"));
  pragmas.freelist_count = TAVOLK_TRY(read_integer(connection, "PRAGMA freelist_count"));
  pragmas.journal_mode = TAVOLK_TRY(read_text(connection, "PRAGMA journal_mode"));
  pragmas.auto_vacuum = TAVOLK_TRY(read_integer(connection, "PRAGMA auto_vacuum"));
  pragmas.encoding = TAVOLK_TRY(read_text(connection, "PRAGMA encoding"));
  pragmas.user_version = TAVOLK_TRY(read_integer(connection, "PRAGMA user_version"));
  pragmas.sqlite_version = TAVOLK_TRY(read_text(connection, "SELECT sqlite_version()"));
  return pragmas;
}

// The spelling "incremental" matters beyond display: freelist_rule compares against it to choose
// its advice.
std::string sqlite_auto_vacuum_word(std::int64_t auto_vacuum) {
  if (auto_vacuum == 1) return "full";
  if (auto_vacuum == 2) return "incremental";
  return "none";
}

// Tables are ranked by their total footprint: 100 bytes with 50 bytes of indexes comes before 120
// bytes with none. A table without a size is left out, while a missing index size counts as 0.
std::vector<Largest> sqlite_largest_tables(const std::vector<Table>& tables) {
  std::vector<Largest> largest;
  for (const Table& table : tables) {
    if (!table.bytes) continue;
    largest.push_back({table.name, *table.bytes, table.index_bytes.value_or(0), table.rows});
  }
  // Stable, so tables with equal totals keep their analysis order and the list does not shuffle
  // between identical loads.
  std::stable_sort(largest.begin(), largest.end(), [](const Largest& a, const Largest& b) {
    return a.bytes + a.index_bytes > b.bytes + b.index_bytes;
  });
  // The guard keeps resize from growing the list: with 3 tables it would otherwise append 5 blank
  // entries.
  if (largest.size() > kLargestTables) largest.resize(kLargestTables);
  return largest;
}

std::vector<Insight> sqlite_overview_insights(const Overview& overview,
                                              const SchemaAnalysis& analysis) {
  std::vector<Insight> insights;
  // The loop variable is a copy of the list's element, since elements of an initializer list are
  // const; moving out of the copy is therefore fine.
  for (std::optional<Insight> found :
       {freelist_rule(overview), wal_rule(overview), rollback_journal_rule(overview),
        unindexed_foreign_keys_rule(analysis), redundant_indexes_rule(analysis),
        not_analyzed_rule(analysis)}) {
    if (found) insights.push_back(std::move(*found));
  }
  sort_insights(insights);
  return insights;
}

// An unreadable main file length becomes 0, while a missing log length stays absent, so the report
// can tell "no log size" from an empty log.
Result<Overview> sqlite_load_overview(SqliteSession& session) {
  Overview overview;
  FileFacts file = sqlite_file_facts(session.path());
  FileFacts wal = sqlite_file_facts(sqlite_wal_path(session.path()));
  overview.file_bytes = file.length.value_or(0);
  overview.wal_bytes = wal.length;
  if (file.modified) {
    auto age = std::chrono::system_clock::now() - *file.modified;
    // A last-write time in the future (a clock that was wrong, a copied file) has no age.
    if (age >= decltype(age)::zero()) {
      // Seconds with their fraction: an age of 1,500 ms becomes 1.5.
      overview.modified_seconds = std::chrono::duration<double>(age).count();
    }
  }

  OverviewPragmas pragmas = TAVOLK_TRY(session.with_view_connection(
      [](Connection& connection) { return sqlite_overview_pragmas(connection); }));
  SchemaAnalysis analysis = TAVOLK_TRY(sqlite_schema_view(session, SchemaUse::Overview));

  overview.path = display_path(session.path());
  overview.sqlite_version = std::move(pragmas.sqlite_version);
  overview.page_size = pragmas.page_size;
  overview.page_count = pragmas.page_count;
  overview.freelist_count = pragmas.freelist_count;
  // Must happen before the findings are computed, because rollback_journal_rule matches lower-case
  // names.
  overview.journal_mode = lower_ascii(std::move(pragmas.journal_mode));
  overview.auto_vacuum = sqlite_auto_vacuum_word(pragmas.auto_vacuum);
  overview.encoding = std::move(pragmas.encoding);
  overview.user_version = pragmas.user_version;
  overview.tables = analysis.tables.size();
  overview.indexes = analysis.indexes.size();
  overview.views = analysis.views;
  overview.triggers = analysis.triggers;
  overview.analyzed = analysis.analyzed;
  overview.largest = sqlite_largest_tables(analysis.tables);
  // Comes last: the rules read the file sizes, page counts, journal mode and auto-vacuum word
  // assigned above.
  overview.insights = sqlite_overview_insights(overview, analysis);
  return overview;
}

// Every key is written whatever is known, so a reader can rely on the same set of keys; absent
// sizes, ages and row counts get a default-constructed value.
json::Value sqlite_overview_to_value(const Overview& overview) {
  json::Array largest;
  largest.reserve(overview.largest.size());
  for (const Largest& table : overview.largest) {
    json::Object entry;
    entry.set("name", table.name);
    entry.set("bytes", table.bytes);
    entry.set("index_bytes", table.index_bytes);
    entry.set("rows", optional_count(table.rows));
    largest.emplace_back(std::move(entry));
  }
  json::Array insights;
  insights.reserve(overview.insights.size());
  for (const Insight& insight : overview.insights) insights.push_back(insight_to_value(insight));

  json::Object out;
  out.set("path", overview.path);
  out.set("file_bytes", overview.file_bytes);
  out.set("wal_bytes", overview.wal_bytes ? json::Value(*overview.wal_bytes) : json::Value());
  out.set("modified_seconds",
          overview.modified_seconds ? json::Value(*overview.modified_seconds) : json::Value());
  out.set("sqlite_version", overview.sqlite_version);
  out.set("page_size", overview.page_size);
  out.set("page_count", overview.page_count);
  out.set("freelist_count", overview.freelist_count);
  out.set("journal_mode", overview.journal_mode);
  out.set("auto_vacuum", overview.auto_vacuum);
  out.set("encoding", overview.encoding);
  out.set("user_version", overview.user_version);
  out.set("tables", overview.tables);
  out.set("indexes", overview.indexes);
  out.set("views", overview.views);
  out.set("triggers", overview.triggers);
  out.set("analyzed", overview.analyzed);
  out.set("largest", std::move(largest));
  out.set("insights", std::move(insights));
  return out;
}

}  // namespace tavolk::sqlite
