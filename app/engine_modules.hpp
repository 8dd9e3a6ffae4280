// The network engines are built as modules that the executable carries as images and opens
// on the first connect to such a server, so the program's start neither loads their client
// libraries (libpq with libpg_query, libmariadb, libmongoc) nor maps their code. The images travel
// inside the executable, so an update that replaces the executable replaces them too. A
// module names one function, "tavolk_engine_connector", that returns a new connector; it
// binds to the program's own core, which the program exports for it.
//
// Thread safety: ModuleConnector may connect from several threads at once; the module is
// opened once and never closed, since the sessions it opened run its code.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::app {

// The module image the executable carries for `kind`; empty when it carries none.
std::span<const unsigned char> engine_module_image(EngineKind kind);

class ModuleConnector final : public EngineConnector {
 public:
  // `name` names the engine in errors ("postgres"); `image` is the module's file.
  ModuleConnector(EngineKind kind, std::string name, std::span<const unsigned char> image);

  EngineKind kind() const override { return kind_; }
  // Opens the module on first use; when it cannot be, fails with Connection naming why.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  Result<EngineConnector*> loaded();

  EngineKind kind_;
  std::string name_;
  std::span<const unsigned char> image_;
  std::mutex mutex_;
  std::unique_ptr<EngineConnector> connector_;  // once the module is open
};

}  // namespace tavolk::app
