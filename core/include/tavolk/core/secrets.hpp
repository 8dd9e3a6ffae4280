// Connection secrets: the store they live in and the transactions that change them.
//
// A saved connection never carries a secret. Its password is kept under the connection id
// and its SSH secret (SSH password or key passphrase) under the id followed by "/ssh", in a
// `SecretStore`: `CredentialStore` over the desktop's Secret Service (libsecret) in the
// program, a scriptable in-memory store in tests (tavolk/testing). Never a plain-text file.
//
// The transactions change a connection's secrets before its profile files and put the
// previous secrets back, in reverse order, when a later step fails, so a failed save or
// delete leaves the secrets as they were.
//
// Thread safety: a SecretStore is shared by all command tasks at once; its operations may
// be called from several threads and hold no per-call state. The transactions run under
// the caller's profile and store locks, so two of them never overlap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"

namespace tavolk {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret stored under `key`, nullopt when there is none. Failure: Secrets.
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  // Stores `secret` under `key`, creating or overwriting it. Failure: Secrets.
  virtual Result<void> set(const std::string& key, const std::string& secret) = 0;
  // Deletes the secret under `key`; a key without one succeeds. Failure: Secrets.
  virtual Result<void> delete_secret(const std::string& key) = 0;
};

// The key of a connection's SSH secret: the id followed by "/ssh".
std::string ssh_secret_key(std::string_view connection_id);

// Limits every store checks before it calls the system, so that a secret that one desktop
// store accepts is accepted everywhere a profile may move: the key (the credential's user
// name) at most 513 bytes, the credential's name (key, ".", service) 1 to 32767 bytes, and
// the secret at most 2560 bytes once encoded as UTF-16, that is 1280 code units.
inline constexpr std::size_t kSecretKeyLimit = 513;
inline constexpr std::size_t kSecretTargetLimit = 32767;
inline constexpr std::size_t kSecretEncodedLimit = 2560;

// "Attribute 'user' is longer than platform limit of 513 chars".
std::string secret_limit_message(std::string_view attribute, std::size_t limit);
// The number of UTF-16 code units of UTF-8 `text` (an invalid byte counts as one).
std::size_t utf16_length(std::string_view text);
// The name under which a credential is filed: key, ".", service.
std::string credential_target(std::string_view service, std::string_view key);
// Checks the limits above for `key` and, when given, `secret`; Secrets with the limit
// message of the first breach.
Result<void> check_secret_limits(std::string_view service, std::string_view key,
                                 const std::string* secret = nullptr);

// The desktop's credential store. Every call runs on one thread of the store's own, in the
// caller's place, because the Secret Service client is not safe to drive from several
// threads at once. Construction does not touch the store. Each secret is one item of the
// default collection with the attributes service (the application identifier) and key,
// labelled with credential_target, holding the secret's UTF-8 bytes. Failures are Secrets:
// "Couldn't access platform secure storage: " and the reason when the Secret Service cannot
// be reached or is locked, "Platform secure storage failure: " and the reason otherwise,
// "Data is not UTF-8 encoded" for a stored secret that is not UTF-8 text, and the limit
// messages. When the build has no libsecret, every call fails with the first of these.
class CredentialStore final : public SecretStore {
 public:
  explicit CredentialStore(std::string service);
  ~CredentialStore() override;

  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& secret) override;
  Result<void> delete_secret(const std::string& key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One requested change of one secret: an absent value keeps the stored secret (the key is
// neither read nor written), an empty text deletes it, any other text stores it.
struct SecretUpdate {
  std::string key;
  std::optional<std::string> value;
};

// The answer of a transaction whose secrets could not all be put back.
inline constexpr std::string_view kSecretsRestoreFailedMessage =
    "Could not save the connection, and the system password store could not restore every "
    "previous credential. Unlock the password store and check the connection's passwords "
    "before retrying.";

// The frame of both transactions: reads the previous secret of every update with a value
// (the first failure ends it with nothing changed), applies the updates in order, then runs
// `later_steps`. When an update or the later steps fail, the attempted updates are put back
// from the last to the first (delete where there was none, set the previous text
// otherwise), and the answer is the failure that started it, or Secrets
// kSecretsRestoreFailedMessage when a restoring call failed too. Previous secrets are kept
// in memory only and wiped when it ends.
Result<void> apply_secret_updates(SecretStore& store, const std::vector<SecretUpdate>& updates,
                                  const std::function<Result<void>()>& later_steps);

// save_connection's transaction: the updates (password, then SSH secret), then `upsert`,
// which writes the connection list and answers the stored configuration.
Result<ConnectionConfig> save_connection_secrets(
    SecretStore& store, const std::vector<SecretUpdate>& updates,
    const std::function<Result<ConnectionConfig>()>& upsert);

// delete_connection's transaction: the updates (both deletions), then
// `forget_connection_queries`, then, only when that succeeded, `remove_connection`. The
// query library is not put back when the second step fails after the first succeeded.
Result<void> delete_connection_secrets(
    SecretStore& store, const std::vector<SecretUpdate>& updates,
    const std::function<Result<void>()>& forget_connection_queries,
    const std::function<Result<void>()>& remove_connection);

}  // namespace tavolk
