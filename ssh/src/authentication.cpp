/*
 * Signs an SSH session in with the one method its settings name: password, key file or agent.
 * ssh_authenticate takes over the secret and picks the method, and each method sends its attempts
 * through request(), which repeats a libssh call until it has an answer or the deadline passes.
 * SSH_AUTH_SUCCESS ends the sign-in, SSH_AUTH_ERROR becomes a transport or agent error, and other
 * answers count as a rejection. One StepLimit covers the whole sign-in, so time spent on the agent
 * is no longer available for the server.
 */
#include "authentication.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "agent_client.hpp"
#include "client_session.hpp"
#include "tavolk/core/paths.hpp"
#include "tavolk/ssh/tunnel_service.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {

namespace {

// The secret as long as authentication needs it, wiped when it goes.
class Secret {
 public:
  explicit Secret(std::optional<std::string> text) : text_(std::move(text)) {
    // An empty secret counts as none: a password sign-in then asks for the password, and a key
    // file is loaded as if no passphrase had been given.
    if (text_ && text_->empty()) text_.reset();
  }
  ~Secret() {
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed.
    if (text_) OPENSSL_cleanse(text_->data(), text_->size());
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // The pointer is good only while this object lives; null means that there is no secret.
  const char* get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// The method word completes the sentence: "the password" gives "... did not accept the password
// for" and the user name.
CoreError rejection(const SshConfig& ssh, std::string_view method_word) {
  return CoreError::connection("The SSH server " + ssh_destination(ssh) + " did not accept " +
                               std::string(method_word) + " for " + ssh.username);
}

CoreError transport_error(ssh_session session) {
  return CoreError::connection("SSH: " + session_error_text(session));
}

CoreError unanswered(const SshConfig& ssh, const StepLimit& limit) {
  return CoreError::connection("The SSH server " + ssh_destination(ssh) +
                               " did not answer the sign-in within " + limit_text(limit.length));
}

// One sign-in request, repeated while libssh waits for the server, until the step's deadline.
template <class Request>
Result<int> request(ssh_session session, const SshConfig& ssh, const StepLimit& limit,
                    Request&& send) {
  // An empty status means that the deadline passed. It becomes an error here, so callers only tell
  // libssh's final answers apart.
  std::optional<int> status = call_until(session, limit.deadline, SSH_AUTH_AGAIN, send);
  if (!status) return fail(unanswered(ssh, limit));
  return *status;
}

Result<void> with_password(ssh_session session, const SshConfig& ssh, const Secret& secret,
                           const StepLimit& limit) {
  if (secret.get() == nullptr) return fail(CoreError::invalid_input("Enter the SSH password"));
  // The null user name makes libssh use the one set on the session, so that option must be set
  // before signing in. The key and agent requests rely on it too.
  int status = TAVOLK_TRY(request(
      session, ssh, limit, [&] { return ssh_userauth_password(session, nullptr, secret.get()); }));
  if (status == SSH_AUTH_SUCCESS) return {};
  if (status == SSH_AUTH_ERROR) return fail(transport_error(session));
  // Reached for a plain denial and also for SSH_AUTH_PARTIAL, where the server wants a further
  // method: only one method is configured, so that is a refusal as well.
  return fail(rejection(ssh, "the password"));
}

// The private key file's text. Links are followed: the user chose the path.
Result<std::string> read_key_file(const std::string& path) {
  auto unreadable = [&](std::string error) {
    return fail(CoreError::invalid_input("Could not read " + path + ": " + error));
  };
  // O_NONBLOCK keeps a FIFO from stalling the connect; the regular file check refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return fail(CoreError::invalid_input("No key file at " + path));
    return unreadable(IoError::from_errno(errno).to_string());
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return unreadable(IoError::from_errno(errno).to_string());
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  if (std::uint64_t(st.st_size) > kPrivateKeyReadLimit) {
    return unreadable("the file is larger than 1 MiB, too large for a private key");
  }
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(buffer, sizeof buffer);
      return unreadable(IoError::from_errno(errno).to_string());
    }
    if (n == 0) break;
    // Checked again while reading, because the file may have grown since its size was taken. A
    // file of exactly the limit is still accepted.
    if (text.size() + std::size_t(n) > kPrivateKeyReadLimit) {
      return unreadable("the file is larger than 1 MiB, too large for a private key");
    }
    text.append(buffer, std::size_t(n));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return text;
}

// Asked by libssh for a passphrase when the key is encrypted and none was given: noting
// the question and declining tells "encrypted, no passphrase" apart from other failures,
// and keeps OpenSSL from prompting on a terminal.
int note_passphrase_request(const char*, char*, std::size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Any value but SSH_OK tells libssh that no passphrase is coming, so the import fails and the
  // caller looks at the flag.
  return SSH_ERROR;
}

Result<void> with_key_file(ssh_session session, const SshConfig& ssh, const Secret& secret,
                           const StepLimit& limit) {
  const std::string path = TAVOLK_TRY(user_path(ssh.auth.path)).string();
  std::string text = TAVOLK_TRY(read_key_file(path));
  // Declared after the text and so destroyed before it: the wipe runs on every return below while
  // the string still owns its memory.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{text};

  ssh_key loaded = nullptr;
  bool asked = false;
  // The callback is passed only when there is no secret. With one given, the flag stays false, and
  // a wrong passphrase ends in the general message below, which names both possible causes.
  int status =
      secret.get() != nullptr
          ? ssh_pki_import_privkey_base64(text.c_str(), secret.get(), nullptr, nullptr, &loaded)
          : ssh_pki_import_privkey_base64(text.c_str(), nullptr, note_passphrase_request, &asked,
                                          &loaded);
  // Takes ownership before the status is looked at, so a key is freed on every path.
  KeyPtr key(loaded);
  if (status != SSH_OK || !key) {
    if (asked) {
      return fail(CoreError::invalid_input(path +
                                           " is protected by a passphrase. Enter it as the SSH "
                                           "passphrase."));
    }
    return fail(CoreError::invalid_input(
        "Could not read " + path + ": " +
        (secret.get() != nullptr ? "not a supported private key, or the passphrase is wrong"
                                 : "not a supported private key")));
  }

  status = TAVOLK_TRY(request(session, ssh, limit,
                              [&] { return ssh_userauth_publickey(session, nullptr, key.get()); }));
  if (status == SSH_AUTH_SUCCESS) return {};
  if (status == SSH_AUTH_ERROR) return fail(transport_error(session));
  return fail(rejection(ssh, "the key"));
}

CoreError unreachable_agent(const std::string& error) {
  return CoreError::connection("Could not reach ssh-agent (" + error +
                               "). Is the OpenSSH Authentication Agent service running?");
}

Result<void> with_agent(ssh_session session, const SshConfig& ssh, const StepLimit& limit) {
  // Read at each sign-in, so an agent started after Tavolk is found.
  const char* socket_path = std::getenv("SSH_AUTH_SOCK");
  // Only an unset variable stops here. An empty one goes on to connect(), which fails it with the
  // system's "no such file" text.
  if (socket_path == nullptr) return fail(unreachable_agent("SSH_AUTH_SOCK is not set"));
  auto agent = AgentConnection::connect(socket_path, limit);
  if (!agent) return fail(unreachable_agent(std::move(agent).error()));
  auto identities = agent->list_identities();
  if (!identities) {
    return fail(CoreError::connection("ssh-agent: " + std::move(identities).error()));
  }
  // Covers an agent that lists nothing. One that lists only certificates or unreadable keys gets
  // past this and ends in the rejection after the loop.
  if (identities->empty()) {
    return fail(CoreError::connection("ssh-agent has no keys. Add one with ssh-add."));
  }

  // The listing above is finished before the relay's thread begins to use the same connection. The
  // relay is declared after the agent, so it is destroyed, and its thread joined, while the agent
  // still exists.
  auto relay = AgentRelay::start(*agent);
  if (!relay) return fail(CoreError::connection("ssh-agent: " + std::move(relay).error()));
  UniqueFd libssh_end = (*relay)->take_libssh_end();
  // Until this succeeds the descriptor is still ours, and the early return closes it.
  if (ssh_set_agent_socket(session, libssh_end.get()) != SSH_OK) {
    return fail(CoreError::connection("ssh-agent: " + session_error_text(session)));
  }
  libssh_end.release();  // the session closes it when it is freed

  // Keys are tried one by one in the agent's order. With a certificate, a key the server denies
  // and a key it accepts, the server sees two requests and the sign-in succeeds on the second.
  for (const AgentIdentity& identity : *identities) {
    auto key = public_key_from_blob(identity.blob);
    // Certificates are never offered; neither is a key whose type cannot be read.
    if (!key || is_certificate(*key)) continue;
    (*relay)->offer(identity);
    int status = TAVOLK_TRY(
        request(session, ssh, limit, [&] { return ssh_userauth_agent(session, nullptr); }));
    if (status == SSH_AUTH_SUCCESS) return {};
    // An error ends the sign-in without trying the keys that remain; only a key the server turns
    // down moves the loop on.
    if (status == SSH_AUTH_ERROR) {
      // The relay's reason comes first because it names the agent's own trouble. It is empty when
      // the failure lies between libssh and the server, and then the session's text is used.
      std::string why = (*relay)->take_sign_failure().value_or(session_error_text(session));
      return fail(CoreError::connection("ssh-agent: " + why));
    }
  }
  return fail(rejection(ssh, "any key from ssh-agent"));
}

}  // namespace

// The secret is taken by value and held for the whole call, so pointers from get() stay valid
// through repeated requests. The agent method does not use it.
Result<void> ssh_authenticate(ssh_session session, const SshConfig& ssh,
                              std::optional<std::string> secret, const StepLimit& limit) {
  Secret held(std::move(secret));
  switch (ssh.auth.method) {
    case SshAuth::Method::Password: return with_password(session, ssh, held, limit);
    case SshAuth::Method::Key: return with_key_file(session, ssh, held, limit);
    case SshAuth::Method::Agent: return with_agent(session, ssh, limit);
  }
  // Reached only when the method is none of the cases above; a new method needs its own case or it
  // fails here.
  return fail(CoreError::invalid_input("unknown SSH sign-in method"));
}

}  // namespace tavolk::ssh
