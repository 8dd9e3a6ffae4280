// The console: one checked read statement at a time, cancelled by dropping the transfer
// and killing the statement on the server by its query id.
#include <chrono>

#include "catalogue.hpp"
#include "console_answer.hpp"
#include "safe_mode.hpp"
#include "session.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk::clickhouse {
namespace {

constexpr const char* kAlreadyRunning = "A ClickHouse query is already running";
constexpr const char* kCancelled = "Query cancelled";
// The id is written into the text rather than sent as a query parameter, which servers
// before 19.x refuse as an unknown setting: it is our own UUID (hex digits and dashes), so
// it reads the same on every version and cannot end the string.
std::string kill_sql(const std::string& query_id) {
  return "KILL QUERY WHERE query_id = '" + query_id + "' SYNC";
}

// Frees the console guard however the request ends.
class GuardRelease {
 public:
  explicit GuardRelease(std::atomic<bool>& busy) : busy_(busy) {}
  ~GuardRelease() { busy_.store(false, std::memory_order_release); }
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

Result<json::Value> ClickHouseSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> ClickHouseSession::run_console_answer(const std::string& input) {
  const CheckedInput checked = TAVOLK_TRY(check_console_input(input, table_functions_));

  bool expected = false;
  if (!console_busy_.compare_exchange_strong(expected, true, std::memory_order_acquire))
    return fail(CoreError::query(kAlreadyRunning));
  GuardRelease release(console_busy_);

  const std::string query_id = new_uuid();
  http::Cancellation cancellation;
  {
    std::lock_guard lock(running_mutex_);
    running_ = Running{query_id, cancellation};
  }
  const auto stop_running = [&] {
    std::lock_guard lock(running_mutex_);
    if (running_ && running_->query_id == query_id) running_.reset();
  };
  // However the run ends, an exception (a block past the request's budget) included, it is no
  // longer the one a cancel reaches, and a large body's pages go back.
  struct Ending {
    const decltype(stop_running)& stop;
    std::string& body;
    ~Ending() {
      stop();
      if (body.capacity() > kKeptConsoleBodyBytes) std::string().swap(body);
    }
  } ending{stop_running, console_body_};

  // What the statement's names reach is looked up now, in the catalogue the statement will
  // read: a view re-created since the last run is judged as it now is.
  QueryControl control;
  control.cancellation = &cancellation;
  QueryControl lookup = control;
  lookup.deadline = std::chrono::steady_clock::now() + endpoint_.limits.lookup_timeout;
  auto reach = check_reach(endpoint_, checked, table_functions_, user_functions_, lookup);
  if (!reach) {
    if (cancellation.cancelled()) return fail(CoreError::query(kCancelled));
    return fail(std::move(reach).error());
  }

  const auto started = std::chrono::steady_clock::now();
  // The guard makes the body buffer this request's alone. The table is written as the body
  // arrives, so little is left to do once it is in.
  ArrivingTable arriving;
  auto sent = query_body_into(endpoint_, checked.statement, {}, query_id, control, console_body_,
                              [&arriving](std::string_view body) { arriving.arrived(body); });

  stop_running();
  auto table = [&]() -> Result<ConsoleAnswerWriter> {
    if (cancellation.cancelled()) return fail(CoreError::query(kCancelled));
    if (!sent) return fail(std::move(sent).error());
    return arriving.finish(console_body_);
  }();
  // A body this size or smaller stays for the next run, which then reads into memory already
  // touched; a larger one's pages go back before the answer is finished.
  if (console_body_.capacity() > kKeptConsoleBodyBytes) std::string().swap(console_body_);
  if (!table) return fail(std::move(table).error());
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  return table->finish(std::nullopt, true, elapsed.count());
}

Result<void> ClickHouseSession::cancel_console() {
  std::optional<Running> taken;
  {
    std::lock_guard lock(running_mutex_);
    taken.swap(running_);
  }
  if (!taken) return {};
  // The waiting request ends now; the server is told separately, by the query's id.
  taken->cancellation.cancel();
  return run_command(endpoint_, kill_sql(taken->query_id));
}

}  // namespace tavolk::clickhouse
