// The host commands: what the page may ask of the shell itself, beyond the program's own
// commands. Names follow "plugin|command":
//
//   app|version, app|name, app|identifier       the application's identity
//   process|restart                             starts the program anew, then ends this one
//   opener|open_url {url}                       http(s), mailto and tel addresses only, through
//                                               the desktop's default handler (no shell)
//   opener|reveal_item_in_dir {paths: [path]}   shows a file in the file manager
//   window|set_theme {label, theme}             "light", "dark" or null (follow the system)
//   clipboard|write_text {text, label?}, clipboard|read_text
//   os|arch, os|exe_extension, os|family, os|locale, os|os_type, os|platform, os|version
//   updater|check, updater|download {rid, channel}, updater|install {rid, bytesRid},
//   updater|download_and_install {rid, channel}, resources|close {rid}
//
// Admission against the permission table happens before a call reaches this class (the
// window does it). A permitted command without an implementation here answers
// "<command> is not available in this host". Failures are plain texts.
//
// Thread safety: invoke runs on the GTK main thread; long work (the updater) runs on a
// thread of its own and replies through run_on_main_thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "configuration.hpp"
#include "shell/command_bridge.hpp"
#include "shell/updater.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::app {

// Download progress arrives as host events named by the caller; the name must begin with
// this prefix, so a page cannot dress progress up as another event.
inline constexpr std::string_view kUpdaterChannelPrefix = "updater:download:";

struct HostEnvironment {
  // Sets the native theme of the window `label`; fails for an unknown label.
  std::function<Expected<void, std::string>(const std::string& label,
                                            const std::optional<std::string>& theme)>
      set_theme;
  EventEmitter* events = nullptr;
  // Ends the event loop; the process then exits with `code`.
  std::function<void(int code)> quit;
  // The program file, as resolved at start (restart runs it again, also after an update
  // replaced it).
  std::filesystem::path executable;
};

class HostCommands {
 public:
  HostCommands(const AppConfiguration& configuration, HostEnvironment environment,
               std::unique_ptr<Updater> updater);

  void invoke(const std::string& command, const json::Value& args, CommandReply reply);

 private:
  void restart(const CommandReply& reply);
  void open_url(const json::Value& args, const CommandReply& reply);
  void reveal(const json::Value& args, const CommandReply& reply);
  void updater(const std::string& command, const json::Value& args, const CommandReply& reply);

  const AppConfiguration& configuration_;
  HostEnvironment environment_;
  std::shared_ptr<Updater> updater_;
};

}  // namespace tavolk::app
