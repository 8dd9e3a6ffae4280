// The vector engine: opens one store file of the embedded vector store (the snapshot with
// its write-ahead log) only for reading, and shows its collections, the health of each
// collection's HNSW graph and a recall benchmark. There is no server, no network and no
// console: the connection's `path` names the file; the password and the tunnel address
// handed to `connect` are ignored.
//
// Every view request and every sample reopens the store, which costs two stamp reads while
// the files are unchanged (the previous opening is then reused as it is).
//
// While the store's writer holds the exclusive lock an opening waits, within the request's
// limit: the engine contract blocks its calling thread (one of the blocking pool's), so a
// wait without end would keep that thread for good.
//
// Thread safety: the connector holds only its constant limits and may be used from any
// thread. A session's operations may be called from several threads at once; its openings
// take turns, and the views' own work (statistics, recall) runs after the turn is released.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::vector {

// How long the engine's requests may wait; injectable so that tests take milliseconds.
struct VectorLimits {
  // connect and each view: the turn at the session's store cache and the wait for the
  // store's writer to release its lock.
  std::chrono::milliseconds request{15'000};
  // Each metric sample, the same waits: short, so that the samplers of many sessions of a
  // locked store leave the blocking pool's threads to other requests.
  std::chrono::milliseconds sample{1'000};
  // The recall view's benchmark, from the start of its request; it stops between queries.
  std::chrono::milliseconds recall{120'000};
};

class VectorConnector final : public EngineConnector {
 public:
  explicit VectorConnector(VectorLimits limits = {}) : limits_(limits) {}
  EngineKind kind() const override { return EngineKind::Vector; }
  // Opens the store at the configuration's `path` (after home expansion; the empty path
  // when there is none). Fails with Connection and the store's message ("Could not open
  // {path} or its WAL: ...", "{path} is not a Tavolk Vector database: ...", "{path} is
  // locked by its writer. ..." once the writer kept the lock for the request's limit, ...).
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  const VectorLimits limits_;
};

}  // namespace tavolk::vector
