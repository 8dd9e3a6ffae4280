// The connection list commands: list_connections, save_connection, delete_connection and
// organize_connections. The changing ones take profile_lock, run the guard, then take the
// store locks in order; a connection's secrets change before its file and are put back in
// reverse order when a later step fails.
#include "commands.hpp"
#include "tavolk/core/profile_files.hpp"
#include "tavolk/core/secrets.hpp"

namespace tavolk::app::commands {
namespace {

CommandOutcome connection_list_reply(const std::vector<ConnectionConfig>& list) {
  return written([&](json::Writer& out) {
    out.begin_array();
    for (const ConnectionConfig& config : list) serialize_connection_config(out, config);
    out.end_array();
  });
}

void refresh_tray(AppState& state, const std::vector<ConnectionConfig>& list) {
  if (state.refresh_tray_menu) state.refresh_tray_menu(list);
}

}  // namespace

CommandOutcome list_connections(AppState& state, const Arguments&) {
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  std::vector<ConnectionConfig> list = state.connections.lock()->connections();
  return connection_list_reply(list);
}

CommandOutcome save_connection(AppState& state, const Arguments& args) {
  ConnectionConfig config;
  std::optional<std::string> password;
  std::optional<std::string> ssh_secret;
  if (auto bad = args.required("config", config)) return bridge_failure(std::move(*bad));
  if (auto bad = args.optional("password", password)) return bridge_failure(std::move(*bad));
  if (auto bad = args.optional("sshSecret", ssh_secret)) return bridge_failure(std::move(*bad));

  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  if (auto valid = connection_validate(config); !valid) return command_failure(valid.error());
  // A space-only id counts as given; only an empty one asks for a new connection.
  if (config.id.empty()) config.id = new_uuid();

  // Without SSH settings a stored SSH secret is stale whatever sshSecret says: it goes.
  std::vector<SecretUpdate> updates{
      {config.id, std::move(password)},
      {ssh_secret_key(config.id), config.ssh ? std::move(ssh_secret) : std::string()},
  };

  ConnectionConfig stored;
  {
    auto connections = state.connections.lock();
    // Before any secret is touched: an id holding "/" could name another connection's
    // SSH secret.
    if (auto id = connection_id_validate(connections->connections(), config.id); !id) {
      return command_failure(id.error());
    }
    auto saved = save_connection_secrets(*state.secrets, updates,
                                         [&] { return connections->upsert_connection(config); });
    if (!saved) return command_failure(std::move(saved).error());
    stored = std::move(*saved);
    refresh_tray(state, connections->connections());
  }
  // The next connect uses the saved settings.
  state.sessions->remove_session(stored.id, SessionRemoval::ConfigurationChanged);
  profile.unlock();
  return written([&](json::Writer& out) { serialize_connection_config(out, stored); });
}

CommandOutcome delete_connection(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));

  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  // Closed first, even when the deletion then fails.
  state.sessions->remove_session(id, SessionRemoval::ConfigurationChanged);

  auto connections = state.connections.lock();
  if (auto found = find_connection(connections->connections(), id); !found) {
    return command_failure(found.error());
  }
  auto queries = state.queries.lock();
  const QueryLibrary before = queries->library();
  const std::vector<SecretUpdate> updates{{id, std::string()}, {ssh_secret_key(id), std::string()}};
  auto deleted = delete_connection_secrets(
      *state.secrets, updates, [&] { return queries->forget_connection_queries(id); },
      [&]() -> Result<void> {
        auto removed = connections->remove_connection(id);
        // The connection stays saved, so its history and saved queries must stay too: the
        // library goes back as it was (its file rewritten) before the secrets are restored.
        if (!removed) (void)queries->save_query_library(before);
        return removed;
      });
  if (!deleted) return command_failure(std::move(deleted).error());
  refresh_tray(state, connections->connections());
  return CommandOutcome::answer(nullptr);
}

CommandOutcome organize_connections(AppState& state, const Arguments& args) {
  std::vector<Organization> entries;
  if (auto bad = args.required("entries", entries)) return bridge_failure(std::move(*bad));

  auto profile = state.profile_lock.lock();
  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  auto connections = state.connections.lock();
  if (auto applied = connections->apply_organization(entries); !applied) {
    return command_failure(applied.error());
  }
  refresh_tray(state, connections->connections());
  return CommandOutcome::answer(nullptr);
}

}  // namespace tavolk::app::commands
