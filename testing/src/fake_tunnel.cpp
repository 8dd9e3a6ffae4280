/*
 * Stands in for the opener of SSH tunnels without any network traffic. Each open call is recorded,
 * then runs the test's hook, then either returns a queued failure or hands out a loopback address
 * with a handle. Destroying the handle counts as stopping the tunnel. Opener and handles share the
 * counters, which have their own mutex.
 */
#include "tavolk/testing/fake_tunnel.hpp"

namespace tavolk::testing {

std::string FakeTunnelReport::describe() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void FakeTunnelReport::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

class FakeTunnelOpener::Handle final : public TunnelHandle {
 public:
  // Shared ownership of the counters lets a handle outlive the opener and still count its end.
  Handle(std::shared_ptr<Counters> counters, std::shared_ptr<const TunnelReport> report)
      : counters_(std::move(counters)), report_(std::move(report)) {}
  std::shared_ptr<const TunnelReport> report() const override { return report_; }
  ~Handle() override {
    std::lock_guard lock(counters_->mutex);
    --counters_->open;
    ++counters_->stopped;
  }

 private:
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<const TunnelReport> report_;
};

FakeTunnelOpener::FakeTunnelOpener() : counters_(std::make_shared<Counters>()) {}

Result<TunnelOpener::Opened> FakeTunnelOpener::open(const SshConfig& ssh,
                                                    std::optional<std::string> secret,
                                                    const std::string& target_host,
                                                    std::uint16_t target_port) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(FakeTunnelCall{ssh, std::move(secret), target_host, target_port});
    hook = before_open_;
  }
  // Runs on a copy and without the lock, so the hook may block or call the opener itself.
  if (hook) hook();

  std::lock_guard lock(mutex_);
  // Queued errors are used up in order, one per call. A failed call stays in calls_ but changes
  // neither the counters nor the next port.
  if (!failures_.empty()) {
    CoreError error = std::move(failures_.front());
    failures_.pop_front();
    return fail(std::move(error));
  }
  {
    std::lock_guard count(counters_->mutex);
    ++counters_->open;
  }
  return Opened{TunnelAddress{"127.0.0.1", next_port_++},
                std::make_unique<Handle>(counters_, report_)};
}

void FakeTunnelOpener::fail_next(CoreError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

void FakeTunnelOpener::set_before_open(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_open_ = std::move(hook);
}

void FakeTunnelOpener::set_report(std::string text) {
  std::lock_guard lock(mutex_);
  // Later texts go into the same report, so handles that hold it see the change; a handle opened
  // before the first text has a null report.
  if (!report_) report_ = std::make_shared<FakeTunnelReport>();
  report_->set_text(std::move(text));
}

std::vector<FakeTunnelCall> FakeTunnelOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeTunnelOpener::open_tunnels() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->open;
}

std::size_t FakeTunnelOpener::stopped_tunnels() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->stopped;
}

}  // namespace tavolk::testing
