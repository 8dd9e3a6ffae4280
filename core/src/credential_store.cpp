// CredentialStore over the Secret Service, through libsecret. Built only when libsecret is
// found; credential_store_unavailable.cpp stands in otherwise.
#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tavolk/core/secrets.hpp"

namespace tavolk {

namespace {

constexpr std::string_view kUnreachablePrefix = "Couldn't access platform secure storage: ";
constexpr std::string_view kFailurePrefix = "Platform secure storage failure: ";
constexpr std::string_view kNotUtf8Message = "Data is not UTF-8 encoded";

// The bus, the service or an unlocked collection missing means the store cannot be
// reached; anything else the service answered is a failure of the store itself.
CoreError store_error(GError* error) {
  const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  std::string text(unreachable ? kUnreachablePrefix : kFailurePrefix);
  text += error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return CoreError::secrets(std::move(text));
}

// UTF-8 by GLib's rules; a NUL byte is a character of the text, not its end.
bool is_utf8(const char* data, std::size_t size) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\0') {
      if (i > start && !g_utf8_validate_len(data + start, i - start, nullptr)) return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace

struct CredentialStore::Impl {
  explicit Impl(std::string service_name)
      : service(std::move(service_name)),
        schema(secret_schema_new(service.c_str(), SECRET_SCHEMA_NONE, "service",
                                 SECRET_SCHEMA_ATTRIBUTE_STRING, "key",
                                 SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    secret_schema_unref(schema);
  }

  // Runs `job` on the store's own thread and waits for its answer.
  template <class T>
  T run(std::function<T()> job) {
    std::packaged_task<T()> task(std::move(job));
    std::future<T> answer = task.get_future();
    {
      std::lock_guard lock(mutex);
      // The thread starts with the first call, so making a store touches nothing.
      if (!thread.joinable()) thread = std::thread([this] { serve(); });
      jobs.emplace_back([&task] { task(); });
    }
    wake.notify_all();
    return answer.get();
  }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  const std::string service;
  SecretSchema* const schema;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;
};

CredentialStore::CredentialStore(std::string service)
    : impl_(std::make_unique<Impl>(std::move(service))) {}

CredentialStore::~CredentialStore() = default;

Result<std::optional<std::string>> CredentialStore::get(const std::string& key) {
  TAVOLK_CHECK(check_secret_limits(impl_->service, key));
  return impl_->run<Result<std::optional<std::string>>>(
      [this, &key]() -> Result<std::optional<std::string>> {
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(impl_->schema, nullptr, &error, "service",
                                               impl_->service.c_str(), "key", key.c_str(), nullptr);
        if (error != nullptr) return fail(store_error(error));
        if (value == nullptr) return std::optional<std::string>();
        gsize size = 0;
        const gchar* data = secret_value_get(value, &size);
        if (!is_utf8(data, size)) {
          secret_value_unref(value);
          return fail(CoreError::secrets(std::string(kNotUtf8Message)));
        }
        std::optional<std::string> secret(std::in_place, data, size);
        secret_value_unref(value);  // libsecret wipes its own copy
        return secret;
      });
}

Result<void> CredentialStore::set(const std::string& key, const std::string& secret) {
  TAVOLK_CHECK(check_secret_limits(impl_->service, key, &secret));
  return impl_->run<Result<void>>([this, &key, &secret]() -> Result<void> {
    const std::string label = credential_target(impl_->service, key);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    secret_password_store_binary_sync(impl_->schema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                      value, nullptr, &error, "service", impl_->service.c_str(),
                                      "key", key.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return fail(store_error(error));
    return {};
  });
}

Result<void> CredentialStore::delete_secret(const std::string& key) {
  TAVOLK_CHECK(check_secret_limits(impl_->service, key));
  return impl_->run<Result<void>>([this, &key]() -> Result<void> {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete, which is success.
    secret_password_clear_sync(impl_->schema, nullptr, &error, "service", impl_->service.c_str(),
                               "key", key.c_str(), nullptr);
    if (error != nullptr) return fail(store_error(error));
    return {};
  });
}

}  // namespace tavolk
