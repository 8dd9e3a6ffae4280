#include "tavolk/core/connection.hpp"

namespace tavolk {

namespace {

using json::FieldSpec;
using json::Presence;
using json::Read;
using json::RecordSpec;
using json::Source;

constexpr std::string_view kEngineNames[] = {"postgres",   "mysql",     "sqlserver", "mongodb",
                                             "clickhouse", "cassandra", "qdrant",    "opensearch",
                                             "redis",      "vector",    "sqlite"};
constexpr std::string_view kEngineDisplay[] = {"Postgres",   "Mysql",     "Sqlserver", "Mongodb",
                                               "Clickhouse", "Cassandra", "Qdrant",    "Opensearch",
                                               "Redis",      "Vector",    "Sqlite"};
constexpr std::string_view kEnvironmentNames[] = {"local", "development", "staging", "production"};
constexpr std::string_view kTlsNames[] = {"disable", "require"};
constexpr std::string_view kMethodNames[] = {"password", "key", "agent"};

constexpr FieldSpec kConnectionFields[] = {
    {"id", Presence::Required},
    {"name", Presence::Required},
    {"engine", Presence::Required},
    {"environment", Presence::Required},
    {"host", Presence::Required},
    {"port", Presence::Required},
    {"username", Presence::Defaulted},
    {"database", Presence::Defaulted},
    {"auth_database", Presence::Defaulted},
    {"tls", Presence::Defaulted},
    {"tls_ca_file", Presence::Defaulted},
    {"read_only", Presence::Required},
    {"ssh", Presence::Defaulted},
    {"path", Presence::Defaulted},
    {"group", Presence::Defaulted},
    {"order", Presence::Defaulted},
};
constexpr RecordSpec kConnectionSpec{"struct ConnectionConfig", kConnectionFields};

constexpr FieldSpec kSshFields[] = {
    {"host", Presence::Required},
    {"port", Presence::Defaulted},
    {"username", Presence::Required},
    {"auth", Presence::Required},
};
constexpr RecordSpec kSshSpec{"struct SshConfig", kSshFields};

constexpr FieldSpec kKeyVariantFields[] = {{"path", Presence::Required}};
constexpr RecordSpec kKeyVariantSpec{"struct variant SshAuth::Key", kKeyVariantFields};

constexpr FieldSpec kHostKeyFields[] = {
    {"host", Presence::Required},      {"port", Presence::Required},
    {"algorithm", Presence::Required}, {"fingerprint", Presence::Required},
    {"key", Presence::Required},
};
constexpr RecordSpec kHostKeySpec{"struct HostKey", kHostKeyFields};

void optional_member(json::Writer& out, std::string_view key,
                     const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view engine_kind_name(EngineKind kind) {
  return kEngineNames[static_cast<std::size_t>(kind)];
}

std::string_view engine_kind_display(EngineKind kind) {
  return kEngineDisplay[static_cast<std::size_t>(kind)];
}

std::optional<EngineKind> engine_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEngineKindCount; ++i)
    if (kEngineNames[i] == name) return static_cast<EngineKind>(i);
  return std::nullopt;
}

std::string_view environment_name(Environment environment) {
  return kEnvironmentNames[static_cast<std::size_t>(environment)];
}

std::string_view tls_mode_name(TlsMode mode) {
  return kTlsNames[static_cast<std::size_t>(mode)];
}

std::string_view ssh_auth_method_name(SshAuth::Method method) {
  return kMethodNames[static_cast<std::size_t>(method)];
}

void ssh_auth_to_json(json::Writer& out, const SshAuth& auth) {
  out.begin_object();
  out.member("method", ssh_auth_method_name(auth.method));
  if (auth.method == SshAuth::Method::Key) out.member("path", auth.path);
  out.end_object();
}

void ssh_config_to_json(json::Writer& out, const SshConfig& ssh) {
  out.begin_object();
  out.member("host", ssh.host);
  out.key("port");
  out.unsigned_integer(ssh.port);
  out.member("username", ssh.username);
  out.key("auth");
  ssh_auth_to_json(out, ssh.auth);
  out.end_object();
}

void serialize_connection_config(json::Writer& out, const ConnectionConfig& c) {
  out.begin_object();
  out.member("id", c.id);
  out.member("name", c.name);
  out.member("engine", engine_kind_name(c.engine));
  out.member("environment", environment_name(c.environment));
  out.member("host", c.host);
  out.key("port");
  out.unsigned_integer(c.port);
  optional_member(out, "username", c.username);
  optional_member(out, "database", c.database);
  optional_member(out, "auth_database", c.auth_database);
  out.member("tls", tls_mode_name(c.tls));
  // The one field left out when absent rather than written as null.
  if (c.tls_ca_file) out.member("tls_ca_file", *c.tls_ca_file);
  out.key("read_only");
  out.boolean(c.read_only);
  out.key("ssh");
  if (c.ssh) {
    ssh_config_to_json(out, *c.ssh);
  } else {
    out.null();
  }
  optional_member(out, "path", c.path);
  optional_member(out, "group", c.group);
  out.key("order");
  out.signed_integer(c.order);
  out.end_object();
}

std::string serialize_connection_list(const std::vector<ConnectionConfig>& list,
                                      json::Style style) {
  json::Writer out(style);
  out.begin_array();
  for (const ConnectionConfig& c : list) serialize_connection_config(out, c);
  out.end_array();
  return out.take();
}

json::Value host_key_to_value(const HostKey& key) {
  json::Object out;
  out.set("host", key.host);
  out.set("port", key.port);
  out.set("algorithm", key.algorithm);
  out.set("fingerprint", key.fingerprint);
  out.set("key", key.key);
  return json::Value(std::move(out));
}

std::string host_key_debug(const HostKey& key) {
  return "HostKey { host: " + json::debug_quoted(key.host) + ", port: " + std::to_string(key.port) +
         ", algorithm: " + json::debug_quoted(key.algorithm) +
         ", fingerprint: " + json::debug_quoted(key.fingerprint) +
         ", key: " + json::debug_quoted(key.key) + " }";
}

json::Read<EngineKind> read_engine_kind(Source& in) {
  return json::read_enum<EngineKind>(in, kEngineNames);
}

json::Read<SshAuth> read_ssh_auth(Source& in) {
  SshAuth auth;
  const std::size_t variant = TAVOLK_TRY(in.tagged(
      "method", json::EnumSpec{kMethodNames}, "internally tagged enum SshAuth",
      [](std::size_t method) -> const RecordSpec* {
        return static_cast<SshAuth::Method>(method) == SshAuth::Method::Key ? &kKeyVariantSpec
                                                                            : nullptr;
      },
      [&](std::size_t, Source& field) -> Read<void> {
        auth.path = TAVOLK_TRY(field.string());
        return {};
      }));
  auth.method = static_cast<SshAuth::Method>(variant);
  return auth;
}

json::Read<SshConfig> read_ssh_config(Source& in) {
  SshConfig ssh;
  TAVOLK_CHECK(in.record(kSshSpec, [&](std::size_t i, Source& field) -> Read<void> {
    switch (i) {
      case 0: ssh.host = TAVOLK_TRY(field.string()); break;
      case 1: ssh.port = TAVOLK_TRY(field.u16()); break;
      case 2: ssh.username = TAVOLK_TRY(field.string()); break;
      case 3: ssh.auth = TAVOLK_TRY(read_ssh_auth(field)); break;
    }
    return {};
  }));
  return ssh;
}

json::Read<HostKey> read_host_key(Source& in) {
  HostKey key;
  TAVOLK_CHECK(in.record(kHostKeySpec, [&](std::size_t i, Source& field) -> Read<void> {
    switch (i) {
      case 0: key.host = TAVOLK_TRY(field.string()); break;
      case 1: key.port = TAVOLK_TRY(field.u16()); break;
      case 2: key.algorithm = TAVOLK_TRY(field.string()); break;
      case 3: key.fingerprint = TAVOLK_TRY(field.string()); break;
      case 4: key.key = TAVOLK_TRY(field.string()); break;
    }
    return {};
  }));
  return key;
}

json::Read<ConnectionConfig> read_connection_config(Source& in) {
  ConnectionConfig c;
  TAVOLK_CHECK(in.record(kConnectionSpec, [&](std::size_t i, Source& field) -> Read<void> {
    switch (i) {
      case 0: c.id = TAVOLK_TRY(field.string()); break;
      case 1: c.name = TAVOLK_TRY(field.string()); break;
      case 2: c.engine = TAVOLK_TRY(read_engine_kind(field)); break;
      case 3:
        c.environment = TAVOLK_TRY(json::read_enum<Environment>(field, kEnvironmentNames));
        break;
      case 4: c.host = TAVOLK_TRY(field.string()); break;
      case 5: c.port = TAVOLK_TRY(field.u16()); break;
      case 6: c.username = TAVOLK_TRY(field.optional_string()); break;
      case 7: c.database = TAVOLK_TRY(field.optional_string()); break;
      case 8: c.auth_database = TAVOLK_TRY(field.optional_string()); break;
      case 9: c.tls = TAVOLK_TRY(json::read_enum<TlsMode>(field, kTlsNames)); break;
      case 10: c.tls_ca_file = TAVOLK_TRY(field.optional_string()); break;
      case 11: c.read_only = TAVOLK_TRY(field.boolean()); break;
      case 12:
        if (TAVOLK_TRY(field.null())) {
          c.ssh.reset();
        } else {
          c.ssh = TAVOLK_TRY(read_ssh_config(field));
        }
        break;
      case 13: c.path = TAVOLK_TRY(field.optional_string()); break;
      case 14: c.group = TAVOLK_TRY(field.optional_string()); break;
      case 15: c.order = TAVOLK_TRY(field.signed_integer()); break;
    }
    return {};
  }));
  return c;
}

json::Read<std::vector<ConnectionConfig>> read_connection_list(std::string_view text) {
  return json::read_document<std::vector<ConnectionConfig>>(
      text, [](Source& in) -> Read<std::vector<ConnectionConfig>> {
        std::vector<ConnectionConfig> list;
        TAVOLK_CHECK(in.sequence("a sequence", [&](Source& element) -> Read<void> {
          list.push_back(TAVOLK_TRY(read_connection_config(element)));
          return {};
        }));
        return list;
      });
}

}  // namespace tavolk
