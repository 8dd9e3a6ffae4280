#include "engine_modules.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavolk::app {

ModuleConnector::ModuleConnector(EngineKind kind, std::string name,
                                 std::span<const unsigned char> image)
    : kind_(kind), name_(std::move(name)), image_(image) {}

namespace {

// An engine module opened from its image through an anonymous in-memory file, which no
// other process can reach or change. The file stays open while the module is: the loader
// knows a module by its path, /proc/self/fd/N, and a reused N would name the module already
// open instead of the next one.
struct OpenModule {
  void* handle = nullptr;
  int fd = -1;
  void* entry = nullptr;  // the module's entry function

  void close_module() {
    if (handle != nullptr) dlclose(handle);
    if (fd >= 0) close(fd);
  }
};

// Opens `image` and finds its entry function `symbol`. On failure nothing stays open and
// `why` says why: `not_it` when the image has no such entry.
OpenModule open_image(const std::string& name, std::span<const unsigned char> image,
                      const char* symbol, const char* not_it, std::string& why) {
  if (image.empty()) {
    why = "this build carries no module for it";
    return {};
  }
  const int fd = memfd_create(("tavolk-module-" + name).c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return {};
  }
  for (std::size_t written = 0; written < image.size();) {
    const ssize_t n = write(fd, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = std::strerror(errno);
      close(fd);
      return {};
    }
    written += static_cast<std::size_t>(n);
  }
  void* handle = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    why = reason != nullptr ? reason : "dlopen failed";
    close(fd);
    return {};
  }
  OpenModule module{handle, fd, dlsym(handle, symbol)};
  if (module.entry == nullptr) {
    module.close_module();
    why = not_it;
    return {};
  }
  return module;
}

}  // namespace

Result<EngineConnector*> ModuleConnector::loaded() {
  std::lock_guard lock(mutex_);
  if (connector_) return connector_.get();
  auto failure = [this](const std::string& why) {
    return fail(CoreError::connection("the " + name_ + " engine could not be loaded: " + why));
  };
  // A failed open is not remembered: the next connect tries again.
  std::string why;
  OpenModule module = open_image(name_, image_, "tavolk_engine_connector",
                                 "the image is not an engine module", why);
  if (module.handle == nullptr) return failure(why);
  using Entry = EngineConnector* (*)();
  std::unique_ptr<EngineConnector> connector(reinterpret_cast<Entry>(module.entry)());
  if (!connector || connector->kind() != kind_) {
    connector.reset();
    module.close_module();
    return failure("the image holds another engine");
  }
  connector_ = std::move(connector);
  return connector_.get();
}

Result<std::unique_ptr<EngineSession>> ModuleConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  EngineConnector* connector = TAVOLK_TRY(loaded());
  return connector->connect(config, std::move(password), std::move(tunnel));
}

ModuleTunnelService::ModuleTunnelService(std::span<const unsigned char> image,
                                         std::filesystem::path known_hosts)
    : image_(image), known_hosts_(std::move(known_hosts)) {}

Result<TunnelService*> ModuleTunnelService::loaded() {
  std::lock_guard lock(mutex_);
  if (service_) return service_.get();
  auto failure = [](const std::string& why) {
    return fail(CoreError::connection("the SSH tunnel could not be loaded: " + why));
  };
  std::string why;
  OpenModule module =
      open_image("ssh", image_, "tavolk_tunnel_service", "the image is not the tunnel module", why);
  if (module.handle == nullptr) return failure(why);
  using Entry = TunnelService* (*)(const std::filesystem::path&);
  service_.reset(reinterpret_cast<Entry>(module.entry)(known_hosts_));
  return service_.get();
}

Result<TunnelOpener::Opened> ModuleTunnelService::open(const SshConfig& ssh,
                                                       std::optional<std::string> secret,
                                                       const std::string& target_host,
                                                       std::uint16_t target_port) {
  TunnelService* service = TAVOLK_TRY(loaded());
  return service->open(ssh, std::move(secret), target_host, target_port);
}

Result<void> ModuleTunnelService::trust_host_key(const HostKey& key) {
  TunnelService* service = TAVOLK_TRY(loaded());
  return service->trust_host_key(key);
}

}  // namespace tavolk::app
