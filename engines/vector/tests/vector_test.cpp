/*
 * Writes small vector store files into a temporary folder, connects to them through
 * VectorConnector and checks the answers and error texts a caller gets. Every view and sample goes
 * through the session's load_database, which reuses the cached opening while the files are
 * unchanged, so a test that needs a fresh read rewrites the store or moves its modification time.
 * The tests of waiting hold the lock file beside the store and choose short or long VectorLimits,
 * so that it is clear whether a limit, a release or a drop ended the wait. The rules for recall
 * parameters, insights and file age are also checked by calling their functions directly, with no
 * session in between.
 */
#include "tavolk/vector/vector.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <tuple>

#include "overview.hpp"
#include "recall.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/runtime.hpp"
#include "tavolk/testing/fake_engine.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/store_writer_lock.hpp"
#include "tavolk/testing/vector_files.hpp"

namespace tavolk::vector {
namespace {

namespace fs = std::filesystem;
using namespace tavolk::testing;

// Owns one fresh directory for the length of a test. The tests declare it ahead of the sessions
// and writer locks that use its files, so it is destroyed after them.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavolk-vector-engine-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer itself, so `pattern` holds the real
    // directory name only after this call.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    // The overload that takes an error code reports a failed removal there instead of throwing,
    // which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Replaces the whole content of the file. The stream closes when the function returns, so a
// request made afterwards finds all the bytes on disk.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Sets the access and modification times to a whole second. The session compares the files with
// its cached opening, so moving the time forces a new read without changing a byte. ASSERT_EQ
// needs a function returning void, and on failure it leaves only this helper, not the calling
// test.
void set_modified(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A path of nullopt is kept as it is; the connector then turns it into an empty string before it
// expands and opens it.
ConnectionConfig config_for(std::optional<std::string> path) {
  ConnectionConfig config;
  config.name = "store";
  config.engine = EngineKind::Vector;
  config.path = std::move(path);
  return config;
}

// Connects with the default limits and returns null after recording the failure, so callers assert
// the pointer before they use it. The password is there to show that a store file connects
// whatever password is given.
std::unique_ptr<EngineSession> connect_to(const fs::path& path) {
  auto session =
      VectorConnector().connect(config_for(path.string()), std::string("ignored"), std::nullopt);
  EXPECT_TRUE(session) << session.error().text();
  return session ? std::move(*session) : nullptr;
}

// Builds the bytes of a snapshot. Every caller here leaves `sequence` at 1, so stores rewritten
// within a test differ by their collections or file time, not by this number.
Bytes store(std::vector<VectorCollectionSpec> collections, std::uint64_t sequence = 1) {
  VectorSnapshotSpec spec;
  spec.sequence = sequence;
  spec.collections = std::move(collections);
  return write_vector_snapshot(spec);
}

TEST(VectorSession, ServerViewsAndConsole) {
  TempFolder folder;
  write_file(folder / "s.tvec", store({}));
  auto session = connect_to(folder / "s.tvec");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server(),
            (ServerInfo{EngineKind::Vector, "Tavolk Vector", "formats 1\u20133"}));
  EXPECT_EQ(session->views(),
            (std::vector<ViewDescriptor>{
                {"overview", "Overview"}, {"index", "Index"}, {"recall", "Recall"}}));
  // View ids are matched exactly, case included, and load_view refuses an unknown one before it
  // opens the store, so the error names the id and not the file.
  for (const char* id : {"Overview", "INDEX", "console", ""}) {
    auto view = session->load_view(id, json::Value());
    ASSERT_FALSE(view);
    EXPECT_EQ(core_error_display(view.error()), "unknown view: " + std::string(id));
  }
  // The session does not override the console methods, so these answers are the ones inherited
  // from EngineSession.
  auto console = session->run_console("anything");
  ASSERT_FALSE(console);
  EXPECT_EQ(core_error_display(console.error()), "invalid input: this server has no console");
  EXPECT_TRUE(session->cancel_console());
}

TEST(VectorSession, ConnectFailuresCarryTheStoresMessage) {
  auto missing = VectorConnector().connect(config_for(std::nullopt), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Connection);
  // The two spaces after "open" are where the path would stand: with no path configured it is the
  // empty string.
  EXPECT_TRUE(missing.error().text().starts_with("Could not open  or its WAL: "))
      << missing.error().text();

  TempFolder folder;
  const char* saved = std::getenv("HOME");
  // Joining an empty name leaves a trailing slash on the folder's path, so the test also covers a
  // HOME that ends in a separator.
  std::string home = (folder / "").string();
  setenv("HOME", home.c_str(), 1);
  write_file(folder / "s.tvec", store({ring_collection("a", 3)}));
  // The explicit length keeps the NUL inside the string: 8 characters of "~/s.tvec", the NUL
  // itself and 4 of ".wal" make 13. Without it the string would end at the NUL and name the valid
  // store written above.
  auto cut = VectorConnector().connect(config_for(std::string("~/s.tvec\0.wal", 13)), std::nullopt,
                                       std::nullopt);
  ASSERT_FALSE(cut);
  // The refused path is shown with the NUL written out as a backslash and a zero, so the message
  // stays readable and complete.
  EXPECT_EQ(core_error_display(cut.error()),
            "invalid input: path holds a NUL character: ~/s.tvec\\0.wal");
  auto expanded = VectorConnector().connect(config_for("~/s.tvec"), std::nullopt, std::nullopt);
  EXPECT_TRUE(expanded) << expanded.error().text();
  if (expanded) {
    auto overview = (*expanded)->load_view("overview", json::Value());
    ASSERT_TRUE(overview);
    // The path goes out as it came in: the tilde is expanded to open the file, and display_path
    // folds the home folder back into a tilde for the report.
    EXPECT_EQ(overview->find("path")->as_string(), "~/s.tvec");
  }
  if (saved)
    setenv("HOME", saved, 1);
  else
    unsetenv("HOME");
}

// The store's writer in the middle of a save: it holds the lock, and the files have moved, so
// that the next request must read them anew.
std::unique_ptr<StoreWriterLock> saving(const fs::path& store) {
  // The lock is taken before the file time moves. In the other order a request could notice the
  // change and read the store before the lock stood in its way.
  auto writer = std::make_unique<StoreWriterLock>(store.string() + ".lock");
  EXPECT_TRUE(writer->held());
  set_modified(store, 1'700'000'000);
  return writer;
}

// One text serves both ways of running out of time: waiting for the lock inside the opening, and
// waiting for a turn behind another request whose opening has reported that the writer holds the
// lock.
std::string locked_text(const fs::path& path) {
  return path.string() +
         " is locked by its writer. Retry after the writer finishes its save or checkpoint.";
}

// While the store's writer holds its lock, connect, views and samples each wait within their
// own limit and then fail saying so; another store connects meanwhile, and a request that
// waits for the writer holds up no other request of its session. Once the writer lets go,
// the waiting view reads the store.
TEST(VectorSession, ALockedStoreEndsEveryRequestAtItsOwnLimit) {
  TempFolder folder;
  const fs::path locked = folder / "locked.tvec", open = folder / "open.tvec";
  write_file(locked, store({ring_collection("a", 3)}));
  write_file(open, store({ring_collection("b", 3)}));
  // The two limits differ so that views and connects get 200 ms and samples 50 ms; the recall
  // limit keeps its default.
  const VectorLimits limits{.request = std::chrono::milliseconds(200),
                            .sample = std::chrono::milliseconds(50)};
  // Connected before the lock is taken, so this session has a cached opening. The requests below
  // still fail, because the moved file time means the cache cannot answer them.
  auto session = VectorConnector(limits).connect(config_for(locked.string()), {}, {});
  ASSERT_TRUE(session) << session.error().text();

  auto writer = saving(locked);
  // Runs on its own thread so that the connect to the open store can take place while this one is
  // still waiting for the lock.
  auto connecting = std::async(std::launch::async, [&] {
    return VectorConnector(limits).connect(config_for(locked.string()), {}, {});
  });
  auto other = VectorConnector(limits).connect(config_for(open.string()), {}, {});
  EXPECT_TRUE(other) << other.error().text();
  auto refused = connecting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(refused.error().text(), locked_text(locked));
  // Each view gets its own 200 ms, counted from its own call, and the recall view fails like the
  // others because the store is opened before the benchmark starts.
  for (const char* view : {"overview", "index", "recall"}) {
    auto report = (*session)->load_view(view, json::Value());
    ASSERT_FALSE(report) << view;
    EXPECT_EQ(report.error().text(), locked_text(locked)) << view;
  }
  auto sample = (*session)->load_series();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().text(), locked_text(locked));

  // A view that may wait far longer: the samples beside it end at their own limit.
  auto patient = VectorConnector(VectorLimits{.request = kTestPatience, .sample = limits.sample})
                     .connect(config_for(open.string()), {}, {});
  ASSERT_TRUE(patient);
  // Taken after the connect, which needs the lock free, and before the view starts, so the view
  // has to wait.
  auto open_writer = saving(open);
  auto waiting = std::async(std::launch::async,
                            [&] { return (*patient)->load_view("overview", json::Value()); });
  // A sample may queue behind the view's opening or, if it gets there before the view's thread,
  // wait for the lock itself. Both end after 50 ms with the same text, so the loop does not depend
  // on which thread comes first.
  for (int i = 0; i < 3; ++i) {
    auto behind = (*patient)->load_series();
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text(), locked_text(open));
  }
  // A wait of zero only polls: the view must still be pending after three samples have given up
  // beside it.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  open_writer->release();
  auto read = waiting.get();
  EXPECT_TRUE(read) << read.error().text();
  writer->release();
  // The session that failed four times while locked now reads the store, which shows that a failed
  // opening gives its turn back.
  EXPECT_TRUE((*session)->load_series());
}

// A connect holds its blocking pool thread while it waits for the writer, and only until its
// limit: with every thread of a small pool waiting on a locked store, a connect to another
// store and one of another engine still run once those waits end.
TEST(VectorSession, ConnectsWaitingForAWriterLeaveThePoolAtTheirLimit) {
  TempFolder folder;
  const fs::path locked = folder / "locked.tvec", open = folder / "open.tvec";
  write_file(locked, store({}));
  write_file(open, store({}));
  // Held until the test ends, so the two connects to the locked store can finish only by reaching
  // their limit.
  StoreWriterLock writer(locked.string() + ".lock");
  ASSERT_TRUE(writer.held());
  // The limit is counted from the moment connect runs, not from when it was queued, so the
  // connects waiting for a pool thread lose none of their 200 ms.
  VectorConnector vector_connector(VectorLimits{.request = std::chrono::milliseconds(200)});
  FakeConnector fake_connector(EngineKind::Sqlite);
  // Declared after what its tasks use: its threads are joined first.
  Runtime runtime(Runtime::Options{.worker_threads = 1, .blocking_threads = 2, .quick_threads = 1});
  std::vector<std::future<Result<std::unique_ptr<EngineSession>>>> connects;
  auto spawn_connect = [&](EngineConnector& connector, const fs::path& path) {
    // A promise can be moved but not copied; sharing it lets the task that captures it be copied,
    // and keeps it alive until the task has set its value.
    auto done = std::make_shared<std::promise<Result<std::unique_ptr<EngineSession>>>>();
    connects.push_back(done->get_future());
    runtime.spawn_blocking([&connector, path, done] {
      done->set_value(connector.connect(config_for(path.string()), {}, {}));
    });
  };
  // The two locked connects go first so that they take both blocking threads; the other two have
  // to wait until a thread is free again.
  spawn_connect(vector_connector, locked);
  spawn_connect(vector_connector, locked);
  spawn_connect(vector_connector, open);
  spawn_connect(fake_connector, open);
  // Every future is waited for under a time limit first, so none of the get() calls below can
  // block.
  for (auto& connect : connects)
    ASSERT_EQ(connect.wait_for(kTestPatience), std::future_status::ready);
  for (std::size_t i = 0; i < 2; ++i) {
    auto refused = connects[i].get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), locked_text(locked));
  }
  EXPECT_TRUE(connects[2].get());
  EXPECT_TRUE(connects[3].get());
}

// Dropping the session ends a wait for the writer at once, and stops the recall benchmark
// before its next query; a benchmark past its limit stops the same way with its own text.
TEST(VectorSession, DroppedEndsWaitsAndStopsRecall) {
  TempFolder folder;
  const fs::path path = folder / "s.tvec";
  write_file(path, store({ring_collection("a", 40)}));
  // The request limit is set to the test's full patience so that the drop, and not the deadline,
  // ends the wait.
  auto session = VectorConnector(VectorLimits{.request = kTestPatience})
                     .connect(config_for(path.string()), {}, {});
  ASSERT_TRUE(session);
  {
    auto writer = saving(path);
    auto waiting = std::async(std::launch::async,
                              [&] { return (*session)->load_view("overview", json::Value()); });
    // Whether the drop comes before the wait or during it, the wait ends at once.
    (*session)->dropped();
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    // The text is the same whichever thread is faster. Once a stop is requested, the wait for the
    // cache's turn returns whether the turn is free; here no other opening runs, so the request
    // goes on to the writer's lock, and that wait is the one that reports the stop.
    EXPECT_EQ(ended.error().text(),
              "Stopped waiting for the writer of " + path.string() + " to release its lock.");
  }
  // The writer went out of scope with the block above, so the store opens without waiting. The
  // benchmark then finds the stop already requested and ends with the text of a closed connection.
  auto recall = (*session)->load_view("recall", json::Value());
  ASSERT_FALSE(recall);
  EXPECT_EQ(recall.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(recall.error().text(), kRecallClosedText);

  // With a limit of zero the benchmark's end is the moment the request began, which has passed by
  // the time the store is open, so it stops at its first check. This session is not dropped, which
  // is why the text differs.
  auto limited = VectorConnector(VectorLimits{.recall = std::chrono::milliseconds(0)})
                     .connect(config_for(path.string()), {}, {});
  ASSERT_TRUE(limited);
  auto late = (*limited)->load_view("recall", json::Value());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kRecallLimitText);
}

TEST(VectorSession, OverviewOfAnEmptyDatabase) {
  TempFolder folder;
  Bytes image = store({});
  write_file(folder / "s.tvec", image);
  auto session = connect_to(folder / "s.tvec");
  ASSERT_TRUE(session);
  auto overview = session->load_view("overview", json::Value());
  ASSERT_TRUE(overview);
  const auto& o = overview->as_object();
  std::vector<std::string> keys;
  // Collects the names in the order the report holds them, so the comparison fixes the order of
  // the members as well as their names.
  for (const auto& member : o) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "path", "file_bytes", "modified_seconds",
                                            "format_version", "vectors", "deleted", "memory_bytes",
                                            "collections", "insights"}));
  EXPECT_EQ(o.find("vectors")->as_number().as_unsigned(), 0u);
  EXPECT_EQ(o.find("memory_bytes")->as_number().as_unsigned(), 0u);
  EXPECT_EQ(o.find("file_bytes")->as_number().as_unsigned(), image.size());
  // The snapshot is written in format 2, which differs from the newest supported format 3: the
  // report gives the file's own format.
  EXPECT_EQ(o.find("format_version")->as_number().as_unsigned(), 2u);
  EXPECT_TRUE(o.find("collections")->as_array().empty());
  EXPECT_TRUE(o.find("insights")->as_array().empty());
  auto recall = session->load_view("recall", json::Value());
  ASSERT_FALSE(recall);
  // An empty store is valid for the overview and the samples, but the benchmark has nothing to
  // choose from and refuses it as bad input.
  EXPECT_EQ(core_error_display(recall.error()), "invalid input: the database has no collections");
  auto sample = session->load_series();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->gauges, (std::vector<std::pair<std::string, double>>{
                                {"vectors", 0.0}, {"file.bytes", double(image.size())}}));
  EXPECT_TRUE(sample->counters.empty());
}

TEST(VectorSession, RowsIndexAndRevisions) {
  TempFolder folder;
  const fs::path path = folder / "s.tvec";
  // Five nodes of dimension 3, one of them marked deleted below, which gives the 4 live and 1
  // deleted expected of this row.
  VectorCollectionSpec b = ring_collection("b", 5, 3);
  b.nodes[4].deleted = true;
  b.nodes[0].metadata = R"({"a":1})";
  // Written with b ahead of a, while the report lists a first, so the expected rows do not follow
  // the order of the file.
  write_file(path, store({b, ring_collection("a", 0)}));
  set_modified(path, 1'600'000'000);
  auto session = connect_to(path);
  ASSERT_TRUE(session);
  auto overview = session->load_view("overview", json::Value());
  auto index = session->load_view("index", json::Value());
  ASSERT_TRUE(overview && index);
  json::Object left = overview->as_object(), right = index->as_object();
  // The age is measured against the current time and differs between the two calls, so it is
  // blanked on both sides; everything else in the two views must be equal.
  left.set("modified_seconds", json::Value());
  right.set("modified_seconds", json::Value());
  EXPECT_EQ(left, right);
  EXPECT_GT(overview->find("modified_seconds")->as_number().as_double(), 1e8);
  const auto& rows = overview->find("collections")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Compares the written JSON of an empty collection in full, which fixes the member names, their
  // order and the number formats; the average degree is 0.0 even with no nodes to divide by.
  EXPECT_EQ(
      json::write(rows[0]),
      R"({"name":"a","dim":2,"metric":"l2","quantization":"f32","live":0,"deleted":0,"m":16,)"
      R"("ef_construction":200,"ef_search":64,"nodes_per_layer":[],"avg_degree":0.0,"unreachable":0,)"
      R"("vector_bytes":0,"graph_bytes":0,"metadata_bytes":0})");
  EXPECT_EQ(rows[1].find("live")->as_number().as_unsigned(), 4u);
  EXPECT_EQ(rows[1].find("deleted")->as_number().as_unsigned(), 1u);
  EXPECT_EQ(rows[1].find("metadata_bytes")->as_number().as_unsigned(), 7u);
  EXPECT_EQ(overview->find("vectors")->as_number().as_unsigned(), 4u);
  // 5 nodes of 3 four-byte values are 60 bytes, 56 bytes for each of the 5 nodes are 280, and the
  // metadata {"a":1} is 7: 347 in all. The deleted node counts, since it still takes up memory.
  std::uint64_t memory = 5 * 3 * 4 + 5 * (24 + 24 + 8) + 7;
  EXPECT_EQ(overview->find("memory_bytes")->as_number().as_unsigned(), memory);
  std::string revision(overview->find("revision")->as_string());
  EXPECT_EQ(revision, "100f0e0d0c0b0a090807060504030201:1:1");

  // Unchanged files: the same revision. Touched files: the generation moves on.
  EXPECT_EQ(session->load_view("overview", json::Value())->find("revision")->as_string(), revision);
  set_modified(path, 1'600'000'100);
  EXPECT_EQ(session->load_view("overview", json::Value())->find("revision")->as_string(),
            "100f0e0d0c0b0a090807060504030201:1:2");

  // A failed reopen fails the request only; the next one after the repair succeeds.
  Bytes good = store({b, ring_collection("a", 0)});
  // A header that announces format 4, one past the newest supported, so the store is refused by
  // its version.
  write_file(path, Bytes{'T', 'V', 'E', 'C', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto broken = session->load_view("overview", json::Value());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            path.string() +
                " uses Vector file format 4. This Tavolk supports formats 1\u20133. "
                "Update Tavolk to open a newer format.");
  // The failure is not remembered as an answer: the next request tries the file again and fails
  // for itself.
  EXPECT_FALSE(session->load_series());
  write_file(path, good);
  auto repaired = session->load_view("overview", json::Value());
  ASSERT_TRUE(repaired) << repaired.error().text();
  // The generation goes from 2 to 3 although two openings failed in between. A failure leaves the
  // cache as it was, so the next success counts on from the last good opening.
  EXPECT_EQ(repaired->find("revision")->as_string(), "100f0e0d0c0b0a090807060504030201:1:3");

  // A modification time in the future has no age.
  set_modified(path, 4'000'000'000);
  EXPECT_TRUE(session->load_view("overview", json::Value())->find("modified_seconds")->is_null());
}

// The store's opening is the session's: it is read outside the budget of the request that
// reads it, so a store far larger than a request's budget opens, and its views answer within
// theirs. A report past its request's budget fails in the view's name.
TEST(VectorSession, TheStoreOpensOutsideTheRequestsBudget) {
  TempFolder folder;
  std::vector<VectorCollectionSpec> collections;
  // 4000 vectors of 64 four-byte values are 1,024,000 bytes, more than the 524,288 of the 512 KiB
  // budget below, so the store could not be opened if its reading were charged to the request.
  VectorCollectionSpec big = ring_collection("big", 4000, 64);
  for (auto& node : big.nodes) node.metadata = R"({"title":"a document","tags":["x","y"]})";
  collections.push_back(std::move(big));
  // The names carry the weight here: 20 of them at 16 KiB each put over 320 KiB into any report
  // that lists the collections, well past the 128 KiB budget used at the end.
  for (int i = 0; i < 20; ++i)
    collections.push_back(
        ring_collection("c" + std::to_string(i) + std::string(16 * 1024, 'n'), 3));
  write_file(folder / "s.tvec", store(std::move(collections)));

  RequestBudget small(512 << 10);
  std::unique_ptr<EngineSession> session;
  {
    RequestBudget::Scope scope(small);
    session = connect_to(folder / "s.tvec");
  }
  ASSERT_TRUE(session);
  {
    RequestBudget::Scope scope(small);
    // Names one collection and takes a small sample, so the answer itself fits in the budget while
    // the store it reads does not.
    auto recall = session->load_view("recall", json::Object{{"collection", "big"}, {"sample", 10}});
    EXPECT_TRUE(recall) << recall.error().text();
  }
  RequestBudget tiny(128 << 10);
  RequestBudget::Scope scope(tiny);
  for (const char* id : {"overview", "index"}) {
    // Asks for the answer as text, because writing the report out counts against the budget too.
    // Whether the tree or the text passes the limit, the failure is worded by vector_too_large.
    auto refused = session->load_view_answer(id, json::Value());
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), CoreError::query("The vector store's " + std::string(id) +
                                                " view is too large to show: the request would "
                                                "hold more than 128 KiB at once"));
  }
}

TEST(RecallParameters, CollectionDefaultAndSampleClamps) {
  TempFolder folder;
  const fs::path path = folder / "s.tvec";
  write_file(path, store({ring_collection("b", 1), ring_collection("a", 1)}));
  auto session = connect_to(path);
  ASSERT_TRUE(session);
  auto recall = session->load_view("recall", json::Value());
  ASSERT_FALSE(recall);
  EXPECT_EQ(core_error_display(recall.error()),
            "invalid input: Recall needs at least two live vectors in the collection");

  // Now b has 5 live vectors and a has 1, and b is chosen although a comes first by name.
  // Parameters that are not an object count as no parameters.
  write_file(path, store({ring_collection("b", 5), ring_collection("a", 1)}));
  recall = session->load_view("recall", json::Value("not an object"));
  ASSERT_TRUE(recall) << recall.error().text();
  EXPECT_EQ(recall->find("collection")->as_string(), "b");

  json::Object named;
  // An empty name is still a name: it is looked up and not found, and does not fall back to the
  // default collection.
  named.set("collection", "");
  recall = session->load_view("recall", json::Value(named));
  ASSERT_FALSE(recall);
  EXPECT_EQ(core_error_display(recall.error()), "invalid input: collection not found: ");

  // Whole numbers are held between 10 and 1000, so 5 becomes 10 and 5000 becomes 1000. Negative
  // numbers, fractions, strings and null are not clamped but give the default of 100.
  const std::pair<json::Value, std::size_t> samples[] = {
      {json::Value(5), 10},    {json::Value(5000), 1000}, {json::Value(-3), 100},
      {json::Value(2.5), 100}, {json::Value("50"), 100},  {json::Value(), 100},
      {json::Value(250), 250}, {json::Value(10), 10},     {json::Value(1000), 1000},
  };
  for (const auto& [value, expected] : samples) {
    json::Object params;
    params.set("sample", value);
    EXPECT_EQ(recall_sample(json::Value(params)), expected) << json::write(value);
  }
  EXPECT_EQ(recall_sample(json::Value()), 100u);

  // The value counts, not how the number is written.
  const std::pair<const char*, std::size_t> written[] = {
      {"1e3", 1000},
      {"1000.0", 1000},
      {"18446744073709551616", 1000},
      {"-0", 10},
      {"-0.0e5", 10},
      {"2.5e1", 25},
      {"0.5e1", 10},
      {"250.00", 250},
      {"1e300", 1000},
      {"12.5", 100},
      {"-1e3", 100},
      {"1e-3", 100},
      {"250.000000000000000000001", 100},
      {"-18446744073709551617", 100},
      // Too small for a double, so read as zero, but still a fraction.
      {"1e-400", 100},
      {"0.00000000000000000000000000000001e-400", 100},
      {"0e-400", 10},
  };
  // For example 2.5e1 is the whole number 25 and is kept, 0.5e1 is 5 and rises to 10,
  // 18446744073709551616 is 2^64, too large for 64 bits, and is capped at 1000, and 12.5 stays a
  // fraction and gives 100.
  for (const auto& [text, expected] : written) {
    // The number is spliced in as text so that the parser sees exactly this spelling; passing it
    // as a C++ value would lose the difference between 1e3 and 1000.0.
    auto params = json::parse(std::string(R"({"sample":)") + text + "}");
    if (!params) {
      ADD_FAILURE() << text << " does not parse";
      continue;
    }
    EXPECT_EQ(recall_sample(*params), expected) << text;
  }
  // Past the ends of the double range the number's exact form decides, not the double it
  // rounds to: a tiny fraction read as 0 is still a fraction, and a huge integer read as
  // infinity is still an integer beyond the cap.
  const std::tuple<const char*, double, std::size_t> beyond[] = {
      {"1e-400", 0.0, 100},
      {"-1e-400", -0.0, 100},
      {"1e400", std::numeric_limits<double>::infinity(), 1000},
      {"1.5e400", std::numeric_limits<double>::infinity(), 1000},
      {"-1e400", -std::numeric_limits<double>::infinity(), 100},
      {"0e400", 0.0, 10},
  };
  for (const auto& [text, approximation, expected] : beyond) {
    json::Object params;
    // Sets the text and its double separately, so the result does not depend on how the parser
    // rounds. 1e-400 and 0e400 both carry 0.0, yet the first must give 100 and the second 10.
    params.set("sample", json::Number::from_text(text, approximation));
    EXPECT_EQ(recall_sample(json::Value(std::move(params))), expected) << text;
  }
}

// The list is 8 to 256 in doublings with the collection's own value added in its sorted place: 100
// lands between 64 and 128, 512 at the end, 1 at the front. A value already present, such as 64,
// is not repeated.
TEST(RecallParameters, EfList) {
  EXPECT_EQ(recall_efs(64), (std::vector<std::size_t>{8, 16, 32, 64, 128, 256}));
  EXPECT_EQ(recall_efs(100), (std::vector<std::size_t>{8, 16, 32, 64, 100, 128, 256}));
  EXPECT_EQ(recall_efs(512), (std::vector<std::size_t>{8, 16, 32, 64, 128, 256, 512}));
  EXPECT_EQ(recall_efs(1), (std::vector<std::size_t>{1, 8, 16, 32, 64, 128, 256}));
}

// A collection's own ef_search beyond its live count is searched with the live count, which
// finds the same neighbours: the point keeps the collection's value and scores as a whole
// walk of the graph does.
TEST(RecallView, AnEfSearchPastTheLiveCountIsSearchedWithTheLiveCount) {
  TempFolder folder;
  const fs::path path = folder / "s.tvec";
  VectorCollectionSpec c = ring_collection("c", 40, 4);
  // The largest 32-bit value, 4294967295, so a search that took it literally would ask for far
  // more candidates than the 40 vectors there are.
  c.ef_search = std::numeric_limits<std::uint32_t>::max();
  write_file(path, store({c}));
  auto session = connect_to(path);
  ASSERT_TRUE(session);
  auto recall = session->load_view("recall", json::Value());
  ASSERT_TRUE(recall) << recall.error().text();
  EXPECT_EQ(recall->find("ef_search")->as_number().as_unsigned(), 4294967295u);
  const auto& points = recall->find("points")->as_array();
  // Six fixed values and the collection's own, which is the largest and so comes last, at index 6.
  ASSERT_EQ(points.size(), 7u);
  EXPECT_EQ(points[6].find("ef")->as_number().as_unsigned(), 4294967295u);
  EXPECT_EQ(points[6].find("recall")->as_number().as_double(), 1.0);
}

TEST(RecallView, ReportOfACollection) {
  TempFolder folder;
  const fs::path path = folder / "s.tvec";
  VectorCollectionSpec c = ring_collection("c", 40, 4);
  c.ef_search = 100;
  write_file(path, store({c}));
  auto session = connect_to(path);
  ASSERT_TRUE(session);
  json::Object params;
  params.set("sample", 100);
  auto recall = session->load_view("recall", json::Value(params));
  ASSERT_TRUE(recall) << recall.error().text();
  std::vector<std::string> keys;
  for (const auto& member : recall->as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "collection", "k", "sample", "ef_search",
                                            "exact_p50_ms", "points"}));
  // The request asks for 100 but the collection has 40 live vectors, so the report gives the
  // number really used.
  EXPECT_EQ(recall->find("sample")->as_number().as_unsigned(), 40u);
  EXPECT_EQ(recall->find("k")->as_number().as_unsigned(), 10u);
  EXPECT_EQ(recall->find("ef_search")->as_number().as_unsigned(), 100u);
  const auto& points = recall->find("points")->as_array();
  ASSERT_EQ(points.size(), 7u);
  // 100 sorts in after 8, 16, 32 and 64, which puts it at index 4.
  EXPECT_EQ(points[4].find("ef")->as_number().as_unsigned(), 100u);
  // The timings change from run to run, so only what must hold is checked: recall is a share
  // between 0 and 1, and the median is no greater than the 95th percentile.
  for (const auto& point : points) {
    double r = point.find("recall")->as_number().as_double();
    EXPECT_GE(r, 0.0);
    EXPECT_LE(r, 1.0);
    EXPECT_LE(point.find("p50_ms")->as_number().as_double(),
              point.find("p95_ms")->as_number().as_double());
  }
}

// Fills in just the fields the insight rules are tested on. The default of 32 links per node
// equals the allowed number for an `m` of 16, so the sparse graph rule stays quiet unless a case
// lowers it.
CollectionInfo row(std::string name, std::uint64_t live, std::uint64_t deleted,
                   std::uint64_t unreachable, double avg_degree = 32, std::uint64_t m = 16) {
  CollectionInfo r;
  r.name = std::move(name);
  r.live = live;
  r.deleted = deleted;
  r.unreachable = unreachable;
  r.avg_degree = avg_degree;
  r.m = m;
  return r;
}

// An empty `expected` means that the row must raise no insight at all.
struct InsightCase {
  CollectionInfo row;
  std::vector<std::string> expected;  // "rule severity title | evidence values"
};

// Flattens an insight into one line, so that a failed comparison shows rule, severity, title,
// evidence and target view together. An insight without a view ends after the arrow.
std::string describe(const Insight& insight) {
  std::string text = insight.rule + " " + std::string(severity_name(insight.severity)) + " " +
                     insight.title + " |";
  for (const auto& [label, value] : insight.evidence) text += " " + label + "=" + value;
  return text + " -> " + insight.view.value_or("");
}

TEST(VectorInsights, Thresholds) {
  // The cases sit on both sides of each limit. Deleted 100 of 1000 is exactly 10% and passes, 100
  // of 999 is just over and warns; 99 of 100 raises nothing, so the share alone does not decide.
  // One unreachable among 100 live warns, two are critical, and so is one with no live vectors. At
  // 1000 live vectors 7.9 links are sparse and 8.0 are not, while 999 with 1.0 raise nothing.
  const InsightCase cases[] = {
      {row("c", 100, 0, 1),
       {"vector.unreachable warning 1 vectors in c cannot be found by search | Unreachable=1 Live "
        "vectors=100 -> index"}},
      {row("c", 100, 0, 2),
       {"vector.unreachable critical 2 vectors in c cannot be found by search | Unreachable=2 Live "
        "vectors=100 -> index"}},
      {row("c", 0, 5, 1),
       {"vector.unreachable critical 1 vectors in c cannot be found by search | Unreachable=1 Live "
        "vectors=0 -> index"}},
      {row("c", 900, 100, 0), {}},
      {row("c", 899, 100, 0),
       {"vector.deleted warning 10% of c is deleted vectors | Deleted=100 Live=899 -> index"}},
      {row("c", 875, 125, 0),
       {"vector.deleted warning 12% of c is deleted vectors | Deleted=125 Live=875 -> index"}},
      {row("c", 1, 99, 0), {}},
      {row("c", 1000, 0, 0, 7.9),
       {"vector.sparse_graph info The graph of c is sparse | Links per node=7.9 Allowed=32 -> "
        "recall"}},
      {row("c", 1000, 0, 0, 8.0), {}},
      {row("c", 999, 0, 0, 1.0), {}},
      {row("c", 1000, 0, 0, 7.25),
       {"vector.sparse_graph info The graph of c is sparse | Links per node=7.2 Allowed=32 -> "
        "recall"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Each row is passed alone, so the order between rows plays no part here; the next test covers
    // it.
    for (const Insight& insight : vector_insights({c.row})) got.push_back(describe(insight));
    EXPECT_EQ(got, c.expected) << c.row.live << "/" << c.row.deleted << "/" << c.row.unreachable;
  }
  Insight sample = vector_insights({row("c", 100, 0, 1)}).at(0);
  EXPECT_EQ(sample.detail,
            "No path in the HNSW graph leads to them from the entry point, so approximate search "
            "never returns "
            "them. Rebuilding the collection relinks them.");
}

TEST(VectorInsights, OrderBySeverityThenRow) {
  // One collection that triggers all three rules.
  auto all = vector_insights({row("c", 1000, 400, 50, 2.0)});
  ASSERT_EQ(all.size(), 3u);
  // 50 unreachable of 1000 live is critical, 400 deleted of 1400 is a warning and 2.0 links per
  // node is only information, so the order follows the severity.
  EXPECT_EQ(all[0].rule, "vector.unreachable");
  EXPECT_EQ(all[1].rule, "vector.deleted");
  EXPECT_EQ(all[2].rule, "vector.sparse_graph");
  // A critical finding of the second row comes before a warning of the first; two warnings
  // keep their row order.
  auto mixed = vector_insights(
      {row("first", 900, 200, 0), row("second", 100, 0, 5), row("third", 100, 0, 1)});
  ASSERT_EQ(mixed.size(), 3u);
  // The second row has 5 unreachable of 100 live, which is critical; the first has 200 deleted of
  // 1100, shown as 18%, and the third 1 unreachable of 100, both warnings.
  EXPECT_EQ(mixed[0].title, "5 vectors in second cannot be found by search");
  EXPECT_EQ(mixed[1].title, "18% of first is deleted vectors");
  EXPECT_EQ(mixed[2].title, "1 vectors in third cannot be found by search");
}

TEST(ModifiedSeconds, WholeSecondsPlusFraction) {
  using namespace std::chrono;
  vector_store::FileTime modified(seconds(100));
  // The first argument is the file's time and the second the current one; 2500 ms between them
  // keep their fraction and give 2.5.
  EXPECT_EQ(modified_seconds(modified, modified + milliseconds(2500)).as_number().as_double(), 2.5);
  EXPECT_EQ(modified_seconds(modified, modified).as_number().as_double(), 0.0);
  // Equal times give an age of zero, but a file even one nanosecond ahead of the clock gives null
  // instead of a negative age.
  EXPECT_TRUE(modified_seconds(modified + nanoseconds(1), modified).is_null());
}

}  // namespace
}  // namespace tavolk::vector
