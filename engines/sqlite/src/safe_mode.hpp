// The Safe Mode authorizer: the third barrier (after the read-only open and `query_only`)
// that keeps the console from changing the database file while the connection's Safe Mode
// switch is on. SQLite asks it about every action while it prepares a statement; reading
// actions pass, everything else is denied, so a writing statement fails before it runs.
//
// Thread safety: the callback keeps no state and takes no lock.
#pragma once

#include "connection.hpp"

namespace tavolk::sqlite {

// Registers the authorizer on the console connection. Does not fail on an open connection;
// every Connection owns its handle, so callbacks are always allowed on it.
Result<void> sqlite_install_safe_mode(Connection& connection);

// SQLite's authorizer callback: SQLITE_OK or SQLITE_DENY, decided from the action code and
// its texts alone (never SQLITE_IGNORE). `user_data` is unused. It runs inside SQLite's
// prepare, so it allocates nothing and cannot throw.
int sqlite_safe_mode_authorizer(void* user_data, int code, const char* argument1,
                                const char* argument2, const char* database,
                                const char* trigger) noexcept;

}  // namespace tavolk::sqlite
