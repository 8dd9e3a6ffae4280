#include "tavolk/testing/fake_http_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavolk::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

CapturedRequest capture(const httplib::Request& request) {
  CapturedRequest out;
  out.method = request.method;
  out.path = request.path;
  if (auto at = request.target.find('?'); at != std::string::npos)
    out.query = request.target.substr(at + 1);
  for (const auto& [name, value] : request.headers) {
    // httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    out.headers.emplace_back(name, value);
  }
  out.body = request.body;
  return out;
}

}  // namespace

std::string CapturedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

bool CapturedRequest::has_header(std::string_view name) const {
  for (const auto& header : headers)
    if (same_name(header.first, name)) return true;
  return false;
}

struct FakeHttpServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<CapturedRequest> requests;

  // Waits `time`, or until the server stops; false when it stops.
  bool wait(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    return !stopping_changed.wait_for(lock, time, [&] { return stopping; });
  }
  void wait_for_stop() {
    std::unique_lock lock(mutex);
    stopping_changed.wait(lock, [&] { return stopping; });
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    CapturedRequest captured = capture(request);
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(captured);
      auto found = routes.find({captured.method, captured.path});
      if (found != routes.end()) handler = found->second;
    }
    if (!handler) {
      response.status = 404;
      return;
    }
    FakeAnswer answer = handler(captured);
    if (answer.delay.count() > 0 && !wait(answer.delay)) return;
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    const bool plain = !answer.chunked && !answer.close_after && !answer.stall;
    if (plain) {
      response.set_content(answer.body, answer.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(answer.body));
    const std::size_t first = std::min(answer.close_after.value_or(body->size()), body->size());
    // Sends the first part, then stalls, closes or finishes as the answer says. httplib
    // calls it again with the offset reached until it returns false (the connection is
    // dropped) or, chunked, the sink is done.
    auto provide = [this, body, first, stall = answer.stall, close = answer.close_after.has_value(),
                    chunked = answer.chunked](std::size_t offset, httplib::DataSink& sink) {
      if (offset < first) return sink.write(body->data() + offset, first - offset);
      if (stall) wait_for_stop();
      if (stall || close) return false;
      if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
      if (chunked) sink.done();
      return true;
    };
    if (answer.chunked) {
      response.set_chunked_content_provider(answer.content_type, provide);
    } else {
      response.set_content_provider(
          body->size(), answer.content_type,
          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provide(offset, sink);
          });
    }
  }
};

FakeHttpServer::FakeHttpServer(const std::string& address) : state_(std::make_shared<State>()) {
  state_->server = std::make_unique<httplib::Server>();
  start(address);
}

FakeHttpServer::FakeHttpServer(const TestCertificates& certificates, Certificate certificate,
                               const std::string& address)
    : state_(std::make_shared<State>()), tls_(true) {
  const bool right = certificate == Certificate::RightName;
  state_->server = std::make_unique<httplib::SSLServer>(
      (right ? certificates.cert_file : certificates.other_name_cert_file).c_str(),
      (right ? certificates.key_file : certificates.other_name_key_file).c_str());
  if (!state_->server->is_valid()) throw std::runtime_error("the fake HTTPS server has no key");
  start(address);
}

void FakeHttpServer::start(const std::string& address) {
  address_ = address;
  State* state = state_.get();
  auto handler = [state](const httplib::Request& request, httplib::Response& response) {
    state->serve(request, response);
  };
  state->server->Get(".*", handler);
  state->server->Post(".*", handler);
  state->server->Put(".*", handler);
  state->server->Delete(".*", handler);
  state->server->Patch(".*", handler);
  state->server->Options(".*", handler);
  int port = state->server->bind_to_any_port(address);
  if (port <= 0) throw std::runtime_error("the fake HTTP server could not bind " + address);
  port_ = static_cast<std::uint16_t>(port);
  state->thread = std::thread([state] { state->server->listen_after_bind(); });
  while (!state->server->is_running()) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_changed.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeHttpServer::route(const std::string& method, const std::string& path, FakeAnswer answer) {
  route(method, path, [answer = std::move(answer)](const CapturedRequest&) { return answer; });
}

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{method, path}] = std::move(handler);
}

std::string FakeHttpServer::url(const std::string& path, const std::string& host) const {
  std::string name = host;
  if (name.empty())
    name = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return std::string(tls_ ? "https" : "http") + "://" + name + ":" + std::to_string(port_) + path;
}

std::vector<CapturedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// ---- ProxyTrap ----

struct ProxyTrap::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

ProxyTrap::ProxyTrap() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (state->listener < 0 ||
      ::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener, 16) != 0)
    throw std::runtime_error("the proxy trap could not listen");
  socklen_t length = sizeof address;
  ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length);
  state->port = ntohs(address.sin_port);
  state->thread = std::thread([state] {
    for (;;) {
      int fd = ::accept(state->listener, nullptr, nullptr);
      if (state->stopping.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      state->connections.fetch_add(1);
      ::close(fd);
    }
  });
}

ProxyTrap::~ProxyTrap() {
  state_->stopping.store(true);
  // Wakes the blocked accept on Linux.
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->thread.join();
  ::close(state_->listener);
}

std::string ProxyTrap::address() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::size_t ProxyTrap::connections() const {
  return state_->connections.load();
}

ProxyEnvironment::ProxyEnvironment(const std::string& proxy) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const char* name : names) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (std::string_view(name).find("no_") == 0 || std::string_view(name).find("NO_") == 0)
      ::unsetenv(name);
    else
      ::setenv(name, proxy.c_str(), 1);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace tavolk::testing
