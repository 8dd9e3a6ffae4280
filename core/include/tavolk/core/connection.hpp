// A saved connection and the small types inside it. A ConnectionConfig is what the user
// typed in the connection editor minus every secret: passwords and SSH secrets live in the
// credential store under the connection's id, never here.
//
// Two JSON forms share one layout: the file form (pretty, connections.json) and the
// interface form (compact). Both are produced by the same writer with a style switch.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk {

// The engine that serves a connection; the ordinal is the registration order.
enum class EngineKind : std::uint8_t {
  Postgres,
  Mysql,
  Sqlserver,
  Mongodb,
  Clickhouse,
  Cassandra,
  Qdrant,
  Opensearch,
  Redis,
  Vector,
  Sqlite,
};
inline constexpr std::size_t kEngineKindCount = 11;
inline constexpr std::array<EngineKind, kEngineKindCount> kAllEngineKinds = {
    EngineKind::Postgres,   EngineKind::Mysql,     EngineKind::Sqlserver, EngineKind::Mongodb,
    EngineKind::Clickhouse, EngineKind::Cassandra, EngineKind::Qdrant,    EngineKind::Opensearch,
    EngineKind::Redis,      EngineKind::Vector,    EngineKind::Sqlite};

// The JSON name ("sqlserver"), the only spelling read or written.
std::string_view engine_kind_name(EngineKind kind);
// The diagnostic name used in messages ("Sqlserver").
std::string_view engine_kind_display(EngineKind kind);
std::optional<EngineKind> engine_kind_from_name(std::string_view name);

enum class Environment : std::uint8_t { Local, Development, Staging, Production };
std::string_view environment_name(Environment environment);

enum class TlsMode : std::uint8_t { Disable, Require };
std::string_view tls_mode_name(TlsMode mode);

struct SshAuth {
  enum class Method : std::uint8_t { Password, Key, Agent };
  Method method = Method::Password;
  std::string path;  // the private key file; used by Method::Key only

  bool operator==(const SshAuth&) const = default;
};
std::string_view ssh_auth_method_name(SshAuth::Method method);

struct SshConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  SshAuth auth;

  bool operator==(const SshConfig&) const = default;
};

// An SSH server key that the interface may be asked to trust.
struct HostKey {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::string key;

  bool operator==(const HostKey&) const = default;
};

struct ConnectionConfig {
  std::string id;
  std::string name;
  EngineKind engine = EngineKind::Postgres;
  Environment environment = Environment::Local;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> database;
  std::optional<std::string> auth_database;
  TlsMode tls = TlsMode::Disable;
  std::optional<std::string> tls_ca_file;
  bool read_only = false;
  std::optional<SshConfig> ssh;
  std::optional<std::string> path;
  std::optional<std::string> group;
  std::int64_t order = 0;

  bool operator==(const ConnectionConfig&) const = default;
};

// Writers. The writer's style picks the file (pretty) or interface (compact) form.
void serialize_connection_config(json::Writer& out, const ConnectionConfig& config);
void ssh_config_to_json(json::Writer& out, const SshConfig& ssh);
void ssh_auth_to_json(json::Writer& out, const SshAuth& auth);
// The list as a JSON array: "[]" when empty.
std::string serialize_connection_list(const std::vector<ConnectionConfig>& list, json::Style style);
json::Value host_key_to_value(const HostKey& key);
// "HostKey { host: \"h\", port: 22, ... }", for diagnostics only.
std::string host_key_debug(const HostKey& key);

// Readers, usable in file mode and argument mode.
json::Read<ConnectionConfig> read_connection_config(json::Source& in);
json::Read<SshConfig> read_ssh_config(json::Source& in);
json::Read<SshAuth> read_ssh_auth(json::Source& in);
json::Read<HostKey> read_host_key(json::Source& in);
json::Read<EngineKind> read_engine_kind(json::Source& in);
// The whole text of connections.json.
json::Read<std::vector<ConnectionConfig>> read_connection_list(std::string_view text);

}  // namespace tavolk
