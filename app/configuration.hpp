// The application configuration: fixed when the program is built and compiled into the
// executable, never read from a file and never changed while the program runs. It names the
// product, its version and identifier, describes the one main window and the content policy
// of the embedded interface, and holds the settings of the updater and the telemetry report
// address.
//
// Three values are build settings of the release process and are empty in an ordinary build
// (CMake cache variables TAVOLK_TELEMETRY_ENDPOINT, TAVOLK_UPDATE_FEED and
// TAVOLK_UPDATE_PUBLIC_KEY): with them empty nothing is ever sent anywhere, the telemetry
// status reports no receiver and the updater reports that the build has no update feed.
//
// The generated context bundles the configuration with the table of permitted host commands
// and the embedded interface files; it is built once, on a thread of its own with an 8 MiB
// stack (see build_context_on_large_stack), before anything else starts.
//
// Thread safety: immutable values once built; may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/permissions.hpp"
#include "tavolk/core/semver.hpp"

namespace tavolk::app {

inline constexpr std::string_view kProductName = "Tavolk";
inline constexpr std::string_view kAppVersion = "1.0.1";
// The reverse-domain application identifier: the profile folder's name under
// $XDG_CONFIG_HOME and the service name of the credential-store entries.
inline constexpr std::string_view kApplicationIdentifier = "app.tavolk.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

// The page's content policy (97 characters); the asset table adds the script sources when
// it serves a page.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data:";

// The path every update feed address must end in.
inline constexpr std::string_view kUpdateFeedPath = "/downloads/latest.json";

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string build_package_name;
};

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string page;  // "index.html" of the embedded interface
};

struct UpdaterSettings {
  // The release manifest's HTTPS address; empty when the build has no update feed.
  std::string feed_address;
  // The minisign public key as base64 text of the key file; empty when the build has none.
  std::string public_key;
  // Packages must be signed for the version the feed announces.
  bool signed_version_required = true;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;  // the running version as text
  std::string identifier;
  PackageInfo package;
  WindowSettings window;
  std::string content_policy;
  UpdaterSettings updater;
  // The telemetry report address as built; Telemetry applies its own rule to it.
  std::string telemetry_endpoint;
};

// The compiled-in configuration. Fails (a build fault) when the version text is no semantic
// version or a configured update key or feed address cannot be used; the message says which.
Expected<AppConfiguration, std::string> build_configuration();

// Everything the shell is started with: the configuration and the permitted host commands.
// (The embedded interface files are the read-only table of tavolk::assets.)
struct GeneratedContext {
  AppConfiguration configuration;
  HostPermissions permissions;
};

Expected<GeneratedContext, std::string> build_generated_context();

// The stack of the context thread: the context is built off the main thread so that its
// size can never overflow the main thread's stack.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

enum class ContextThreadFailure { ThreadNotCreated, BuildFailed };

struct ContextThreadError {
  ContextThreadFailure failure;
  std::string message;  // the build failure's text
};

// Runs `build_generated_context` on a new thread named "tavolk-context" with a stack of
// exactly kContextThreadStack bytes and waits for it.
Expected<GeneratedContext, ContextThreadError> build_context_on_large_stack();

}  // namespace tavolk::app
