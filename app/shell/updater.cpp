/*
 * Finds a newer release, downloads and verifies its package, and puts it in place of the program
 * file. Control passes through check, download and install in that order, linked by numeric ids:
 * check stores a release under one, download takes it and returns another for the verified bytes,
 * and install needs both. The maps behind these ids and their counter are shared under one mutex,
 * which is not held during network or file work. Parsing, signature checks and file replacement
 * are free functions that do not touch this state.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavolk/core/dynamic_library.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/profile_files.hpp"
#include "tavolk/core/semver.hpp"

namespace tavolk::app {
namespace {

// Both prefixes include their trailing space. The line with the first prefix is checked for form
// only; the text after the second is covered by the global signature.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// How long the feed and a package download may take, from connecting to the last byte.
constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::chrono::minutes kPackageTimeout{30};

// One request, its failure worded for the update dialog.
Expected<http::Response, std::string> send(const http::HttpClient& client,
                                           const http::Request& request) {
  auto response = client.send(request);
  if (response) return std::move(*response);
  const http::HttpError& error = response.error();
  // Only these three kinds get fixed wording; the rest pass on the client's own text.
  switch (error.kind) {
    case http::HttpError::Kind::TooLarge:
      return fail(std::string("The answer exceeds its size limit"));
    case http::HttpError::Kind::Cancelled: return fail(std::string("The request was cancelled"));
    case http::HttpError::Kind::Timeout: return fail(std::string("The request timed out"));
    default: return fail(error.text);
  }
}

// libsodium is opened when an update is first checked instead of being linked: the
// program's start needs none of it.
struct Sodium {
  decltype(&::sodium_init) init;
  decltype(&::sodium_base642bin) base642bin;
  decltype(&::crypto_generichash) generichash;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

// The library's functions, or the text saying why there are none.
Expected<const Sodium*, std::string> sodium() {
  // The static local runs its initialiser once, even with several threads arriving together. A
  // failure is kept as well, so a library that could not be opened is not tried again in this
  // process.
  static const Expected<const Sodium*, std::string> loaded =
      []() -> Expected<const Sodium*, std::string> {
    // Static, so that the library stays open as long as the function pointers taken from it are in
    // use.
    static DynamicLibrary library("libsodium.so.23", "libsodium");
    static Sodium functions;
    library.bind(functions.init, "sodium_init");
    library.bind(functions.base642bin, "sodium_base642bin");
    library.bind(functions.generichash, "crypto_generichash");
    library.bind(functions.sign_verify_detached, "crypto_sign_verify_detached");
    if (!library.failure().empty()) return fail(library.failure());
    // sodium_init returns 1 when it was already initialised, so only a negative result is a
    // failure.
    if (functions.init() < 0) return fail(std::string("libsodium could not be initialised"));
    return &functions;
  }();
  return loaded;
}

// Gives nullopt both for malformed text and for a missing library; callers that must tell the two
// apart have to call sodium() first.
std::optional<std::string> decode_base64(std::string_view text) {
  auto library = sodium();
  if (!library) return std::nullopt;
  // Four characters carry three bytes, and the extra three cover the rounding: 56 characters get
  // 45 bytes of room for 42 decoded ones.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so decoding stops at a space or line break. Comparing
  // `end` with the end of the text turns such a partial decode into a failure.
  if ((*library)->base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a small text file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller must keep the decoded file alive while it uses
  // them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A final line end adds no empty line: "a\n" gives one line, while "a\n\nb" gives three, the
    // middle one empty.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Gives nullptr for a non-object as well, so lookups can be chained without checking the type at
// each level.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// An absent member and one of another type look the same to the caller.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

// Base64 is undone twice: once for the whole file, then for its second line, which holds the
// binary key record.
Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file) {
  const std::string invalid = "The update verification key is not a minisign public key";
  auto file = decode_base64(base64_file);
  if (!file) return fail(invalid);
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(invalid);
  auto record = decode_base64(lines[1]);
  // The record is 42 bytes: a 2-byte algorithm mark, an 8-byte key id and a 32-byte key. The exact
  // size check is what keeps the fixed-length copies below within the record.
  if (!record || record->size() != 42 || record->compare(0, 2, "Ed") != 0) return fail(invalid);
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.key.data(), record->data() + 10, 32);
  return key;
}

// The decoded file needs four lines: a comment, the signature record, the trusted comment and the
// global signature. Lines after these are ignored.
Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file) {
  const std::string invalid = "The update package's signature is not a minisign signature";
  auto file = decode_base64(base64_file);
  if (!file) return fail(invalid);
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(invalid);
  }
  auto record = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The record is 2 + 8 + 64 = 74 bytes and the global signature 64; the copies below rely on both
  // sizes.
  if (!record || record->size() != 74 || !global || global->size() != 64) return fail(invalid);
  MinisignSignature signature;
  // The mark's case matters: "ED" means the signature was made over a hash of the package, "Ed"
  // over the package itself.
  if (record->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (record->compare(0, 2, "Ed") != 0) {
    return fail(invalid);
  }
  std::memcpy(signature.key_id.data(), record->data() + 2, 8);
  std::memcpy(signature.signature.data(), record->data() + 10, 64);
  // Kept without its prefix, because the global signature is checked over the comment's text
  // alone.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

// Splits the comment at spaces and tabs and takes the first non-empty "version:" item:
// "timestamp:17 version:1.4.0" gives "1.4.0". A bare "version:" is passed over.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kItem = "version:";
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    const std::size_t start = trusted_comment.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    std::size_t end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view item = trusted_comment.substr(start, end - start);
    if (item.starts_with(kItem) && item.size() > kItem.size()) {
      return std::string(item.substr(kItem.size()));
    }
    i = end;
  }
  return std::nullopt;
}

// Checks in turn the key id, the package signature, the global signature and the signed version.
// The comment's version may be used only after the global signature has verified.
Expected<void, std::string> verify_update_package(std::string_view package,
                                                  std::string_view signature_base64,
                                                  const MinisignPublicKey& key,
                                                  std::string_view announced_version) {
  const std::string refused = "The update package's signature does not verify";
  // Asked for before parsing, because decode_base64 would hide a missing library and the signature
  // would be reported as malformed.
  auto library = sodium();
  if (!library) return fail(refused + ": " + library.error());
  const Sodium& functions = **library;
  MinisignSignature signature = TAVOLK_TRY(parse_minisign_signature(signature_base64));
  // The id is only a label that allows a clearer message; a matching id proves nothing, and the
  // signature checks below still decide.
  if (signature.key_id != key.key_id) {
    return fail(std::string("The update package was signed with another key"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(package.data());
  int verified = -1;
  if (signature.prehashed) {
    // The unkeyed 64-byte BLAKE2b hash of the package. Its length must stay at the maximum, since
    // the signature covers exactly these 64 bytes.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    functions.generichash(hash.data(), hash.size(), data, package.size(), nullptr, 0);
    verified = functions.sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                              key.key.data());
  } else {
    verified = functions.sign_verify_detached(signature.signature.data(), data, package.size(),
                                              key.key.data());
  }
  if (verified != 0) return fail(refused);
  // The trusted comment is covered by the global signature, so the version it names cannot
  // be changed without the key.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), 64);
  // The signed message is the 64 raw signature bytes followed directly by the comment, which ties
  // the comment to this package's signature and not to another one by the same key.
  global_message += signature.trusted_comment;
  if (functions.sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) != 0) {
    return fail(refused);
  }
  const auto version = signed_version(signature.trusted_comment);
  if (!version) {
    return fail(
        std::string("The update package's signature does not name the version it was "
                    "signed for"));
  }
  // Compared as text, so "1.4.0" and "1.4.0+1" differ. Without this check, an older package with a
  // valid signature could be announced under a higher version number.
  if (*version != announced_version) {
    return fail("The update package was signed for version " + *version + ", not " +
                std::string(announced_version));
  }
  return {};
}

Expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text) {
  const std::string invalid = "The update feed did not answer with a release manifest";
  // Nesting depth and tree size are bounded as well as the text's length, since a short text can
  // still describe a large tree.
  auto parsed = json::parse(text, json::kDataDepth, json::tree_budget_for(kManifestLimit));
  if (!parsed || !parsed->is_object()) return fail(invalid);
  ReleaseManifest manifest;
  // Moved into its final place first, because `entry` and the member lookups below point into this
  // tree.
  manifest.raw = std::move(*parsed);
  auto version = text_member(manifest.raw, "version");
  if (!version || !parse_semver(*version)) {
    return fail(std::string("The update feed announced no valid version"));
  }
  manifest.version = *version;
  manifest.notes = text_member(manifest.raw, "notes").value_or("");
  manifest.pub_date = text_member(manifest.raw, "pub_date").value_or("");
  // An entry for this platform replaces the top level as the source of both url and signature.
  // Without one, the top-level members are used; an incomplete platform entry is refused and does
  // not fall back.
  const json::Value* entry = &manifest.raw;
  if (const json::Value* platforms = member(manifest.raw, "platforms")) {
    if (const json::Value* mine = member(*platforms, kUpdatePlatform)) entry = mine;
  }
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) {
    return fail("The update feed has no package for " + std::string(kUpdatePlatform));
  }
  if (!url->starts_with("https://")) {
    return fail(std::string("The update package must be downloaded over HTTPS"));
  }
  manifest.url = *url;
  manifest.signature = *signature;
  return manifest;
}

// Writes a complete new file beside the target and renames it over the old one. Until the rename
// the target is untouched, so a failure on the way leaves the old program in place.
Expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                               std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  // In the target's own folder, because rename cannot cross file systems.
  const std::filesystem::path temp = folder / (".tavolk-" + new_uuid() + ".tmp");
  // The code arrives by value, so the unlink cannot change the errno that gets reported.
  const auto failed = [&](int code) -> Expected<void, std::string> {
    ::unlink(temp.c_str());
    return fail("Tavolk cannot replace its program file " + target.string() + ": " +
                std::strerror(code));
  };
  // O_EXCL makes the open fail if the name already exists, so no existing file is written to.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return failed(errno);
  if (const int code = write_all(fd, bytes); code != 0) {
    ::close(fd);
    return failed(code);
  }
  // The umask must not leave the new program unexecutable.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    // Saved before close, which may set errno itself.
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  // A write error can surface only at close, so its result is checked before the rename.
  if (::close(fd) != 0) return failed(errno);
  // Comes after fsync, so that the target's name does not switch to a file whose contents have not
  // reached the disk.
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
  return {};
}

// ---- Updater ------------------------------------------------------------------------------

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

// Builds a new client for each request, so the CA file is read again each time and a problem with
// it fails that request.
Expected<http::HttpClient, std::string> Updater::client() const {
  http::ClientOptions client;
  client.https_only = true;
  if (!options_.ca_file.empty()) {
    // The size limit of 1 << 20 bytes is the 1 MiB named in the message below; change both
    // together.
    static const tls::CaFileRules rules{1 << 20,
                                        false,
                                        "Could not read the update trust store: {}",
                                        "The update trust store is not a file",
                                        "The update trust store exceeds 1 MiB",
                                        "The update trust store is not valid PEM: {}",
                                        "The update trust store holds no certificate"};
    auto roots = tls::load_ca_file(options_.ca_file, rules);
    if (!roots) return fail(roots.error().text());
    client.roots = std::move(*roots);
  }
  return http::HttpClient(std::move(client));
}

// An empty optional means that no newer version was announced; failures to fetch or read the feed
// come back as errors.
Expected<std::optional<json::Value>, std::string> Updater::check() {
  if (options_.feed_address.empty()) return fail(std::string(kNoUpdateFeedMessage));
  http::Request request;
  request.url = options_.feed_address;
  request.headers = {{"User-Agent", "Tavolk/" + options_.running_version}};
  request.max_body_bytes = kManifestLimit;
  request.total_timeout = kManifestTimeout;
  http::Response response = TAVOLK_TRY(send(TAVOLK_TRY(client()), request));
  if (response.status != 200) {
    return fail("The update feed answered with status " + std::to_string(response.status));
  }
  ReleaseManifest manifest = TAVOLK_TRY(parse_release_manifest(response.body));
  const auto running = parse_semver(options_.running_version);
  const auto announced = parse_semver(manifest.version);
  // Equal and older versions count as no update: with 1.4.0 running, 1.4.0 and 1.3.9 give nothing
  // and 1.4.1 is offered.
  if (!running || !announced || compare_semver(*announced, *running) <= 0) {
    return std::optional<json::Value>();
  }
  json::Object answer;
  // Locked only now, after the request, so a slow feed does not block the other calls.
  std::lock_guard lock(mutex_);
  // Releases and packages draw from the same counter, so an id names one or the other, never both.
  // close depends on this.
  const std::int64_t rid = next_rid_++;
  answer.set("rid", rid);
  answer.set("currentVersion", options_.running_version);
  answer.set("version", manifest.version);
  answer.set("date", manifest.pub_date);
  answer.set("body", manifest.notes);
  answer.set("rawJson", manifest.raw);
  // The move comes last, since the answer's fields above are read from the manifest.
  releases_.emplace(rid, std::move(manifest));
  return std::optional<json::Value>(json::Value(std::move(answer)));
}

Expected<std::int64_t, std::string> Updater::download(
    std::int64_t rid, const std::function<void(std::optional<std::uint64_t>)>& on_start,
    const std::function<void(std::uint64_t)>& on_chunk) {
  if (options_.public_key.empty()) return fail(std::string(kNoUpdateKeyMessage));
  // The key is parsed before anything is requested, so an unusable one fails without a download.
  const MinisignPublicKey key = TAVOLK_TRY(parse_minisign_public_key(options_.public_key));
  ReleaseManifest release;
  {
    std::lock_guard lock(mutex_);
    auto found = releases_.find(rid);
    if (found == releases_.end()) return fail(std::string("The update release is no longer held"));
    // Copied so that the lock is free during the download and close may erase the release
    // meanwhile.
    release = found->second;
  }
  http::Request request;
  request.url = release.url;
  request.headers = {{"User-Agent", "Tavolk/" + options_.running_version}};
  request.max_body_bytes = kPackageLimit;
  request.total_timeout = kPackageTimeout;
  request.on_start = on_start;
  // The lambda refers to the caller's on_chunk, which stays valid because the request is sent and
  // finished within this call.
  if (on_chunk) request.on_chunk = [&](std::string_view chunk) { on_chunk(chunk.size()); };
  http::Response response = TAVOLK_TRY(send(TAVOLK_TRY(client()), request));
  if (response.status != 200) {
    return fail("The update download answered with status " + std::to_string(response.status));
  }
  // Must stay ahead of the emplace below: install does not verify again and relies on packages_
  // holding only verified bytes.
  TAVOLK_CHECK(verify_update_package(response.body, release.signature, key, release.version));
  std::lock_guard lock(mutex_);
  const std::int64_t bytes_rid = next_rid_++;
  packages_.emplace(bytes_rid, std::move(response.body));
  // Remembers which release the bytes were verified for, so install can refuse a mismatched pair.
  package_release_[bytes_rid] = rid;
  return bytes_rid;
}

Expected<void, std::string> Updater::install(std::int64_t rid, std::int64_t bytes_rid) {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    auto found = packages_.find(bytes_rid);
    auto owner = package_release_.find(bytes_rid);
    // If package 2 came from release 1, install(1, 2) goes on and install(3, 2) is refused. So is
    // install(1, 2) once either id has been closed.
    if (found == packages_.end() || owner == package_release_.end() || owner->second != rid ||
        !releases_.contains(rid)) {
      return fail(std::string("The verified update download is no longer held"));
    }
    // A copy, so the package stays held and install can be repeated after a failed replacement;
    // the lock is released before the file is written.
    bytes = found->second;
  }
  return replace_executable(options_.executable, bytes);
}

// Accepts a release id or a package id. Closing a release leaves its package held until that is
// closed too, though install refuses it from then on.
bool Updater::close(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  package_release_.erase(rid);
  // Adding the counts runs both erases. The result is false for an unknown or already closed id.
  return releases_.erase(rid) + packages_.erase(rid) > 0;
}

}  // namespace tavolk::app
