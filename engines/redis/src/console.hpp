// The Redis console: input cut into command lines and arguments, the commands it never
// sends, Safe Mode's verdicts from the server's own command table, reply rendering, and the
// run itself on the session's console connection.
//
// Thread safety: the pure functions keep no state. Runs of one session take turns on the
// console connection; the verdict cache has its own short lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "resp.hpp"
#include "session.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::redis {

// Trimmed command lines; blank lines and lines starting with "#" are dropped.
std::vector<std::string_view> redis_console_lines(std::string_view input);

struct Tokens {
  std::vector<std::string> tokens;  // bytes; at least one when there is no error
  std::optional<std::string> error;
};
Tokens split_command_line(std::string_view line);

// The refusal text of a command the console never sends, or nothing.
std::optional<std::string> denied_command(std::string_view name);

// The pure decision on one COMMAND INFO reply for the typed `name`: nothing when allowed,
// else the refusal. The command is judged by the name the reply gives it (a renamed
// command as the one it runs): the deny table, the known read commands, then its flags.
std::optional<std::string> safe_mode_check(const std::string& name,
                                           const std::optional<std::string>& sub,
                                           const RespValue& reply);
// What one console run has learnt of the server behind its connection.
struct SafeModeRun {
  bool server_read = false;  // the run's first look-up asked for the server's run_id
};

// The remembered verdict for (name, sub), or one from COMMAND INFO name on `connection`,
// remembered. Every (name, sub) is looked up once per server run (run_id), the known read
// commands' too. The run's first look-up is always asked and reads the run_id with it (when
// the server's table says INFO is INFO), and the verdicts of another run_id, or of none, are
// forgotten before any is used. A look-up the server refuses is refused with its text after
// Safe Mode's and remembered, unless the server refused it only for now (BUSY, LOADING and
// the like); one that gets no answer (a time-out, a broken connection) is not remembered and
// closes `connection`, so that the run stops there as after a command's time-out.
std::optional<std::string> safe_mode_gate(RedisSessionState& session, SafeModeRun& run,
                                          RespConnection& connection, const std::string& name,
                                          const std::optional<std::string>& sub);

// The reply as the console shows it, as JSON text.
std::string render_reply(const RespValue& reply);

// The command that ends what makes a server answer BUSY: FUNCTION KILL when its answer names
// it (a function runs), else SCRIPT KILL; nothing for any other answer.
std::optional<std::vector<std::string>> busy_kill_command(const RespError& answer);

// The console output {"results", "read_only"} as the text the command layer sends on, written
// as the lines end, within 32 MiB: a reply that does not fit what is left of it is shown as
// far as its elements fit (its "total" says how many it has), or, when not even its first one
// does, as an error that says so; a line and an error's text that do not fit are shown by
// their start. InvalidInput for no command or too many, Connection when the console
// connection cannot be opened or the session was dropped. When a line gets no reply within
// the console's limit and the server is busy with a script or function, it is ended with
// busy_kill_command before the run stops, and the line's error says how that went.
Result<ConsoleAnswer> redis_console_answer(RedisSessionState& session, const std::string& input);
// The same output as a value.
Result<json::Value> redis_run_console(RedisSessionState& session, const std::string& input);

}  // namespace tavolk::redis
