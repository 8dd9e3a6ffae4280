// SSH host keys and the known_hosts files. Before a tunnel signs in anywhere, the server's
// host key is looked up in the user's ~/.ssh/known_hosts (only read) and in the program's
// own known_hosts in the profile folder (read and appended). A key found in either file is
// known; a key in neither is UnknownHostKey, which the interface offers to trust; another
// key of the same algorithm on record is HostKeyChanged, naming the file and line to clean
// up; a matching "@revoked" line refuses the key.
//
// The file format as read here: lines ending in a line feed; blank lines and lines whose
// first non-blank character is "#" are comments; other lines are "hosts algorithm base64
// [comment]" with fields separated by spaces or tabs, optionally preceded by a marker
// ("@revoked" is honoured, other markers such as "@cert-authority" make the line ignored).
// The host list is comma-separated plain names (byte for byte, no wildcard patterns) or
// hashed entries "|1|salt|hmac". The lookup name is the host for port 22, else
// "[host]:port".
//
// Thread safety: everything here may run on any thread at once. Nothing is cached: every
// check reads the files again. learn_host_key appends without a lock of its own; callers
// serialise trusts (the profile lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/ssh/public_key.hpp"

namespace tavolk::ssh {

// A known_hosts file is read whole; a real one holds thousands of lines at most, so 64 MiB
// keeps a hostile or runaway file from costing memory without refusing any real file.
inline constexpr std::uint64_t kKnownHostsReadLimit = 64ull << 20;

// The pair of files every check reads.
struct KnownHostsFiles {
  std::filesystem::path app;                  // the profile's "known_hosts"; the only file written
  std::optional<std::filesystem::path> user;  // HOME/.ssh/known_hosts; absent without HOME
};

// The program's file at `app` and, when HOME is set (even empty), HOME joined with
// ".ssh/known_hosts". HOME is read now and never again. Touches no file.
KnownHostsFiles known_hosts_files(std::filesystem::path app);
std::shared_ptr<const KnownHostsFiles> share_known_hosts(KnownHostsFiles files);

// "host" for port 22, else "[host]:port".
std::string known_hosts_lookup_name(std::string_view host, std::uint16_t port);

enum class HostKeyStatus { Known, NotKnown };

// Looks the key up in the user file, then the app file; a file that does not exist is
// skipped. Known when either file holds it. Fails with HostKeyChanged (file and line of the
// first other key of the same algorithm, even when the file also holds the offered key),
// Connection "The SSH host key of ... is revoked ..." for a matching "@revoked" line, or
// Connection "Could not read {path}: {error}" when a file cannot be read or a matching
// line's key does not decode. The first failing file ends the check.
Result<HostKeyStatus> check_known_hosts(const KnownHostsFiles& files, std::string_view host,
                                        std::uint16_t port, const PublicKey& key);

// The HostKey the interface shows: the host exactly as configured, the port, the key's
// algorithm, its SHA-256 fingerprint and its OpenSSH text.
HostKey host_key_of(std::string_view host, std::uint16_t port, const PublicKey& key);

// Trusts `key` for its host and port. Refuses with InvalidInput when the host or algorithm
// holds white space, control characters or commas, when the key text is not an OpenSSH
// public key ("not an SSH public key: ..."), or when its comment holds line breaks or
// control characters. Then runs check_known_hosts (its failure is returned unchanged; a
// known key succeeds without writing) and appends "lookup-name key-text[ comment]\n" to the
// app file, creating its folders (0700) and the file (0600) when missing and writing a line
// feed first when the file is empty or does not end with one. The app file must be a
// regular file, never a link. Append failure: Connection "Could not save the host key to
// {path}: {system error}" (or "... {path} is a symbolic link, not a regular file").
// The user file is never written; the algorithm and fingerprint fields are not used.
Result<void> learn_host_key(const KnownHostsFiles& files, const HostKey& key);

}  // namespace tavolk::ssh
