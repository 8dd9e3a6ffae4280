// TLS over an Asio TCP socket, for the protocol clients that keep their own sockets (RESP,
// CQL, TDS after its pre-login, the fake servers' peers). The stream is Asio's own
// `asio::ssl::stream`, so the caller runs `handshake`, `read_some`, `write_some` and their
// asynchronous forms under its own deadlines; what this header adds is the set-up every
// client needs: the shared `ClientContext` (TLS 1.2+, verification on, the caller's trust
// roots) and the check of the configured host (see tls.hpp's `expect_peer`), so a stream
// reaching the server through an SSH tunnel's 127.0.0.1 still verifies the server's name.
//
// Thread safety: as Asio's: one stream is used by one thread (or strand) at a time.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <string_view>
#include <system_error>

#include "tavolk/core/tls.hpp"

namespace tavolk::tls {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Wraps `socket` (connected, or to be connected through `stream.next_layer()`) in a TLS
// client stream checking the server against `host`. No byte is sent until the caller's
// handshake.
Expected<TlsStream, TlsError> make_tls_stream(asio::ip::tcp::socket socket,
                                              const ClientContext& context, std::string_view host);

// Describes a failed handshake (or read/write) of `stream` that Asio reported as `error`:
// a rejected certificate as Certificate with the verifier's reason, an error the peer or
// the network caused as Handshake with its text.
TlsError stream_failure(TlsStream& stream, const std::error_code& error);

}  // namespace tavolk::tls
