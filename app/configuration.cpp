/*
 * Assembles the application's settings from build-time constants and returns a message when one is
 * unusable. build_configuration fills and checks the values, and build_generated_context pairs
 * them with HostPermissions. build_context_on_large_stack runs both on a thread with a stack of
 * kContextThreadStack, waits for it, and tells a thread that never started from a build that
 * failed.
 */
#include "configuration.hpp"

#include <pthread.h>

#include "build_settings.hpp"
#include "shell/updater.hpp"

namespace tavolk::app {

Expected<AppConfiguration, std::string> build_configuration() {
  AppConfiguration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kApplicationIdentifier);

  auto version = parse_semver(config.version);
  if (!version) return fail("the package version " + config.version + " is no semantic version");
  config.package =
      PackageInfo{std::string(kProductName), *version, "",
                  "A desktop client that inspects and queries database servers.", "tavolk-app"};

  config.window = WindowSettings{
      std::string(kMainWindowLabel), std::string(kProductName), 1360, 860, 1024, 640, "index.html"};
  config.content_policy = std::string(kContentPolicy);

  config.updater.feed_address = TAVOLK_UPDATE_FEED;
  config.updater.public_key = TAVOLK_UPDATE_PUBLIC_KEY;
  config.updater.signed_version_required = true;
  if (!config.updater.feed_address.empty() &&
      (!config.updater.feed_address.starts_with("https://") ||
       !config.updater.feed_address.ends_with(kUpdateFeedPath))) {
    return fail("the update feed " + config.updater.feed_address + " is not an HTTPS address of " +
                std::string(kUpdateFeedPath));
  }
  // Parsed only to reject a malformed key here; the configuration keeps the text.
  if (!config.updater.public_key.empty()) {
    auto key = parse_minisign_public_key(config.updater.public_key);
    if (!key) return fail(std::move(key).error());
  }
  config.telemetry_endpoint = TAVOLK_TELEMETRY_ENDPOINT;
  return config;
}

Expected<GeneratedContext, std::string> build_generated_context() {
  GeneratedContext context{TAVOLK_TRY(build_configuration()), HostPermissions()};
  return context;
}

namespace {

struct ContextJob {
  std::optional<Expected<GeneratedContext, std::string>> result;
};

void* run_context_job(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  job->result.emplace(build_generated_context());
  return nullptr;
}

}  // namespace

Expected<GeneratedContext, ContextThreadError> build_context_on_large_stack() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return fail(ContextThreadError{ContextThreadFailure::ThreadNotCreated, {}});
  }
  ContextJob job;
  pthread_t thread;
  // If the stack size is refused, && skips pthread_create, so the thread never runs on a default
  // stack. thread is then unset and must not be joined.
  const bool created = pthread_attr_setstacksize(&attributes, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attributes, run_context_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return fail(ContextThreadError{ContextThreadFailure::ThreadNotCreated, {}});
  pthread_setname_np(thread, "tavolk-context");
  // The thread writes into job on this stack frame, so the join must come before job is read or
  // the function returns.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::string message = job.result ? std::move(*job.result).error() : "no context was built";
    return fail(ContextThreadError{ContextThreadFailure::BuildFailed, std::move(message)});
  }
  return std::move(**job.result);
}

}  // namespace tavolk::app
