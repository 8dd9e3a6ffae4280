#include "tavolk/testing/fake_engine.hpp"

namespace tavolk::testing {

FakeSessionScript default_session_script(EngineKind kind) {
  FakeSessionScript script;
  script.server = ServerInfo{kind, "Fake", "1.0"};
  script.views = {view_descriptor("overview", "Overview"), view_descriptor("console", "Console")};
  return script;
}

std::vector<std::pair<std::string, json::Value>> FakeSessionState::views_asked() const {
  std::lock_guard lock(mutex);
  return views_asked_;
}

std::vector<std::string> FakeSessionState::console_inputs() const {
  std::lock_guard lock(mutex);
  return console_inputs_;
}

FakeSession::FakeSession(FakeSessionScript script, std::shared_ptr<FakeSessionState> state)
    : script_(std::move(script)), state_(std::move(state)) {}

FakeSession::~FakeSession() {
  state_->closed = true;
}

void FakeSession::before(FakeOperation operation) const {
  if (script_.before) script_.before(operation);
}

Result<json::Value> FakeSession::load_view(const std::string& view, const json::Value& params) {
  ++state_->view_calls;
  {
    std::lock_guard lock(state_->mutex);
    state_->views_asked_.emplace_back(view, params);
  }
  before(FakeOperation::LoadView);
  auto answer = script_.view_answers.find(view);
  if (answer == script_.view_answers.end()) return fail(CoreError::unknown_view(view));
  return answer->second;
}

Result<SeriesSample> FakeSession::load_series() {
  const std::size_t call = state_->series_calls++;
  const std::size_t running = ++state_->series_in_flight;
  std::size_t most = state_->series_in_flight_max.load();
  while (running > most && !state_->series_in_flight_max.compare_exchange_weak(most, running)) {
  }
  before(FakeOperation::LoadSeries);
  Result<SeriesSample> sample = script_.samples
                                    ? script_.samples(call)
                                    : Result<SeriesSample>(fail(CoreError::query("no sample")));
  --state_->series_in_flight;
  return sample;
}

Result<json::Value> FakeSession::run_console(const std::string& input) {
  ++state_->console_calls;
  {
    std::lock_guard lock(state_->mutex);
    state_->console_inputs_.push_back(input);
  }
  before(FakeOperation::RunConsole);
  if (!script_.console) return EngineSession::run_console(input);
  return script_.console(input);
}

Result<void> FakeSession::cancel_console() {
  ++state_->cancel_calls;
  before(FakeOperation::CancelConsole);
  return {};
}

FakeConnector::FakeConnector(EngineKind kind) : FakeConnector(kind, default_session_script(kind)) {}

FakeConnector::FakeConnector(EngineKind kind, FakeSessionScript script)
    : kind_(kind), script_(std::move(script)) {}

Result<std::unique_ptr<EngineSession>> FakeConnector::connect(const ConnectionConfig& config,
                                                              std::optional<std::string> password,
                                                              std::optional<TunnelAddress> tunnel) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(FakeConnectCall{config, std::move(password), std::move(tunnel)});
    hook = before_connect_;
  }
  if (hook) hook();

  std::lock_guard lock(mutex_);
  if (!failures_.empty()) {
    CoreError error = std::move(failures_.front());
    failures_.pop_front();
    return fail(std::move(error));
  }
  auto state = std::make_shared<FakeSessionState>();
  sessions_.push_back(state);
  return std::unique_ptr<EngineSession>(std::make_unique<FakeSession>(script_, std::move(state)));
}

void FakeConnector::set_script(FakeSessionScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeConnector::fail_next_connect(CoreError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

void FakeConnector::set_before_connect(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_connect_ = std::move(hook);
}

std::vector<FakeConnectCall> FakeConnector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::shared_ptr<FakeSessionState>> FakeConnector::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace tavolk::testing
