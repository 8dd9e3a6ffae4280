// Which sign-in methods a connection may use, and what the user reads when a server asks for
// another. The password must never leave in a form that whoever answers on the port can read:
// without TLS only challenge-and-hash methods are allowed; methods that send the password
// itself (mysql_clear_password, dialog) or encrypt it under a key the server hands over
// (sha256_password) only over TLS. caching_sha2_password is answered by a method of our own:
// its hashed fast path works without TLS, its full sign-in (the password under the server's
// key) only over TLS, as the MySQL client does without --get-server-public-key. dialog is
// ours too: the client's own would ask the terminal whatever the server asks after the
// password.
//
// Thread safety: `install_sign_in_methods` runs once, before the first connection; the rest
// are pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavolk::mysql {

// Registers our caching_sha2_password and dialog with the client. Call once, after the library's
// own initialisation and before any connection.
void install_sign_in_methods();

// The comma-separated methods a connection with or without TLS may use
// (MARIADB_OPT_RESTRICTED_AUTH).
const char* allowed_sign_in_methods(bool tls);

// The message for a server that asked for a method outside the allowed list.
std::string sign_in_refusal_message(std::string_view method, bool tls);

// The dialog method asked a question other than one password question.
std::string dialog_question_refusal(std::string_view prompt);
inline constexpr std::string_view kDialogEmptyRefusal =
    "The server broke the dialog sign-in: it sent an empty question.";
// A caching_sha2_password challenge of another length than 20 bytes (21 with its NUL).
std::string caching_sha2_challenge_refusal(std::size_t bytes);
inline constexpr std::string_view kCachingSha2AnswerRefusal =
    "The server broke the caching_sha2_password sign-in: it answered the hash with neither "
    "success nor a request for the full sign-in.";

inline constexpr std::string_view kFullCachingSha2Refusal =
    "The server asked for the full caching_sha2_password sign-in (its cache does not hold this "
    "account yet), which without TLS would hand the password to whoever answers at this "
    "address; Tavolk does it only over TLS (set TLS to require).";

}  // namespace tavolk::mysql
