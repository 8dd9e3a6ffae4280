// The pure parts of connecting: the connection settings made from a saved connection, and
// the server version as the session shows it.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/postgres/postgres.hpp"

namespace tavolk::postgres {

// The parameters every connection of the session is opened with. Connection when the host
// or a given user name is empty.
Result<PostgresConnectParams> connect_params(const ConnectionConfig& config,
                                             const std::optional<std::string>& password,
                                             const std::optional<TunnelAddress>& tunnel,
                                             const TrustStore& trust);

// The first run of non-blank characters of server_version ("15.4 (Debian 15.4-1)" ->
// "15.4"); the text unchanged when it has none.
std::string cut_server_version(std::string_view server_version);

}  // namespace tavolk::postgres
