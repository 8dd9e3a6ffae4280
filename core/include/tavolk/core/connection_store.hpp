// The saved connections: their validation, the list kept in memory and in connections.json,
// and the regrouping request that the interface sends.
//
// Every changing operation builds the changed list as a copy, writes the whole file through
// the atomic writer, and only then installs the copy, so memory and file never disagree
// after a failed save.
//
// Thread safety: `connection_validate`, `ssh_config_validate` and `find_connection` are pure
// and may run anywhere. A ConnectionStore takes no lock of its own:
// REQUIRES: the caller holds the store's lock (and, for the changing operations, the profile
// lock taken before it) for every call on a ConnectionStore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk {

// The interface groups by this text; longer names do not fit its sidebar.
inline constexpr std::size_t kGroupNameLimit = 100;

// Whether a configuration is complete enough to be stored or opened. Success, or
// InvalidInput with the message of the first failing check ("name is required", ...).
// Reads only; never trims or changes the configuration.
Result<void> connection_validate(const ConnectionConfig& config);
// The SSH part of connection_validate, in its order of checks.
Result<void> ssh_config_validate(const SshConfig& ssh);

// Refuses a caller-supplied id for a new connection that holds "/": the SSH secret of a
// connection is kept under "<id>/ssh", so such an id could name another connection's
// secret. Passes an empty id (one is generated), an id already in `list` (an update of a
// saved connection) and any id without "/". Failure: InvalidInput
// "connection id must not contain \"/\"". The command layer runs it before it touches
// secrets; upsert_connection runs it again.
Result<void> connection_id_validate(const std::vector<ConnectionConfig>& list, std::string_view id);

// The first connection of `list` whose id equals `id` byte for byte, or UnknownConnection
// carrying `id`. Changes nothing.
Result<ConnectionConfig> find_connection(const std::vector<ConnectionConfig>& list,
                                         std::string_view id);

// One entry of a regrouping request: the group (none when absent, null or blank after
// trimming) and the position that the connection `id` should get.
struct Organization {
  std::string id;
  std::optional<std::string> group;
  std::int64_t order = 0;
  bool operator==(const Organization&) const = default;
};

// Reads an Organization: an object with "id" and "order" required, "group" text or null or
// absent, other keys skipped, a repeated key refused; or an array [id, group, order].
json::Read<Organization> read_organization(json::Source& in);
// A list of them (the `entries` argument of organize_connections).
json::Read<std::vector<Organization>> read_organization_list(json::Source& in);

// The refusal of a change that would make connections.json larger than its reader accepts.
inline constexpr std::string_view kConnectionListTooLargeMessage =
    "The connection list would exceed its size limit of 64 MiB; nothing was saved";

// Writes `list` as connections.json (a pretty JSON array, "[]" when empty, no final line
// break) through `writer`. Failure: InvalidInput kConnectionListTooLargeMessage when the
// text would be over kSettingsDataLimit (nothing is written), Json when the list cannot be
// written as JSON (it always can in memory), else the writer's Storage error; the file then
// keeps its old content.
Result<void> save_connections(const std::filesystem::path& path,
                              const std::vector<ConnectionConfig>& list,
                              const AtomicWriter& writer = default_atomic_writer());

// Reads connections.json with the data-file limit. A missing file is an empty list; a link
// or other non-regular file, or an oversized one, is refused with the bounded read's
// InvalidInput; another read failure is Storage; content that is not a JSON array of
// ConnectionConfig is Json (with the reader's message and position).
Result<std::vector<ConnectionConfig>> load_connections(const std::filesystem::path& path);

// The list of saved connections and the file it lives in.
class ConnectionStore {
 public:
  // An empty store that is not loaded yet (empty path).
  ConnectionStore() = default;
  // A loaded store. `writer` replaces the atomic write, for tests that need a failing one.
  ConnectionStore(std::filesystem::path path, std::vector<ConnectionConfig> connections,
                  AtomicWriter writer = default_atomic_writer());

  const std::filesystem::path& path() const { return path_; }
  // In file order; new connections are at the end.
  const std::vector<ConnectionConfig>& connections() const { return connections_; }

  // Validates `config` (connection_validate, then connection_id_validate), gives an empty id
  // a new_uuid(), replaces the saved connection with that id in its place or appends it,
  // and writes the file. Returns the configuration as stored. On any failure (InvalidInput,
  // Json, Storage) the list and the file are unchanged.
  Result<ConnectionConfig> upsert_connection(ConnectionConfig config);

  // Removes every connection with `id` and writes the file. UnknownConnection (and no write)
  // when none has it; on a write failure the list and the file are unchanged.
  Result<void> remove_connection(std::string_view id);

  // Checks every entry first (unknown id: UnknownConnection; a group of more than 100
  // characters as sent: InvalidInput "Group names must be at most 100 characters"), then
  // sets each named connection's group (trimmed; none when absent or blank) and order,
  // the last entry winning for a repeated id, keeps the list order and writes the file.
  // An empty request rewrites the file unchanged. On any failure nothing changes.
  Result<void> apply_organization(const std::vector<Organization>& entries);

 private:
  // Writes `list` and installs it only when the write succeeded.
  Result<void> commit(std::vector<ConnectionConfig> list);

  std::filesystem::path path_;
  std::vector<ConnectionConfig> connections_;
  AtomicWriter writer_ = default_atomic_writer();
};

}  // namespace tavolk
