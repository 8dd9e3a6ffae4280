#include "tavolk/testing/stalled_ssh_server.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace tavolk::testing {

namespace {

// Waits until the server is being destroyed or the client went away.
void hold_open(int fd, const LoopbackListener& listener) {
  while (!listener.stopping()) {
    pollfd waiting{fd, POLLRDHUP, 0};
    if (::poll(&waiting, 1, 20) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

// A fresh Ed25519 key; null when libssh could not make one.
ssh_key host_key() {
  ssh_init();
  ssh_key key = nullptr;
  return ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) == SSH_OK ? key : nullptr;
}

// "ssh-ed25519 BASE64", or "" without a key.
std::string public_text(ssh_key key) {
  char* base64 = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return "";
  std::string text = std::string("ssh-ed25519 ") + base64;
  ssh_string_free_char(base64);
  return text;
}

}  // namespace

void StalledSshServer::FreeKey::operator()(ssh_key_struct* key) const {
  ssh_key_free(key);
}

StalledSshServer::StalledSshServer(StallAt at)
    : at_(at),
      private_key_(host_key()),
      host_key_(public_text(private_key_.get())),
      // libssh closes the descriptor it serves: it gets a copy, and the listener's own stays
      // open until the end.
      listener_([this](int fd, int) { serve(::dup(fd)); }) {}

std::string StalledSshServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port()) + " " + host_key_ + "\n";
}

void StalledSshServer::serve(int fd) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  auto finish = [&] {
    if (session != nullptr) ssh_free(session);
    if (bind != nullptr) ssh_bind_free(bind);
  };
  // The bind takes the copy it is given; each connection has a bind of its own.
  if (bind == nullptr || session == nullptr ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(private_key_.get())) !=
          SSH_OK ||
      ssh_bind_accept_fd(bind, session, fd) != SSH_OK ||
      ssh_handle_key_exchange(session) != SSH_OK) {
    finish();
    return;
  }
  ++key_exchanges_;
  if (at_ == StallAt::Channel) {
    // Answers the service request and any password, then goes quiet at the channel request.
    while (!listener_.stopping()) {
      ssh_message message = ssh_message_get(session);
      if (message == nullptr) break;
      int type = ssh_message_type(message);
      if (type == SSH_REQUEST_SERVICE) {
        ssh_message_service_reply_success(message);
      } else if (type == SSH_REQUEST_AUTH &&
                 ssh_message_subtype(message) == SSH_AUTH_METHOD_PASSWORD) {
        ssh_message_auth_reply_success(message, 0);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN) {
        ssh_message_free(message);
        break;
      } else {
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
    }
  }
  hold_open(fd, listener_);
  finish();
}

}  // namespace tavolk::testing
