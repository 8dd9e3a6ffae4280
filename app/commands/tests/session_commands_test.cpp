// A session's whole life through the dispatcher, with the fake engine: connect, a second
// connect, views, series, console runs recorded in the history, cancel, disconnect.
#include <algorithm>
#include <future>
#include <mutex>

#include "tavolk/core/request_budget.hpp"

#include "fixture.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::app::testing {
namespace {

using tavolk::testing::eventually;
using tavolk::testing::FakeOperation;
using tavolk::testing::Gate;

class SessionCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    initialize();
    tavolk::testing::FakeSessionScript script =
        tavolk::testing::default_session_script(EngineKind::Mongodb);
    script.view_answers.emplace("overview",
                                Result<json::Value>(parse(R"({"b":1,"a":[2.5,null]})")));
    script.view_answers.emplace("table", Result<json::Value>(table_report()));
    script.samples = [](std::size_t call) -> Result<SeriesSample> {
      return SeriesSample{{{"connections", 3.0 + double(call)}}, {}};
    };
    script.console = [](const std::string& input) -> Result<json::Value> {
      if (input == "fail") return parse(R"({"error":{"message":"bad filter"},"documents":[]})");
      return parse(R"({"documents":[{"n":1},{"n":2}],"truncated":false,"duration_ms":1.5,)"
                   R"("read_only":true})");
    };
    script.before = [this](FakeOperation operation) {
      if (operation == FakeOperation::RunConsole && hold_console_) console_gate_.wait();
    };
    mongodb_->set_script(script);
  }

  // A table report of the kinds of cell a view holds: texts with escapes and bytes that are
  // not UTF-8, NULLs, numbers as the server wrote them and as doubles, an empty text.
  static json::Value table_report() {
    const json::Value parsed = parse(
        R"({"columns":["n","text"],"rows":[[1.50,"a\"b\u0001\u00e9"],[null,""],[-0.0,"\ud83d\ude00"]],)"
        R"("row_count":3,"truncated":true,"note":{"z":1,"a":[true,false]}})");
    // A copy to add a row to: a parsed document is read-only.
    json::Value value = parsed;
    json::Array row;
    row.emplace_back(2.5e-7);
    row.emplace_back(std::string("bad \xff\xc3 end"));
    value.as_object().find("rows")->as_array().emplace_back(std::move(row));
    return value;
  }

  json::Value history() {
    Reply library = call("query_library");
    EXPECT_TRUE(library.ok) << library.text();
    const json::Value* entries = library.value.find("history");
    return entries != nullptr ? *entries : json::Value();
  }

  std::atomic<bool> hold_console_{false};
  Gate console_gate_;
};

TEST_F(SessionCommandsTest, ConnectViewSeriesConsoleCancelDisconnect) {
  const std::string id = save("mongodb");
  const std::string args = R"({"id":")" + id + R"("})";

  Reply connected = call("connect", args);
  ASSERT_TRUE(connected.ok) << connected.text();
  const std::string info = R"({"connection_id":")" + id +
                           R"(","server":{"engine":"mongodb","flavor":"Fake","version":"1.0"},)"
                           R"("views":[{"id":"overview","title":"Overview"},)"
                           R"({"id":"console","title":"Console"}],"read_only":true})";
  EXPECT_EQ(connected.text(), info);

  // A second connect answers the open session and opens nothing.
  Reply again = call("connect", args);
  EXPECT_EQ(again.text(), info);
  EXPECT_EQ(mongodb_->sessions().size(), 1u);
  auto session = mongodb_->sessions().front();

  // A view: absent params reach the engine as null; the answer keeps its key order.
  Reply view = call("load_view", R"({"id":")" + id + R"(","view":"overview"})");
  EXPECT_EQ(view.text(), R"({"b":1,"a":[2.5,null]})");
  ASSERT_EQ(session->views_asked().size(), 1u);
  EXPECT_TRUE(session->views_asked()[0].second.is_null());
  // The text sent is the one the value of the report was always sent as.
  Reply table = call("load_view", R"({"id":")" + id + R"(","view":"table"})");
  EXPECT_TRUE(table.ok);
  EXPECT_EQ(table.sent, CommandOutcome::answer(table_report()).json_text());
  EXPECT_NE(table.sent.find("[2.5e-7,\"bad \xef\xbf\xbd\xef\xbf\xbd end\"]"), std::string::npos)
      << table.sent;
  Reply unknown = call("load_view", R"({"id":")" + id + R"(","view":"nope","params":{}})");
  EXPECT_EQ(unknown.message(), "unknown view: nope");

  // The sampler asks at once; load_series answers what it stored.
  ASSERT_TRUE(eventually([&] {
    Reply series = call("load_series", args);
    const json::Value* times = series.value.find("times");
    return times != nullptr && times->is_array() && !times->as_array().empty();
  }));
  Reply series = call("load_series", args);
  EXPECT_EQ(compact(*series.value.find("interval_seconds")), "5.0");
  EXPECT_TRUE(series.value.find("values")->find("connections") != nullptr) << series.text();

  // Console runs answer the engine's output unchanged and are recorded, newest first.
  Reply ran = call("run_console", R"({"id":")" + id + R"(","input":" db.x.find() "})");
  EXPECT_EQ(ran.text(), R"({"documents":[{"n":1},{"n":2}],"truncated":false,"duration_ms":1.5,)"
                        R"("read_only":true})");
  Reply failed = call("run_console", R"({"id":")" + id + R"(","input":"fail"})");
  EXPECT_TRUE(failed.ok) << "an output with an error is still an answer";
  json::Value entries = history();
  ASSERT_EQ(entries.as_array().size(), 2u);
  const json::Value& newest = entries.as_array()[0];
  const json::Value& oldest = entries.as_array()[1];
  EXPECT_EQ(compact(*newest.find("error")), R"("bad filter")");
  EXPECT_EQ(compact(*newest.find("success")), "false");
  EXPECT_EQ(compact(*oldest.find("input")), R"(" db.x.find() ")");
  EXPECT_EQ(compact(*oldest.find("rows")), "2");
  EXPECT_EQ(compact(*oldest.find("engine")), R"("mongodb")");
  EXPECT_EQ(compact(*oldest.find("connection_id")), "\"" + id + "\"");
  EXPECT_TRUE(oldest.find("error")->is_null());
  EXPECT_TRUE(oldest.find("duration_ms")->is_number());

  // Cancel reaches the engine while a run is waiting for its output.
  hold_console_ = true;
  std::thread running([&] { call("run_console", R"({"id":")" + id + R"(","input":"slow"})"); });
  ASSERT_TRUE(console_gate_.wait_for_arrivals(1));
  Reply cancelled = call("cancel_console", args);
  EXPECT_TRUE(cancelled.ok && cancelled.value.is_null()) << cancelled.text();
  EXPECT_EQ(session->cancel_calls.load(), 1u);
  console_gate_.open();
  running.join();
  EXPECT_EQ(history().as_array().size(), 3u);

  // Disconnect closes the session; later requests are refused, a run is still recorded.
  Reply disconnected = call("disconnect", args);
  EXPECT_TRUE(disconnected.ok && disconnected.value.is_null());
  EXPECT_TRUE(eventually([&] { return session->closed.load(); }));
  EXPECT_EQ(call("load_view", R"({"id":")" + id + R"(","view":"overview"})").message(),
            "not connected: " + id);
  EXPECT_EQ(call("load_series", args).message(), "not connected: " + id);
  EXPECT_EQ(call("cancel_console", args).message(), "not connected: " + id);
  Reply offline = call("run_console", R"({"id":")" + id + R"(","input":"x"})");
  EXPECT_EQ(offline.message(), "not connected: " + id);
  const json::Value after = history();
  const json::Value& recorded = after.as_array()[0];
  EXPECT_EQ(compact(*recorded.find("error")), "\"not connected: " + id + "\"");
  EXPECT_EQ(compact(*recorded.find("rows")), "0");

  // A console on an id that is not saved is refused and not recorded.
  EXPECT_EQ(call("run_console", R"({"id":"nobody","input":"x"})").message(),
            "connection not found: nobody");
  EXPECT_EQ(history().as_array().size(), 4u);
}

// Console runs that wait for their turn fill every thread of the blocking pool (8 in the
// fixture) and more queue behind them; short commands still answer while they wait.
TEST_F(SessionCommandsTest, ShortCommandsDoNotWaitBehindQueuedRuns) {
  const std::string id = save("mongodb");
  const std::string args = R"({"id":")" + id + R"("})";
  ASSERT_TRUE(call("connect", args).ok);
  hold_console_ = true;
  constexpr int kRuns = 24;
  auto replies = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(invoke_handler(state_, "run_console",
                               parse(R"({"id":")" + id + R"(","input":"slow"})"),
                               [replies](CommandOutcome) { ++*replies; }));
  }
  ASSERT_TRUE(console_gate_.wait_for_arrivals(8));

  Reply cancelled = call("cancel_console", args);
  EXPECT_TRUE(cancelled.ok) << cancelled.text();
  EXPECT_TRUE(call("load_series", args).ok);
  EXPECT_TRUE(call("list_connections").ok);
  EXPECT_TRUE(call("query_library").ok);
  EXPECT_TRUE(call("disconnect", R"({"id":"another"})").ok);
  EXPECT_EQ(*replies, 0);

  console_gate_.open();
  EXPECT_TRUE(eventually([&] { return replies->load() == kRuns; }));
}

// A run whose input is too large to keep still answers; the history leaves it out and the
// profile stays readable. An import holding such an input is refused whole.
TEST_F(SessionCommandsTest, RunsTooLargeForTheHistoryAnswerButAreNotKept) {
  const std::string id = save("mongodb");
  ASSERT_TRUE(call("connect", R"({"id":")" + id + R"("})").ok);
  ASSERT_TRUE(call("run_console", R"({"id":")" + id + R"(","input":"small"})").ok);
  const std::string large(kHistoryEntryByteLimit, 'x');
  ::testing::internal::CaptureStderr();
  Reply ran = call("run_console", R"({"id":")" + id + R"(","input":")" + large + R"("})");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran.ok) << ran.message();
  EXPECT_NE(said.find("Could not save query history: invalid input: " +
                      std::string(kHistoryEntryTooLargeMessage)),
            std::string::npos)
      << said;
  ASSERT_EQ(history().as_array().size(), 1u);

  const std::string before = read_file(profile_ / "queries.json");
  Reply imported = call("import_query_history",
                        R"({"id":")" + id + R"(","inputs":["new one",")" + large + R"("]})");
  EXPECT_EQ(imported.message(), "invalid input: " + std::string(kHistoryEntryTooLargeMessage));
  EXPECT_EQ(read_file(profile_ / "queries.json"), before);
  EXPECT_EQ(history().as_array().size(), 1u);
}

// The connection test, the connect, each view load, each console run and each metric sample
// carry a budget of their own, of the answer cap's size and holding nothing when they begin.
TEST_F(SessionCommandsTest, EachRequestRunsUnderABudgetOfItsOwn) {
  struct Seen {
    std::string what;
    RequestBudget budget;
    std::size_t held_at_start;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  auto note = [&](std::string what) {
    const RequestBudget budget = RequestBudget::current();
    const std::size_t held = budget.held();
    std::lock_guard lock(mutex);
    seen.push_back({std::move(what), budget, held});
  };
  tavolk::testing::FakeSessionScript script =
      tavolk::testing::default_session_script(EngineKind::Mongodb);
  script.before = [&](FakeOperation operation) {
    if (operation == FakeOperation::LoadView) note("view");
    if (operation == FakeOperation::RunConsole) note("console");
    if (operation == FakeOperation::LoadSeries) note("series");
  };
  mongodb_->set_script(script);
  mongodb_->set_before_connect([&] { note("connect"); });
  const std::string id = save("mongodb");
  ASSERT_TRUE(call("test_connection",
                   R"({"config":{"id":"","name":"T","engine":"mongodb","environment":"local",)"
                   R"("host":"h","port":1,"read_only":false}})")
                  .ok);
  ASSERT_TRUE(call("connect", R"({"id":")" + id + R"("})").ok);
  call("load_view", R"({"id":")" + id + R"(","view":"overview"})");
  call("load_view", R"({"id":")" + id + R"(","view":"overview"})");
  call("run_console", R"({"id":")" + id + R"(","input":"x"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.what == "series"; });
  }));
  call("disconnect", R"({"id":")" + id + R"("})");
  std::lock_guard lock(mutex);
  std::size_t requests = 0;
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.what);
    if (s.what != "series") ++requests;
    EXPECT_EQ(s.budget.limit(), kAnswerCapBytes * kRequestBudgetCaps);
    // What the engine holds is charged from its first step, never before: the request's
    // arguments were read outside it. (The thread takes its charge a step at a time.)
    EXPECT_LE(s.held_at_start, RequestBudget::kChargeStep);
  }
  EXPECT_EQ(requests, 5u);
}

TEST_F(SessionCommandsTest, SavingAnOpenConnectionClosesItsSession) {
  const std::string id = save("postgres");
  const std::string args = R"({"id":")" + id + R"("})";
  Reply first = call("connect", args);
  EXPECT_EQ(compact(*first.value.find("read_only")), "false");

  // Safe Mode switched on: the session opened without it is closed, the next one has it.
  const std::string config = R"({"id":")" + id +
                             R"(","name":"Test","engine":"postgres","environment":"local",)"
                             R"("host":"db.example","port":5432,"read_only":true})";
  ASSERT_TRUE(call("save_connection", R"({"config":)" + config + "}").ok);
  EXPECT_TRUE(eventually([&] { return postgres_->sessions().front()->closed.load(); }));
  Reply second = call("connect", args);
  EXPECT_EQ(compact(*second.value.find("read_only")), "true");
  EXPECT_EQ(postgres_->sessions().size(), 2u);
}

TEST_F(SessionCommandsTest, ConnectReadsSecretsAndReportsOpeningFailures) {
  const std::string id =
      save("mongodb",
           R"(,"ssh":{"host":"bastion","port":22,"username":"u","auth":{"method":"password"}})",
           R"("password":"db-pw","sshSecret":"ssh-pw")");
  const std::string args = R"({"id":")" + id + R"("})";

  // An unknown SSH host key travels in host_key.
  tunnels_->fail_next(CoreError::unknown_host_key(
      HostKey{"bastion", 22, "ssh-ed25519", "SHA256:abc", "ssh-ed25519 AAAA"}));
  Reply refused = call("connect", args);
  ASSERT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.find("host_key") != nullptr);
  EXPECT_EQ(compact(*refused.value.find("host_key")),
            R"({"host":"bastion","port":22,"algorithm":"ssh-ed25519","fingerprint":)"
            R"("SHA256:abc","key":"ssh-ed25519 AAAA"})");

  ASSERT_TRUE(call("connect", args).ok);
  ASSERT_EQ(tunnels_->calls().size(), 2u);
  EXPECT_EQ(tunnels_->calls()[1].secret, std::optional<std::string>("ssh-pw"));
  EXPECT_EQ(tunnels_->calls()[1].target_host, "db.example");
  ASSERT_EQ(mongodb_->calls().size(), 1u);
  EXPECT_EQ(mongodb_->calls()[0].password, std::optional<std::string>("db-pw"));
  EXPECT_EQ(mongodb_->calls()[0].tunnel->host, "127.0.0.1");

  // A failing secret store fails a connect even while the session is open.
  secrets_->fail_on(tavolk::testing::SecretOperation::Get, id,
                    CoreError::secrets("Couldn't access platform secure storage: locked"));
  EXPECT_EQ(call("connect", args).message(),
            "secret storage: Couldn't access platform secure storage: locked");

  // An engine without a registered connector.
  const std::string other = save("redis");
  EXPECT_EQ(call("connect", R"({"id":")" + other + R"("})").message(), "no adapter for Redis");
}

TEST_F(SessionCommandsTest, TestConnectionChoosesSecretsAndKeepsNothing) {
  secrets_->put("saved-id", "stored-pw");
  struct SecretRow {
    const char* id;
    const char* password;  // JSON
    std::optional<std::string> reaches_engine;
  };
  const SecretRow rows[] = {
      {"", "null", std::nullopt},           // new connection: the store is not asked
      {"saved-id", "null", "stored-pw"},    // saved: the stored one
      {"saved-id", R"("")", "stored-pw"},   // empty counts as not typed
      {"saved-id", R"("typed")", "typed"},  // typed wins
      {"other-id", R"("")", std::nullopt},  // saved, nothing stored
  };
  for (const SecretRow& row : rows) {
    SCOPED_TRACE(std::string(row.id) + " " + row.password);
    secrets_->clear_calls();
    const std::string config = R"({"id":")" + std::string(row.id) +
                               R"(","name":"T","engine":"mongodb","environment":"local",)"
                               R"("host":"h","port":1,"read_only":false})";
    Reply tested =
        call("test_connection", R"({"config":)" + config + R"(,"password":)" + row.password + "}");
    EXPECT_EQ(tested.text(), R"({"engine":"mongodb","flavor":"Fake","version":"1.0"})");
    EXPECT_EQ(mongodb_->calls().back().password, row.reaches_engine);
    // The SSH secret's key is read for a saved id even without ssh settings.
    if (*row.id != '\0') {
      const auto calls = secrets_->calls();
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
        return c.key == std::string(row.id) + "/ssh";
      }));
    } else {
      EXPECT_TRUE(secrets_->calls().empty());
    }
  }
  for (const auto& session : mongodb_->sessions()) EXPECT_TRUE(session->closed.load());
  EXPECT_EQ(call("load_view", R"({"id":"saved-id","view":"overview"})").message(),
            "not connected: saved-id");
}

}  // namespace
}  // namespace tavolk::app::testing
