// The console's failures (SqlError) and the limits of a console run. The runner itself is
// PostgresSession::run_console_answer (console.cpp), which writes the answer straight from
// the rows as they arrive.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::postgres {

// A run keeps what the interface can show: 50 results of 1000 rows each.
inline constexpr std::size_t kConsoleStatementLimit = 50;
inline constexpr std::size_t kConsoleRowLimit = 1000;
// Text cells are never shortened, so a few wide rows could take all memory: the names and
// cells a run keeps are charged, as the bytes their JSON texts take, against this budget,
// counted row by row as the rows arrive (the cap of the other engines' results).
inline constexpr std::size_t kConsoleResultBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kConsoleBudgetMessage =
    "PostgreSQL console result exceeds 8 MiB; select fewer or smaller values";
// libpq reads a row whole before it hands it over, into an input buffer that keeps its size.
// A row that has taken more than this from the socket cannot fit the budget, so the console
// connection is closed there (the only way to stop libpq reading it), and the statement ends
// with the budget message and this detail.
inline constexpr std::size_t kConsoleRowBytes = kConsoleResultBytes + 1024 * 1024;
inline constexpr std::string_view kConsoleRowClosedDetail =
    "One row or message of the answer was larger than the console can show; the console "
    "connection was closed to stop "
    "reading it, which ended the statement and rolled back what the input had not committed.";
// A run that sent or read a message larger than this leaves libpq's buffers that large: the
// console connection is closed after it and the heap's free pages go back to the system (in
// Safe Mode always, outside it when the connection holds nothing of the input's, below).
inline constexpr std::size_t kConsoleKeptBufferBytes = 1024 * 1024;
// True when the console connection holds nothing that the input may have left on it and a
// new connection would lack: settings beyond the console's own setup (the values of
// kConsoleSetup), a role, temporary objects, prepared statements, held cursors, listened
// channels, session advisory locks. Its one parameter is the user the connection logged in
// as. Run only on an idle connection (no transaction open); the statement and portal of its
// own run have no name.
inline constexpr std::string_view kConsoleStateProbe =
    "SELECT pg_catalog.pg_my_temp_schema() = 0 AND current_user = session_user "
    "AND session_user = $1 "
    "AND NOT EXISTS (SELECT FROM pg_catalog.pg_prepared_statements WHERE name <> '') "
    "AND NOT EXISTS (SELECT FROM pg_catalog.pg_cursors WHERE name <> '') "
    "AND NOT EXISTS (SELECT FROM pg_catalog.pg_listening_channels()) "
    "AND NOT EXISTS (SELECT FROM pg_catalog.pg_locks WHERE locktype = 'advisory' "
    "AND pid = pg_catalog.pg_backend_pid()) "
    "AND NOT EXISTS (SELECT FROM pg_catalog.pg_settings WHERE source = 'session' "
    "AND (name, setting) NOT IN (('application_name', 'Tavolk console'), "
    "('lock_timeout', '5000'), ('statement_timeout', '120000')))";
// The run's error when its statement did not end within `grace` of a cancel and the console
// closed its connection instead.
std::string console_cancel_unanswered_message(std::chrono::milliseconds grace);
// The same when the statement passed the console's run limit, which sent the cancel.
std::string console_limit_unanswered_message(std::chrono::milliseconds limit,
                                             std::chrono::milliseconds grace);
// The statement's error when the cancel that the run limit sent ended it.
std::string console_limit_cancelled_message(std::chrono::milliseconds limit);
// A run that the session's drop ended, and one that it stopped before it began.
inline constexpr std::string_view kConsoleDroppedMessage =
    "The connection was disconnected, saved or deleted during the run, so the console closed its "
    "connection; the server rolls back what the input had not committed once it notices.";
inline constexpr std::string_view kConsoleDroppedBeforeRun =
    "The connection was disconnected, saved or deleted before this run started; nothing was sent "
    "to the server.";
// A cancel that came while the console connection was opening.
inline constexpr std::string_view kConsoleCancelledConnecting =
    "The run was cancelled while the console connection was opening; nothing was sent to the "
    "server.";
// libpq sends the query as a C string: the text after a NUL character would be dropped
// without a word, and the run would report success for work it never did.
inline constexpr std::string_view kNulCharacterMessage =
    "The input contains a NUL character, which cannot be sent to the server; remove it and "
    "run again.";
// After every Safe Mode run: session-level advisory locks survive the rollback. Qualified: it
// runs outside the read-only transaction, and the user's search path may put a function of the
// same name before pg_catalog.
inline constexpr std::string_view kSafeModeUnlock = "SELECT pg_catalog.pg_advisory_unlock_all()";

// Its own application name and longer limits than the main connection's: a console
// statement may run for two minutes, and a lock wait gives up after five seconds.
inline constexpr std::string_view kConsoleSetup =
    "SET application_name = 'Tavolk console'; SET lock_timeout = '5s'; "
    "SET statement_timeout = '2min'";
// Safe Mode's check reads strings as the server does only with standard_conforming_strings
// on (and the text in UTF-8): its console connection pins it, after the setup above, and
// reads both back before the first statement.
inline constexpr std::string_view kSafeModeStringsSetup = "SET standard_conforming_strings = on";
inline constexpr std::string_view kSafeModeStringsReadBack =
    "SELECT pg_catalog.current_setting('standard_conforming_strings'), "
    "pg_catalog.current_setting('client_encoding')";
inline constexpr std::string_view kSafeModeBegin = "BEGIN READ ONLY";
inline constexpr std::string_view kSafeModeEnd = "ROLLBACK";
inline constexpr std::string_view kSeveralStatementsMarker = "multiple commands";
inline constexpr std::string_view kSafeModeMessage =
    "Safe Mode runs one statement at a time. Run the statements one by one.";
inline constexpr std::string_view kNothingToRun = "nothing to run";
inline constexpr std::string_view kQueryCanceledCode = "57014";

// The failure of a run, as the answer's "error" shows it.
using SqlError = ConsoleError;

// The SqlError of a libpq failure: the server's fields when it sent a report, else the
// client's text alone.
SqlError postgres_sql_error(const ClientError& error);

// The count of a command tag: its last word as a decimal number, else 0 ("SELECT 5" -> 5,
// "INSERT 0 3" -> 3, "CREATE TABLE" -> 0).
std::uint64_t command_tag_count(std::string_view tag);

}  // namespace tavolk::postgres
