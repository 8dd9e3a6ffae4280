/*
 * Answers "plugin|command" calls by comparing the name with fixed strings, after a permission
 * check that comes before anything else. Simple commands are answered on the spot, while the
 * updater family and resources|close go to one scripted routine. That routine hands out numeric
 * handles, so a check must come before a download, and a download's handle can then be passed to
 * install. Two separate mutexes guard the clipboard and the updater state, and neither is held
 * while events are emitted or the back end restarts.
 */
#include "host_commands.hpp"

#include <cstdint>

#include "configuration.hpp"
#include "shell/os_info.hpp"

namespace tavolk::testing::host {
namespace {

using app::CommandOutcome;

CommandOutcome refuse(std::string text) {
  return CommandOutcome::failure(json::Value(std::move(text)));
}

// For example, "updater|install" with "bytesRid is not held" gives "invalid args for command
// updater|install: bytesRid is not held".
std::string invalid_args(const std::string& command, std::string_view what) {
  return "invalid args for command " + command + ": " + std::string(what);
}

// Arguments that are not an object give null just as an absent key does, so callers need only one
// check for both.
const json::Value* arg(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

}  // namespace

CommandOutcome HostCommands::invoke(const std::string& command, const json::Value& args) {
  // Every call is presented as coming from the main window, so the table's answer does not depend
  // on who sent the request.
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
  // An unknown locale is answered as JSON null, not as a failure.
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
    // An absent or null theme passes. The theme is checked before the label, so a call with both
    // wrong reports the theme.
    if (theme != nullptr && !theme->is_null() &&
        (!theme->is_string() || (theme->as_string() != "light" && theme->as_string() != "dark"))) {
      return refuse(invalid_args(command, "theme must be \"light\", \"dark\" or null"));
    }
    const json::Value* label = arg(args, "label");
    if (label != nullptr && label->is_string() && label->as_string() != app::kMainWindowLabel) {
      return refuse("Window " + std::string(label->as_string()) + " not found");
    }
    return CommandOutcome::answer(nullptr);
  }
  if (command == "process|restart") {
    {
      // The inner block releases the mutex before the restart, which may wait for running
      // commands, so updater calls and log reads are not held up meanwhile. The entry is already
      // in the log when the restart begins.
      std::lock_guard lock(updater_mutex_);
      updater_log_.emplace_back("restart");
    }
    backend_.restart();
    return CommandOutcome::answer(nullptr);
  }
  if (command.starts_with("updater|") || command == "resources|close")
    return updater(command, args);
  return refuse(command + " is not available in this host");
}

// The offer stays in force until the next one replaces it. Handles from earlier checks keep the
// version they were given.
void HostCommands::offer_update(std::string version) {
  std::lock_guard lock(updater_mutex_);
  offered_ = std::move(version);
}

json::Value HostCommands::updater_log() {
  std::lock_guard lock(updater_mutex_);
  json::Array log;
  for (const std::string& entry : updater_log_) log.emplace_back(entry);
  return json::Value(std::move(log));
}

CommandOutcome HostCommands::updater(const std::string& command, const json::Value& args) {
  constexpr std::int64_t kChunk = 1000;
  constexpr int kChunks = 3;
  std::unique_lock lock(updater_mutex_);
  // Yields a value only for integers that fit a signed 64-bit number. An unsigned
  // 9223372036854775808 is rejected, not wrapped to a negative handle.
  auto rid_of = [&](std::string_view key) -> std::optional<std::int64_t> {
    const json::Value* value = arg(args, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const json::Number& number = value->as_number();
    if (number.kind() == json::Number::Kind::Signed) return number.as_signed();
    if (number.kind() == json::Number::Kind::Unsigned && number.as_unsigned() <= INT64_MAX)
      return static_cast<std::int64_t>(number.as_unsigned());
    return std::nullopt;
  };
  if (command == "updater|check") {
    // The check is logged even when there is no offer and the answer is null.
    updater_log_.emplace_back("check");
    if (!offered_) return CommandOutcome::answer(nullptr);
    // Each check takes a fresh handle, even for the same offer: check gives 1, a download of it
    // gives 2, and another check gives 3.
    const std::int64_t rid = next_rid_++;
    resources_[rid] = *offered_;
    json::Object found{{"rid", json::Value(rid)},
                       {"currentVersion", json::Value(std::string(app::kAppVersion))},
                       {"version", json::Value(*offered_)},
                       {"date", json::Value("2026-12-01T00:00:00Z")},
                       {"body", json::Value("")},
                       {"rawJson", json::Value(json::Object{})}};
    return CommandOutcome::answer(json::Value(std::move(found)));
  }
  // From here on every command needs a held rid, so an unknown updater name without one is refused
  // for its arguments first.
  const std::optional<std::int64_t> rid = rid_of("rid");
  if (!rid) return refuse(invalid_args(command, "rid must be an integer"));
  const auto held = resources_.find(*rid);
  if (held == resources_.end())
    return refuse("The resource " + std::to_string(*rid) + " is not held");
  const std::string version = held->second;
  if (command == "resources|close") {
    resources_.erase(held);
    updater_log_.push_back("close " + std::to_string(*rid));
    return CommandOutcome::answer(nullptr);
  }
  if (command == "updater|install") {
    // Install only looks the handles up. Both stay held until resources|close erases them.
    const std::optional<std::int64_t> bytes = rid_of("bytesRid");
    if (!bytes || !resources_.contains(*bytes))
      return refuse(invalid_args(command, "bytesRid is not held"));
    updater_log_.push_back("install " + version);
    return CommandOutcome::answer(nullptr);
  }
  if (command != "updater|download") return refuse(command + " is not available in this host");
  const json::Value* channel = arg(args, "channel");
  if (channel == nullptr || !channel->is_string() ||
      !channel->as_string().starts_with("updater:download:")) {
    return refuse(invalid_args(command, "channel must name an updater download channel"));
  }
  updater_log_.push_back("download " + version);
  // The download gets its own handle for the same version, separate from the update's, so each
  // must be closed by itself.
  const std::int64_t bytes = next_rid_++;
  resources_[bytes] = version;
  // All shared state is settled by now. Emitting without the mutex keeps event delivery from
  // blocking other updater calls, but events of two parallel downloads may interleave.
  lock.unlock();
  const std::string name(channel->as_string());
  events_.emit(
      name, json::Object{{"event", "Started"},
                         {"data", json::Object{{"contentLength", json::Value(kChunk * kChunks)}}}});
  // The chunk lengths must add up to the announced contentLength: 3 times 1000 is 3000.
  for (int i = 0; i < kChunks; ++i) {
    events_.emit(name, json::Object{{"event", "Progress"},
                                    {"data", json::Object{{"chunkLength", json::Value(kChunk)}}}});
  }
  events_.emit(name, json::Object{{"event", "Finished"}});
  // The handle is returned only after Finished has been emitted.
  return CommandOutcome::answer(json::Value(bytes));
}

}  // namespace tavolk::testing::host
