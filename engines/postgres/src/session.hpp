// PostgresSession: one open PostgreSQL connection as the engine contract sees it. It owns
// the main connection (views and metric samples), the console connection (opened by the
// first console run) and the console backend's cancel token.
//
// Thread safety: every operation may be called from several threads at once. The main
// connection is used under `main_mutex_`, one statement sequence at a time; the console
// connection under `console_mutex_`, which queues console runs
// first come, first served; `cancel_mutex_` guards only the copy or replacement of the
// cancel token and is never held across a wait, so a cancel never waits for a running
// console input.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel.hpp"
#include "client.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::postgres {

// A mutex whose waiters get it in the order they asked: a console input queued behind a
// long one must not be overtaken by a later one.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// An eventfd, readable once signalled until cleared.
class ConsoleWake {
 public:
  ConsoleWake();
  ~ConsoleWake();
  ConsoleWake(const ConsoleWake&) = delete;
  ConsoleWake& operator=(const ConsoleWake&) = delete;
  int fd() const { return fd_; }
  void signal();
  void clear();
  bool signalled() const;

 private:
  int fd_ = -1;
};

// The main connection gives up a lock wait after 3 seconds and a statement after 30, so a
// view never hangs on a busy server. Its search_path holds only pg_catalog (and the
// session's own temporary schema, last): the views' names, operators, functions, casts and
// types then resolve to the server's own, never to same-named objects that a database
// owner put in public or in a schema named after the user, which would run as the user
// connecting (often a superuser). Extension objects are named with their schema.
inline constexpr std::string_view kSessionSetup =
    "SET lock_timeout = '3s'; SET statement_timeout = '30s'; "
    "SET search_path = pg_catalog, pg_temp";

// What connect found out about the server; fixed for the session's life.
struct Capabilities {
  std::int32_t server_version_num = 0;
  bool has_pg_stat_statements = false;
  std::optional<std::string> pgvector_version;
  // The schemas the extensions were created in (pg_extension.extnamespace), as the catalogue
  // names them, unquoted; empty without the extension.
  std::string pg_stat_statements_schema;
  std::string vector_schema;
};

// A main connection closed after an answer this large is opened anew by the next request:
// libpq keeps its input buffer at the largest message it held.
inline constexpr std::size_t kMainKeptBufferBytes = 1024 * 1024;

// The error of a request whose main connection could not be reopened: one line. `lost` when
// the server or the network ended it, not the session after a large answer.
CoreError reopen_failure(const CoreError& error, bool lost);
// The errors of a view or sample that its one limit ended before it could use the main
// connection: while it waited behind an earlier request, or while the connection reopened.
CoreError main_queue_timeout(std::chrono::milliseconds limit);
CoreError reopen_timeout(std::chrono::milliseconds limit);

class PostgresSession final : public EngineSession {
 public:
  PostgresSession(PostgresConnectParams params, ServerInfo server_info, Capabilities capabilities,
                  PgClient client);

  const ServerInfo& server() const override { return server_info_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;
  // A console run still waiting for its server gives up at once: no one reads its answer.
  void dropped() override;

  const PostgresConnectParams& params() const { return params_; }
  const Capabilities& capabilities() const { return capabilities_; }

  // Runs `work` with the main connection, after the statements of earlier callers, all
  // within one limit (the reply limit) from now: the wait for the connection, its reopening
  // and every statement's answer. A main connection that the server ended (a terminated
  // backend, a restart) is reopened once with the session's parameters and setup first; when
  // that fails, so does the request, with one line saying so, and the next request tries
  // again. After an answer that made libpq's buffer large the connection is closed, and the
  // next request opens it anew; so it is when an exception ends `work`, which may leave an
  // answer half read.
  template <class F>
  auto with_main_client(F&& work) -> decltype(work(std::declval<PgClient&>())) {
    const auto deadline = std::chrono::steady_clock::now() + params_.reply_limit;
    std::unique_lock guard(main_mutex_, deadline);
    if (!guard.owns_lock()) return fail(main_queue_timeout(params_.reply_limit));
    const Interrupts interrupts{deadline, params_.reply_limit, -1};
    if (client_.closed()) {
      auto reopened = postgres_connect(params_, kSessionSetup, interrupts);
      if (!reopened) {
        if (std::chrono::steady_clock::now() >= deadline)
          return fail(reopen_timeout(params_.reply_limit));
        return fail(reopen_failure(reopened.error(), !main_released_));
      }
      client_ = std::move(*reopened);
      main_released_ = false;
    }
    client_.set_interrupts(interrupts);
    auto result = [&] {
      try {
        return work(client_);
      } catch (...) {
        // A block past the request's budget, say: the answer being read may be left half
        // read, and libpq's buffers as large as it grew them, so the connection goes and the
        // next request opens it anew.
        RequestBudget::Soft soft;
        client_.set_interrupts({});
        client_.abandon();
        release_main_client();
        throw;
      }
    }();
    client_.set_interrupts({});
    if (client_.take_largest_message() > kMainKeptBufferBytes) release_main_client();
    return result;
  }

  // Sends a cancel request for the console connection's backend as of the latest console
  // run; succeeds at once when the console never ran.
  Result<void> cancel_request();
  // The bounds of sending a console input that starts now: the console's send limit, and
  // the wake that a cancel signals. REQUIRES: console_mutex_
  SendBounds console_send_bounds();
  // What a console run waiting for its answer ends at: the wake (a cancel or the session's
  // drop), and the drop alone.
  int console_wake_fd() const { return console_wake_.fd(); }
  int console_drop_fd() const { return console_drop_.fd(); }
  bool console_dropped() const { return console_dropped_.load(); }

 private:
  const PostgresConnectParams params_;
  const ServerInfo server_info_;
  const Capabilities capabilities_;

  std::timed_mutex main_mutex_;
  PgClient client_;             // REQUIRES: main_mutex_
  bool main_released_ = false;  // closed for its buffers, not lost; REQUIRES: main_mutex_

  // Closes the main connection and gives its memory back. REQUIRES: main_mutex_
  void release_main_client();

  std::mutex cancel_mutex_;
  // Empty until the first console run has a connection; a token that could not be read
  // is kept as its error, which a cancel reports.
  std::optional<Result<CancelToken>> console_cancel_token_;  // REQUIRES: cancel_mutex_

  FairMutex console_mutex_;
  std::optional<PgClient> console_client_;  // REQUIRES: console_mutex_

  // An eventfd that a cancel makes readable, so that a run still sending its input (which no
  // cancel request can reach: the server has not got it) stops at once. Each run clears it
  // before it sends.
  ConsoleWake console_wake_;
  // Signalled only when the session is dropped, which also ends a run's wait after a cancel.
  ConsoleWake console_drop_;
  std::atomic<bool> console_dropped_{false};

  // Opens the console connection when there is none or it was found closed; in Safe Mode
  // also pins how strings are read.
  Result<PgClient*> console_connection();
};

}  // namespace tavolk::postgres
