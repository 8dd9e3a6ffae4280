// The seam between the window and the program's commands.
//
// The window receives every call of the page. A host command ("plugin|command") is checked
// against the permission table and run by the shell itself; every other name is one of the
// program's own commands and goes to a CommandBridge, which the command dispatcher
// implements. Events travel the other way, through an EventEmitter that the window
// implements.
//
// Thread safety: CommandBridge::invoke is called on the GTK main thread; an implementation
// may finish the command on any thread, but must hand the outcome to `reply` exactly once
// and on the GTK main thread (run_on_main_thread does the move). EventEmitter::emit may be
// called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/json/value.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk::app {

// The longest call text (name and arguments) that is parsed at all. The largest arguments a
// command takes are texts on their way into a profile file whose reader stops at 64 MiB
// (kSettingsDataLimit): a saved query's input in queries.json, the interface state in
// webview-state.json. An export carries one result, which the engines cap well below that (8
// MiB; a Redis console answer 32 MiB), and a console input is at most 256 KiB on the engines
// that limit it. One more MiB covers the call's frame and its other arguments. A longer call
// is answered with kCallTooLargeMessage before it is parsed: its value tree would take several
// times its size in memory, only to be refused.
inline constexpr std::size_t kCallTextLimit = kSettingsDataLimit + (1u << 20);
inline constexpr std::string_view kCallTooLargeMessage =
    "The call is larger than 65 MiB, more than any command takes; nothing was run";
static_assert(kCallTextLimit == 65u << 20, "kCallTooLargeMessage names the limit");

// The settled answer of one call: the command's JSON answer, or its failure value (a
// CommandError object for program commands, a plain text for the two telemetry commands
// and for host commands).
struct CommandOutcome {
  bool ok = true;
  json::Value value;
  // The answer already written as compact JSON text, for answers written straight from
  // their records: sent as it is, never parsed back into `value` (which is then null).
  std::optional<std::string> text;

  static CommandOutcome answer(json::Value value) { return {true, std::move(value), {}}; }
  static CommandOutcome failure(json::Value value) { return {false, std::move(value), {}}; }
  // An answer given as compact JSON text. REQUIRES: `json_text` is one valid JSON value.
  static CommandOutcome answer_text(std::string json_text) {
    return {true, json::Value(), std::move(json_text)};
  }

  // The answer or failure as compact JSON text.
  std::string json_text() const { return text ? *text : json::write(value); }
  // The same text between `before` and `after`. An answer given as text is taken, not
  // copied: a console answer of megabytes gets its envelope in the buffer it was written in.
  std::string wrapped_json_text(std::string_view before, std::string_view after) && {
    std::string out;
    if (text) {
      out = std::move(*text);
      text.reset();
      out.insert(0, before);
    } else {
      out = before;
      out += json::write(value);
    }
    out += after;
    return out;
  }
};

using CommandReply = std::function<void(CommandOutcome)>;

class CommandBridge {
 public:
  virtual ~CommandBridge() = default;
  // Runs the program command `command` with its argument object `args`.
  virtual void invoke(const std::string& command, json::Value args, CommandReply reply) = 0;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers `payload` to every listener of `event` in the page.
  virtual void emit(const std::string& event, const json::Value& payload) = 0;
};

// Runs `task` on the GTK main thread: at once when called there, else from the main loop.
void run_on_main_thread(std::function<void()> task);

// True on the thread that runs the GTK main loop.
bool on_main_thread();

}  // namespace tavolk::app
