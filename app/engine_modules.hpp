// Engines whose client libraries are large (libpq with libpg_query, libmariadb, libmongoc)
// are built as modules beside the program and opened on the first connect to such a
// server, so the program's start loads none of them. A module names one function,
// "tavolk_engine_connector", that returns a new connector; it binds to the program's own
// core, which the program exports for it.
//
// Thread safety: ModuleConnector may connect from several threads at once; the module is
// opened once and never closed, since the sessions it opened run its code.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::app {

// The folder of the engine modules: "engines" beside the running executable.
std::filesystem::path engine_module_folder();

class ModuleConnector final : public EngineConnector {
 public:
  // `name` is the engine's module name ("postgres" for tavolk-engine-postgres.so).
  ModuleConnector(EngineKind kind, std::string name, std::filesystem::path folder);

  EngineKind kind() const override { return kind_; }
  // Opens the module on first use; when it cannot be, fails with Connection naming why.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  Result<EngineConnector*> loaded();

  EngineKind kind_;
  std::string name_;
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::unique_ptr<EngineConnector> connector_;  // once the module is open
};

}  // namespace tavolk::app
