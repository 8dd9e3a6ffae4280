/*
 * Keeps secrets in a map, records the calls made through the store's interface and can make chosen
 * ones fail. Get, set and delete_secret first go through begin, then check the limits, then touch
 * the map. One mutex guards all of it.
 */
#include "tavolk/testing/memory_secret_store.hpp"

namespace tavolk::testing {

MemorySecretStore::MemorySecretStore(std::string service) : service_(std::move(service)) {}

// The caller must hold mutex_. The call is recorded even if it fails; the oldest matching rule
// decides, and a rule without a key matches every key.
std::optional<CoreError> MemorySecretStore::begin(SecretOperation operation,
                                                  const std::string& key) {
  calls_.push_back(SecretCall{operation, key});
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (rule->operation != operation || (rule->key && *rule->key != key)) continue;
    // Copied out first, since the erase below destroys the rule.
    CoreError error = rule->error;
    // A rule made with times 2 fails two calls and is gone after the second; kAlways is not
    // counted down.
    if (rule->remaining != kAlways && --rule->remaining == 0) rules_.erase(rule);
    return error;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> MemorySecretStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto error = begin(SecretOperation::Get, key)) return fail(std::move(*error));
  TAVOLK_CHECK(check_secret_limits(service_, key));
  auto it = secrets_.find(key);
  // A missing key is a success with an empty optional, not an error.
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemorySecretStore::set(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (auto error = begin(SecretOperation::Set, key)) return fail(std::move(*error));
  TAVOLK_CHECK(check_secret_limits(service_, key, &secret));
  secrets_[key] = secret;
  return {};
}

Result<void> MemorySecretStore::delete_secret(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto error = begin(SecretOperation::Delete, key)) return fail(std::move(*error));
  TAVOLK_CHECK(check_secret_limits(service_, key));
  secrets_.erase(key);
  return {};
}

void MemorySecretStore::fail_on(SecretOperation operation, std::optional<std::string> key,
                                CoreError error, std::size_t times) {
  // A rule stored with zero would not be removed at its first use, as the countdown tests for zero
  // only after subtracting.
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{operation, std::move(key), std::move(error), times});
}

void MemorySecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Like peek, goes straight to the map: no recorded call, no failure rule, no limit check.
void MemorySecretStore::put(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_[key] = secret;
}

std::optional<std::string> MemorySecretStore::peek(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> MemorySecretStore::contents() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

std::vector<SecretCall> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemorySecretStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace tavolk::testing
