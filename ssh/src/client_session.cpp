#include "client_session.hpp"

#include <libssh/callbacks.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tavolk::ssh {

namespace {

// The offers of every tunnel, strongest first. libssh 0.10 lacks
// mlkem768x25519-sha256 and the group15/group17 exchanges, so they are not offered; it
// adds the ext-info-c and strict key exchange markers on its own.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";
// Sign-in keys: the same plain types. Certificates are not offered, and "ssh-rsa" stays so
// that an RSA key still signs in on a server that announces no SHA-2 signatures.
constexpr const char* kPublicKeyTypes = kHostKeys;
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
// Re-key after 1 GiB in either direction or after an hour.
constexpr std::uint64_t kRekeyBytes = 1ull << 30;
constexpr std::uint32_t kRekeySeconds = 3600;  // libssh takes this one in seconds
// libssh must not read known_hosts files of its own: it would reorder the host-key offer
// by what they hold, and the tunnel checks the key against its own pair of files anyway.
constexpr const char* kNoKnownHostsFile = "/dev/null";

void discard_log(int, const char*, const char*, void*) {}

}  // namespace

void prepare_libssh() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(discard_log);
  });
  // Per call as well: nothing else may raise the global level between two tunnels.
  ssh_set_log_level(SSH_LOG_NOLOG);
}

Expected<ClientSession, std::string> ClientSession::create(UniqueFd socket, const SshConfig& ssh) {
  prepare_libssh();
  ssh_session raw = ssh_new();
  if (raw == nullptr) return fail(std::string("could not create an SSH session"));
  ClientSession session(raw, socket.get());

  auto set = [&](ssh_options_e option, const void* value,
                 const char* name) -> Expected<bool, std::string> {
    if (ssh_options_set(raw, option, value) != SSH_OK) {
      return fail(std::string("the SSH client refused its ") + name + " setting");
    }
    return true;
  };
  int verbosity = SSH_LOG_NOLOG;
  bool process_config = false;
  int port = ssh.port;
  std::uint64_t rekey_bytes = kRekeyBytes;
  std::uint32_t rekey_seconds = kRekeySeconds;
  int fd = socket.get();
  // Configuration processing is switched off before anything else is set.
  Expected<bool, std::string> steps[] = {
      set(SSH_OPTIONS_PROCESS_CONFIG, &process_config, "configuration-file"),
      set(SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log level"),
      set(SSH_OPTIONS_USER, ssh.username.c_str(), "user name"),
      set(SSH_OPTIONS_PORT, &port, "port"),
      set(SSH_OPTIONS_KNOWNHOSTS, kNoKnownHostsFile, "known hosts"),
      set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHostsFile, "global known hosts"),
      set(SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange"),
      set(SSH_OPTIONS_HOSTKEYS, kHostKeys, "host key"),
      set(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes, "public key"),
      set(SSH_OPTIONS_CIPHERS_C_S, kCiphers, "cipher"),
      set(SSH_OPTIONS_CIPHERS_S_C, kCiphers, "cipher"),
      set(SSH_OPTIONS_HMAC_C_S, kMacs, "MAC"),
      set(SSH_OPTIONS_HMAC_S_C, kMacs, "MAC"),
      set(SSH_OPTIONS_COMPRESSION_C_S, kCompression, "compression"),
      set(SSH_OPTIONS_COMPRESSION_S_C, kCompression, "compression"),
      set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes, "re-key data"),
      set(SSH_OPTIONS_REKEY_TIME, &rekey_seconds, "re-key time"),
      set(SSH_OPTIONS_FD, &fd, "socket"),
  };
  socket.release();  // owned by `session` from here on
  for (auto& step : steps) {
    if (!step) return fail(std::move(step).error());
  }
  return session;
}

ClientSession::ClientSession(ClientSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      socket_(std::exchange(other.socket_, -1)),
      attached_(other.attached_) {}

void ClientSession::close() {
  if (session_ == nullptr) return;
  int held = ssh_get_fd(session_);
  if (attached_ && held != SSH_INVALID_SOCKET) ssh_disconnect(session_);
  ssh_free(session_);
  if (held != SSH_INVALID_SOCKET) {
    ::close(held);
  } else if (!attached_ && socket_ >= 0) {
    ::close(socket_);
  }
  session_ = nullptr;
  socket_ = -1;
}

HandshakeOutcome ClientSession::handshake(std::chrono::steady_clock::time_point deadline) {
  ssh_set_blocking(session_, 0);
  std::optional<int> status = call_until(session_, deadline, SSH_AGAIN, [&] {
    int answer = ssh_connect(session_);
    // ssh_connect takes the socket before any step that can fail in practice (its earlier
    // checks fail only without memory); assuming it did can at worst leak one descriptor,
    // never close a number that libssh already closed and the system handed out again.
    attached_ = true;
    return answer;
  });
  if (!status) return HandshakeOutcome::TimedOut;
  return *status == SSH_OK ? HandshakeOutcome::Done : HandshakeOutcome::Failed;
}

bool wait_for_session(ssh_session session, std::chrono::steady_clock::time_point deadline) {
  int wait = milliseconds_left(deadline);
  if (wait == 0) return false;
  short events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
  pollfd waiting{ssh_get_fd(session), events, 0};
  return ::poll(&waiting, 1, wait) >= 0 || errno == EINTR;
}

Expected<PublicKey, std::string> server_public_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return fail(std::string("the server sent no host key"));
  }
  char* base64 = nullptr;
  int status = ssh_pki_export_pubkey_base64(key, &base64);
  ssh_key_free(key);
  if (status != SSH_OK || base64 == nullptr) {
    return fail(std::string("the server's host key cannot be written out"));
  }
  auto parsed = public_key_from_base64(base64);
  ssh_string_free_char(base64);
  return parsed;
}

bool server_closed_connection(ssh_session session) {
  // libssh 0.10's texts for the end of the stream and for a reset. A DISCONNECT message is
  // not counted: it carries the server's own reason, which is worth showing.
  std::string text = session_error_text(session);
  return text == "Socket error: disconnected" || text == "Socket error: Connection reset by peer";
}

std::string session_error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
}

}  // namespace tavolk::ssh
