/*
 * Exercises connection validation, lookup by id, reading of organization entries, and a store that
 * keeps a connection list in memory and in a JSON file. Small builders produce records that pass
 * validation, and table rows then spoil chosen fields to pin which error is reported. Store tests
 * seed a file in a temporary folder, run an operation, and compare the returned error, the list in
 * memory and the file on disk. Writers are injected so that writes can be counted or made to fail.
 * The last tests use real files, links and killed child processes to check that a save either
 * replaces the whole file or leaves the old one.
 */
#include "tavolk/core/connection_store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <random>

#include "profile_test_support.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using testing::FailingWriter;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The baseline record passes validation as it is, so a case fails just for what it changes. An
// empty id asks upsert_connection to create one.
ConnectionConfig postgres(std::string id, std::string name = "Main") {
  ConnectionConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.engine = EngineKind::Postgres;
  c.host = "db.example";
  c.port = 5432;
  return c;
}

// Starts from the Postgres record and adds the login and database that validation demands for SQL
// Server. Clearing either one makes the record invalid.
ConnectionConfig sqlserver() {
  ConnectionConfig c = postgres("s");
  c.engine = EngineKind::Sqlserver;
  c.port = 1433;
  c.username = "sa";
  c.database = "master";
  return c;
}

// Keeps the host and port inherited from the Postgres record. Cases that need them missing must
// clear them explicitly.
ConnectionConfig sqlite() {
  ConnectionConfig c = postgres("f");
  c.engine = EngineKind::Sqlite;
  c.path = "~/data.db";
  return c;
}

SshConfig ssh(std::string host, std::uint16_t port, std::string user, SshAuth auth) {
  return SshConfig{std::move(host), port, std::move(user), std::move(auth)};
}

// Folds both outcomes into one string, so a table row can state success and failure in the same
// column.
std::string validate(const ConnectionConfig& c) {
  auto checked = connection_validate(c);
  return checked ? "ok" : core_error_display(checked.error());
}

// Rows with several faults pin the order of the checks. The blank-name row also has an empty host,
// port 0 and a CA file without TLS, yet the name message is the one expected. Reordering the
// checks in connection_validate would fail such rows even if every rule still existed.
TEST(ConnectionValidate, FirstFailingCheckWins) {
  const SshAuth password{SshAuth::Method::Password, ""};
  const SshAuth agent{SshAuth::Method::Agent, ""};
  const SshAuth key_without_path{SshAuth::Method::Key, " "};
  // Takes the record by value and returns the changed copy, so rows cannot affect each other.
  auto with = [](ConnectionConfig c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    ConnectionConfig config;
    const char* message;  // after "invalid input: "; "ok" for valid
  } cases[] = {
      {"complete postgres", postgres("p"), "ok"},
      {"blank name beats everything",
       with(postgres("p"),
            [](auto& c) {
              // U+3000 is the ideographic space. The blank test must know Unicode spaces, since an
              // ASCII-only trim would leave a character here and accept the name.
              c.name = " \u3000 ";
              c.host = "";
              c.port = 0;
              c.tls_ca_file = "ca.pem";
            }),
       "name is required"},
      {"blank CA file skips the CA rules",
       with(postgres("p"), [](auto& c) { c.tls_ca_file = " \t"; }), "ok"},
      {"CA without TLS comes first", with(postgres("p"), [](auto& c) { c.tls_ca_file = "ca.pem"; }),
       "A CA certificate requires TLS to be enabled"},
      {"CA on an engine without custom CA support",
       with(postgres("p"),
            [](auto& c) {
              // TLS is switched on so that the earlier "requires TLS" rule passes and the engine
              // rule is the one that answers.
              c.tls_ca_file = "ca.pem";
              c.tls = TlsMode::Require;
            }),
       "Custom CA certificates are supported for SQL Server, MongoDB, ClickHouse, Cassandra, "
       "Qdrant and OpenSearch"},
      {"CA on MongoDB with TLS",
       with(postgres("p"),
            [](auto& c) {
              c.engine = EngineKind::Mongodb;
              c.tls_ca_file = "ca.pem";
              c.tls = TlsMode::Require;
            }),
       "ok"},
      {"file engine needs only its file",
       with(sqlite(),
            [&](auto& c) {
              // Host, port and every SSH field are invalid here, yet the record is accepted: for a
              // file engine the network and tunnel checks are skipped.
              c.host = "";
              c.port = 0;
              c.ssh = ssh("", 0, "", key_without_path);
            }),
       "ok"},
      {"CA rule comes before the file rule", with(sqlite(), [](auto& c) { c.tls_ca_file = "ca"; }),
       "A CA certificate requires TLS to be enabled"},
      {"blank database file", with(sqlite(), [](auto& c) { c.path = " "; }),
       "database file is required"},
      {"absent vector file",
       with(sqlite(),
            [](auto& c) {
              // An absent path counts the same as a blank one. The empty host must not be
              // reported, because this engine is file-based like Sqlite.
              c.engine = EngineKind::Vector;
              c.path.reset();
              c.host = "";
            }),
       "database file is required"},
      {"Unicode-blank host", with(postgres("p"), [](auto& c) { c.host = "\u2003\u00a0"; }),
       "host is required"},
      {"port 0", with(postgres("p"), [](auto& c) { c.port = 0; }),
       "port must be between 1 and 65535"},
      {"complete SQL Server", sqlserver(), "ok"},
      {"SQL Server without database", with(sqlserver(), [](auto& c) { c.database.reset(); }),
       "SQL Server requires a SQL login and a database name"},
      {"SQL Server with a blank login", with(sqlserver(), [](auto& c) { c.username = "  "; }),
       "SQL Server requires a SQL login and a database name"},
      {"login rule comes before the host form",
       with(sqlserver(),
            [](auto& c) {
              // Both SQL Server rules are broken at once: the database is empty and the host holds
              // a backslash. The login message must win.
              c.host = "srv\\inst";
              c.database = "";
            }),
       "SQL Server requires a SQL login and a database name"},
      {"named instance", with(sqlserver(), [](auto& c) { c.host = "srv\\inst"; }),
       "Use a SQL Server TCP hostname and port; named-instance discovery is unavailable"},
      {"leading blank", with(sqlserver(), [](auto& c) { c.host = " srv"; }),
       "Use a SQL Server TCP hostname and port; named-instance discovery is unavailable"},
      {"tab inside", with(sqlserver(), [](auto& c) { c.host = "sr\tv"; }),
       "Use a SQL Server TCP hostname and port; named-instance discovery is unavailable"},
      {"line feed inside", with(sqlserver(), [](auto& c) { c.host = "srv\n"; }),
       "Use a SQL Server TCP hostname and port; named-instance discovery is unavailable"},
      {"C1 control character", with(sqlserver(), [](auto& c) { c.host = "srv\u0090x"; }),
       "Use a SQL Server TCP hostname and port; named-instance discovery is unavailable"},
      {"other engines accept a padded host", with(postgres("p"), [](auto& c) { c.host = " db "; }),
       "ok"},
      {"SSH host", with(postgres("p"), [&](auto& c) { c.ssh = ssh(" ", 0, "", password); }),
       "SSH host is required"},
      {"SSH user", with(postgres("p"), [&](auto& c) { c.ssh = ssh("b", 0, "\u3000", password); }),
       "SSH username is required"},
      {"SSH port after host, port and name passed",
       with(postgres("p"),
            [&](auto& c) {
              // With host "b" and user "u" accepted, port 0 is the first SSH fault left. The two
              // rows above also have port 0 but stop at the host or the user.
              c.engine = EngineKind::Mysql;
              c.ssh = ssh("b", 0, "u", password);
            }),
       "SSH port must be between 1 and 65535"},
      {"SSH key without file",
       with(postgres("p"), [&](auto& c) { c.ssh = ssh("b", 22, "u", key_without_path); }),
       "SSH key file is required"},
      {"SSH agent", with(postgres("p"), [&](auto& c) { c.ssh = ssh("b", 22, "u", agent); }), "ok"},
      // The system would read each path only up to its NUL, and open another file.
      {"NUL in the database file",
       with(sqlite(), [](auto& c) { c.path = std::string("store.tvec\0junk", 15); }),
       "path holds a NUL character: store.tvec\\0junk"},
      {"NUL in the CA file, before the CA rules",
       with(postgres("p"), [](auto& c) { c.tls_ca_file = std::string("ca.pem\0", 7); }),
       "path holds a NUL character: ca.pem\\0"},
      {"NUL in the SSH key file",
       with(postgres("p"),
            [&](auto& c) {
              // The explicit length 4 covers 'i', 'd', NUL and 'x'. Without it the string
              // constructor would stop at the NUL and the case would test plain "id". The message
              // shows the NUL as a backslash and a zero, so the text stays printable.
              c.ssh = ssh("b", 22, "u", SshAuth{SshAuth::Method::Key, std::string("id\0x", 4)});
            }),
       "path holds a NUL character: id\\0x"},
  };
  for (const Case& c : cases) {
    // Rows hold just the part after the common prefix, which is added back here. For example "host
    // is required" is compared as "invalid input: host is required".
    const std::string expected =
        std::string(c.message) == "ok" ? "ok" : "invalid input: " + std::string(c.message);
    EXPECT_EQ(validate(c.config), expected) << c.what;
  }
}

// Two entries share the id "a", and the earlier one must be returned. Matching is exact: "A" is a
// different id, and "a " is not trimmed before the search, as the error text with its trailing
// space shows.
TEST(FindConnection, ExactIdFirstMatch) {
  std::vector<ConnectionConfig> list = {postgres("a", "first"), postgres("A"),
                                        postgres("a", "second")};
  EXPECT_EQ(find_connection(list, "a")->name, "first");
  auto missing = find_connection(list, "a ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_display(missing.error()), "connection not found: a ");
}

std::string read_entry(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().to_string();
  auto entry = json::read_value<Organization>(*value, read_organization);
  if (!entry) return entry.error().to_string();
  return entry->id + "|" + entry->group.value_or("<none>") + "|" + std::to_string(entry->order);
}

// An entry may be an object in any key order or an array in the order id, group, order. A missing
// group and a null group both read as none, while id and order are required. Reading keeps " G "
// untouched, because trimming belongs to apply_organization. The integer 9223372036854775808 is
// 2^63, one more than an i64 can hold.
TEST(Organization, ReadingRules) {
  struct Case {
    const char* json;
    const char* result;
  } cases[] = {
      {R"({"order":-3,"id":"c","group":"G","extra":[1,{"x":2}]})", "c|G|-3"},
      {R"({"id":"c","order":1})", "c|<none>|1"},
      {R"({"id":"c","group":null,"order":1})", "c|<none>|1"},
      {R"(["c"," G ",7])", "c| G |7"},
      {R"(["c",null,7])", "c|<none>|7"},
      {R"({"group":"G","order":1})", "missing field `id`"},
      {R"({"id":"c"})", "missing field `order`"},
      {R"({"id":"c","order":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"c","order":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"c","group":5,"order":1})", "invalid type: integer `5`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct Organization"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_entry(c.json), c.result) << c.json;
  // A command argument is parsed whole first (a repeated key keeps its last value), so a
  // repeated field is only visible to a reader of the text itself.
  auto repeated =
      json::read_document<Organization>(R"({"id":"c","id":"d","order":1})", read_organization);
  // The position is the end of the second key: in {"id":"c","id" the closing quote of the repeated
  // "id" is character 14.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().to_string(), "duplicate field `id` at line 1 column 14");
}

// A store in a temporary profile, with a writer that counts the writes it passes on.
struct StoreFixture : ::testing::Test {
  // Must stay declared before the file path, because members are initialised in declaration order
  // and the path is built from this folder.
  TempDir dir;
  fs::path file = dir / "connections.json";
  // Counts calls made through the store's writer. Seeding the file does not go through that
  // writer, so a test starts at 0.
  int writes = 0;

  // Saves the list before building the store, so memory and disk agree from the start. The writer
  // captures this fixture by pointer, so the returned store must not outlive the test.
  ConnectionStore store(std::vector<ConnectionConfig> list) {
    EXPECT_TRUE(save_connections(file, list));
    return ConnectionStore(file, std::move(list),
                           [this](const fs::path& target, std::string_view bytes) {
                             // Counted before the write is attempted, so a failing write would
                             // count as well.
                             ++writes;
                             return write_file_atomic(target, bytes);
                           });
  }
  // Reads through load_connections rather than the store, so the comparison does not depend on
  // what the store holds in memory. A failed load is recorded and gives an empty list, which lets
  // the test go on.
  std::vector<ConnectionConfig> on_disk() {
    auto list = load_connections(file);
    EXPECT_TRUE(list) << core_error_display(list.error());
    return list ? *list : std::vector<ConnectionConfig>{};
  }
};

// An empty id makes a new record with a generated id, a known id replaces the record at its old
// index, and an unknown id is appended.
TEST_F(StoreFixture, UpsertAppendsNewAndReplacesInPlace) {
  ConnectionStore s = store({postgres("a"), postgres("b")});
  auto added = s.upsert_connection(postgres("", "New"));
  ASSERT_TRUE(added);
  EXPECT_TRUE(is_lower_uuid(added->id)) << added->id;
  ASSERT_EQ(s.connections().size(), 3u);
  // The returned record must carry the generated id, since the caller has no other way to learn it
  // from this call.
  EXPECT_EQ(s.connections()[2], *added);

  auto replaced = s.upsert_connection(postgres("a", "Renamed"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(s.connections()[0].name, "Renamed");
  // A blank id is an id: kept as sent and appended, like any unknown id.
  ASSERT_TRUE(s.upsert_connection(postgres("  ", "Blank id")));
  EXPECT_EQ(s.connections().back().id, "  ");
  EXPECT_EQ(on_disk(), s.connections());
  // Compares bytes, not parsed records, so a change of layout or an added final newline would fail
  // here.
  EXPECT_EQ(slurp(file), serialize_connection_list(s.connections(), json::Style::Pretty));
}

// The slash rule applies when a record is added, not when it is updated. The "team/x" record gets
// into the list through the fixture, which saves it without going through upsert_connection.
TEST_F(StoreFixture, UpsertRefusesInvalidConfigurationAndSlashInNewId) {
  ConnectionStore s = store({postgres("a"), postgres("team/x")});
  const std::string before = slurp(file);
  auto invalid = s.upsert_connection(postgres("", " "));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(core_error_display(invalid.error()), "invalid input: name is required");
  // "b/ssh" would share the credential key of the SSH secret of a connection "b".
  auto slash = s.upsert_connection(postgres("b/ssh"));
  ASSERT_FALSE(slash);
  EXPECT_EQ(core_error_display(slash.error()),
            "invalid input: connection id must not contain \"/\"");
  // Zero writes shows that both refusals happened before the writer was called. An unchanged file
  // alone could also come from rewriting the same bytes.
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(s.connections().size(), 2u);
  // A connection already saved under such an id can still be updated.
  ASSERT_TRUE(s.upsert_connection(postgres("team/x", "Kept")));
  EXPECT_EQ(s.connections()[1].name, "Kept");
}

// The list holds "a" twice, at both ends, and one call must remove both. Stopping at the first
// match would leave a record that find_connection still returns.
TEST_F(StoreFixture, RemoveDropsEveryMatchAndRefusesUnknownWithoutWriting) {
  ConnectionStore s = store({postgres("a"), postgres("b"), postgres("a")});
  auto unknown = s.remove_connection("c");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core_error_display(unknown.error()), "connection not found: c");
  EXPECT_EQ(writes, 0);
  ASSERT_TRUE(s.remove_connection("a"));
  EXPECT_EQ(s.connections(), std::vector<ConnectionConfig>{postgres("b")});
  EXPECT_EQ(on_disk(), s.connections());
  ASSERT_TRUE(s.remove_connection("b"));
  // Removing the last record leaves a file with an empty list; the file is not deleted.
  EXPECT_EQ(slurp(file), "[]");
}

// For "b" the second entry wins, so " Prod " with order 2 gives way to "Staging" with order -5.
// The group of "a" is a single U+3000, which trims to nothing and is stored as no group. Order is
// stored as data: "b" has the lowest value but keeps its index.
TEST_F(StoreFixture, OrganizeTrimsGroupsKeepsOrderAndLastEntryWins) {
  ConnectionStore s = store({postgres("a"), postgres("b"), postgres("c")});
  ConnectionConfig c = postgres("c");
  c.group = "Old";
  c.order = 9;
  ASSERT_TRUE(s.upsert_connection(c));
  ASSERT_TRUE(s.apply_organization({
      {"b", " Prod ", 2},
      {"a", "\u3000", 1},
      {"b", "Staging\t", -5},
  }));
  ASSERT_EQ(s.connections().size(), 3u);
  EXPECT_EQ(s.connections()[0].id, "a");
  EXPECT_EQ(s.connections()[0].group, std::nullopt);
  EXPECT_EQ(s.connections()[0].order, 1);
  EXPECT_EQ(s.connections()[1].group, "Staging");
  EXPECT_EQ(s.connections()[1].order, -5);
  EXPECT_EQ(s.connections()[2].group, "Old");  // not named: unchanged
  EXPECT_EQ(s.connections()[2].order, 9);
  EXPECT_EQ(on_disk(), s.connections());

  // null clears; an empty request still rewrites the file.
  ASSERT_TRUE(s.apply_organization({{"c", std::nullopt, 0}}));
  EXPECT_EQ(s.connections()[2].group, std::nullopt);
  const int before = writes;
  ASSERT_TRUE(s.apply_organization({}));
  // The empty request must cost exactly one write. Skipping it as a no-op would also hide a
  // storage error from the caller.
  EXPECT_EQ(writes, before + 1);
  EXPECT_EQ(on_disk(), s.connections());
}

// All entries are checked first, so a valid entry for "a" followed by an unknown id must leave "a"
// as it was. Length is measured before trimming: a space plus 100 letters makes 101 characters and
// is refused, although the trimmed name would fit.
TEST_F(StoreFixture, OrganizeChecksEveryEntryBeforeChangingAnything) {
  ConnectionStore s = store({postgres("a"), postgres("b")});
  std::string hundred;
  // Each "é" takes two bytes in UTF-8, so the result is 100 characters in 200 bytes. Its
  // acceptance proves that the limit counts characters, not bytes.
  for (int i = 0; i < 100; ++i) hundred += "é";
  struct Case {
    std::vector<Organization> entries;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"a", "G", 1}, {"zzz", "G", 2}}, "connection not found: zzz"},
      {{{"a", std::string(101, 'g'), 1}},
       "invalid input: Group names must be at most 100 characters"},
      {{{"a", " " + std::string(100, 'g'), 1}},
       "invalid input: Group names must be at most 100 characters"},
      {{{"a", "G", 1}, {"b", std::string(101, 'g'), 2}},
       "invalid input: Group names must be at most 100 characters"},
      // The id of an entry is checked before its group.
      {{{"zzz", std::string(101, 'g'), 1}}, "connection not found: zzz"},
      {{{"a", hundred, 1}}, nullptr},
  };
  for (const Case& c : cases) {
    // Snapshots are taken anew for each row, so a row is compared with the state just before it
    // and not with the seeded list.
    const std::vector<ConnectionConfig> before = s.connections();
    const std::string file_before = slurp(file);
    const int writes_before = writes;
    auto applied = s.apply_organization(c.entries);
    if (c.error == nullptr) {
      EXPECT_TRUE(applied);
      EXPECT_EQ(s.connections()[0].group, hundred);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(core_error_display(applied.error()), c.error);
    EXPECT_EQ(s.connections(), before);
    EXPECT_EQ(slurp(file), file_before);
    EXPECT_EQ(writes, writes_before);
  }
}

// Drops the value of a successful result, so that operations returning a record and operations
// returning nothing fit one function type. The error is moved through unchanged.
template <class T>
Result<void> without_value(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return {};
}

// Every changing operation, with a writer that fails: the error is passed on and neither the
// list in memory nor the file changes.
TEST(ConnectionStoreWriteFailure, NothingChangesInMemoryOrOnDisk) {
  TempDir dir;
  const fs::path file = dir / "connections.json";
  const std::vector<ConnectionConfig> list = {postgres("a"), postgres("b")};
  ASSERT_TRUE(save_connections(file, list));
  const std::string before = slurp(file);
  int calls = 0;
  ConnectionStore s(file, list, FailingWriter{&calls});
  // All operations share one store. That works because each must leave the list as it was, so the
  // next one starts from the same two records.
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> operations = {
      {"upsert new", [&] { return without_value(s.upsert_connection(postgres(""))); }},
      {"upsert existing",
       [&] { return without_value(s.upsert_connection(postgres("a", "Renamed"))); }},
      {"remove", [&] { return s.remove_connection("a"); }},
      {"organize",
       [&] {
         return s.apply_organization({{"a", "G", 5}});
       }},
      {"organize nothing", [&] { return s.apply_organization({}); }},
  };
  for (const auto& [what, operation] : operations) {
    auto result = operation();
    ASSERT_FALSE(result) << what;
    // The kind separates a storage failure from a validation or lookup error, either of which
    // would also have left the list unchanged.
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Storage) << what;
    EXPECT_EQ(s.connections(), list) << what;
    EXPECT_EQ(slurp(file), before) << what;
  }
  // One call per operation proves that each got as far as the writer, including the empty organize
  // request. An operation refused earlier would pass the other checks without testing a failed
  // write.
  EXPECT_EQ(calls, 5);
}

// The real writer against a folder that cannot be written: here the parent of the target is
// a regular file (a read-only folder does not stop root).
TEST(ConnectionStoreWriteFailure, UnwritableProfileKeepsOldList) {
  TempDir dir;
  spit(dir / "profile", "not a folder");
  // The list is handed over in memory without being saved, so the first contact with the bad
  // folder is the write made by the upsert.
  ConnectionStore s(dir / "profile" / "connections.json", {postgres("a")});
  auto added = s.upsert_connection(postgres("b"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), CoreError::Kind::Storage);
  // The folder is what is wrong, and the message says so.
  EXPECT_EQ(core_error_display(added.error()),
            "could not read or write " + (dir / "profile").string() +
                ": Not a directory (os error 20)");
  // The record offered with the failed write must not stay in memory, while the one held before
  // must.
  EXPECT_TRUE(find_connection(s.connections(), "a"));
  EXPECT_FALSE(find_connection(s.connections(), "b"));
}

// A missing file is a normal first start and gives an empty list. A file that exists but is empty
// is an error, so a truncated list cannot pass for having no connections. In "[] x" the stray
// character is the fourth, hence column 4.
TEST(LoadConnections, MissingEmptyCorruptAndLinked) {
  TempDir dir;
  const fs::path file = dir / "connections.json";
  auto missing = load_connections(file);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  spit(file, "");
  auto empty = load_connections(file);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::Json);
  EXPECT_TRUE(core_error_display(empty.error()).starts_with("corrupt connection list: "));

  spit(file, "[] x");
  auto trailing = load_connections(file);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(core_error_display(trailing.error()),
            "corrupt connection list: trailing characters at line 1 column 4");

  // The link points to a file with a valid list, so the refusal can only come from the link
  // itself.
  spit(dir / "real.json", "[]");
  // The old file has to go first, because create_symlink fails when the name is already taken.
  fs::remove(file);
  fs::create_symlink(dir / "real.json", file);
  auto linked = load_connections(file);
  ASSERT_FALSE(linked);
  EXPECT_EQ(core_error_display(linked.error()),
            "invalid input: connections.json is a symbolic link; settings files must be regular "
            "files");
}

// Loading refuses a link, but saving puts a regular file in its place. The file the link pointed
// to must keep its content.
TEST(SaveConnections, LinkAtTargetIsReplacedNotFollowed) {
  TempDir dir;
  spit(dir / "outside.json", "outside");
  fs::create_symlink(dir / "outside.json", dir / "connections.json");
  ConnectionStore s(dir / "connections.json", {});
  ASSERT_TRUE(s.upsert_connection(postgres("a")));
  // Uses symlink_status because plain status follows links and would describe the target instead.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "connections.json")));
  EXPECT_EQ(slurp(dir / "outside.json"), "outside");
  auto loaded = load_connections(dir / "connections.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s.connections());
}

// Builds records whose id, name and group all carry the tag, such as "o0", "o1" for 'o', so lists
// with different tags share no record. Names and groups give 300 bytes per record, which makes at
// least 150,000 bytes for 500 records.
std::vector<ConnectionConfig> generation(char tag, int count) {
  std::vector<ConnectionConfig> list;
  for (int i = 0; i < count; ++i) {
    ConnectionConfig c = postgres(std::string(1, tag) + std::to_string(i), std::string(200, tag));
    c.group = std::string(100, tag);
    list.push_back(std::move(c));
  }
  return list;
}

// A list its reader would refuse is never written: the save fails and changes nothing.
TEST(SaveConnections, RefusesAListOverTheReadLimit) {
  TempDir dir;
  const fs::path file = dir / "connections.json";
  ConnectionStore s(file, {});
  ASSERT_TRUE(s.upsert_connection(postgres("a")));
  const std::string before = slurp(file);
  // The name alone is as long as the limit, so with the JSON around it the list is certain to
  // exceed it.
  auto saved = s.upsert_connection(postgres("b", std::string(kSettingsDataLimit, 'n')));
  ASSERT_FALSE(saved);
  EXPECT_EQ(core_error_display(saved.error()),
            "invalid input: " + std::string(kConnectionListTooLargeMessage));
  EXPECT_EQ(slurp(file), before);
  ASSERT_EQ(s.connections().size(), 1u);
  // The earlier list must still load, so a refused save does not cost the user the connections
  // already stored.
  EXPECT_TRUE(load_connections(file));
}

// Matches by prefix, so it reports a temporary file from any writer. The kill test therefore has
// to clear leftovers before it starts another child.
bool holds_temporary_file(const fs::path& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.starts_with(".tavolk-")) return true;
  }
  return false;
}

// A child process rewrites connections.json in a loop, alternating two lists, and is killed
// with SIGKILL, 200 times. Even rounds kill it at a random moment; odd rounds first freeze it
// (SIGSTOP) at a moment when its temporary file exists, so those kills land inside a write
// for certain. Whatever the moment, the file must parse and hold one of the two lists; all
// that may be left over is a temporary file.
TEST(SaveConnections, SurvivesKillAtAnyPoint) {
  TempDir dir;
  const fs::path file = dir / "connections.json";
  const std::vector<ConnectionConfig> old_list = generation('o', 500);
  const std::vector<ConnectionConfig> new_list = generation('n', 400);
  ASSERT_TRUE(save_connections(file, old_list));
  // The fixed seed repeats the same delays in each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> delay_us(0, 10000);
  // Remembers which list the last kill left behind. The next child inherits the value through fork
  // and picks its first list by it.
  bool on_disk_is_old = true;
  int killed_inside_write = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 0;; ++i) {
        // Start with the list that is not on disk, so the first rename is a visible change.
        const bool write_new = (i % 2 == 0) == on_disk_is_old;
        // _exit ends the child without running destructors or the test framework's exit code. A
        // normal exit path could remove the temporary folder the parent is still using. Status 3
        // marks a failed save.
        if (!save_connections(file, write_new ? new_list : old_list)) ::_exit(3);
      }
    }
    if (round % 2 == 0) {
      ::usleep(static_cast<useconds_t>(delay_us(random)));
    } else {
      // Until the child is caught between creating its temporary file and renaming it.
      for (;;) {
        while (!holds_temporary_file(dir.path())) std::this_thread::yield();
        // The child may finish its rename between the sighting above and this signal, so the
        // sighting alone proves nothing.
        ASSERT_EQ(::kill(child, SIGSTOP), 0);
        int stopped = 0;
        // Waits until the child has really stopped, since kill returns before that is certain.
        // WUNTRACED makes waitpid report a stopped child as well as a finished one.
        ASSERT_EQ(::waitpid(child, &stopped, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(stopped)) << stopped;
        // The child is frozen now, so this answer cannot go stale. If the file is gone, the child
        // is resumed and the hunt starts again.
        if (holds_temporary_file(dir.path())) break;
        ASSERT_EQ(::kill(child, SIGCONT), 0);
      }
    }
    // SIGKILL also ends a stopped process, so odd rounds need no SIGCONT first.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping the child guarantees that it can no longer write before the file is read. It also
    // keeps 200 rounds from piling up zombie processes.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through _exit(3) has a normal exit status and fails here, so a save error
    // is not mistaken for a successful kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto loaded = load_connections(file);
    ASSERT_TRUE(loaded) << "round " << round << ": " << core_error_display(loaded.error());
    if (*loaded == old_list) {
      on_disk_is_old = true;
    } else {
      // Full equality with one of the two lists rules out a mixture, such as a file that parses
      // but holds records of both.
      ASSERT_EQ(*loaded, new_list) << "round " << round;
      on_disk_is_old = false;
    }
    bool left_temporary = false;
    for (const std::string& name : names_in(dir.path())) {
      if (name == "connections.json") continue;
      // ".tavolk-" + 36-character UUID + ".tmp"
      ASSERT_EQ(name.size(), 48u) << name;
      ASSERT_TRUE(name.starts_with(".tavolk-") && name.ends_with(".tmp")) << name;
      ASSERT_TRUE(is_lower_uuid(std::string_view(name).substr(8, 36))) << name;
      // Must be removed before the next round. Otherwise an odd round would take this old file for
      // a write in progress and freeze its child at the wrong moment.
      fs::remove(dir / name);
      left_temporary = true;
    }
    if (round % 2 == 1) {
      // The child was frozen with its temporary file present and never resumed, so the file must
      // still be there after the kill.
      EXPECT_TRUE(left_temporary) << "round " << round << ": the kill missed the write";
      if (left_temporary) ++killed_inside_write;
    }
  }
  // Rounds 1, 3, up to 199 are the odd ones, which makes 100 of the 200.
  EXPECT_EQ(killed_inside_write, 100);
}

}  // namespace
}  // namespace tavolk
