/*
 * Opens a Qdrant connection and serves its views, health samples and console. Connecting checks
 * the settings, builds the client and probes the server under one deadline; what the probe finds
 * is then fixed in the session and decides which views it offers. Views and the console share the
 * client but bound their requests differently, views by a deadline and the console by a cancel
 * signal. The console also claims a busy flag before it fills the cancel slot, so the slot belongs
 * to one run at a time.
 */
#include "tavolk/qdrant/qdrant.hpp"

#include <charconv>

#include "catalogue.hpp"
#include "console.hpp"
#include "session.hpp"
#include "tables.hpp"
#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk::qdrant {

namespace {

constexpr std::string_view kNotQdrant = "The endpoint is not a Qdrant REST server";
constexpr std::string_view kTooOld = "Qdrant 1.10 or newer is required for the Query API";
// This text and the next spell out the seconds, while the limits themselves come from
// QdrantLimits, so the two must change together.
constexpr std::string_view kProbeTimedOut = "Qdrant connection checks exceeded 15 seconds";
constexpr std::string_view kViewTimedOut = "Qdrant view exceeded 15 seconds";
constexpr std::string_view kConsoleBusy = "A Qdrant query is already running";
constexpr std::string_view kConsoleStopped =
    "Stopped waiting for Qdrant. The server may finish the read request.";

// The whole text must be a decimal number that fits in 32 bits: "10" gives 10, while "", "10-dev"
// and "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct ProbeResult {
  std::string version;
  bool cluster_available = false;
};

// The requests run in turn under the caller's one control, so time spent on the first is gone for
// the later ones. A failure of the root or collection request ends the probe.
Result<ProbeResult> qdrant_probe(const QdrantClient& client,
                                 const std::optional<std::string>& scope, RequestControl& control) {
  ProbeResult probe;
  {
    // Only the version is kept: the root document's tree, as large as a response may make it,
    // is not held beside the trees of the requests after it.
    const json::Value root = TAVOLK_TRY(qdrant_request(client, {}, nullptr, false, &control));
    const json::Value* version = root.find("version");
    if (version == nullptr || !version->is_string())
      return fail(CoreError::connection(std::string(kNotQdrant)));
    if (!qdrant_version_supported(version->as_string()))
      return fail(CoreError::connection(std::string(kTooOld)));
    probe.version = version->as_string();
  }
  // The answer is dropped, only its success counts. A scoped connection is tested on its own
  // collection, without asking for the list.
  if (scope)
    TAVOLK_CHECK(qdrant_collection_config(client, *scope, &control));
  else
    TAVOLK_CHECK(qdrant_list_collections(client, std::nullopt, &control));
  // A failure here only hides the cluster view. If the deadline caused it, `control` still records
  // that and connect refuses the connection.
  probe.cluster_available =
      qdrant_request(client, {"cluster"}, nullptr, true, &control).has_value();
  return probe;
}

// Releases the console's busy flag on every way out of a run.
class BusyRelease {
 public:
  // The flag must already be won by the caller: a guard built before that would clear another
  // run's claim.
  explicit BusyRelease(std::atomic<bool>& busy) : busy_(busy) {}
  ~BusyRelease() { busy_.store(false); }
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

// Parts are compared as numbers, so "1.10.3" (1 and 10) passes and "1.9.7" (1 and 9) does not. "2"
// passes without a minor; "1" does not. An unreadable major counts as 0, so "v1.12" is refused.
bool qdrant_version_supported(std::string_view version) {
  const std::size_t dot = version.find('.');
  const auto major = parse_u32(version.substr(0, dot)).value_or(0);
  std::optional<std::uint32_t> minor;
  if (dot != std::string_view::npos) {
    std::string_view rest = version.substr(dot + 1);
    minor = parse_u32(rest.substr(0, rest.find('.')));
  }
  return major >= 2 || (major == 1 && minor && *minor >= 10);
}

Result<std::string> qdrant_view_collection(const std::optional<std::string>& scope,
                                           const json::Value& params) {
  const json::Value* given = params.find("collection");
  std::string name;
  // A "collection" that is not a string counts as absent and falls back to the scope; an empty
  // string counts as given and goes to the name check.
  if (given && given->is_string()) {
    name = given->as_string();
  } else if (scope) {
    name = *scope;
  } else {
    return fail(CoreError::invalid_input("Choose a collection"));
  }
  TAVOLK_CHECK(qdrant_check_collection(name));
  if (scope && name != *scope)
    return fail(CoreError::invalid_input("This connection is scoped to a different collection"));
  return name;
}

QdrantSession::QdrantSession(ServerInfo server, QdrantClient client,
                             std::optional<std::string> scope, bool cluster_available)
    : server_(std::move(server)),
      client_(std::move(client)),
      scope_(std::move(scope)),
      cluster_available_(cluster_available) {}

std::vector<ViewDescriptor> QdrantSession::views() const {
  std::vector<ViewDescriptor> views = {
      view_descriptor("overview", "Overview"), view_descriptor("collections", "Collections"),
      view_descriptor("vectors", "Vectors"), view_descriptor("indexes", "Payload indexes"),
      view_descriptor("points", "Points")};
  if (cluster_available_) views.push_back(view_descriptor("cluster", "Cluster"));
  views.push_back(view_descriptor("console", "Query console"));
  return views;
}

Result<json::Value> QdrantSession::load_view(const std::string& view, const json::Value& params) {
  const std::string text = TAVOLK_TRY(load_view_answer(view, params));
  auto value = json::parse(text, json::kRecordDepth + 2);
  if (!value)
    return fail(CoreError::query("Qdrant view answer is not JSON: " + value.error().to_string()));
  return std::move(*value);
}

Result<std::string> QdrantSession::load_view_answer(const std::string& view,
                                                    const json::Value& params) {
  RequestControl control;
  // A fixed point in time, not a limit per request: with 15 seconds, two requests of 6 seconds
  // leave 3 for the third.
  control.deadline = Clock::now() + client_.limits.view;
  auto report = qdrant_view_body(*this, view, params, control);
  // A per-collection fetch of the overview that ran out of time is only a warning inside the
  // loader, so the deadline is judged here whatever the loader answered.
  if (control.deadline_passed) return fail(CoreError::query(std::string(kViewTimedOut)));
  return report;
}

Result<SeriesSample> QdrantSession::load_series() {
  const auto start = Clock::now();
  // Without a control, only the client's own limits bound this request. A failure is returned as
  // an error, not as a sample.
  TAVOLK_CHECK(qdrant_request(client_, {}, nullptr, false));
  SeriesSample sample;
  sample.gauges.emplace_back("probe.latency_ms", elapsed_ms(start));
  return sample;
}

Result<json::Value> QdrantSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

// The output is written as text straight from the server's tree: the statement's cells once,
// and its next page offset twice (the output's is a copy of the statement's).
Result<ConsoleAnswer> QdrantSession::run_console_answer(const std::string& input) {
  // The input is checked before the flag is claimed, so a bad statement gets its own error even
  // while another run is active.
  QdrantConsoleRequest request = TAVOLK_TRY(qdrant_check_console(input, scope_));
  bool expected = false;
  // The exchange lets exactly one of several simultaneous callers through; the others are refused
  // at once rather than queued.
  if (!console_busy_.compare_exchange_strong(expected, true))
    return fail(CoreError::query(std::string(kConsoleBusy)));
  BusyRelease release(console_busy_);

  http::Cancellation cancellation;
  {
    std::lock_guard lock(cancel_mutex_);
    // The request watches the local object while cancel_console signals this copy, so stopping
    // relies on copies sharing one signal.
    console_cancel_ = cancellation;
  }
  const auto start = Clock::now();
  RequestControl control;
  control.cancellation = &cancellation;
  auto result =
      qdrant_points_request(client_, request.collection, request.operation, request.body, &control);
  {
    // Emptied while the busy flag is still held, so a late cancel finds nothing and cannot reach
    // the next run.
    std::lock_guard lock(cancel_mutex_);
    console_cancel_.reset();
  }
  // Judged before the result, so that a stopped run reports the stop and not the request's error.
  if (control.cancelled) return fail(CoreError::query(std::string(kConsoleStopped)));
  if (!result) return fail(std::move(result).error());

  ConsoleAnswer answer;
  std::string& out = answer.text;
  out = qdrant_answer_buffer(client_.limits.max_body_bytes);
  std::optional<std::string> next;
  if (request.operation != "count") next = qdrant_next_page_offset(*result);
  out += "{\"next_page_offset\":";
  if (next)
    json::append_quoted(out, *next);
  else
    out += "null";
  out += ",\"statements\":[";
  if (request.operation == "count") {
    std::vector<Row> rows;
    // "exact" is read from the request, not the answer: a count of 42 asked with exact true gives
    // the cells "42" and "true".
    rows.push_back(
        {qdrant_member_cell(*result, "count"), qdrant_member_cell(request.body, "exact")});
    json::write_to(out, qdrant_rows_table({"count", "exact"}, std::move(rows), false));
    answer.rows = 1;
  } else {
    // Counts the rows written, which the table's row cap may keep below the number of points
    // returned.
    answer.rows = append_points_table(out, *result, request.operation == "query", next);
  }
  *result = json::Value();
  out += "],\"error\":null,\"read_only\":true,\"duration_ms\":";
  json::append_double(out, elapsed_ms(start));
  out += '}';
  return answer;
}

Result<void> QdrantSession::cancel_console() {
  std::optional<http::Cancellation> cancellation;
  {
    std::lock_guard lock(cancel_mutex_);
    // The swap empties the slot, so a second cancel, or one with no run waiting, does nothing and
    // still succeeds. The signal is sent after the lock is released.
    cancellation.swap(console_cancel_);
  }
  if (cancellation) cancellation->cancel();
  return {};
}

QdrantConnector::QdrantConnector(QdrantLimits limits) : limits_(limits) {}

Result<std::unique_ptr<EngineSession>> QdrantConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  TAVOLK_CHECK(connection_validate(config));
  std::optional<std::string> scope;
  // An empty database name means no scope, the same as none given.
  if (config.database && !config.database->empty()) {
    TAVOLK_CHECK(qdrant_check_collection(*config.database));
    scope = *config.database;
  }
  QdrantClient client = TAVOLK_TRY(qdrant_client_config(config, password, tunnel, limits_));

  RequestControl control;
  control.deadline = Clock::now() + limits_.probe;
  auto probe = qdrant_probe(client, scope, control);
  // Checked before the probe's result, since a probe whose cluster request ran out of time still
  // answers with success.
  if (control.deadline_passed) return fail(CoreError::connection(std::string(kProbeTimedOut)));
  if (!probe) return fail(std::move(probe).error());

  ServerInfo server{EngineKind::Qdrant, std::string(kFlavor), probe->version};
  return std::unique_ptr<EngineSession>(std::make_unique<QdrantSession>(
      std::move(server), std::move(client), std::move(scope), probe->cluster_available));
}

}  // namespace tavolk::qdrant
