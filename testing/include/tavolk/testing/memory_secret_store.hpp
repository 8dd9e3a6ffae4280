// A SecretStore in memory for tests and the test host: the same limits and answers as the
// system store, plus a log of every call and scripted failures, so tests can check the
// order in which a transaction wrote and put back secrets and what happens when the store
// fails at any step. It never writes anything to disk.
//
// Thread safety: all operations may be called from any thread at once.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/secrets.hpp"

namespace tavolk::testing {

enum class SecretOperation { Get, Set, Delete };

// One logged call; the secret itself is never logged.
struct SecretCall {
  SecretOperation operation;
  std::string key;
  bool operator==(const SecretCall&) const = default;
};

class MemorySecretStore final : public SecretStore {
 public:
  // `service` plays the part of the application identifier in the limit checks.
  explicit MemorySecretStore(std::string service = "tavolk.test");

  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& secret) override;
  Result<void> delete_secret(const std::string& key) override;

  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();
  // The next `times` calls of `operation` (on `key`, or on any key when nullopt) fail with
  // `error` and change nothing. Rules are matched in the order they were added.
  void fail_on(SecretOperation operation, std::optional<std::string> key, CoreError error,
               std::size_t times = 1);
  void clear_failures();

  // Direct access that bypasses the log and the failure rules.
  void put(const std::string& key, const std::string& secret);
  std::optional<std::string> peek(const std::string& key) const;
  std::map<std::string, std::string> contents() const;

  std::vector<SecretCall> calls() const;
  void clear_calls();

 private:
  struct Rule {
    SecretOperation operation;
    std::optional<std::string> key;
    CoreError error;
    std::size_t remaining;
  };
  // REQUIRES: mutex_ held. Logs the call and answers the failure it is scripted to have.
  std::optional<CoreError> begin(SecretOperation operation, const std::string& key);

  const std::string service_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::vector<SecretCall> calls_;
  std::vector<Rule> rules_;
};

}  // namespace tavolk::testing
