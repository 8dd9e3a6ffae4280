// CredentialStore for a build without libsecret: every call is refused, because secrets
// are never kept anywhere but the desktop's credential store.
#include "tavolk/core/secrets.hpp"

namespace tavolk {

namespace {

CoreError unavailable() {
  return CoreError::secrets(
      "Couldn't access platform secure storage: this build has no Secret Service support");
}

}  // namespace

struct CredentialStore::Impl {};

CredentialStore::CredentialStore(std::string) {}

CredentialStore::~CredentialStore() = default;

Result<std::optional<std::string>> CredentialStore::get(const std::string&) {
  return fail(unavailable());
}

Result<void> CredentialStore::set(const std::string&, const std::string&) {
  return fail(unavailable());
}

Result<void> CredentialStore::delete_secret(const std::string&) {
  return fail(unavailable());
}

}  // namespace tavolk
