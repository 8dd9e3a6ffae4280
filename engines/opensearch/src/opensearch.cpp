/*
 * Connects to an OpenSearch server and runs the session that serves views, latency samples and
 * console searches. opensearch_connect validates the settings, then creates a session only after
 * the server's root document shows the right distribution and version. load_view_answer,
 * load_series and run_console do their work inside guarded, which turns ordinary exceptions into
 * errors. Console searches run one at a time under console_guard_, while console_cancel_,
 * protected by its own mutex, lets cancel_console reach the running request from another thread.
 */
#include "tavolk/opensearch/opensearch.hpp"

#include <charconv>

#include "console.hpp"
#include "results.hpp"
#include "session.hpp"
#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/json/read.hpp"
#include "views.hpp"

namespace tavolk::opensearch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotOpenSearchText =
    "This endpoint is not an OpenSearch server. Elasticsearch compatibility is not assumed.";
constexpr std::string_view kOldVersionText =
    "This adapter requires OpenSearch 3 or newer; the tested version is documented in the "
    "compatibility matrix.";
constexpr std::uint32_t kMinimumMajorVersion = 3;

// Runs one operation, turning an exception (in practice std::bad_alloc when the process has no
// memory left) into the Query error of a failed request, so that none leaves the engine. An
// allocation past the request's budget goes on to the request's entry point, which answers the
// request's own too-large text.
template <class Task>
auto guarded(Task&& task) -> decltype(task()) {
  // The return type is the task's own, so a task must return a Result type that the fail below can
  // convert to.
  try {
    return task();
  } catch (const BudgetExceeded&) {
    // Handlers are tried in order, so this one must stay ahead of the general one to let the
    // exception through unchanged.
    throw;
  } catch (const std::exception& error) {
    return fail(CoreError::query(std::string("OpenSearch request failed: ") + error.what()));
  }
}

}  // namespace

// Reads the number before the first dot: "3.1.0" gives 3, and "3" without a dot is taken whole.
// One leading "+" is tolerated, while "++3" fails the digit check.
std::optional<std::uint32_t> opensearch_major_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  for (char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Only digits get this far, so what can still fail is the range: "4294967296" does not fit 32
  // bits and yields nullopt instead of a wrapped value.
  if (error != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return value;
}

Result<std::unique_ptr<EngineSession>> opensearch_connect(
    const ConnectionConfig& config, const std::optional<std::string>& password,
    const std::optional<TunnelAddress>& tunnel, SessionLimits limits) {
  TAVOLK_CHECK(connection_validate(config));
  std::optional<std::string> scope;
  // An empty database name means no scope. A scope is checked by the same rule as a view's index,
  // before any request is sent.
  if (config.database && !config.database->empty()) {
    TAVOLK_CHECK(opensearch_check_index(*config.database));
    scope = *config.database;
  }
  OpenSearchClient client =
      TAVOLK_TRY(opensearch_client_config(config, password, tunnel, limits.client));
  // No path segments means a GET of "/", whose answer identifies the server. It also reports an
  // unreachable host or refused credentials at connect time.
  json::Value root = TAVOLK_TRY(opensearch_request(client, {}, {}, nullptr));

  const json::Value* version = root.find("version");
  const json::Value* distribution = version == nullptr ? nullptr : version->find("distribution");
  if (distribution == nullptr || !distribution->is_string() ||
      distribution->as_string() != "opensearch") {
    return fail(CoreError::connection(std::string(kNotOpenSearchText)));
  }
  // version cannot be null here, because distribution was found inside it.
  const json::Value* number = version->find("number");
  if (number == nullptr || !number->is_string()) {
    return fail(CoreError::query("Unexpected OpenSearch response"));
  }
  std::optional<std::uint32_t> major = opensearch_major_version(number->as_string());
  // A version that cannot be read is refused like an old one; "2.19.0" gives 2 and fails, "3.0.0"
  // passes.
  if (!major || *major < kMinimumMajorVersion) {
    return fail(CoreError::connection(std::string(kOldVersionText)));
  }
  // The number is copied because it points into root, which is gone once this function returns.
  ServerInfo server{EngineKind::Opensearch, "OpenSearch", std::string(number->as_string())};
  return std::unique_ptr<EngineSession>(std::make_unique<OpenSearchSession>(
      std::move(server), std::move(client), std::move(scope), limits));
}

Result<std::unique_ptr<EngineSession>> OpenSearchConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  // Connects with the default limits; opensearch_connect takes them as a parameter so that other
  // callers can choose their own.
  return opensearch_connect(config, password, tunnel, SessionLimits{});
}

OpenSearchSession::OpenSearchSession(ServerInfo server, OpenSearchClient client,
                                     std::optional<std::string> index_scope, SessionLimits limits)
    : server_(std::move(server)),
      client_(std::move(client)),
      index_scope_(std::move(index_scope)),
      limits_(limits) {}

std::vector<ViewDescriptor> OpenSearchSession::views() const {
  return {
      view_descriptor("overview", "Overview"),      view_descriptor("indices", "Indices"),
      view_descriptor("mappings", "Mappings"),      view_descriptor("documents", "Documents"),
      view_descriptor("shards", "Shards"),          view_descriptor("nodes", "Nodes"),
      view_descriptor("access", "Access & limits"), view_descriptor("console", "Search console")};
}

Result<json::Value> OpenSearchSession::load_view(const std::string& view,
                                                 const json::Value& params) {
  // The report is produced as text, so this variant parses it again for callers that want a tree.
  Result<std::string> text = load_view_answer(view, params);
  if (!text) return fail(std::move(text).error());
  // The report passes the server's documents on one level below its own.
  json::Read<json::Value> report = json::parse(*text, json::kDataDepth + 2);
  if (report) return std::move(*report);
  // The text came from the engine itself, so a parse failure is reported as corrupt data and not
  // as a failed query.
  return fail(CoreError::corrupt(std::move(report).error()));
}

Result<std::string> OpenSearchSession::load_view_answer(const std::string& view,
                                                        const json::Value& params) {
  return guarded([&] { return view_report(view, params); });
}

Result<std::string> OpenSearchSession::view_report(const std::string& view,
                                                   const json::Value& params) {
  // The deadline is fixed once, before the view's work starts, so it bounds the view as a whole
  // and does not restart with each step.
  ViewContext context{*this, Clock::now() + limits_.view};
  Result<std::string> report = opensearch_view_body(context, view, params);
  // Checked before the report is returned, so an expired view gives this text whatever the report
  // holds, be it a result or another error.
  if (context.expired) return fail(CoreError::query("OpenSearch view exceeded 15 seconds"));
  return report;
}

Result<SeriesSample> OpenSearchSession::load_series() {
  return guarded([&] { return probe_latency(); });
}

Result<SeriesSample> OpenSearchSession::probe_latency() {
  auto start = Clock::now();
  // The answer is discarded, but it must still be a valid one: a failed request returns its error
  // and yields no sample. The measured time includes reading and parsing the answer.
  TAVOLK_TRY(opensearch_request(client_, {}, {}, nullptr));
  std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  SeriesSample sample;
  sample.gauges.emplace_back("probe.latency_ms", elapsed.count());
  return sample;
}

// Picks the index a view works on: a string "index" parameter first, then the session's scope. A
// parameter of another type counts as absent.
Result<std::string> opensearch_view_index(const OpenSearchSession& session,
                                          const json::Value& params) {
  const json::Value* given = params.find("index");
  std::string name;
  if (given != nullptr && given->is_string()) {
    name = given->as_string();
  } else if (session.index_scope()) {
    name = *session.index_scope();
  } else {
    return fail(CoreError::invalid_input("Choose an index"));
  }
  TAVOLK_CHECK(opensearch_check_index(name));
  // The match is exact: with scope "logs", the valid name "logs-2" is still refused.
  if (session.index_scope() && name != *session.index_scope()) {
    return fail(CoreError::invalid_input("This connection is scoped to a different index"));
  }
  return name;
}

Expected<json::Object, RequestFailure> opensearch_search(const OpenSearchClient& client,
                                                         const std::string& index,
                                                         const json::Object& body,
                                                         const RequestControl& control) {
  // The server bounds an abandoned search by these too, after we stop waiting.
  static const QueryPairs kSearchParameters = {{"cancel_after_time_interval", "8s"},
                                               {"allow_partial_search_results", "false"},
                                               {"request_cache", "false"},
                                               {"search_pipeline", "_none"}};
  // The 8-second interval in the parameters is shorter than the default 10-second request limit,
  // so the server is asked to give up before the client stops waiting.
  json::Value response =
      TAVOLK_TRY(opensearch_send(client, {index, "_search"}, kSearchParameters, &body, control));
  Result<json::Object> hits = opensearch_read_hits(std::move(response), body);
  // The request itself succeeded here, so unreadable hits are an ordinary failure and not a stop.
  if (!hits) return fail(RequestFailure{std::move(hits).error(), RequestFailure::Stop::None});
  return std::move(*hits);
}

Result<json::Value> OpenSearchSession::run_console(const std::string& input) {
  return guarded([&] { return console_search(input); });
}

Result<json::Value> OpenSearchSession::console_search(const std::string& input) {
  // Input is checked before the lock is tried, so faulty input gets its own error even while
  // another search runs.
  SearchRequest request = TAVOLK_TRY(opensearch_check_search(input, index_scope_));
  // A second search is refused at once instead of queued. The lock is held until this function
  // returns, so one search at a time owns the cancellation slot.
  std::unique_lock guard(console_guard_, std::try_to_lock);
  if (!guard.owns_lock()) return fail(CoreError::query("An OpenSearch search is already running"));

  http::Cancellation cancellation;
  {
    std::lock_guard lock(console_cancel_mutex_);
    // The slot holds a copy while the request uses the local object; cancelling relies on the
    // copies sharing one state.
    console_cancel_ = cancellation;
  }
  // However the search ends, its cancellation leaves the slot with it.
  struct ClearSlot {
    OpenSearchSession& session;
    // Runs when the search returns or throws. Since console_guard_ is still held, it cannot clear
    // the slot of a later search.
    ~ClearSlot() {
      std::lock_guard lock(session.console_cancel_mutex_);
      session.console_cancel_.reset();
    }
  };
  auto start = Clock::now();
  // The lambda limits ClearSlot to the search itself, so the slot is empty before the output is
  // built and a late cancel finds nothing to stop.
  auto searched = [&] {
    ClearSlot clear{*this};
    // No deadline is passed, so only the client's own request limits bound the search.
    return opensearch_search(client_, request.index, request.body,
                             RequestControl{&cancellation, std::nullopt});
  }();
  if (!searched) {
    RequestFailure failure = std::move(searched).error();
    // Replaces the bare "cancelled" text, since the server may go on working for a while after the
    // client has stopped waiting.
    if (failure.stop == RequestFailure::Stop::Cancelled) {
      return fail(CoreError::query(
          "Stopped waiting for OpenSearch. The server request remains subject to its timeout and "
          "cancellation interval."));
    }
    return fail(std::move(failure.error));
  }
  json::Array statements;
  // One console input is one search, so the array holds a single entry.
  statements.emplace_back(std::move(*searched));
  json::Object output;
  output.set("statements", json::Value(std::move(statements)));
  output.set("error", json::Value());
  output.set("read_only", json::Value(true));
  // Covers the request and the reading of its hits, but not the input check, which ran before the
  // clock started.
  std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  output.set("duration_ms", json::Value(elapsed.count()));
  return json::Value(std::move(output));
}

Result<void> OpenSearchSession::cancel_console() {
  std::optional<http::Cancellation> running;
  {
    std::lock_guard lock(console_cancel_mutex_);
    // Taking the cancellation out of the slot means a repeated cancel finds it empty; the reset in
    // ClearSlot then has nothing left to do.
    running.swap(console_cancel_);
  }
  // Called after the mutex is released, so the search's cleanup never waits on it. With no search
  // running, nothing happens and the call still succeeds.
  if (running) running->cancel();
  return {};
}

}  // namespace tavolk::opensearch
