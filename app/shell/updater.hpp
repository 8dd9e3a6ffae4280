// The updater: checks the signed update feed, downloads a newer release and installs it.
//
// The feed (configuration's feed address, HTTPS) serves one JSON manifest:
//   {"version": "1.0.2", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// (url and signature may also stand at the top level). A package is this platform's new
// executable. `signature` is the base64 text of a minisign signature file; the configured
// public key is the base64 text of a minisign public key file. A package is accepted only
// when
//   - its signature verifies against the configured key (Ed25519 over the package, or over
//     its BLAKE2b-512 hash for prehashed signatures, and the global signature over the
//     trusted comment), and
//   - the trusted comment names the version it was signed for, as a "version:<version>"
//     item (items separated by blanks or tabs), and that version equals the version the
//     feed announces.
// Installing replaces the running executable atomically (a temporary file beside it,
// renamed over it) when its folder is writable; the interface then restarts the program.
//
// Thread safety: parse/verify functions are pure. An Updater may be used from several
// threads; check, download and install block their calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::app {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kNoUpdateFeedMessage =
    "This build has no update feed configured.";
inline constexpr std::string_view kNoUpdateKeyMessage =
    "This build has no update verification key configured.";
// A manifest is a few kilobytes; the package is the executable with the interface inside.
inline constexpr std::uint64_t kManifestLimit = 1 << 20;
inline constexpr std::uint64_t kPackageLimit = 512ull << 20;

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The configured key: base64 text of a minisign public key file ("untrusted comment: …"
// line, then the base64 of "Ed" + key id + Ed25519 key).
Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file);

// A signature as carried by the manifest: base64 text of a minisign signature file.
Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file);

// The version named by a trusted comment's "version:" item, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Verifies `package` against `signature_base64` and `key`, and that the signature names
// `announced_version`. Fails with the reason the package is refused.
Expected<void, std::string> verify_update_package(std::string_view package,
                                                  std::string_view signature_base64,
                                                  const MinisignPublicKey& key,
                                                  std::string_view announced_version);

// One release announced by the feed.
struct ReleaseManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  json::Value raw;  // the manifest as served
};

// Reads the manifest and picks this platform's entry. The version must be a semantic
// version, the url HTTPS.
Expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text);

struct UpdaterOptions {
  std::string feed_address;
  std::string public_key;  // base64 text of the key file
  std::string running_version;
  std::string ca_file;               // empty: the system trust store
  std::filesystem::path executable;  // the file install replaces
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Fetches the manifest: nullopt when it announces nothing newer than the running version,
  // else the release, kept under a resource id. Answer for the interface:
  // {rid, currentVersion, version, date, body, rawJson}.
  Expected<std::optional<json::Value>, std::string> check();

  // Downloads the release `rid` and verifies it; on success keeps the bytes under a new
  // resource id and answers it. `on_start` gets the announced length, `on_chunk` each
  // chunk's length.
  Expected<std::int64_t, std::string> download(
      std::int64_t rid, const std::function<void(std::optional<std::uint64_t>)>& on_start,
      const std::function<void(std::uint64_t)>& on_chunk);

  // Replaces the executable with the verified bytes `bytes_rid` of release `rid`.
  Expected<void, std::string> install(std::int64_t rid, std::int64_t bytes_rid);

  // Drops a release or downloaded bytes. False when `rid` names neither.
  bool close(std::int64_t rid);

 private:
  // The client for the feed and the packages; fails when the options' trust store cannot
  // be read.
  Expected<http::HttpClient, std::string> client() const;

  UpdaterOptions options_;
  std::mutex mutex_;
  std::int64_t next_rid_ = 1;
  std::map<std::int64_t, ReleaseManifest> releases_;
  std::map<std::int64_t, std::string> packages_;          // verified bytes
  std::map<std::int64_t, std::int64_t> package_release_;  // bytes rid -> release rid
};

// Writes `bytes` over `target` atomically (temporary file beside it, mode 0755, flushed,
// renamed). Fails with a sentence naming the file when its folder is not writable.
Expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                               std::string_view bytes);

}  // namespace tavolk::app
