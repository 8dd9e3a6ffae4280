// The certificate check that runs before a TLS connection signs in. libmariadb checks a
// certificate's name against the address it dialled, which behind an SSH tunnel is
// 127.0.0.1; so the engine opens a connection of its own first, asks the server for TLS the
// way the client would, verifies the chain against the trust store and the name against the
// configured host, and hands the certificate's fingerprint to the client, which then
// refuses any other certificate (and any connection without TLS).
//
// Thread safety: pure functions over their own sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::mysql {

struct TlsCheckTarget {
  std::string address;  // where to dial: the configured host, or the tunnel's 127.0.0.1
  std::uint16_t port = 0;
  std::string configured_host;  // the name the certificate must carry
  std::string ca_file;          // the trust store
};

// The verified certificate's SHA-1 fingerprint ("AB:CD:..."), or the reason for refusing
// it (a text for CoreError::connection). Gives up at `deadline` with "timed out".
Expected<std::string, ClientError> mysql_pin_server_certificate(const TlsCheckTarget& target,
                                                                Deadline deadline);

}  // namespace tavolk::mysql
