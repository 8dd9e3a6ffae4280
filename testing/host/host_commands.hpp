// The host commands ("plugin|command") as the test host answers them, without a window:
// admitted by the shell's own permission table first ("Command … not allowed by ACL"), then
//   app|version, app|name, app|identifier   the program's identity, as the shell answers
//   os|*                                    the shell's OS information
//   clipboard|write_text, clipboard|read_text  a clipboard in memory ("" until written)
//   window|set_theme                        checked like the shell does, then ignored
//   process|restart                         answers null, then reopens the back end in-process
//                                           (Backend::restart); the page is not reloaded
// and every other permitted name "<name> is not available in this host" (the updater, the
// link opener and the file manager have nothing to act on here). Failures are plain texts.
//
// Thread safety: `invoke` may be called from any thread.
#pragma once

#include <mutex>
#include <string>

#include "backend.hpp"
#include "shell/command_bridge.hpp"
#include "shell/permissions.hpp"

namespace tavolk::testing::host {

class HostCommands {
 public:
  explicit HostCommands(Backend& backend) : backend_(backend) {}

  app::CommandOutcome invoke(const std::string& command, const json::Value& args);

 private:
  Backend& backend_;
  app::HostPermissions permissions_;
  std::mutex clipboard_mutex_;
  std::string clipboard_;  // REQUIRES: clipboard_mutex_
};

}  // namespace tavolk::testing::host
