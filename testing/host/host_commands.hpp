// The host commands ("plugin|command") as the test host answers them, without a window:
// admitted by the shell's own permission table first ("Command … not allowed by ACL"), then
//   app|version, app|name, app|identifier   the program's identity, as the shell answers
//   os|*                                    the shell's OS information
//   clipboard|write_text, clipboard|read_text  a clipboard in memory ("" until written)
//   window|set_theme                        checked like the shell does, then ignored
//   process|restart                         answers null, then reopens the back end in-process
//                                           (Backend::restart); the page is not reloaded
//   updater|check, updater|download, updater|install, resources|close
//                                           a scripted updater: check finds the release that
//                                           `offer` named (else nothing); download emits
//                                           Started (3000 bytes), three Progress of 1000 and
//                                           Finished on the page's channel; install and
//                                           restart are only recorded in `updater_log`
// and every other permitted name "<name> is not available in this host" (the link opener
// and the file manager have nothing to act on here). Failures are plain texts.
//
// Thread safety: `invoke` may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "shell/command_bridge.hpp"
#include "shell/permissions.hpp"

namespace tavolk::testing::host {

class HostCommands {
 public:
  HostCommands(Backend& backend, app::EventEmitter& events) : backend_(backend), events_(events) {}

  app::CommandOutcome invoke(const std::string& command, const json::Value& args);

  // The version the next updater|check finds.
  void offer_update(std::string version);
  // What the scripted updater and the restart did, in order: "check", "download <version>",
  // "install <version>", "close <rid>", "restart".
  json::Value updater_log();

 private:
  app::CommandOutcome updater(const std::string& command, const json::Value& args);

  Backend& backend_;
  app::EventEmitter& events_;
  std::mutex updater_mutex_;
  std::optional<std::string> offered_;             // REQUIRES: updater_mutex_
  std::int64_t next_rid_ = 1;                      // REQUIRES: updater_mutex_
  std::map<std::int64_t, std::string> resources_;  // rid -> version; REQUIRES: updater_mutex_
  std::vector<std::string> updater_log_;           // REQUIRES: updater_mutex_
  app::HostPermissions permissions_;
  std::mutex clipboard_mutex_;
  std::string clipboard_;  // REQUIRES: clipboard_mutex_
};

}  // namespace tavolk::testing::host
