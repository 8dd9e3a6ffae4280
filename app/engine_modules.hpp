// The engines and the SSH tunnel are built as modules that the executable carries as
// images and opens on first use, so the program's start neither loads their libraries
// (libpq with libpg_query, libmariadb, libmongoc, libssh) nor maps their code. The images
// travel inside the executable, so an update that replaces the executable replaces them too.
// An engine module names one function, "tavolk_engine_connector", that returns a new
// connector; the tunnel module names "tavolk_tunnel_service". A module binds to the
// program's own core, which the program exports for it.
//
// Thread safety: ModuleConnector and ModuleTunnelService may be used from several threads
// at once; a module is opened once and never closed, since what it made runs its code.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::app {

// The module image the executable carries for `kind`; empty when it carries none.
std::span<const unsigned char> engine_module_image(EngineKind kind);
// The SSH tunnel module's image; empty when the executable carries none.
std::span<const unsigned char> tunnel_module_image();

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

// The SSH tunnel service as the tunnel module makes it: tunnels, and the trust_host_key
// command, which accepts only keys that this service's servers offered.
class TunnelService : public TunnelOpener {
 public:
  virtual Result<void> trust_host_key(const HostKey& key) = 0;
};

// The tunnel service of the tunnel module, opened on the first tunnel or trust request.
class ModuleTunnelService final : public TunnelService {
 public:
  // `known_hosts` is the profile's known_hosts file.
  ModuleTunnelService(std::span<const unsigned char> image, std::filesystem::path known_hosts);

  // When the module cannot be opened, both fail with Connection naming why.
  Result<Opened> open(const SshConfig& ssh, std::optional<std::string> secret,
                      const std::string& target_host, std::uint16_t target_port) override;
  Result<void> trust_host_key(const HostKey& key) override;

 private:
  Result<TunnelService*> loaded();

  std::span<const unsigned char> image_;
  std::filesystem::path known_hosts_;
  std::mutex mutex_;
  std::unique_ptr<TunnelService> service_;  // once the module is open
};

}  // namespace tavolk::app
