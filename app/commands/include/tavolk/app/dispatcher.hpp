// The command dispatcher: the thirty program commands of the interface, by name.
//
// A call names a command and carries one JSON object of arguments. The dispatcher matches the
// name exactly (case-sensitive), decodes the arguments by key, runs the command and hands
// exactly one CommandOutcome to the reply:
//   - the answer as a JSON value;
//   - a CommandError object ({message, host_key}) for a failed command;
//   - a plain JSON string for failures of the bridge itself (an argument that is missing or
//     of the wrong form: "invalid args `KEY` for command `NAME`: ..."), for the two telemetry
//     commands, and for an unknown command ("Command NAME not found").
//
// telemetry_status and set_telemetry_enabled run on the calling thread and reply before
// invoke_handler returns. Every other command is one task on the runtime's blocking pool:
// command bodies are plain blocking functions (the engine contract and the SSH tunnel block
// their thread). Tasks are neither awaited nor tracked nor cancelled.
//
// Thread safety: invoke_handler may be called from any thread. The reply is called exactly
// once, on the calling thread or on a pool thread; the shell moves it to its main thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/command_bridge.hpp"
#include "tavolk/app/app_state.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::app {

// The thirty command names, in ascending byte order.
std::span<const std::string_view> command_names();

// True for one of the thirty names (exact, case-sensitive).
bool is_command_name(std::string_view name);

// Runs `command` with `args`. Returns false and sends nothing when the name is not one of the
// thirty; otherwise returns true and `reply` follows (at once for the telemetry pair).
bool invoke_handler(const std::shared_ptr<AppState>& state, const std::string& command,
                    json::Value args, CommandReply reply);

// "Command NAME not found".
std::string unknown_command_message(std::string_view name);

// The CommandBridge of the shell: invoke_handler, and the unknown-command reply.
class CommandDispatcher final : public CommandBridge {
 public:
  explicit CommandDispatcher(std::shared_ptr<AppState> state);

  void invoke(const std::string& command, json::Value args, CommandReply reply) override;

  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace tavolk::app
