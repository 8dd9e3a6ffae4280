#include "sign_in.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::mysql {

namespace {

// From the client's plugin header, which does not compile on its own in this package.
constexpr int kAuthenticationPlugin = 2;
constexpr unsigned kAuthenticationInterface = 0x0100;

struct AuthenticationPlugin {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

constexpr std::size_t kChallengeBytes = 20;
constexpr unsigned char kFastSignInDone = 3;
constexpr unsigned char kFullSignInNeeded = 4;

using Digest = std::array<unsigned char, 32>;

Digest sha256(const unsigned char* a, std::size_t a_size, const unsigned char* b = nullptr,
              std::size_t b_size = 0) {
  Digest out{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, a, a_size);
  if (b != nullptr) EVP_DigestUpdate(context, b, b_size);
  EVP_DigestFinal_ex(context, out.data(), nullptr);
  EVP_MD_CTX_free(context);
  return out;
}

int refuse(MYSQL* mysql, std::string_view message) {
  // The client keeps an error a method set itself when it returns CR_ERROR.
  mysql->net.last_errno = CR_AUTH_PLUGIN_ERR;
  std::snprintf(mysql->net.last_error, sizeof mysql->net.last_error, "%.*s",
                static_cast<int>(message.size()), message.data());
  std::snprintf(mysql->net.sqlstate, sizeof mysql->net.sqlstate, "%s", "HY000");
  return CR_ERROR;
}

// A server's text in a message: valid UTF-8, printable, short.
std::string shown(std::string_view text) {
  std::string out = to_valid_utf8(text.substr(0, 64));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

int caching_sha2_sign_in(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  unsigned char* packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < 0) return CR_ERROR;
  // The challenge comes with its terminating NUL in a greeting, with or without it in a
  // switch.
  if (static_cast<std::size_t>(length) != kChallengeBytes &&
      static_cast<std::size_t>(length) != kChallengeBytes + 1)
    return refuse(mysql, caching_sha2_challenge_refusal(static_cast<std::size_t>(length)));
  std::array<unsigned char, kChallengeBytes> challenge{};
  std::memcpy(challenge.data(), packet, kChallengeBytes);

  const char* password = mysql->passwd != nullptr ? mysql->passwd : "";
  const std::size_t password_size = std::strlen(password);
  if (password_size == 0) return vio->write_packet(vio, nullptr, 0) != 0 ? CR_ERROR : CR_OK;

  // The fast path, always first: SHA256(password) XOR SHA256(SHA256(SHA256(password)),
  // challenge). The server takes nothing else as the first answer.
  const auto* bytes = reinterpret_cast<const unsigned char*>(password);
  Digest first = sha256(bytes, password_size);
  Digest second = sha256(first.data(), first.size());
  Digest mixed = sha256(second.data(), second.size(), challenge.data(), challenge.size());
  Digest scramble{};
  for (std::size_t i = 0; i < scramble.size(); ++i) scramble[i] = first[i] ^ mixed[i];
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(second.data(), second.size());
  if (vio->write_packet(vio, scramble.data(), static_cast<int>(scramble.size())) != 0)
    return CR_ERROR;
  length = vio->read_packet(vio, &packet);
  if (length < 0) return CR_ERROR;
  if (length == 1 && packet[0] == kFastSignInDone) return CR_OK;
  // The OK itself, without the fast path's note first.
  if (length > 0 && packet[0] == 0) return CR_OK_HANDSHAKE_COMPLETE;
  if (length == 1 && packet[0] == kFullSignInNeeded) {
    // Over TLS the full sign-in sends the password itself, which TLS protects. Without it,
    // the password would go under a public key the server hands over, which whoever answers
    // on the port can decrypt.
    if (mysql_get_ssl_cipher(mysql) == nullptr) return refuse(mysql, kFullCachingSha2Refusal);
    return vio->write_packet(vio, reinterpret_cast<const unsigned char*>(password),
                             static_cast<int>(password_size + 1)) != 0
               ? CR_ERROR
               : CR_OK;
  }
  return refuse(mysql, kCachingSha2AnswerRefusal);
}

// The dialog method's question types, in the first byte of each question: the type in the
// bits above the lowest, which marks the last question.
constexpr unsigned char kDialogPassword = 2;
constexpr unsigned char kDialogLast = 1;

// The dialog method (PAM and the like): the server asks questions, each answered as text.
// The password question is answered with the saved password, once; anything else (a new
// password when the old one expired, a second factor) has no answer Tavolk could give
// without asking the user, so the sign-in ends naming the question. Nothing is ever read
// from the terminal.
int dialog_sign_in(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  bool answered = false;
  while (true) {
    unsigned char* packet = nullptr;
    int length = vio->read_packet(vio, &packet);
    if (length < 0) return CR_ERROR;
    if (length == 0) return refuse(mysql, kDialogEmptyRefusal);
    const unsigned char type = packet[0];
    // An OK packet: the server needs no more answers.
    if (type == 0) return CR_OK_HANDSHAKE_COMPLETE;
    std::string_view prompt(reinterpret_cast<const char*>(packet) + 1,
                            static_cast<std::size_t>(length) - 1);
    while (!prompt.empty() && prompt.back() == '\0') prompt.remove_suffix(1);
    if ((type >> 1) != kDialogPassword || answered)
      return refuse(mysql, dialog_question_refusal(prompt));
    const char* password = mysql->passwd != nullptr ? mysql->passwd : "";
    if (vio->write_packet(vio, reinterpret_cast<const unsigned char*>(password),
                          static_cast<int>(std::strlen(password) + 1)) != 0)
      return CR_ERROR;
    answered = true;
    if ((type & kDialogLast) != 0) return CR_OK;
  }
}

// The client calls a method from inside its own frames: nothing may be thrown through them,
// and the few bytes a method's messages take are not what a sign-in is refused for.
template <int (*method)(MYSQL_PLUGIN_VIO*, MYSQL*)>
int guarded(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) noexcept {
  try {
    RequestBudget::Soft soft;
    return method(vio, mysql);
  } catch (...) {
    return refuse(mysql, "Out of memory while signing in");
  }
}

AuthenticationPlugin caching_sha2_plugin = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    "caching_sha2_password",
    "Tavolk",
    "caching_sha2_password without the server's public key",
    {1, 0, 0},
    "proprietary",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    guarded<caching_sha2_sign_in>,
};

AuthenticationPlugin dialog_plugin = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    "dialog",
    "Tavolk",
    "dialog that answers the password question alone, never from the terminal",
    {1, 0, 0},
    "proprietary",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    guarded<dialog_sign_in>,
};

std::atomic<bool> own_caching_sha2{false};
std::atomic<bool> own_dialog{false};

// Without TLS: methods that answer a challenge with a hash. caching_sha2_password only when
// ours answers it (the client's own would fetch the server's key for its full sign-in).
constexpr const char* kInClear = "mysql_native_password,client_ed25519";
constexpr const char* kInClearWithCachingSha2 =
    "mysql_native_password,client_ed25519,caching_sha2_password";
// Over TLS also the methods that send the password itself; dialog only when ours answers it
// (the client's own asks the terminal every question after the first).
constexpr const char* kOverTls =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,"
    "mysql_clear_password";
constexpr const char* kOverTlsWithDialog =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,"
    "mysql_clear_password,dialog";

bool sends_password_itself(std::string_view method) {
  return method == "mysql_clear_password" || method == "dialog";
}

}  // namespace

void install_sign_in_methods() {
  MYSQL* scratch = mysql_init(nullptr);
  if (scratch == nullptr) return;
  own_caching_sha2 =
      mysql_client_register_plugin(
          scratch, reinterpret_cast<st_mysql_client_plugin*>(&caching_sha2_plugin)) != nullptr;
  own_dialog = mysql_client_register_plugin(
                   scratch, reinterpret_cast<st_mysql_client_plugin*>(&dialog_plugin)) != nullptr;
  mysql_close(scratch);
}

const char* allowed_sign_in_methods(bool tls) {
  if (tls) return own_dialog ? kOverTlsWithDialog : kOverTls;
  return own_caching_sha2 ? kInClearWithCachingSha2 : kInClear;
}

std::string dialog_question_refusal(std::string_view prompt) {
  return "The server's dialog sign-in asked \"" + shown(prompt) +
         "\", which Tavolk cannot answer: it answers one password question, with the saved "
         "password, and asks nothing of the user during a sign-in.";
}

std::string caching_sha2_challenge_refusal(std::size_t bytes) {
  return "The server broke the caching_sha2_password sign-in: its challenge was " +
         std::to_string(bytes) + " bytes instead of 20.";
}

std::string sign_in_refusal_message(std::string_view method, bool tls) {
  if (method.empty()) return "The server asked for a sign-in method that Tavolk does not use.";
  std::string name = shown(method);
  if (!tls && sends_password_itself(method))
    return "The server asked for the sign-in method " + name +
           ", which sends the password as it is; Tavolk sends it that way only over TLS (set "
           "TLS to require).";
  if (!tls && (method == "sha256_password" || method == "caching_sha2_password"))
    return "The server asked for the sign-in method " + name +
           ", which without TLS would hand the password to whoever answers at this address; "
           "Tavolk uses it only over TLS (set TLS to require).";
  return "The server asked for the sign-in method " + name + ", which Tavolk does not use.";
}

}  // namespace tavolk::mysql
