// The program commands until the command dispatcher is plugged in (see setup.cpp,
// make_command_bridge): the two telemetry commands are answered for real; every other
// command of the command set answers the error "not available yet" — never a pretended
// success — and unknown names answer "Command <name> not found".
//
// Thread safety: invoke runs on the GTK main thread and replies at once.
#pragma once

#include <functional>
#include <string>

#include "shell/command_bridge.hpp"
#include "telemetry.hpp"

namespace tavolk::app {

// The thirty command names of the command set.
bool is_program_command(std::string_view name);

class InterimCommands final : public CommandBridge {
 public:
  // `ensure_profile_ready` is the profile-ready guard; its failure text is the plain-text
  // refusal of set_telemetry_enabled.
  InterimCommands(Telemetry telemetry,
                  std::function<Expected<void, std::string>()> ensure_profile_ready);

  void invoke(const std::string& command, json::Value args, CommandReply reply) override;

 private:
  Telemetry telemetry_;
  std::function<Expected<void, std::string>()> ensure_profile_ready_;
};

}  // namespace tavolk::app
