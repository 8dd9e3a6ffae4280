#include "tavolk/testing/stalled_ssh_server.hpp"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavolk::testing {

namespace {

// Waits until the server is being destroyed or the client went away.
void hold_open(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd waiting{fd, POLLRDHUP, 0};
    if (::poll(&waiting, 1, 20) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

}  // namespace

StalledSshServer::StalledSshServer(StallAt at) : at_(at) {
  ssh_init();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return;
  private_key_ = key;
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return;
  host_key_ = std::string("ssh-ed25519 ") + base64;
  ssh_string_free_char(base64);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StalledSshServer::~StalledSshServer() {
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes a connection thread blocked in libssh; libssh closes the socket itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  if (listener_ >= 0) ::close(listener_);
  if (private_key_ != nullptr) ssh_key_free(private_key_);
}

std::string StalledSshServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_ + "\n";
}

void StalledSshServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void StalledSshServer::serve(int fd) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  // Freeing the session closes the socket: it leaves the list first, so the destructor never
  // shuts down a number the system has handed out again.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      std::erase(connections_, fd);
    }
    if (session != nullptr) ssh_free(session);
    if (bind != nullptr) ssh_bind_free(bind);
  };
  // The bind takes the copy it is given; each connection has a bind of its own.
  if (bind == nullptr || session == nullptr ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(private_key_)) !=
          SSH_OK ||
      ssh_bind_accept_fd(bind, session, fd) != SSH_OK ||
      ssh_handle_key_exchange(session) != SSH_OK) {
    finish();
    return;
  }
  ++key_exchanges_;
  if (at_ == StallAt::Channel) {
    // Answers the service request and any password, then goes quiet at the channel request.
    while (!stopping_) {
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
  hold_open(fd, stopping_);
  finish();
}

}  // namespace tavolk::testing
