#include "host_commands.hpp"

#include "configuration.hpp"
#include "shell/os_info.hpp"

namespace tavolk::testing::host {
namespace {

using app::CommandOutcome;

CommandOutcome refuse(std::string text) {
  return CommandOutcome::failure(json::Value(std::move(text)));
}

std::string invalid_args(const std::string& command, std::string_view what) {
  return "invalid args for command " + command + ": " + std::string(what);
}

const json::Value* arg(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

}  // namespace

CommandOutcome HostCommands::invoke(const std::string& command, const json::Value& args) {
  if (auto admitted = permissions_.admit(command, app::CallOrigin{app::kMainWindowLabel, true});
      !admitted) {
    return refuse(std::move(admitted).error());
  }
  if (command == "app|version") return CommandOutcome::answer(app::kAppVersion);
  if (command == "app|name") return CommandOutcome::answer(app::kProductName);
  if (command == "app|identifier") return CommandOutcome::answer(app::kApplicationIdentifier);
  if (command == "os|arch") return CommandOutcome::answer(app::os_arch());
  if (command == "os|exe_extension") return CommandOutcome::answer(app::os_exe_extension());
  if (command == "os|family") return CommandOutcome::answer(app::os_family());
  if (command == "os|os_type") return CommandOutcome::answer(app::os_type());
  if (command == "os|platform") return CommandOutcome::answer(app::os_platform());
  if (command == "os|version") return CommandOutcome::answer(app::os_version());
  if (command == "os|locale") {
    auto locale = app::os_locale();
    return CommandOutcome::answer(locale ? json::Value(*locale) : json::Value(nullptr));
  }
  if (command == "clipboard|write_text") {
    const json::Value* text = arg(args, "text");
    if (text == nullptr || !text->is_string()) {
      return refuse(invalid_args(command, "text must be a string"));
    }
    std::lock_guard lock(clipboard_mutex_);
    clipboard_ = text->as_string();
    return CommandOutcome::answer(nullptr);
  }
  if (command == "clipboard|read_text") {
    std::lock_guard lock(clipboard_mutex_);
    return CommandOutcome::answer(clipboard_);
  }
  if (command == "window|set_theme") {
    const json::Value* theme = arg(args, "theme");
    if (theme != nullptr && !theme->is_null() &&
        (!theme->is_string() || (theme->as_string() != "light" && theme->as_string() != "dark"))) {
      return refuse(invalid_args(command, "theme must be \"light\", \"dark\" or null"));
    }
    const json::Value* label = arg(args, "label");
    if (label != nullptr && label->is_string() && label->as_string() != app::kMainWindowLabel) {
      return refuse("Window " + label->as_string() + " not found");
    }
    return CommandOutcome::answer(nullptr);
  }
  if (command == "process|restart") {
    backend_.restart();
    return CommandOutcome::answer(nullptr);
  }
  return refuse(command + " is not available in this host");
}

}  // namespace tavolk::testing::host
