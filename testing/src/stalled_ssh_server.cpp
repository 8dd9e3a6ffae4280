#include "tavolk/testing/stalled_ssh_server.hpp"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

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

// One forwarded channel and its connection to the target.
struct Forwarded {
  ssh_channel channel = nullptr;
  int target = -1;
  std::size_t taken = 0;  // bytes read from the channel
  std::string to_client;  // read from the target, not yet written into the channel
  bool client_eof = false;
  bool target_eof = false;
};

struct Forwarding {
  std::vector<std::unique_ptr<Forwarded>> channels;
  const std::atomic<bool>* ignoring_opens = nullptr;
};

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(std::uint16_t(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// Signs any password in and accepts "direct-tcpip" channels whose target port takes a
// connection on 127.0.0.1; everything else gets libssh's default answer (1).
int on_message(ssh_session, ssh_message message, void* data) {
  auto& forwarding = *static_cast<Forwarding*>(data);
  switch (ssh_message_type(message)) {
    case SSH_REQUEST_SERVICE: ssh_message_service_reply_success(message); return 0;
    case SSH_REQUEST_AUTH:
      if (ssh_message_subtype(message) != SSH_AUTH_METHOD_PASSWORD) return 1;
      ssh_message_auth_reply_success(message, 0);
      return 0;
    case SSH_REQUEST_CHANNEL_OPEN: {
      if (ssh_message_subtype(message) != SSH_CHANNEL_DIRECT_TCPIP) return 1;
      if (*forwarding.ignoring_opens) return 0;  // dropped without an answer
      int target = connect_loopback(ssh_message_channel_request_open_destination_port(message));
      if (target < 0) return 1;
      ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
      if (channel == nullptr) {
        ::close(target);
        return 1;
      }
      auto forwarded = std::make_unique<Forwarded>();
      forwarded->channel = channel;
      forwarded->target = target;
      forwarding.channels.push_back(std::move(forwarded));
      return 0;
    }
    default: return 1;
  }
}

}  // namespace

void StalledSshServer::forward(ssh_session session) {
  Forwarding forwarding;
  forwarding.ignoring_opens = &ignoring_opens_;
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
  // Before the key exchange: the client's first requests may arrive with its last packets,
  // and a message taken in before the callback is set would wait in libssh's queue unseen.
  ssh_set_message_callback(session, on_message, &forwarding);
  if (ssh_handle_key_exchange(session) != SSH_OK) return;
  ++key_exchanges_;
  ssh_set_blocking(session, 0);
  ssh_event event = ssh_event_new();
  if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK) {
    if (event != nullptr) ssh_event_free(event);
    return;
  }
  char buffer[16384];
  while (!listener_.stopping()) {
    // Keeps taking packets (keep-alives, window messages, data within the window): only the
    // reads below stop.
    if (ssh_event_dopoll(event, 5) == SSH_ERROR || !ssh_is_connected(session)) break;
    // libssh takes in packets during a channel's read or write, and a channel-open among them
    // adds to the list: the entries are reached by index, each through its own stable pointer.
    for (std::size_t i = 0; i < forwarding.channels.size(); ++i) {
      Forwarded* f = forwarding.channels[i].get();
      if (f->channel == nullptr) continue;
      if (ssh_channel_is_closed(f->channel)) {
        ::close(f->target);
        ssh_channel_free(f->channel);
        f->channel = nullptr;
        continue;
      }
      if (!f->client_eof && f->taken < kForwardedBytesRead) {
        std::uint32_t want = std::uint32_t(std::min(sizeof buffer, kForwardedBytesRead - f->taken));
        int n = ssh_channel_read_nonblocking(f->channel, buffer, want, 0);
        if (n > 0) {
          f->taken += std::size_t(n);
          if (f->taken == kForwardedBytesRead) ++stalled_channels_;
          if (!send_all(f->target, buffer, std::size_t(n))) f->client_eof = true;
        } else if (n == SSH_EOF || n == SSH_ERROR) {
          ::shutdown(f->target, SHUT_WR);
          f->client_eof = true;
        }
      }
      if (!f->target_eof && f->to_client.empty()) {
        ssize_t n = ::recv(f->target, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          f->to_client.assign(buffer, std::size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          f->target_eof = true;
          ssh_channel_send_eof(f->channel);
        }
      }
      if (!f->to_client.empty()) {
        int n =
            ssh_channel_write(f->channel, f->to_client.data(), std::uint32_t(f->to_client.size()));
        if (n > 0) f->to_client.erase(0, std::size_t(n));
      }
    }
  }
  for (auto& f : forwarding.channels) {
    if (f->channel == nullptr) continue;
    ::close(f->target);
    ssh_channel_free(f->channel);
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
}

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
      ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    finish();
    return;
  }
  if (at_ == StallAt::ForwardedData) {
    forward(session);
    finish();
    return;
  }
  if (ssh_handle_key_exchange(session) != SSH_OK) {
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
