#include "tavolk/core/connection_store.hpp"

#include <utility>

#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk {
namespace {

using json::FieldSpec;
using json::Presence;
using json::Read;
using json::RecordSpec;
using json::Source;

constexpr FieldSpec kOrganizationFields[] = {
    {"id", Presence::Required},
    {"group", Presence::Optional},
    {"order", Presence::Required},
};
constexpr RecordSpec kOrganizationSpec{"struct Organization", kOrganizationFields};

bool blank_or_absent(const std::optional<std::string>& text) {
  return !text || is_blank(*text);
}

Result<void> invalid(std::string_view message) {
  return fail(CoreError::invalid_input(std::string(message)));
}

bool has_custom_ca_support(EngineKind engine) {
  switch (engine) {
    case EngineKind::Sqlserver:
    case EngineKind::Mongodb:
    case EngineKind::Clickhouse:
    case EngineKind::Cassandra:
    case EngineKind::Qdrant:
    case EngineKind::Opensearch: return true;
    default: return false;
  }
}

// A SQL Server host must be a plain TCP host name: "server\instance" would need the SQL
// Browser service, which is not offered, and blanks or control characters are never part of
// a host name.
bool is_sqlserver_tcp_host(std::string_view host) {
  for (std::size_t i = 0; i < host.size();) {
    const char32_t c = next_code_point(host, i);
    if (c == U'\\' || is_unicode_whitespace(c) || c <= 0x1f || (c >= 0x7f && c <= 0x9f)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> ssh_config_validate(const SshConfig& ssh) {
  if (is_blank(ssh.host)) return invalid("SSH host is required");
  if (is_blank(ssh.username)) return invalid("SSH username is required");
  if (ssh.port == 0) return invalid("SSH port must be between 1 and 65535");
  if (ssh.auth.method == SshAuth::Method::Key && is_blank(ssh.auth.path)) {
    return invalid("SSH key file is required");
  }
  if (ssh.auth.method == SshAuth::Method::Key) TAVOLK_CHECK(check_path(ssh.auth.path));
  return {};
}

Result<void> connection_validate(const ConnectionConfig& config) {
  if (is_blank(config.name)) return invalid("name is required");
  for (const auto* path : {&config.tls_ca_file, &config.path})
    if (*path) TAVOLK_CHECK(check_path(**path));
  if (!blank_or_absent(config.tls_ca_file)) {
    if (config.tls == TlsMode::Disable)
      return invalid("A CA certificate requires TLS to be enabled");
    if (!has_custom_ca_support(config.engine)) {
      return invalid(
          "Custom CA certificates are supported for SQL Server, MongoDB, ClickHouse, Cassandra, "
          "Qdrant and OpenSearch");
    }
  }
  if (config.engine == EngineKind::Vector || config.engine == EngineKind::Sqlite) {
    // A file engine needs nothing but its file.
    if (blank_or_absent(config.path)) return invalid("database file is required");
    return {};
  }
  if (is_blank(config.host)) return invalid("host is required");
  if (config.port == 0) return invalid("port must be between 1 and 65535");
  if (config.engine == EngineKind::Sqlserver) {
    if (blank_or_absent(config.username) || blank_or_absent(config.database)) {
      return invalid("SQL Server requires a SQL login and a database name");
    }
    if (!is_sqlserver_tcp_host(config.host)) {
      return invalid(
          "Use a SQL Server TCP hostname and port; named-instance discovery is unavailable");
    }
  }
  if (config.ssh) return ssh_config_validate(*config.ssh);
  return {};
}

Result<void> connection_id_validate(const std::vector<ConnectionConfig>& list,
                                    std::string_view id) {
  if (id.find('/') == std::string_view::npos) return {};
  for (const ConnectionConfig& c : list)
    if (c.id == id) return {};
  return invalid("connection id must not contain \"/\"");
}

Result<ConnectionConfig> find_connection(const std::vector<ConnectionConfig>& list,
                                         std::string_view id) {
  for (const ConnectionConfig& c : list)
    if (c.id == id) return c;
  return fail(CoreError::unknown_connection(std::string(id)));
}

json::Read<Organization> read_organization(Source& in) {
  Organization entry;
  TAVOLK_CHECK(in.record(kOrganizationSpec, [&](std::size_t i, Source& field) -> Read<void> {
    switch (i) {
      case 0: entry.id = TAVOLK_TRY(field.string()); break;
      case 1: entry.group = TAVOLK_TRY(field.optional_string()); break;
      case 2: entry.order = TAVOLK_TRY(field.signed_integer()); break;
    }
    return {};
  }));
  return entry;
}

json::Read<std::vector<Organization>> read_organization_list(Source& in) {
  std::vector<Organization> entries;
  TAVOLK_CHECK(in.sequence("a sequence", [&](Source& element) -> Read<void> {
    entries.push_back(TAVOLK_TRY(read_organization(element)));
    return {};
  }));
  return entries;
}

Result<void> save_connections(const std::filesystem::path& path,
                              const std::vector<ConnectionConfig>& list,
                              const AtomicWriter& writer) {
  // Writing into memory cannot fail with this writer, so the Json case never arises here.
  const std::string text = serialize_connection_list(list, json::Style::Pretty);
  // A file the reader refuses would lock the user out of every saved connection at the next
  // start.
  if (text.size() > kSettingsDataLimit) {
    return fail(CoreError::invalid_input(std::string(kConnectionListTooLargeMessage)));
  }
  return writer(path, text);
}

Result<std::vector<ConnectionConfig>> load_connections(const std::filesystem::path& path) {
  std::optional<std::string> bytes = TAVOLK_TRY(read_settings_file(path, kSettingsDataLimit));
  if (!bytes) return std::vector<ConnectionConfig>();
  json::Read<std::vector<ConnectionConfig>> list = read_connection_list(*bytes);
  if (!list) {
    return fail(CoreError::corrupt(std::move(list).error()).in_file(path.filename().string()));
  }
  return std::move(*list);
}

ConnectionStore::ConnectionStore(std::filesystem::path path,
                                 std::vector<ConnectionConfig> connections, AtomicWriter writer)
    : path_(std::move(path)), connections_(std::move(connections)), writer_(std::move(writer)) {}

Result<void> ConnectionStore::commit(std::vector<ConnectionConfig> list) {
  TAVOLK_CHECK(save_connections(path_, list, writer_));
  connections_ = std::move(list);
  return {};
}

Result<ConnectionConfig> ConnectionStore::upsert_connection(ConnectionConfig config) {
  TAVOLK_CHECK(connection_validate(config));
  TAVOLK_CHECK(connection_id_validate(connections_, config.id));
  if (config.id.empty()) config.id = new_uuid();
  std::vector<ConnectionConfig> list = connections_;
  bool replaced = false;
  for (ConnectionConfig& c : list) {
    if (c.id == config.id) {
      c = config;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(config);
  TAVOLK_CHECK(commit(std::move(list)));
  return config;
}

Result<void> ConnectionStore::remove_connection(std::string_view id) {
  std::vector<ConnectionConfig> list;
  list.reserve(connections_.size());
  for (const ConnectionConfig& c : connections_)
    if (c.id != id) list.push_back(c);
  if (list.size() == connections_.size()) {
    return fail(CoreError::unknown_connection(std::string(id)));
  }
  return commit(std::move(list));
}

Result<void> ConnectionStore::apply_organization(const std::vector<Organization>& entries) {
  for (const Organization& entry : entries) {
    TAVOLK_CHECK(find_connection(connections_, entry.id));
    // Counted as sent: blanks around a name count, so trimming cannot make a long name fit.
    if (entry.group && character_count(*entry.group) > kGroupNameLimit) {
      return invalid("Group names must be at most 100 characters");
    }
  }
  std::vector<ConnectionConfig> list = connections_;
  for (const Organization& entry : entries) {
    for (ConnectionConfig& c : list) {
      if (c.id != entry.id) continue;
      if (blank_or_absent(entry.group)) {
        c.group.reset();
      } else {
        c.group = std::string(trim_unicode_whitespace(*entry.group));
      }
      c.order = entry.order;
      break;
    }
  }
  return commit(std::move(list));
}

}  // namespace tavolk
