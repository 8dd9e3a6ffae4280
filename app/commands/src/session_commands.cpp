// The session commands: test_connection, connect, disconnect, load_view and load_series.
// No lock of the command layer is held while a tunnel opens or an engine works; the
// registry's sessions lock is taken only inside the registry, for map work.
#include "commands.hpp"
#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/secrets.hpp"

namespace tavolk::app::commands {
namespace {

// The secret the connection form means: a typed text wins; an empty or missing one falls
// back to what is stored for a saved connection (id not empty); otherwise there is none.
Result<std::optional<std::string>> resolve_form_secret(AppState& state,
                                                       const std::optional<std::string>& typed,
                                                       const std::string& id,
                                                       const std::string& key) {
  if (typed && !typed->empty()) return typed;
  if (id.empty()) return std::optional<std::string>();
  return state.secrets->get(key);
}

}  // namespace

CommandOutcome test_connection(AppState& state, const Arguments& args) {
  ConnectionConfig config;
  std::optional<std::string> password;
  std::optional<std::string> ssh_secret;
  if (auto bad = args.required("config", config)) return bridge_failure(std::move(*bad));
  if (auto bad = args.optional("password", password)) return bridge_failure(std::move(*bad));
  if (auto bad = args.optional("sshSecret", ssh_secret)) return bridge_failure(std::move(*bad));

  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  auto chosen_password = resolve_form_secret(state, password, config.id, config.id);
  if (!chosen_password) return command_failure(std::move(chosen_password).error());
  auto chosen_ssh = resolve_form_secret(state, ssh_secret, config.id, ssh_secret_key(config.id));
  if (!chosen_ssh) return command_failure(std::move(chosen_ssh).error());

  // The test is a connect probe like connect's, and holds what it reads to the same budget.
  Result<ServerInfo> server = within_request_budget(
      RequestBudget::for_cap(), kConnectProbeSubject, [&]() -> Result<ServerInfo> {
        // Released on the way out: the tunnel first, then the session.
        auto opened = state.sessions->open_session(config, std::move(*chosen_password),
                                                   std::move(*chosen_ssh));
        if (!opened) return fail(std::move(opened).error());
        return opened->session->server();
      });
  if (!server) return command_failure(std::move(server).error());
  return written([&](json::Writer& out) { serialize_server_info(out, *server); });
}

CommandOutcome connect(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));

  if (auto ready = ensure_profile_ready(state); !ready) return command_failure(ready.error());
  ConnectionConfig config;
  {
    auto connections = state.connections.lock();
    auto found = find_connection(connections->connections(), id);
    if (!found) return command_failure(std::move(found).error());
    config = std::move(*found);
  }
  // Both secrets are read before the registry is asked, also when the session is open.
  auto password = state.secrets->get(config.id);
  if (!password) return command_failure(std::move(password).error());
  std::optional<std::string> ssh_secret;
  if (config.ssh) {
    auto stored = state.secrets->get(ssh_secret_key(config.id));
    if (!stored) return command_failure(std::move(stored).error());
    ssh_secret = std::move(*stored);
  }
  auto info = within_request_budget(RequestBudget::for_cap(), kConnectProbeSubject, [&] {
    return state.sessions->connect(config, std::move(*password), std::move(ssh_secret));
  });
  if (!info) return command_failure(std::move(info).error());
  return written([&](json::Writer& out) { serialize_session_info(out, *info); });
}

CommandOutcome disconnect(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  state.sessions->remove_session(id);
  return CommandOutcome::answer(nullptr);
}

CommandOutcome load_view(AppState& state, const Arguments& args) {
  std::string id;
  std::string view;
  std::optional<json::Value> params;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("view", view)) return bridge_failure(std::move(*bad));
  if (auto bad = args.optional("params", params)) return bridge_failure(std::move(*bad));

  auto session = state.sessions->session_for(id);
  if (!session) return command_failure(std::move(session).error());
  // Only this handle keeps a session alive that a disconnect removed meanwhile.
  std::shared_ptr<EngineSession> handle = std::move(*session);
  Result<std::string> report = within_request_budget(RequestBudget::for_cap(), "The report", [&] {
    return handle->load_view_answer(view, params ? *params : json::Value());
  });
  handle.reset();
  if (!report) return command_failure(std::move(report).error());
  return CommandOutcome::answer_text(std::move(*report));
}

CommandOutcome load_series(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  auto series = state.sessions->load_series(id);
  if (!series) return command_failure(std::move(series).error());
  return written([&](json::Writer& out) { serialize_series(out, *series); });
}

}  // namespace tavolk::app::commands
