// What the console connection's socket has delivered, as the kernel counts it. libpq reads a
// row whole before it hands it over, into an input buffer that never shrinks; the console
// watches this count while libpq waits for the rest of a row, so that a row too large for
// the answer stops the connection before it is all in memory.
//
// Thread safety: a plain value; used by the thread that reads the connection.
#pragma once

#include <cstdint>
#include <optional>

namespace tavolk::postgres {

// The bytes a TCP socket has received since it was opened (TLS records included), or nullopt
// for a socket that keeps no such count (a Unix-domain socket).
std::optional<std::uint64_t> socket_bytes_received(int socket);

// Waits until `socket` has something to read; false when the wait failed.
bool wait_readable(int socket);

}  // namespace tavolk::postgres
