// The vector engine: opens one store file of the embedded vector store (the snapshot with
// its write-ahead log) only for reading, and shows its collections, the health of each
// collection's HNSW graph and a recall benchmark. There is no server, no network and no
// console: the connection's `path` names the file; the password and the tunnel address
// handed to `connect` are ignored.
//
// Every view request and every sample reopens the store, which costs two stamp reads while
// the files are unchanged (the previous opening is then reused as it is).
//
// Thread safety: the connector is stateless and may be used from any thread. A session's
// operations may be called from several threads at once; its openings take turns, and the
// views' own work (statistics, recall) runs after the turn is released.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::vector {

class VectorConnector final : public EngineConnector {
 public:
  EngineKind kind() const override { return EngineKind::Vector; }
  // Opens the store at the configuration's `path` (after home expansion; the empty path
  // when there is none). Fails with Connection and the store's message ("Could not open
  // {path} or its WAL: ...", "{path} is not a Tavolk Vector database: ...", ...).
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;
};

}  // namespace tavolk::vector
