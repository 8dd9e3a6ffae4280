// The engine contract. Every engine implements EngineConnector (one stateless object per
// engine, registered once) and EngineSession (one object per open connection). The command
// layer and the session registry see only these operations; they never look inside an
// engine, and engines share no code with one another.
//
// Threads: every operation blocks its calling thread until it is done; the command layer
// calls them from its blocking pool. A session is shared between the registry, its metric
// sampler and the commands running on it, so all its operations may be called from several
// threads at once; `cancel_console` in particular is called while `run_console` blocks on
// another thread. The command layer adds no time limit: each engine bounds its own work and
// reports its own limit's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk {

// What a connect probe found.
struct ServerInfo {
  EngineKind engine = EngineKind::Postgres;
  std::string flavor;
  std::string version;
  bool operator==(const ServerInfo&) const = default;
};

// One view (tab) of a session: "overview", "sessions", ..., "console".
struct ViewDescriptor {
  std::string id;
  std::string title;
  bool operator==(const ViewDescriptor&) const = default;
};

// Builds a ViewDescriptor from copies of both texts, exactly as given.
ViewDescriptor view_descriptor(std::string_view id, std::string_view title);

// One metric sample: gauges (levels shown as they are) and counters (running totals shown
// as per-second rates), each a list of (fixed metric key, number) in the engine's order.
struct SeriesSample {
  std::vector<std::pair<std::string, double>> gauges;
  std::vector<std::pair<std::string, double>> counters;
};

// A local address on 127.0.0.1 that an SSH tunnel forwards to the database server.
struct TunnelAddress {
  std::string host;  // always "127.0.0.1"
  std::uint16_t port = 0;
  bool operator==(const TunnelAddress&) const = default;
};

// A console run's answer as compact JSON text, with what the query history keeps of it,
// taken while the answer was made so that the text is never read back.
struct ConsoleAnswer {
  std::string text;
  // The run's failure as the history shows it; none when it succeeded.
  std::optional<std::string> error;
  // The rows the run's statements counted.
  std::uint64_t rows = 0;
};

// The facts of an answer given as a value. "error" present and not null fails with its
// "message" text (else "Query failed"); otherwise the first of "results" whose reply "type"
// is exactly "error" or "refused" fails with its reply "value" text (else "Command
// failed"). Rows: the sum of the non-negative integer "row_count"s of a "statements" list,
// else the length of a "documents" list, else 0. The text is the value, compact.
ConsoleAnswer console_answer_of(const json::Value& output);
// The value of an answer given as text, for callers that look inside it.
Result<json::Value> console_value_of(Result<ConsoleAnswer> answer);
// The same for a view's report given as text.
Result<json::Value> view_value_of(Result<std::string> answer);

// The failure of a SQL console run, as the "error" member of its answer shows it.
struct ConsoleError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::uint32_t> position;
};

// Where a statement's "row_count" and "truncated" stand against its "rows".
enum class ConsoleCountPlace {
  AfterRows,                // "rows", "row_count", "truncated"
  CountBeforeRows,          // "row_count", "rows", "truncated"
  CountTruncatedBeforeRows  // "row_count", "truncated", "rows"
};

// What some engines' console statements have always carried beyond the common members,
// kept where their answers had it: the place of the count, and after "truncated" a
// "command" and a "rows_affected".
struct ConsoleStatementForm {
  ConsoleCountPlace count_place = ConsoleCountPlace::AfterRows;
  std::optional<std::string_view> command;
  std::optional<std::uint64_t> rows_affected;
};

// Writes the answer of a SQL console straight into one text as the driver hands over its
// rows, with no value per cell:
//   {"statements":[{"columns":[...],"rows":[[...],...],"row_count":N,"truncated":B},...],
//    "error":null|{"message","code","detail","hint","position"},"read_only":B,
//    "duration_ms":D}
// Names and cells are charged against the byte budget as the bytes their JSON texts take
// plus one for their comma ("null," for a missing cell); the charge is taken in the same
// pass that writes the text, so what is charged is what is written. The answer's room is
// reserved at its first statement and charged to the request's budget (request_budget.hpp)
// then: where the request has no room left for it, every name and cell is refused as what does
// not fit the byte budget is.
//
// Thread safety: used by one thread at a time.
class ConsoleAnswerWriter {
 public:
  explicit ConsoleAnswerWriter(std::size_t budget);

  // Statements listed so far (ended, not dropped).
  std::size_t statements() const { return statements_; }
  bool in_statement() const { return open_; }
  // Rows written to the open statement.
  std::size_t rows() const { return rows_; }
  // Bytes of the answer written so far.
  std::size_t size() const { return out_.size(); }

  // Opens a statement: its columns come next. The first reserves the whole answer at once,
  // so that it never moves while it grows and its unused pages are never touched.
  void begin_statement();
  // False when the name does not fit the budget; nothing is then written.
  bool column(std::string_view name);
  void begin_row();
  // Replaced: the text was not UTF-8 and is written with U+FFFD in its place; OverBudget:
  // nothing is written.
  json::QuotedWithin cell(std::string_view text);
  // A cell given as the text cell() writes between its quotes (escaped as the writer escapes,
  // well-formed UTF-8; a run json::plain_run_length covers, such as digits or the source of a
  // JSON string without escapes, is that text as it stands): charged as cell() charges and
  // copied between quotes without another look at its bytes. False when it does not fit.
  bool quoted_cell(std::string_view quoted);
  // False when it does not fit the budget.
  bool null_cell();
  // Takes bytes that an engine's budget counts beyond names and cells (the brackets of its
  // rows, say); false, taking nothing, when they do not fit.
  bool charge(std::size_t bytes);
  void end_row();
  // Ends the open statement (an empty one when none is open) and lists it.
  void end_statement(std::uint64_t row_count, bool truncated,
                     const ConsoleStatementForm& form = {});
  // Takes back the open statement; what it was charged stays spent.
  void drop_statement();

  // Drops a statement still open, writes the rest and hands over the answer.
  ConsoleAnswer finish(const std::optional<ConsoleError>& error, bool read_only,
                       double duration_ms);
  // Drops a statement still open and hands over the one ended statement's text alone,
  // {"columns",...,"truncated"}: the table a view answers. REQUIRES: exactly one
  // statement was ended.
  std::string finish_table() &&;

 private:
  void close_columns();
  // Whether the text, `more` bytes longer, still fits the room the request gave it.
  bool held(std::size_t more) const;
  // The request had no room for the answer when its first statement began.
  bool refused_ = false;
  std::string out_;
  std::size_t budget_;
  std::size_t statements_ = 0;
  std::uint64_t rows_total_ = 0;
  bool open_ = false;
  bool in_columns_ = false;
  bool first_item_ = true;  // of the open columns, rows or row
  std::size_t rows_ = 0;
  std::size_t statement_start_ = 0;
  std::size_t rows_key_ = 0;  // where the open statement's "rows" key begins
};

class EngineSession {
 public:
  virtual ~EngineSession() = default;

  // The probe's findings; the same for the session's whole life.
  virtual const ServerInfo& server() const = 0;
  // The session's views in display order, the console last when the engine has one.
  virtual std::vector<ViewDescriptor> views() const = 0;
  // The report of one view. `params` is null when the view takes none. Fails with
  // UnknownView for a view the engine lacks, or the engine's own Query/Connection error.
  virtual Result<json::Value> load_view(const std::string& view, const json::Value& params) = 0;
  // The same report as compact JSON text: what the command layer sends on. By default the
  // text of load_view's value, charged to the request as it is written beside the report's
  // tree; a view that writes its table straight from its driver's rows gives it here.
  virtual Result<std::string> load_view_answer(const std::string& view, const json::Value& params);
  // One metric sample; the sampler drops a failed one.
  virtual Result<SeriesSample> load_series() = 0;
  // Runs console input and answers the engine's console output. By default the engine has
  // no console: InvalidInput "this server has no console".
  virtual Result<json::Value> run_console(const std::string& input);
  // The same run, its answer as compact JSON text: what the command layer sends on. By
  // default the text of run_console's value; an engine that writes its answer straight from
  // its driver's rows gives it here and reads it back in run_console.
  virtual Result<ConsoleAnswer> run_console_answer(const std::string& input);
  // Asks the running console request to stop. By default succeeds at once.
  virtual Result<void> cancel_console();
  // Called once when the registry drops the session (disconnect, its connection saved or
  // deleted) while requests may still hold it: the session stops the work that would
  // otherwise outlive it, such as a console run, and releases what it can once that work
  // has returned. It may be called under the registry's lock, so it must not block. By
  // default does nothing.
  virtual void dropped() {}
};

// Runs `operation`, one engine call made for a request (a connect probe, a view, a console
// run), with `budget` as the calling thread's, so that everything it allocates is charged there.
// An allocation that would pass the budget ends the call with Query "<subject> is too large: "
// and the budget's refusal; after a call that held much at once, the heap's free pages go back
// to the system. `operation` answers a Result.
template <class Operation>
auto within_request_budget(const RequestBudget& budget, std::string_view subject,
                           Operation&& operation) -> decltype(operation());
// The subject of a connect probe's refusal.
inline constexpr std::string_view kConnectProbeSubject =
    "What the server answered while connecting";

class EngineConnector {
 public:
  virtual ~EngineConnector() = default;

  virtual EngineKind kind() const = 0;
  // Opens a session. With `tunnel`, the engine reaches its server through that local
  // address instead of the configured host and port (TLS names are still checked against
  // the configured host).
  virtual Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                         std::optional<std::string> password,
                                                         std::optional<TunnelAddress> tunnel) = 0;
};

// What an open tunnel can say about itself when a failure behind it is reported: the engine
// knows only the tunnel's local end, so a message naming 127.0.0.1 needs this to make sense.
// Callable from any thread, also after the tunnel stopped.
class TunnelReport {
 public:
  virtual ~TunnelReport() = default;
  // Whole sentences naming the SSH server and the host it forwards to, and what the SSH side
  // last saw go wrong (a forward it could not open, a channel the server closed, the SSH
  // connection's end), or that it saw nothing go wrong.
  virtual std::string describe() const = 0;
};

// Keeps an SSH tunnel open; releasing it stops the tunnel and closes its local port.
class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
  // The tunnel's report, shared so that a request still running after the tunnel stopped can
  // read it; none by default.
  virtual std::shared_ptr<const TunnelReport> report() const { return nullptr; }
};

// The SSH tunnel service as the session registry sees it. Usable from any thread and by
// several connects at once.
class TunnelOpener {
 public:
  virtual ~TunnelOpener() = default;

  struct Opened {
    TunnelAddress address;
    std::unique_ptr<TunnelHandle> handle;
  };
  // Opens a tunnel to target_host:target_port through the SSH server of `ssh`. Fails with
  // Connection (the tunnel's own message), UnknownHostKey or HostKeyChanged.
  virtual Result<Opened> open(const SshConfig& ssh, std::optional<std::string> secret,
                              const std::string& target_host, std::uint16_t target_port) = 0;
};

// ---- implementation ----

namespace detail {
CoreError over_budget_error(std::string_view subject, const BudgetExceeded& refused);
void after_request(const RequestBudget& budget);
}  // namespace detail

template <class Operation>
auto within_request_budget(const RequestBudget& budget, std::string_view subject,
                           Operation&& operation) -> decltype(operation()) {
  struct Ending {
    const RequestBudget& budget;
    ~Ending() { detail::after_request(budget); }
  } ending{budget};
  RequestBudget::Scope scope(budget);
  try {
    return operation();
  } catch (const BudgetExceeded& refused) {
    // What the call held is freed by now; the failure's text is small, and must not fail again.
    RequestBudget::Soft soft;
    return fail(detail::over_budget_error(subject, refused));
  }
}

}  // namespace tavolk
