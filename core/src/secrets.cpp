/*
 * Applies a batch of secret changes to a store together with the steps that depend on them, and
 * writes the old values back when either part fails. Both the saving and the deleting of a
 * connection go through apply_secret_updates and differ only in the later steps they hand it. The
 * size checks are a separate call that the update path does not make.
 */
#include "tavolk/core/secrets.hpp"

#include <string.h>

#include "tavolk/core/text.hpp"

namespace tavolk {

namespace {

void wipe(std::string& secret) {
  // A wipe the compiler may not leave out as a dead store.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Points into the caller's list of updates, so that list must stay alive and unchanged until the
// transaction ends.
struct Previous {
  const SecretUpdate* update;
  std::optional<std::string> value;  // the secret before the transaction, none if none
};

void wipe(std::vector<Previous>& previous) {
  for (Previous& entry : previous) {
    if (entry.value) wipe(*entry.value);
  }
}

}  // namespace

std::string ssh_secret_key(std::string_view connection_id) {
  std::string key(connection_id);
  key += "/ssh";
  return key;
}

std::string secret_limit_message(std::string_view attribute, std::size_t limit) {
  std::string message = "Attribute '";
  message += attribute;
  message += "' is longer than platform limit of ";
  message += std::to_string(limit);
  message += " chars";
  return message;
}

// Counts units without converting: "a" takes one, and a code point such as U+1F600 takes a
// surrogate pair, so the two together give 3. The loop has no step of its own; next_code_point
// moves i.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    units += next_code_point(text, i) >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string credential_target(std::string_view service, std::string_view key) {
  std::string target(key);
  target += '.';
  target += service;
  return target;
}

// Key and target are measured in bytes, the secret in UTF-16 bytes, two for each unit. A null
// secret skips the last check.
Result<void> check_secret_limits(std::string_view service, std::string_view key,
                                 const std::string* secret) {
  if (key.size() > kSecretKeyLimit) {
    return fail(CoreError::secrets(secret_limit_message("user", kSecretKeyLimit)));
  }
  if (credential_target(service, key).size() > kSecretTargetLimit) {
    return fail(CoreError::secrets(secret_limit_message("target", kSecretTargetLimit)));
  }
  if (secret != nullptr && utf16_length(*secret) * 2 > kSecretEncodedLimit) {
    return fail(CoreError::secrets(
        secret_limit_message("password encoded as UTF-16", kSecretEncodedLimit)));
  }
  return {};
}

Result<void> apply_secret_updates(SecretStore& store, const std::vector<SecretUpdate>& updates,
                                  const std::function<Result<void>()>& later_steps) {
  std::vector<Previous> previous;
  for (const SecretUpdate& update : updates) {
    // An update without a value leaves its secret alone, while an empty value deletes it further
    // down.
    if (!update.value) continue;
    // Reading all old values before the first write means that a failed read returns with nothing
    // changed, and that a key listed twice keeps its original value in both entries.
    Result<std::optional<std::string>> stored = store.get(update.key);
    if (!stored) {
      wipe(previous);
      return fail(std::move(stored).error());
    }
    previous.push_back(Previous{&update, std::move(*stored)});
  }

  std::size_t attempted = 0;
  std::optional<CoreError> failure;
  for (const Previous& entry : previous) {
    ++attempted;  // a failing update counts as attempted: it may have half-happened
    const std::string& value = *entry.update->value;
    Result<void> written = value.empty() ? store.delete_secret(entry.update->key)
                                         : store.set(entry.update->key, value);
    if (!written) {
      failure = std::move(written).error();
      break;
    }
  }
  if (!failure) {
    Result<void> done = later_steps();
    if (done) {
      wipe(previous);
      return {};
    }
    failure = std::move(done).error();
  }

  bool restored = true;
  // If the third of five writes fails, attempted is 3 and entries 2, 1 and 0 are put back; the
  // last two were never touched. Testing i before lowering it keeps the unsigned index from
  // wrapping at zero.
  for (std::size_t i = attempted; i-- > 0;) {
    const Previous& entry = previous[i];
    Result<void> put_back = entry.value ? store.set(entry.update->key, *entry.value)
                                        : store.delete_secret(entry.update->key);
    if (!put_back) restored = false;  // noted; the walk goes on with the next one
  }
  wipe(previous);
  // A failed restore takes precedence over the error that started the rollback, because the store
  // may now hold a mix of old and new secrets.
  if (!restored) return fail(CoreError::secrets(std::string(kSecretsRestoreFailedMessage)));
  return fail(std::move(*failure));
}

Result<ConnectionConfig> save_connection_secrets(
    SecretStore& store, const std::vector<SecretUpdate>& updates,
    const std::function<Result<ConnectionConfig>()>& upsert) {
  std::optional<ConnectionConfig> stored;
  // Success means the lambda ran to its end, so stored is filled by the time it is dereferenced
  // below.
  TAVOLK_CHECK(apply_secret_updates(store, updates, [&]() -> Result<void> {
    stored = TAVOLK_TRY(upsert());
    return {};
  }));
  return std::move(*stored);
}

Result<void> delete_connection_secrets(
    SecretStore& store, const std::vector<SecretUpdate>& updates,
    const std::function<Result<void>()>& forget_connection_queries,
    const std::function<Result<void>()>& remove_connection) {
  return apply_secret_updates(store, updates, [&]() -> Result<void> {
    // If this step fails, remove_connection is not called and the secrets are put back.
    TAVOLK_CHECK(forget_connection_queries());
    return remove_connection();
  });
}

}  // namespace tavolk
