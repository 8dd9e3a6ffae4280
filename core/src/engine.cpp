#include "tavolk/core/engine.hpp"

namespace tavolk {

ViewDescriptor view_descriptor(std::string_view id, std::string_view title) {
  return ViewDescriptor{std::string(id), std::string(title)};
}

Result<json::Value> EngineSession::run_console(const std::string&) {
  return fail(CoreError::invalid_input("this server has no console"));
}

Result<void> EngineSession::cancel_console() {
  return {};
}

}  // namespace tavolk
