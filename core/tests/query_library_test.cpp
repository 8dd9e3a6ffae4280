#include "tavolk/core/query_library.hpp"

#include <gtest/gtest.h>

#include "profile_test_support.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using testing::FailingWriter;
using testing::slurp;
using testing::spit;
using testing::TempDir;

QueryHistory run(std::string connection, std::string input) {
  QueryHistory h;
  h.id = "caller-id";
  h.connection_id = std::move(connection);
  h.engine = EngineKind::Postgres;
  h.input = std::move(input);
  h.started_at = 1700000000000;
  h.duration_ms = 12.0;
  h.success = true;
  h.rows = 3;
  return h;
}

SavedQuery saved(std::string id, std::string name, std::optional<std::string> connection) {
  return SavedQuery{std::move(id), std::move(name), "select 1", EngineKind::Postgres,
                    std::move(connection)};
}

TEST(QueryLibraryForms, FileAndInterfaceText) {
  QueryHistory h = run("c1", "select \"x\"");
  h.id = "h1";
  h.success = false;
  h.error = "boom";
  QueryLibrary library{{h}, {saved("s1", "Mine", std::nullopt)}};

  json::Writer pretty(json::Style::Pretty);
  serialize_query_library(pretty, library);
  EXPECT_EQ(pretty.text(), R"({
  "history": [
    {
      "id": "h1",
      "connection_id": "c1",
      "engine": "postgres",
      "input": "select \"x\"",
      "started_at": 1700000000000,
      "duration_ms": 12.0,
      "success": false,
      "rows": 3,
      "error": "boom"
    }
  ],
  "saved": [
    {
      "id": "s1",
      "name": "Mine",
      "input": "select 1",
      "engine": "postgres",
      "connection_id": null
    }
  ]
})");
  json::Writer empty(json::Style::Pretty);
  serialize_query_library(empty, QueryLibrary{});
  EXPECT_EQ(empty.text(), "{\n  \"history\": [],\n  \"saved\": []\n}");

  json::Writer compact;
  serialize_saved_query(compact, saved("s1", "Mine", "c1"));
  EXPECT_EQ(
      compact.text(),
      R"({"id":"s1","name":"Mine","input":"select 1","engine":"postgres","connection_id":"c1"})");

  auto back = parse_query_library(pretty.text());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, library);
}

std::string read_file(const std::string& text) {
  auto library = parse_query_library(text);
  return library ? "ok" : library.error().to_string();
}

TEST(QueryLibraryForms, FileReadingRules) {
  const std::string entry =
      R"({"id":"h","connection_id":"c","engine":"mysql","input":"i","started_at":0,)"
      R"("duration_ms":1,"success":true,"rows":0)";
  struct Case {
    std::string text;
    const char* result;
  } cases[] = {
      {R"({"saved":[],"history":[],"other":{"x":[1]}})", "ok"},
      {"[[],[]]", "ok"},
      {R"({"history":[]})", "missing field `saved` at line 1 column 14"},
      {R"({"history":[],"saved":[],"saved":[]})", "duplicate field `saved` at line 1 column 32"},
      {R"({"history":{},"saved":[]})",
       "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"history":[)" + entry + R"(}],"saved":[]})", "ok"},
      {R"({"history":[)" + entry + R"(,"error":null}],"saved":[]})", "ok"},
      {R"({"history":[{"id":"h","connection_id":"c","engine":"mysql","input":"i",)"
       R"("started_at":0,"duration_ms":1,"success":true}],"saved":[]})",
       "missing field `rows` at line 1 column 117"},
      {R"({"history":[["h","c","mysql","i",0,1.5,true,0,null]],"saved":[]})", "ok"},
      {R"({"history":[["h","c","mysql","i",0,1.5,true,0]],"saved":[]})",
       "invalid length 8, expected struct QueryHistory with 9 elements at line 1 column 46"},
      {R"({"history":[],"saved":[{"name":"n","input":"i","engine":"redis"}]})", "ok"},
      {R"({"history":[],"saved":[{"id":"s","input":"i","engine":"redis"}]})",
       "missing field `name` at line 1 column 62"},
      {R"({"history":[],"saved":[{"name":"n","input":"i","engine":"db2"}]})",
       "unknown variant `db2`, expected one of `postgres`, `mysql`, `sqlserver`, `mongodb`, "
       "`clickhouse`, `cassandra`, `qdrant`, `opensearch`, `redis`, `vector`, `sqlite` at line 1 "
       "column 61"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_file(c.text), c.result) << c.text;
}

TEST(QueryLibraryForms, MissingIdAndConnectionReadAsEmptyAndNone) {
  auto value = json::parse(R"({"name":"n","input":"i","engine":"sqlite","extra":1})");
  ASSERT_TRUE(value);
  auto query = json::read_value<SavedQuery>(*value, read_saved_query);
  ASSERT_TRUE(query) << query.error().to_string();
  EXPECT_EQ(*query, (SavedQuery{"", "n", "i", EngineKind::Sqlite, std::nullopt}));

  auto library = parse_query_library(
      R"({"history":[{"id":"h","connection_id":"c","engine":"mysql","input":"i",)"
      R"("started_at":5,"duration_ms":2,"success":false,"rows":1}],"saved":[]})");
  ASSERT_TRUE(library);
  EXPECT_EQ(library->history.at(0).error, std::nullopt);
  EXPECT_EQ(library->history.at(0).duration_ms, 2.0);
}

struct QueryStoreFixture : ::testing::Test {
  TempDir dir;
  fs::path file = dir / "queries.json";
  int writes = 0;

  QueryStore store(QueryLibrary library = {}) {
    return QueryStore(file, std::move(library),
                      [this](const fs::path& target, std::string_view bytes) {
                        ++writes;
                        return write_file_atomic(target, bytes);
                      });
  }
  QueryLibrary on_disk() {
    auto library = load_query_library(file);
    EXPECT_TRUE(library) << core_error_display(library.error());
    return library ? *library : QueryLibrary{};
  }
};

TEST_F(QueryStoreFixture, SaveQueryNameAndInputRules) {
  QueryStore s = store();
  const std::string refusal =
      "invalid input: A name (up to 200 characters) and query text are required";
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "ü";
  struct Case {
    std::string name;
    std::string input;
    const char* stored_name;  // nullptr: refused
  } cases[] = {
      {"  Daily \t", " select 1 \n", "Daily"},
      {two_hundred, "x", two_hundred.c_str()},
      {"\u3000" + two_hundred + " ", "x", two_hundred.c_str()},
      {two_hundred + "ü", "x", nullptr},
      {" \u2003 ", "x", nullptr},
      {"Name", " \n\t", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    const QueryLibrary before = s.library();
    auto result = s.save_query_entry(SavedQuery{"", c.name, c.input, EngineKind::Mysql, "c1"});
    if (c.stored_name == nullptr) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(core_error_display(result.error()), refusal);
      EXPECT_EQ(s.library(), before);
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->name, c.stored_name);
    EXPECT_EQ(result->input, c.input);  // the input is stored untrimmed
    EXPECT_TRUE(is_lower_uuid(result->id));
    EXPECT_EQ(s.library().saved.back(), *result);
  }
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(on_disk(), s.library());
}

TEST_F(QueryStoreFixture, SaveQueryReplacesInPlaceOrAppends) {
  QueryStore s = store();
  auto first = s.save_query_entry(saved("", "First", "c1"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(s.save_query_entry(saved("", "Second", std::nullopt)));
  SavedQuery renamed = *first;
  renamed.name = "First again";
  ASSERT_TRUE(s.save_query_entry(renamed));
  ASSERT_TRUE(s.save_query_entry(saved("chosen-id", "Third", "c2")));
  ASSERT_EQ(s.library().saved.size(), 3u);
  EXPECT_EQ(s.library().saved[0], renamed);
  EXPECT_EQ(s.library().saved[1].name, "Second");
  EXPECT_EQ(s.library().saved[2].id, "chosen-id");
  EXPECT_EQ(on_disk(), s.library());
}

// 500 rewrites of a growing file: the writer keeps the last text in memory instead, so the
// test costs no disk flushes.
TEST(QueryStoreHistory, FreshIdsAndNewest500OfAllConnections) {
  std::string written;
  QueryStore s("queries.json", {}, [&](const fs::path&, std::string_view bytes) -> Result<void> {
    written = bytes;
    return {};
  });
  ASSERT_TRUE(s.record_history(run("old", "first ever")));
  for (int i = 1; i < 500; ++i) {
    ASSERT_TRUE(s.record_history(run(i % 2 ? "a" : "b", "q" + std::to_string(i))));
  }
  ASSERT_EQ(s.library().history.size(), 500u);
  EXPECT_EQ(s.library().history.back().input, "first ever");
  ASSERT_TRUE(s.record_history(run("a", "q500")));
  ASSERT_EQ(s.library().history.size(), 500u);
  EXPECT_EQ(s.library().history.front().input, "q500");
  EXPECT_EQ(s.library().history.back().input, "q1");  // "first ever" of "old" dropped

  // Two runs of the same input are two entries with their own new ids.
  ASSERT_TRUE(s.record_history(run("a", "same")));
  ASSERT_TRUE(s.record_history(run("a", "same")));
  const auto& h = s.library().history;
  EXPECT_NE(h[0].id, h[1].id);
  EXPECT_TRUE(is_lower_uuid(h[0].id));
  EXPECT_NE(h[0].id, "caller-id");
  EXPECT_EQ(parse_query_library(written).value(), s.library());
}

// A store whose writer keeps the last text in memory, and counts the writes.
struct MemoryStore {
  explicit MemoryStore(QueryLibrary library = {})
      : store("queries.json", std::move(library),
              [this](const fs::path&, std::string_view bytes) -> Result<void> {
                written = bytes;
                ++writes;
                return {};
              }) {}
  QueryStore store;
  std::string written;
  int writes = 0;
};

std::string refusal(const Result<void>& result) {
  return result ? "ok" : core_error_display(result.error());
}

const std::string kEntryTooLarge = "invalid input: " + std::string(kHistoryEntryTooLargeMessage);
const std::string kLibraryTooLarge = "invalid input: " + std::string(kQueryLibraryTooLargeMessage);

// Runs are large here, so the history is bounded by its bytes before its 500 entries.
TEST(QueryStoreHistory, LargeRunsAreBoundedInBytes) {
  MemoryStore m;
  ASSERT_TRUE(m.store.record_history(run("a", "small")));
  // An entry over 1 MiB as written is left out, and nothing is written.
  EXPECT_EQ(refusal(m.store.record_history(run("a", std::string(kHistoryEntryByteLimit, 'x')))),
            kEntryTooLarge);
  EXPECT_EQ(m.store.library().history.size(), 1u);
  EXPECT_EQ(m.writes, 1);

  // 20 runs of a million bytes: the newest that fit in 16 MiB stay.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(m.store.record_history(run("a", std::to_string(i) + std::string(1'000'000, 'q'))));
  }
  const auto& history = m.store.library().history;
  ASSERT_EQ(history.size(), 16u);
  EXPECT_TRUE(history.front().input.starts_with("19"));
  EXPECT_TRUE(history.back().input.starts_with("4"));
  EXPECT_LE(m.written.size() - 64, kHistoryByteLimit);
  EXPECT_EQ(parse_query_library(m.written).value(), m.store.library());
}

// Saved queries take what they need of the 64 MiB: the oldest history goes to make room for
// a run, never a saved query; a change that cannot fit is refused and changes nothing.
TEST(QueryStoreHistory, TheFileNeverOutgrowsItsReader) {
  QueryLibrary big;
  for (int i = 0; i < 3; ++i) {
    big.saved.push_back(SavedQuery{"s" + std::to_string(i), "Big", std::string(20 << 20, 's'),
                                   EngineKind::Postgres, std::nullopt});
  }
  MemoryStore m(big);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(m.store.record_history(run("a", std::to_string(i) + std::string(1'000'000, 'q'))));
    ASSERT_LE(m.written.size(), kSettingsDataLimit);
  }
  EXPECT_EQ(m.store.library().saved, big.saved);
  const auto& history = m.store.library().history;
  ASSERT_GE(history.size(), 1u);
  EXPECT_LT(history.size(), 10u);
  EXPECT_TRUE(history.front().input.starts_with("9"));
  EXPECT_EQ(parse_query_library(m.written).value(), m.store.library());

  const QueryLibrary before = m.store.library();
  const int writes = m.writes;
  auto saved = m.store.save_query_entry(
      SavedQuery{"", "One more", std::string(4 << 20, 'n'), EngineKind::Postgres, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(core_error_display(saved.error()), kLibraryTooLarge);
  EXPECT_EQ(m.store.library(), before);
  EXPECT_EQ(m.writes, writes);

  // Saved queries that leave no room for one more run: the run is left out.
  QueryLibrary full;
  full.saved.push_back(SavedQuery{"s", "Full", std::string(kSettingsDataLimit - 1000, 'f'),
                                  EngineKind::Postgres, std::nullopt});
  MemoryStore f(full);
  EXPECT_EQ(refusal(f.store.record_history(run("a", std::string(5000, 'q')))), kLibraryTooLarge);
  EXPECT_EQ(f.store.library(), full);
  EXPECT_EQ(f.writes, 0);
}

TEST_F(QueryStoreFixture, DeleteClearAndForgetRewriteEvenWhenNothingMatches) {
  QueryStore s = store(QueryLibrary{{run("c1", "one"), run("c2", "two"), run("c1", "three")},
                                    {saved("s1", "Own", "c1"), saved("s2", "Shared", std::nullopt),
                                     saved("s3", "Other", "c2"), saved("s1", "Own twin", "c1")}});

  ASSERT_TRUE(s.delete_query_entry("nothing"));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(on_disk(), s.library());
  ASSERT_TRUE(s.delete_query_entry("s1"));
  EXPECT_EQ(s.library().saved.size(), 2u);
  EXPECT_EQ(s.library().history.size(), 3u);

  ASSERT_TRUE(s.clear_history("c2"));
  EXPECT_EQ(s.library().history.size(), 2u);
  EXPECT_EQ(s.library().saved.size(), 2u);  // saved queries of c2 stay

  ASSERT_TRUE(s.save_query_entry(saved("s4", "Own again", "c1")));
  ASSERT_TRUE(s.forget_connection_queries("c1"));
  EXPECT_TRUE(s.library().history.empty());
  ASSERT_EQ(s.library().saved.size(), 2u);
  EXPECT_EQ(s.library().saved[0].name, "Shared");
  EXPECT_EQ(s.library().saved[1].name, "Other");
  ASSERT_TRUE(s.clear_history("unknown"));
  EXPECT_EQ(on_disk(), s.library());
}

template <class T>
Result<void> without_value(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return {};
}

TEST(QueryStoreWriteFailure, NothingChangesInMemoryOrOnDisk) {
  TempDir dir;
  const fs::path file = dir / "queries.json";
  const QueryLibrary library{{run("c1", "one")}, {saved("s1", "Own", "c1")}};
  QueryStore writer_store(file, library);
  ASSERT_TRUE(writer_store.save_query_library(library));
  const std::string before = slurp(file);

  int calls = 0;
  QueryStore s(file, library, FailingWriter{&calls});
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> operations = {
      {"record", [&] { return s.record_history(run("c1", "two")); }},
      {"save", [&] { return without_value(s.save_query_entry(saved("", "New", "c1"))); }},
      {"delete", [&] { return s.delete_query_entry("s1"); }},
      {"clear", [&] { return s.clear_history("c1"); }},
      {"forget", [&] { return s.forget_connection_queries("c1"); }},
  };
  for (const auto& [what, operation] : operations) {
    auto result = operation();
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Storage) << what;
    EXPECT_EQ(s.library(), library) << what;
    EXPECT_EQ(slurp(file), before) << what;
  }
  EXPECT_EQ(calls, 5);
}

TEST(LoadQueryLibrary, MissingCorruptAndUnwritable) {
  TempDir dir;
  auto missing = load_query_library(dir / "queries.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, QueryLibrary{});

  spit(dir / "queries.json", R"({"history":[]})");
  auto corrupt = load_query_library(dir / "queries.json");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(core_error_display(corrupt.error()),
            "corrupt queries.json: missing field `saved` at line 1 column 14");

  // The real writer into a "folder" that is a regular file.
  spit(dir / "profile", "x");
  QueryStore s(dir / "profile" / "queries.json", {});
  auto recorded = s.record_history(run("c", "q"));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(s.library().history.empty());
}

}  // namespace
}  // namespace tavolk
