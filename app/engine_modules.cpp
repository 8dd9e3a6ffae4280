#include "engine_modules.hpp"

#include <dlfcn.h>

#include <system_error>

namespace tavolk::app {

std::filesystem::path engine_module_folder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path() : program.parent_path()) / "engines";
}

ModuleConnector::ModuleConnector(EngineKind kind, std::string name, std::filesystem::path folder)
    : kind_(kind), name_(std::move(name)), folder_(std::move(folder)) {}

Result<EngineConnector*> ModuleConnector::loaded() {
  std::lock_guard lock(mutex_);
  if (connector_) return connector_.get();
  auto failure = [this](const std::string& why) {
    return fail(CoreError::connection("the " + name_ + " engine could not be loaded: " + why));
  };
  const std::filesystem::path file = folder_ / ("tavolk-engine-" + name_ + ".so");
  // A failed open is not remembered: the next connect tries again.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    return failure(reason != nullptr ? reason : file.string());
  }
  using Entry = EngineConnector* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, "tavolk_engine_connector"));
  if (entry == nullptr) return failure(file.string() + " is not an engine module");
  std::unique_ptr<EngineConnector> connector(entry());
  if (!connector || connector->kind() != kind_)
    return failure(file.string() + " holds another engine");
  connector_ = std::move(connector);
  return connector_.get();
}

Result<std::unique_ptr<EngineSession>> ModuleConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  EngineConnector* connector = TAVOLK_TRY(loaded());
  return connector->connect(config, std::move(password), std::move(tunnel));
}

}  // namespace tavolk::app
