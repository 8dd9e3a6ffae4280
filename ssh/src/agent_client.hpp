// Our side of the SSH agent protocol (draft-miller-ssh-agent): listing the agent's
// identities, and a relay through which libssh asks for signatures one identity at a time.
//
// libssh 0.10 can only sign in with an agent by walking the agent's whole identity list
// itself, and it reports a refused signature as "Out of memory". The relay puts us back in
// control: libssh talks to our end of a socket pair, which lists exactly the one identity
// we are offering and passes sign requests on to the real agent, remembering why a
// signature was refused.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "step_limit.hpp"
#include "tavolk/core/result.hpp"
#include "unique_fd.hpp"

namespace tavolk::ssh {

struct AgentIdentity {
  std::string blob;  // the public key or certificate in wire format
  std::string comment;
};

// One client connection to an SSH agent on a Unix socket, made for one sign-in. Requests
// block until the agent answers, at most until the sign-in's deadline; one request at a time.
class AgentConnection {
 public:
  // Waits for an agent whose listen queue is full until the limit's deadline, then fails
  // with "the agent did not accept the connection within ..."; other failures carry the
  // system's text of the connect error.
  static Expected<AgentConnection, std::string> connect(const std::string& socket_path,
                                                        const StepLimit& limit);

  // The agent's identities in its own order, or a short English reason.
  Expected<std::vector<AgentIdentity>, std::string> list_identities();
  // Sends one message (type byte and body, without the length) and answers the reply the
  // same way; "no answer within ..." when the agent is silent past the deadline.
  Expected<std::string, std::string> exchange(std::string_view message);
  const StepLimit& limit() const { return limit_; }

 private:
  AgentConnection(UniqueFd fd, StepLimit limit) : fd_(std::move(fd)), limit_(limit) {}
  UniqueFd fd_;
  StepLimit limit_;
};

class AgentRelay {
 public:
  // Starts the relay thread in front of `agent`, which must outlive the relay.
  static Expected<std::unique_ptr<AgentRelay>, std::string> start(AgentConnection& agent);
  ~AgentRelay();
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;

  // The end to hand to ssh_set_agent_socket; the caller passes on its ownership.
  UniqueFd take_libssh_end() { return std::move(libssh_end_); }
  // The identity that the next identity listing shows, alone.
  void offer(const AgentIdentity& identity);
  // Why the agent did not sign since the last call, if it did not.
  std::optional<std::string> take_sign_failure();

 private:
  AgentRelay(AgentConnection& agent, UniqueFd relay_end, UniqueFd libssh_end, UniqueFd stop);
  void serve();
  void serve_requests();
  std::string answer(std::string_view request);

  AgentConnection& agent_;
  UniqueFd relay_end_;
  UniqueFd libssh_end_;
  UniqueFd stop_;  // eventfd that ends the relay thread
  std::mutex mutex_;
  AgentIdentity offered_;                    // guarded by mutex_
  std::optional<std::string> sign_failure_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavolk::ssh
