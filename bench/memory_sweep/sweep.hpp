// The memory sweep: every view and console of every engine, against a hostile server that
// answers each request at the engine's read limit in one dense shape, one request and then four
// at once, each measured as the command layer runs it (within_request_budget, the answer written
// out, the free heap given back). Each engine adds its cases in a file of its own here, with
// TAVOLK_SWEEP_CASES; main.cpp runs them.
//
// A case's server runs in the sweep's own process and its requests in a copy of the program
// started for the case, so that the server's memory is never counted as the engine's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavolk/core/engine.hpp"

namespace tavolk::bench::sweep {

// The shapes a case's server answers in, each at the engine's read limit.
inline constexpr const char* kEscapes = "escapes";       // bytes that write as six (0x01)
inline constexpr const char* kLongNames = "long-names";  // one long name or key in every row
inline constexpr const char* kDeep = "deep";             // arrays nested as deep as allowed
inline constexpr const char* kKeptNumbers = "numbers";   // numbers that keep their text
inline constexpr const char* kDenseObjects = "objects";  // the most objects per byte

// A case's server, running until it is dropped.
class Server {
 public:
  virtual ~Server() = default;
  // What the copy of the program needs to reach it (an address, a file's path), as text.
  virtual std::string where() const = 0;
};

struct Case {
  std::string engine;  // "redis"
  std::string shape;   // one of the shapes above, or a name of the engine's own
  // Run by the quick subset (CTest): one shape per engine is enough there.
  bool quick = false;
  // In the sweep's process: starts the server.
  std::function<std::unique_ptr<Server>()> serve;
  // In the copy of the program: opens the session on the server `where` names. Called inside
  // the connect's request budget.
  std::function<Result<std::unique_ptr<EngineSession>>(const std::string& where)> open;
  // The views to leave out (the console always is: its inputs are below).
  std::vector<std::string> skip_views;
  // Each view's parameters; null when not given.
  std::function<json::Value(const std::string& view)> params;
  // Console inputs, each run as a request of its own.
  std::vector<std::string> console;
  // Also takes the metric sample, as a request of its own (the sampler's budget).
  bool series = false;
};

// A connection of `engine` to a server of the sweep on the loopback, at the port `where` names.
inline ConnectionConfig loopback_config(EngineKind engine, const std::string& where) {
  ConnectionConfig config;
  config.engine = engine;
  config.name = "sweep";
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::stoi(where));
  return config;
}

// How a case opens its session: `Connector` on a server of the sweep at `where`.
template <class Connector>
std::function<Result<std::unique_ptr<EngineSession>>(const std::string&)> opener(
    EngineKind engine) {
  return [engine](const std::string& where) {
    return Connector().connect(loopback_config(engine, where), std::nullopt, std::nullopt);
  };
}

// Adds cases; called from each engine's file at start-up (TAVOLK_SWEEP_CASES).
void add(std::vector<Case> cases);
const std::vector<Case>& cases();

}  // namespace tavolk::bench::sweep

#define TAVOLK_SWEEP_CONCAT_(a, b) a##b
#define TAVOLK_SWEEP_CONCAT(a, b) TAVOLK_SWEEP_CONCAT_(a, b)
// TAVOLK_SWEEP_CASES(make) in an engine's file: `make` answers its std::vector<Case>.
#define TAVOLK_SWEEP_CASES(make)                                          \
  static const bool TAVOLK_SWEEP_CONCAT(tavolk_sweep_registered_, make) = \
      (::tavolk::bench::sweep::add(make()), true)
