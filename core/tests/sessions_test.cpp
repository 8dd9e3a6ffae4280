/*
 * Checks database sessions from the recorded metric series up to the registry that opens, keeps
 * and drops them. The series tests feed samples by hand and compare the snapshot. The registry
 * tests use fake connectors and tunnels that log their calls, with gates that hold a connect half
 * way while another thread acts. The sampler tests run on real timers at a short interval but take
 * their time stamps from a clock that the fake session moves, so times and rates are exact even
 * though the run's own timing is not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavolk/core/sessions.hpp"
#include "tavolk/testing/fake_engine.hpp"
#include "tavolk/testing/fake_tunnel.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk {
namespace {

using testing::eventually;
using testing::FakeConnector;
using testing::FakeOperation;
using testing::FakeTunnelOpener;
using testing::Gate;
using Entries = std::vector<std::optional<double>>;
// Lets the tables write a missing entry as null; it converts to an empty optional inside Entries.
constexpr std::nullopt_t null = std::nullopt;

// ---- record_sample / series_snapshot ------------------------------------------------------

struct Step {
  // In seconds: a counter's rate is its increase divided by the difference between two of these.
  double time;
  std::vector<std::pair<std::string, double>> gauges;
  std::vector<std::pair<std::string, double>> counters;
};

// One row feeds its steps to an empty history. The expected values hold one entry per time for
// each key, with gauges and counter rates in a single list sorted by key.
struct HistoryCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<double> times;
  std::vector<std::pair<std::string, Entries>> values;
};

// Replays the steps in the order given into a new history, so no row sees another row's counters.
Series run_steps(const std::vector<Step>& steps, std::size_t limit = kSeriesLimit) {
  SeriesHistory history(limit);
  for (const Step& step : steps) record_sample(history, step.time, {step.gauges, step.counters});
  return series_snapshot(history);
}

TEST(RecordSample, Table) {
  // A rate is the counter's increase over the seconds since the sample before: (150 - 100) / 5 =
  // 10. Each sample becomes the new base even when its own rate is null. After the drop from 100
  // to 40, the next rate is (50 - 40) / 5 = 2. In the clock row the reading 9 at time 8 gives null
  // because time went backwards, and 13 at time 10 then gives (13 - 9) / 2 = 2. For a key listed
  // twice the base is the last number, so (30 - 10) / 2 = 10.
  const HistoryCase cases[] = {
      {"first sample: gauges as they are, counters null",
       {{100, {{"connections", 3}}, {{"commits", 500}}}},
       {100},
       {{"commits", {null}}, {"connections", {3.0}}}},
      {"counter 100 then 150 five seconds later is 10 per second",
       {{0, {}, {{"commits", 100}}}, {5, {}, {{"commits", 150}}}},
       {0, 5},
       {{"commits", {null, 10.0}}}},
      {"a counter that drops is null, the next rate is against the lower number",
       {{0, {}, {{"c", 100}}}, {5, {}, {{"c", 40}}}, {10, {}, {{"c", 50}}}},
       {0, 5, 10},
       {{"c", {null, null, 2.0}}}},
      {"the same time stamp, or a clock that stepped back, gives null",
       {{10, {}, {{"c", 1}}}, {10, {}, {{"c", 5}}}, {8, {}, {{"c", 9}}}, {10, {}, {{"c", 13}}}},
       {10, 10, 8, 10},
       {{"c", {null, null, null, 2.0}}}},
      {"after a failed sample the rate spans the whole gap",
       {{0, {}, {{"c", 100}}}, {10, {}, {{"c", 200}}}},
       {0, 10},
       {{"c", {null, 10.0}}}},
      {"a key listed twice keeps its last number",
       {{0, {{"g", 1}, {"g", 2}}, {{"c", 0}, {"c", 10}}}, {2, {}, {{"c", 30}}}},
       {0, 2},
       {{"c", {null, 10.0}}, {"g", {2.0, null}}}},
      {"a counter rate replaces a gauge of the same key",
       {{0, {{"x", 7}}, {{"x", 0}}}, {5, {{"x", 7}}, {{"x", 50}}}},
       {0, 5},
       {{"x", {7.0, 10.0}}}},
      {"a metric that stops being reported keeps its series with nulls",
       {{0, {{"g", 1}}, {}}, {5, {}, {}}, {10, {{"h", 2}}, {}}},
       {0, 5, 10},
       {{"g", {1.0, null, null}}, {"h", {null, null, 2.0}}}},
      {"keys come out in ascending byte order",
       {{0, {{"b", 1}, {"B", 2}, {"a", 3}}, {}}},
       {0},
       {{"B", {2.0}}, {"a", {3.0}}, {"b", {1.0}}}},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Series series = run_steps(c.steps);
    // The interval is the nominal one, not worked out from the times: it stays 5 for rows whose
    // samples lie 2 or 10 seconds apart.
    EXPECT_EQ(series.interval_seconds, 5.0);
    EXPECT_EQ(series.times, c.times);
    EXPECT_EQ(series.values, c.values);
  }
}

TEST(RecordSample, LateMetricsArePaddedWithNulls) {
  std::vector<Step> steps;
  for (int i = 0; i < 12; ++i) {
    Step step{5.0 * i, {{"base", 1}}, {}};
    if (i >= 10) {  // the eleventh time point is i == 10
      step.gauges.push_back({"late_gauge", 4});
      // Reads 100 at i = 10 and 150 at i = 11, five seconds later, which is a rate of 10.
      step.counters.push_back({"late_counter", 100.0 + 50 * (i - 10)});
    }
    steps.push_back(step);
  }
  Series series = run_steps(steps);
  ASSERT_EQ(series.values.size(), 3u);
  // The gauge misses the ten times before it appeared. The counter has one null more, because its
  // first reading has nothing to be compared with.
  Entries gauge(10, null), counter(11, null);
  gauge.push_back(4.0);
  gauge.push_back(4.0);
  counter.push_back(10.0);
  // The keys sort as base, late_counter, late_gauge, hence positions 1 and 2.
  EXPECT_EQ(series.values[1], (std::pair<std::string, Entries>{"late_counter", counter}));
  EXPECT_EQ(series.values[2], (std::pair<std::string, Entries>{"late_gauge", gauge}));
}

TEST(RecordSample, The721stSampleDropsTheOldestTimeEverywhere) {
  SeriesHistory history;
  for (int i = 0; i < 720; ++i) {
    SeriesSample sample;
    sample.gauges = {{"always", double(i)}};
    // Reported at time 0 only, so once that time is dropped its series holds nothing but nulls,
    // yet it must stay in the snapshot.
    if (i == 0) sample.gauges.push_back({"only_first", 1});
    sample.counters = {{"c", 10.0 * i}};
    // The samples are one second apart and the counter grows by 10 each time, so every rate after
    // the first is 10.
    record_sample(history, i, sample);
  }
  Series full = series_snapshot(history);
  ASSERT_EQ(full.times.size(), 720u);
  EXPECT_EQ(full.times.front(), 0);

  record_sample(history, 720, {{{"always", 720}}, {{"c", 7200}}});
  Series series = series_snapshot(history);
  ASSERT_EQ(series.times.size(), 720u);
  EXPECT_EQ(series.times.front(), 1);
  EXPECT_EQ(series.times.back(), 720);
  // Times and entries are matched by position, so a series that did not drop its oldest entry
  // would be shifted against the times.
  for (const auto& [key, entries] : series.values) {
    SCOPED_TRACE(key);
    EXPECT_EQ(entries.size(), 720u);
  }
  // The first entry of every series now belongs to time 1.
  EXPECT_EQ(series.values[0].first, "always");
  EXPECT_EQ(series.values[0].second.front(), 1.0);
  EXPECT_EQ(series.values[1].first, "c");
  // The rate for time 1 was worked out against the reading at time 0 and stays 10 after time 0 is
  // gone; the leading null left with it.
  EXPECT_EQ(series.values[1].second.front(), 10.0);
  EXPECT_EQ(series.values[1].second.back(), 10.0);
  EXPECT_EQ(series.values[2].first, "only_first");
  EXPECT_EQ(series.values[2].second.front(), null);
}

TEST(RecordSample, NoSampleYetGivesAnEmptySeries) {
  Series series = series_snapshot(SeriesHistory());
  EXPECT_EQ(series.interval_seconds, 5.0);
  EXPECT_TRUE(series.times.empty());
  EXPECT_TRUE(series.values.empty());
}

TEST(SamplerTick, LateTicksAreDelayedNotRepeated) {
  using namespace std::chrono;
  // A fixed point instead of the real clock, so the result depends only on the three arguments.
  const steady_clock::time_point t0{seconds(1000)};
  const seconds interval(5);
  struct Case {
    const char* name;
    steady_clock::duration now;  // after t0, where the tick is due
    steady_clock::duration fire_at;
    steady_clock::duration next_due;
  };
  // The tick fires at the later of its due time and now, and the next is due one interval after
  // that. At 12 seconds late it fires at 12 and is next due at 17; the ticks that would have come
  // at 5 and 10 are not made up.
  const Case cases[] = {
      {"early: waits for the tick", -seconds(3), seconds(0), seconds(5)},
      {"exactly on time", seconds(0), seconds(0), seconds(5)},
      {"late: fires at once, next spaced from now", seconds(12), seconds(12), seconds(17)},
      {"a little late", milliseconds(1), milliseconds(1), milliseconds(5001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerTick tick = next_sampler_tick(t0, t0 + c.now, interval);
    EXPECT_EQ(tick.fire_at, t0 + c.fire_at);
    EXPECT_EQ(tick.next_due, t0 + c.next_due);
  }
}

TEST(SessionReadOnly, EnginesThatCannotWriteAreAlwaysReadOnly) {
  for (EngineKind kind : kAllEngineKinds) {
    SCOPED_TRACE(engine_kind_name(kind));
    // These engines follow the switch; the others are read-only in both positions. A kind added to
    // kAllEngineKinds is expected to be read-only here until it is named in this list.
    const bool honours = kind == EngineKind::Postgres || kind == EngineKind::Mysql ||
                         kind == EngineKind::Redis || kind == EngineKind::Sqlite;
    EXPECT_TRUE(session_read_only(kind, true));
    EXPECT_EQ(session_read_only(kind, false), !honours);
  }
}

// ---- Registry -----------------------------------------------------------------------------

ConnectionConfig config_of(std::string id, EngineKind engine = EngineKind::Postgres) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = "db";
  config.engine = engine;
  // This host and port come back as the tunnel's target in the tunnel test.
  config.host = "db.example";
  config.port = 5432;
  return config;
}

// Takes the configuration by value and returns the changed copy. The database host and port stay
// as they were; they become what the tunnel leads to.
ConnectionConfig with_ssh(ConnectionConfig config) {
  config.ssh = SshConfig{"bastion.example", 2222, "me", {}};
  return config;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The constructor body runs after all the members below are initialized, so it may use the
  // connectors and the opener although they are declared after the registry.
  RegistryTest() {
    registry.register_connector(postgres);
    registry.register_connector(qdrant);
    registry.set_tunnel_opener(tunnels);
  }

  // Declared before the registry, which is built on it and has to be destroyed first.
  Runtime runtime{Runtime::Options{2, 4}};
  SessionRegistry registry{runtime};
  std::shared_ptr<FakeConnector> postgres = std::make_shared<FakeConnector>(EngineKind::Postgres);
  std::shared_ptr<FakeConnector> qdrant = std::make_shared<FakeConnector>(EngineKind::Qdrant);
  std::shared_ptr<FakeTunnelOpener> tunnels = std::make_shared<FakeTunnelOpener>();
};

TEST(Registry, ConnectorsAreFiledByKindAndReplaced) {
  Runtime runtime(Runtime::Options{1, 1});
  SessionRegistry registry(runtime);
  // A kind without a connector is answered with an error that names the kind, not with a null
  // pointer.
  Result<std::shared_ptr<EngineConnector>> missing = registry.connector_for(EngineKind::Sqlserver);
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_display(missing.error()), "no adapter for Sqlserver");

  auto first = std::make_shared<FakeConnector>(EngineKind::Sqlserver);
  auto second = std::make_shared<FakeConnector>(EngineKind::Sqlserver);
  registry.register_connector(first);
  registry.register_connector(second);
  EXPECT_EQ(registry.connector_for(EngineKind::Sqlserver).value(), second);
  // Only the local variable still refers to it.
  EXPECT_EQ(first.use_count(), 1);  // the replaced connector was released

  Result<OpenedSession> opened =
      registry.open_session(config_of("x", EngineKind::Sqlite), "pw", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(core_error_display(opened.error()), "no adapter for Sqlite");
}

TEST_F(RegistryTest, DirectSessionGetsThePasswordAndNoTunnel) {
  // An SSH secret is passed although the configuration has no SSH part; it must lead to no tunnel.
  Result<OpenedSession> opened = registry.open_session(config_of("a"), "pw", "ssh-pw");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->tunnel);
  ASSERT_EQ(postgres->calls().size(), 1u);
  EXPECT_EQ(postgres->calls()[0].password, "pw");
  EXPECT_EQ(postgres->calls()[0].tunnel, std::nullopt);
  EXPECT_TRUE(tunnels->calls().empty());
  EXPECT_FALSE(registry.is_open("a"));  // open_session keeps nothing
}

TEST_F(RegistryTest, TunnelOpensFirstAndTheEngineConnectsThroughIt) {
  Result<OpenedSession> opened = registry.open_session(with_ssh(config_of("a")), "pw", "ssh-pw");
  ASSERT_TRUE(opened);
  ASSERT_EQ(tunnels->calls().size(), 1u);
  const testing::FakeTunnelCall call = tunnels->calls()[0];
  EXPECT_EQ(call.ssh.host, "bastion.example");
  EXPECT_EQ(call.secret, "ssh-pw");
  EXPECT_EQ(call.target_host, "db.example");
  EXPECT_EQ(call.target_port, 5432);
  // The engine has to be given the tunnel's local end, while the database's own address goes to
  // the tunnel opener as the target.
  const TunnelAddress local{"127.0.0.1", FakeTunnelOpener::kFirstPort};
  EXPECT_EQ(postgres->calls().at(0).tunnel, local);
  ASSERT_TRUE(opened->tunnel);
  EXPECT_EQ(opened->tunnel->address, local);

  // Releasing the opened session stops the tunnel before the session closes.
  auto state = postgres->sessions().at(0);
  // Starts as true so that the check below passes only if the value was really read while the
  // session was still open.
  bool session_closed_when_tunnel_stopped = true;
  {
    OpenedSession session = std::move(*opened);
    // Stops the tunnel by hand while the session is alive, which makes the moment between the two
    // steps visible. The session itself goes at the end of this scope.
    session.tunnel.reset();
    session_closed_when_tunnel_stopped = state->closed;
  }
  EXPECT_FALSE(session_closed_when_tunnel_stopped);
  EXPECT_EQ(tunnels->open_tunnels(), 0u);
  EXPECT_TRUE(state->closed);
}

TEST_F(RegistryTest, OpeningFailures) {
  HostKey key{"bastion.example", 2222, "ssh-ed25519", "SHA256:abc", "AAAA"};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ssh;
    std::string message;
    // False where the tunnel fails, because the engine must not be tried without it.
    bool engine_called;
  };
  const Case cases[] = {
      {"an unknown host key passes through unchanged",
       [&] { tunnels->fail_next(CoreError::unknown_host_key(key)); }, true, "", false},
      {"a tunnel failure is the tunnel's message",
       [&] { tunnels->fail_next(CoreError::connection("SSH authentication failed")); }, true,
       "SSH authentication failed", false},
      {"an engine failure after the tunnel stops the tunnel",
       [&] {
         postgres->fail_next_connect(CoreError::connection("password authentication failed"));
       },
       true, "password authentication failed", true},
      {"an engine failure without a tunnel",
       [&] { postgres->fail_next_connect(CoreError::connection("refused")); }, false, "refused",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by the rows and their logs keep growing, so calls are counted from
    // here.
    const std::size_t engine_calls = postgres->calls().size();
    c.arrange();
    ConnectionConfig config = config_of("a");
    if (c.ssh) config = with_ssh(config);
    Result<OpenedSession> opened = registry.open_session(config, "pw", "ssh-pw");
    ASSERT_FALSE(opened);
    if (c.message.empty()) {
      // Compares the whole error and not just its text, so the host key it carries must arrive
      // intact.
      EXPECT_EQ(opened.error(), CoreError::unknown_host_key(key));
    } else {
      EXPECT_EQ(core_error_display(opened.error()), c.message);
    }
    EXPECT_EQ(postgres->calls().size(), engine_calls + (c.engine_called ? 1 : 0));
    // Holds for the row in which the tunnel had already opened when the engine failed, too.
    EXPECT_EQ(tunnels->open_tunnels(), 0u);
  }
}

// The engine knows only the tunnel's local end: a Connection failure behind a tunnel keeps
// the engine's text and says which tunnel it went through and what its SSH side saw, on
// connect and on later requests; other failures are the engine's alone.
TEST_F(RegistryTest, ConnectionFailuresBehindATunnelCarryItsReport) {
  const std::string report =
      "The connection went through the SSH tunnel via me@bastion.example:2222 to db:5432; the "
      "SSH server closed the forwarded connection.";
  tunnels->set_report(report);
  const std::string timeout =
      "connection to server at \"127.0.0.1\", port 40000 failed: timeout expired";

  postgres->fail_next_connect(CoreError::connection(timeout));
  Result<OpenedSession> refused = registry.open_session(with_ssh(config_of("a")), "pw", "s");
  ASSERT_FALSE(refused);
  // The engine's text has no full stop, so one is added before the report. "Connection refused."
  // further down already ends with one and gets only a space.
  EXPECT_EQ(core_error_display(refused.error()), timeout + ". " + report);
  // A query error came back from a server that was reached, so the tunnel report would be
  // misleading and is left out.
  postgres->fail_next_connect(CoreError::query("permission denied for table t"));
  refused = registry.open_session(with_ssh(config_of("a")), "pw", "s");
  EXPECT_EQ(core_error_display(refused.error()), "permission denied for table t");
  // Without a tunnel nothing is added.
  postgres->fail_next_connect(CoreError::connection(timeout));
  refused = registry.open_session(config_of("a"), "pw", std::nullopt);
  EXPECT_EQ(core_error_display(refused.error()), timeout);

  testing::FakeSessionScript script = testing::default_session_script(EngineKind::Postgres);
  script.view_answers["overview"] = fail(CoreError::connection("Connection refused."));
  script.view_answers["sessions"] = fail(CoreError::query("canceling statement"));
  script.console = [](const std::string&) -> Result<json::Value> {
    return fail(CoreError::connection("could not reopen the console connection"));
  };
  postgres->set_script(script);
  Result<OpenedSession> opened = registry.open_session(with_ssh(config_of("a")), "pw", "s");
  ASSERT_TRUE(opened);
  EngineSession& session = *opened->session;
  EXPECT_EQ(core_error_display(session.load_view("overview", json::Value()).error()),
            "Connection refused. " + report);
  EXPECT_EQ(core_error_display(session.load_view("sessions", json::Value()).error()),
            "canceling statement");
  // This error passes through unchanged as well: only the Connection kind gets the report.
  EXPECT_EQ(core_error_display(session.load_view("nothing", json::Value()).error()),
            "unknown view: nothing");
  // What the SSH side saw is read at the failure, not when the session opened.
  tunnels->set_report("The tunnel saw the SSH connection end.");
  EXPECT_EQ(core_error_display(session.run_console("SELECT 1").error()),
            "could not reopen the console connection. The tunnel saw the SSH connection end.");
  // Calls that report no failure give the engine session's own answer, tunnel or not.
  EXPECT_EQ(session.server(), (ServerInfo{EngineKind::Postgres, "Fake", "1.0"}));
}

TEST(Registry, SshWithoutAnOpenerIsRefusedBeforeTheEngine) {
  Runtime runtime(Runtime::Options{1, 1});
  SessionRegistry registry(runtime);
  auto postgres = std::make_shared<FakeConnector>(EngineKind::Postgres);
  registry.register_connector(postgres);
  Result<SessionInfo> info = registry.connect(with_ssh(config_of("a")), "pw", "ssh");
  ASSERT_FALSE(info);
  EXPECT_EQ(core_error_display(info.error()), "SSH tunnels are not available");
  // The connect must not fall back to reaching the database directly when the configuration asks
  // for a tunnel.
  EXPECT_TRUE(postgres->calls().empty());
  EXPECT_FALSE(registry.is_open("a"));
}

TEST_F(RegistryTest, ConnectKeepsTheSessionAndASecondConnectAnswersFromIt) {
  Result<SessionInfo> info = registry.connect(config_of("a"), "pw", std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->connection_id, "a");
  EXPECT_EQ(info->server, (ServerInfo{EngineKind::Postgres, "Fake", "1.0"}));
  EXPECT_EQ(info->views.size(), 2u);
  EXPECT_FALSE(info->read_only);
  EXPECT_TRUE(registry.is_open("a"));

  // The different password is not looked at, because the open session answers before any connector
  // is called.
  Result<SessionInfo> again = registry.connect(config_of("a"), "other", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(postgres->calls().size(), 1u);  // nothing new was opened
  EXPECT_EQ(again->server, info->server);
  EXPECT_EQ(again->views, info->views);

  // A session reports the Safe Mode it was opened with, not a switch read since.
  ConnectionConfig switched = config_of("a");
  // Safe Mode is turned on after the session was opened without it, so the answer shows which of
  // the two is reported.
  switched.read_only = true;
  EXPECT_FALSE(registry.connect(switched, std::nullopt, std::nullopt)->read_only);

  // Engines that cannot write are read-only whatever the switch says.
  Result<SessionInfo> vectors = registry.connect(config_of("q", EngineKind::Qdrant), {}, {});
  ASSERT_TRUE(vectors);
  EXPECT_TRUE(vectors->read_only);
}

TEST_F(RegistryTest, NotConnectedAndRemoval) {
  for (const char* id : {"nobody", ""}) {
    EXPECT_EQ(core_error_display(registry.session_for(id).error()),
              std::string("not connected: ") + id);
    EXPECT_EQ(core_error_display(registry.load_series(id).error()),
              std::string("not connected: ") + id);
  }
  registry.remove_session("nobody");  // no effect, no error

  ASSERT_TRUE(registry.connect(with_ssh(config_of("a")), "pw", "ssh"));
  EXPECT_EQ(tunnels->open_tunnels(), 1u);
  // A second owner of the session, as a request in progress would be.
  std::shared_ptr<EngineSession> running = registry.session_for("a").value();
  auto state = postgres->sessions().at(0);

  registry.remove_session("a");
  EXPECT_FALSE(registry.is_open("a"));
  // The tunnel stops at the removal even though running still holds the session.
  EXPECT_EQ(tunnels->open_tunnels(), 0u);
  EXPECT_EQ(core_error_display(registry.session_for("a").error()), "not connected: a");
  // A request already running keeps its own handle and finishes normally; the session was
  // told once that it is dropped, so it can stop work that would outlive it.
  EXPECT_FALSE(state->closed);
  EXPECT_EQ(state->dropped_calls, 1u);
  EXPECT_EQ(core_error_display(running->load_view("nope", nullptr).error()), "unknown view: nope");
  running.reset();
  EXPECT_TRUE(eventually([&] { return state->closed.load(); }));  // the sampler lets go too
}

TEST_F(RegistryTest, ASessionRemovedWhileOpeningIsNotKept) {
  Gate opening;
  // Blocks inside the connector, so the registry is still opening "a" when the removal comes.
  postgres->set_before_connect([&] { opening.wait(); });
  std::thread connect([&] {
    Result<SessionInfo> info = registry.connect(with_ssh(config_of("a")), "pw", "ssh");
    ASSERT_FALSE(info);
    EXPECT_EQ(core_error_display(info.error()), kConnectionChangedMessage);
  });
  ASSERT_TRUE(opening.wait_for_arrivals(1));
  // The connection was saved or deleted meanwhile.
  registry.remove_session("a", SessionRemoval::ConfigurationChanged);
  opening.open();
  connect.join();

  EXPECT_FALSE(registry.is_open("a"));
  EXPECT_EQ(tunnels->open_tunnels(), 0u);
  // The connector did make a session. The registry refused to keep it, so it has to be closed
  // instead of staying behind unused.
  auto state = postgres->sessions().at(0);
  EXPECT_TRUE(eventually([&] { return state->closed.load(); }));

  // The next connect opens with the saved settings and is kept.
  postgres->set_before_connect(nullptr);
  ConnectionConfig saved = config_of("a");
  // Differs from the first configuration, so the answer shows that the new settings were used and
  // not the refused session.
  saved.read_only = true;
  Result<SessionInfo> info = registry.connect(saved, "pw", std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->read_only);
  EXPECT_TRUE(registry.is_open("a"));
}

// A disconnect is no change of the connection: the session that the connect was opening
// is kept, as a connect that began after the disconnect would keep it.
TEST_F(RegistryTest, ADisconnectWhileOpeningKeepsTheSession) {
  Gate opening;
  postgres->set_before_connect([&] { opening.wait(); });
  std::thread connect([&] {
    Result<SessionInfo> info = registry.connect(config_of("a"), "pw", std::nullopt);
    EXPECT_TRUE(info) << core_error_display(info.error());
  });
  ASSERT_TRUE(opening.wait_for_arrivals(1));
  // Without a second argument the removal counts as a disconnect. Nothing is kept under "a" yet,
  // and the connect in flight is left alone.
  registry.remove_session("a");
  opening.open();
  connect.join();
  EXPECT_TRUE(registry.is_open("a"));
  EXPECT_EQ(registry.ids_opening(), 0u);
}

// What the registry remembers for connects in flight goes with them: removals of ids that
// nothing opens, connects that fail and connects that succeed all leave nothing behind.
TEST_F(RegistryTest, RemembersOnlyIdsBeingOpened) {
  const std::string long_id(1 << 20, 'x');
  for (int i = 0; i < 50; ++i) {
    // Both kinds of removal are tried on ids that nobody is opening. Remembering such an id would
    // let the registry grow with every removal.
    registry.remove_session(long_id + std::to_string(i));
    registry.remove_session(long_id + std::to_string(i), SessionRemoval::ConfigurationChanged);
  }
  EXPECT_EQ(registry.ids_opening(), 0u);

  Gate opening;
  postgres->set_before_connect([&] { opening.wait(); });
  std::thread first([&] { EXPECT_TRUE(registry.connect(config_of("a"), "pw", std::nullopt)); });
  std::thread second([&] { EXPECT_TRUE(registry.connect(config_of("b"), "pw", std::nullopt)); });
  // Both connects must be inside the connector before the count is taken; otherwise it could still
  // be 0 or 1.
  ASSERT_TRUE(opening.wait_for_arrivals(2));
  EXPECT_EQ(registry.ids_opening(), 2u);
  opening.open();
  first.join();
  second.join();
  EXPECT_EQ(registry.ids_opening(), 0u);

  postgres->set_before_connect(nullptr);
  // The fixture registers no connector for Sqlserver, so this connect fails, and its entry must be
  // gone as well.
  EXPECT_FALSE(registry.connect(config_of("c", EngineKind::Sqlserver), "pw", std::nullopt));
  EXPECT_EQ(registry.ids_opening(), 0u);
}

TEST_F(RegistryTest, TheLaterOfTwoConcurrentConnectsIsKept) {
  Gate first_gate, second_gate;
  std::atomic<int> arrivals{0};
  postgres->set_before_connect([&] {
    // The increment returns the old value, so the first connect to arrive sees 0 and takes the
    // first gate. The counter is atomic because two connects run this hook.
    if (arrivals++ == 0) {
      first_gate.wait();
    } else {
      second_gate.wait();
    }
  });
  std::thread first([&] { EXPECT_TRUE(registry.connect(config_of("a"), "pw", std::nullopt)); });
  // The second thread starts only after the first has reached its gate, which fixes which connect
  // gets which gate.
  ASSERT_TRUE(first_gate.wait_for_arrivals(1));
  std::thread second([&] { EXPECT_TRUE(registry.connect(config_of("a"), "pw", std::nullopt)); });
  ASSERT_TRUE(second_gate.wait_for_arrivals(1));
  second_gate.open();
  // The second connect must be kept before the first is let go, or the two could finish in either
  // order.
  ASSERT_TRUE(eventually([&] { return registry.is_open("a"); }));
  first_gate.open();
  first.join();
  second.join();

  auto sessions = postgres->sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // The second connect made its session first and was kept first; the first connect
  // finished last, so its session replaced it and the earlier one was closed.
  EXPECT_TRUE(eventually([&] { return sessions[0]->closed.load(); }));
  EXPECT_FALSE(sessions[1]->closed);
  std::shared_ptr<EngineSession> kept = registry.session_for("a").value();
  // The cast relies on the registry handing out the connector's own FakeSession, as it does for
  // this connect without a tunnel.
  EXPECT_EQ(static_cast<testing::FakeSession&>(*kept).state(), sessions[1]);
}

// ---- Sampler ------------------------------------------------------------------------------

// A sampler run with a 20 ms interval and a wall clock that the fake session moves: call n
// is taken at Unix time 1000 + 5 n, its counter reads 100 n and its gauge n.
struct SamplerRun {
  // The clock and the script capture this, so the object has to stay where it was built.
  SamplerRun()
      : registry(runtime,
                 SamplerOptions{std::chrono::milliseconds(20), [this] { return now.load(); }}) {
    testing::FakeSessionScript script = testing::default_session_script(EngineKind::Postgres);
    script.samples = [this](std::size_t call) -> Result<SeriesSample> {
      // Moves the clock before answering, so a sample stamped after this call returns gets its own
      // time. A failing call moves it too, which leaves a gap of 10 seconds between the points on
      // either side.
      now = 1000.0 + 5.0 * double(call);
      if (failing_call && call == *failing_call) return fail(CoreError::query("timeout"));
      return SeriesSample{{{"sessions", double(call)}}, {{"commits", 100.0 * double(call)}}};
    };
    script.before = [this](FakeOperation operation) {
      // The hook is called for the session's other operations as well; only sampling is held up.
      if (operation == FakeOperation::LoadSeries && before_sample) before_sample();
    };
    connector->set_script(script);
    registry.register_connector(connector);
  }

  // Gives 0 when the session is not open, as it does before the first sample, so it can be polled
  // at any time.
  std::size_t recorded() {
    Result<Series> series = registry.load_series("a");
    return series ? series->times.size() : 0;
  }

  Runtime runtime{Runtime::Options{2, 4}};
  std::atomic<double> now{0.0};
  // This and before_sample are plain members that the sampler's calls read, so set them before
  // connect starts the sampling.
  std::optional<std::size_t> failing_call;
  std::function<void()> before_sample;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(EngineKind::Postgres);
  // Declared last, so it is destroyed first, while the runtime, the clock and the hooks its
  // sampler uses still exist.
  SessionRegistry registry;
};

TEST(Sampler, SamplesEveryIntervalWithRatesFromTheInjectedClock) {
  SamplerRun run;
  run.failing_call = 2;  // dropped: the rate at the next point spans 10 seconds
  ASSERT_TRUE(run.registry.connect(config_of("a"), std::nullopt, std::nullopt));
  ASSERT_TRUE(eventually([&] { return run.recorded() >= 4; }));
  Series series = run.registry.load_series("a").value();

  // Call 0 at 1000, 1 at 1005, 2 failed, 3 at 1015, 4 at 1020.
  EXPECT_EQ(series.interval_seconds, 5.0);
  ASSERT_GE(series.times.size(), 4u);
  // The sampler keeps running, so there may be more points by now; only the first four are
  // compared.
  EXPECT_EQ(std::vector<double>(series.times.begin(), series.times.begin() + 4),
            (std::vector<double>{1000, 1005, 1015, 1020}));
  ASSERT_EQ(series.values.size(), 2u);
  EXPECT_EQ(series.values[0].first, "commits");
  // Call 1 gives (100 - 0) / 5 = 20. Call 3 is measured against call 1, because call 2 failed:
  // (300 - 100) / 10 = 20. Call 4 gives 100 / 5 = 20 again.
  EXPECT_EQ(Entries(series.values[0].second.begin(), series.values[0].second.begin() + 4),
            (Entries{null, 20.0, 20.0, 20.0}));
  EXPECT_EQ(series.values[1].first, "sessions");
  EXPECT_EQ(Entries(series.values[1].second.begin(), series.values[1].second.begin() + 4),
            (Entries{0.0, 1.0, 3.0, 4.0}));

  run.registry.remove_session("a");
  auto state = run.connector->sessions().at(0);
  // Once the session is closed no sample can still be running, so the maximum read next is final.
  ASSERT_TRUE(eventually([&] { return state->closed.load(); }));
  EXPECT_EQ(state->series_in_flight_max, 1u);
}

TEST(Sampler, ASlowSampleIsNeverJoinedByASecondOne) {
  SamplerRun run;
  // Each sample takes several intervals; the late ticks are delayed, not stacked up.
  run.before_sample = [] { std::this_thread::sleep_for(std::chrono::milliseconds(70)); };
  ASSERT_TRUE(run.registry.connect(config_of("a"), std::nullopt, std::nullopt));
  // Each sample takes 70 ms against an interval of 20 ms, so several ticks fall due while one is
  // running, which gives an overlap the chance to show.
  ASSERT_TRUE(eventually([&] { return run.recorded() >= 3; }));
  run.registry.remove_session("a");
  auto state = run.connector->sessions().at(0);
  ASSERT_TRUE(eventually([&] { return state->closed.load(); }));
  EXPECT_EQ(state->series_in_flight_max, 1u);
}

TEST(Sampler, RemovalDuringASampleDropsItAndReleasesTheSessionAfterwards) {
  SamplerRun run;
  Gate in_flight;
  run.before_sample = [&] { in_flight.wait(); };
  ASSERT_TRUE(run.registry.connect(config_of("a"), std::nullopt, std::nullopt));
  // From here on the sample is known to be running inside the session, held at the gate.
  ASSERT_TRUE(in_flight.wait_for_arrivals(1));
  auto state = run.connector->sessions().at(0);

  // The gate is still closed, so a removal that waited for the running sample would hang here.
  run.registry.remove_session("a");
  EXPECT_FALSE(state->closed);  // the sample in flight still holds the session
  in_flight.open();
  EXPECT_TRUE(eventually([&] { return state->closed.load(); }));
  EXPECT_EQ(state->series_calls, 1u);  // aborted: no further sample was asked for
}

}  // namespace
}  // namespace tavolk
