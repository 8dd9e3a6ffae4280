// trust_host_key: appends an SSH host key to the profile's known_hosts, under profile_lock so
// that it is ordered with backups (which copy the file) and restores (which replace it).
#include "commands.hpp"
#include "tavolk/core/sessions.hpp"

namespace tavolk::app::commands {

CommandOutcome trust_host_key(AppState& state, const Arguments& args) {
  HostKey key;
  if (auto bad = args.required("key", key)) return bridge_failure(std::move(*bad));
  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  if (!state.trust_host_key) {
    return command_failure(CoreError::connection(std::string(kNoTunnelsMessage)));
  }
  // The SSH service writes only a key that a server reached as key.host:key.port offered in
  // this run, with fields free of white space, control characters and commas.
  if (auto trusted = state.trust_host_key(key); !trusted) {
    return command_failure(std::move(trusted).error());
  }
  return CommandOutcome::answer(nullptr);
}

}  // namespace tavolk::app::commands
