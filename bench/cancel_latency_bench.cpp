// How long cancel_console takes to answer while 100 console runs wait for their turn on the
// same session, against the peer of a cancel on an idle session, in one run. The engine is
// the fake one of testing/, scripted like an engine with a console queue: each run holds the
// session's turn for 300 ms (as "select pg_sleep(0.3)" would) until a cancel arrives, after
// which the runs still queued answer at once. Goal: the queued cancel answers in under
// 100 ms, whatever the queue behind the blocking pool's threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "tavolk/app/app_state.hpp"
#include "tavolk/app/dispatcher.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/recovery_profile.hpp"
#include "tavolk/testing/fake_engine.hpp"
#include "tavolk/testing/memory_secret_store.hpp"

namespace {

using namespace tavolk;
using Clock = std::chrono::steady_clock;

constexpr int kQueuedRuns = 100;
constexpr auto kRunLength = std::chrono::milliseconds(300);

// The session's console queue: one run at a time, each 300 ms unless cancelled.
struct ConsoleQueue {
  std::mutex turn;
  std::mutex state;
  std::condition_variable changed;
  bool cancelled = false;
  std::atomic<int> started{0};

  void run() {
    std::lock_guard mine(turn);
    ++started;
    std::unique_lock lock(state);
    changed.wait_for(lock, kRunLength, [&] { return cancelled; });
  }
  void cancel() {
    std::lock_guard lock(state);
    cancelled = true;
    changed.notify_all();
  }
};

class Bench {
 public:
  Bench() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("tavolk-cancel-bench-" + std::to_string(random()) + std::to_string(random()));
    auto recovery = open_profile_recovery(root_ / "profile", "1.0.1");
    if (!recovery) std::abort();
    runtime_ = std::make_unique<Runtime>();
    sessions_ = std::make_shared<SessionRegistry>(*runtime_);
    connector_ = std::make_shared<testing::FakeConnector>(EngineKind::Postgres);
    testing::FakeSessionScript script = testing::default_session_script(EngineKind::Postgres);
    script.console = [this](const std::string&) -> Result<json::Value> {
      queue_.run();
      return json::Value(json::Object{{"statements", json::Array{}}});
    };
    script.before = [this](testing::FakeOperation operation) {
      if (operation == testing::FakeOperation::CancelConsole) queue_.cancel();
    };
    connector_->set_script(script);
    sessions_->register_connector(connector_);

    app::TelemetryOptions telemetry;
    telemetry.file = root_ / "profile" / "telemetry.json";
    telemetry.app_version = "1.0.1";
    telemetry.os = "Linux";
    app::AppStateParts parts;
    parts.profile_dir = root_ / "profile";
    parts.recovery = std::make_shared<SettingsRecoveryMutex>(std::move(*recovery));
    parts.secrets = std::make_shared<testing::MemorySecretStore>();
    parts.runtime = runtime_.get();
    parts.sessions = sessions_;
    parts.telemetry.emplace(std::move(telemetry));
    parts.downloads_dir = root_ / "downloads";
    state_ = std::make_shared<app::AppState>(std::move(parts));

    call("initialize_settings", R"({"ui":{"values":{}},"generation":null})");
    app::CommandOutcome saved =
        call("save_connection",
             R"({"config":{"id":"","name":"B","engine":"postgres","environment":"local",)"
             R"("host":"h","port":5432,"read_only":false},"password":null,"sshSecret":null})");
    auto info = json::parse(saved.json_text());
    id_ = info->find("id")->as_string();
    call("connect", args());
  }

  ~Bench() {
    state_.reset();
    sessions_.reset();
    runtime_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string args() const { return R"({"id":")" + id_ + R"("})"; }

  app::CommandOutcome call(const std::string& command, const std::string& text) {
    auto promise = std::make_shared<std::promise<app::CommandOutcome>>();
    auto answer = promise->get_future();
    app::invoke_handler(state_, command, *json::parse(text),
                        [promise](app::CommandOutcome outcome) { promise->set_value(outcome); });
    return answer.get();
  }

  // Milliseconds from sending cancel_console to its answer, with `queued` runs sent first.
  double cancel_latency(int queued) {
    queue_.cancelled = false;
    queue_.started = 0;
    auto answered = std::make_shared<std::atomic<int>>(0);
    const std::string run = R"({"id":")" + id_ + R"x(","input":"select pg_sleep(0.3)"})x";
    for (int i = 0; i < queued; ++i) {
      app::invoke_handler(state_, "run_console", *json::parse(run),
                          [answered](app::CommandOutcome) { ++*answered; });
    }
    if (queued > 0) {
      while (queue_.started == 0) std::this_thread::yield();
      // Every blocking thread is taken by a run waiting for its turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto sent = Clock::now();
    call("cancel_console", args());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    queue_.cancel();
    while (*answered < queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ms;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<SessionRegistry> sessions_;
  std::shared_ptr<testing::FakeConnector> connector_;
  std::shared_ptr<app::AppState> state_;
  ConsoleQueue queue_;
  std::string id_;
};

}  // namespace

int main() {
  Bench bench;
  double idle = 0;
  double queued = 0;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    idle += bench.cancel_latency(0);
    queued += bench.cancel_latency(kQueuedRuns);
  }
  idle /= kRounds;
  queued /= kRounds;
  std::printf("cancel_console on an idle session:        %8.3f ms\n", idle);
  std::printf("cancel_console behind %d queued runs:    %8.3f ms (goal: under 100 ms)\n",
              kQueuedRuns, queued);
  std::printf("ratio queued / idle:                       %8.1f\n", queued / idle);
  return 0;
}
