// tavolk-test-host: the real back end without a window, for the end-to-end suite and
// scripted checks. Never installed or shipped.
//
//   tavolk-test-host --profile-dir DIR [--downloads-dir DIR] [--secrets memory|system]
//                    [--assets DIR] [--telemetry-endpoint https://HOST:PORT/v1/reports]
//
// When ready it prints exactly one line, "http://127.0.0.1:PORT/?token=TOKEN", and flushes.
// It listens on 127.0.0.1 only. Every route but the interface's files needs the token:
//   POST /__invoke/<command>   header X-Tavolk-Token, JSON arguments as the body:
//                              {"ok": value} or {"err": error value}
//   GET  /__events?token=T     the host events as server-sent events (event: NAME,
//                              data: JSON)
//   POST /__tray/select/<id>   emits tray:select-connection with <id>
//   POST /__tray/new           emits tray:new-connection
//   POST /__updater/offer/<v>  the scripted updater's next check finds version <v>
//   GET  /__updater/log        what the scripted updater did, as a JSON array of texts
// A missing or wrong token answers 403 and runs nothing. Every other GET serves the
// interface: the embedded table, or the files of --assets DIR.
//
// TAVOLK_TEST_FAKE_ENGINE=1 registers the fake engine for "mongodb" (backend.hpp).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "backend.hpp"
#include "event_hub.hpp"
#include "host_commands.hpp"
#include "process_memory.hpp"
#include "shell/tray_menu.hpp"
#include "tavolk/app/assets.hpp"
#include "tavolk/app/dispatcher.hpp"
#include "tavolk/core/json/write.hpp"

namespace {

using namespace tavolk;
using testing::host::Backend;
using testing::host::BackendOptions;
using testing::host::EventHub;

constexpr const char* kUsage =
    "usage: tavolk-test-host --profile-dir DIR [--downloads-dir DIR] "
    "[--secrets memory|system] [--assets DIR] [--telemetry-endpoint URL]\n";

// Command threads block for as long as their command runs and every event stream holds one
// for its whole life, so the pool is larger than httplib's default.
constexpr std::size_t kServerThreads = 64;
// An idle event stream sends a comment this often, which also notices a page that went away.
constexpr std::chrono::seconds kEventKeepAlive{15};

struct Options {
  BackendOptions backend;
  std::optional<std::filesystem::path> assets;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_profile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--profile-dir") {
      options.backend.profile_dir = std::filesystem::absolute(value);
      have_profile = true;
    } else if (flag == "--downloads-dir") {
      options.backend.downloads_dir = std::filesystem::absolute(value);
    } else if (flag == "--secrets" && (value == "memory" || value == "system")) {
      options.backend.system_secrets = value == "system";
    } else if (flag == "--telemetry-endpoint") {
      options.backend.telemetry_endpoint = value;
    } else if (flag == "--assets") {
      options.assets = std::filesystem::absolute(value);
    } else {
      return std::nullopt;
    }
  }
  if (!have_profile) return std::nullopt;
  const char* fake = std::getenv("TAVOLK_TEST_FAKE_ENGINE");
  options.backend.fake_engine = fake != nullptr && std::string_view(fake) == "1";
  return options;
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("tavolk-test-host: no random source for the token\n", stderr);
    std::exit(1);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool token_matches(const std::string& expected, const std::string& given) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden\n", "text/plain");
}

// {"ok":…} or {"err":…}, the answer's text put in as written.
std::string envelope(app::CommandOutcome outcome) {
  const bool ok = outcome.ok;
  return std::move(outcome).wrapped_json_text(ok ? R"({"ok":)" : R"({"err":)", "}");
}

std::string content_type_of(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".html") return "text/html";
  if (extension == ".js" || extension == ".mjs") return "text/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".json" || extension == ".map") return "application/json";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".woff2") return "font/woff2";
  if (extension == ".woff") return "font/woff";
  if (extension == ".txt") return "text/plain";
  return "application/octet-stream";
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The interface's files from a folder, by the embedded table's rules: the path, the path and
// ".html", the path and "/index.html", else the page. Paths leaving the folder get the page.
void serve_folder(const std::filesystem::path& root, const std::string& request_path,
                  httplib::Response& res) {
  std::string path = request_path;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") path = "/index.html";
  const std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
  const bool inside = !relative.empty() && *relative.begin() != "..";
  std::vector<std::filesystem::path> candidates;
  if (inside) {
    candidates = {root / relative, root / (relative.string() + ".html"),
                  root / relative / "index.html"};
  }
  candidates.push_back(root / "index.html");
  for (const auto& candidate : candidates) {
    auto body = read_regular_file(candidate);
    if (!body) continue;
    const std::string type = content_type_of(candidate);
    if (type == "text/html") {
      res.set_header("Content-Security-Policy", std::string(app::content_security_policy()));
    }
    res.set_content(std::move(*body), type);
    return;
  }
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

void serve_table(const std::string& request_path, httplib::Response& res) {
  auto asset = app::resolve_asset_request(request_path);
  if (!asset) {
    res.status = 404;
    res.set_content("The interface was not built into this test host\n", "text/plain");
    return;
  }
  if (asset->content_policy) res.set_header("Content-Security-Policy", *asset->content_policy);
  res.set_content(std::move(asset->body), asset->content_type);
}

// True for a call whose body is longer than any command takes (by its announced length).
bool over_call_limit(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && std::strtoull(length.c_str(), nullptr, 10) > app::kCallTextLimit;
}

}  // namespace

int main(int argc, char** argv) {
  app::bound_heap_arenas();  // as the program does, before the first thread starts
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  Backend backend(options->backend);
  if (auto opened = backend.open(); !opened) {
    std::fprintf(stderr, "tavolk-test-host: %s\n", opened.error().c_str());
    return 1;
  }
  EventHub events;
  testing::host::HostCommands host_commands(backend, events);
  const std::string token = random_token();

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // As the window does, a call over the limit is refused before it is parsed; the server does
  // not even read it (413, answered by the error handler below).
  server.set_payload_max_length(app::kCallTextLimit);

  server.Post(R"(/__invoke/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(token, req.get_header_value("X-Tavolk-Token"))) return forbid(res);
    const std::string command = httplib::detail::decode_url(req.matches[1].str(), false);
    json::Value args{json::Object{}};
    if (!req.body.empty()) {
      auto parsed = json::parse(req.body);
      if (!parsed) {
        res.status = 400;
        res.set_content(
            envelope(app::CommandOutcome::failure("The host received a malformed call")),
            "application/json");
        return;
      }
      args = std::move(*parsed);
    }
    app::CommandOutcome outcome;
    if (command.find('|') != std::string::npos) {
      outcome = host_commands.invoke(command, args);
    } else {
      auto promise = std::make_shared<std::promise<app::CommandOutcome>>();
      auto replied = promise->get_future();
      const bool handled = app::invoke_handler(
          backend.state(), command, std::move(args),
          [promise](app::CommandOutcome reply) { promise->set_value(std::move(reply)); });
      outcome = handled ? replied.get()
                        : app::CommandOutcome::failure(app::unknown_command_message(command));
    }
    res.set_header("Cache-Control", "no-store");
    // The body is taken, not copied (set_content copies): a console answer of megabytes
    // stays the one buffer it was written in.
    res.body = envelope(std::move(outcome));
    res.set_header("Content-Type", "application/json");
    // As the program's window does after a large answer: the answer's transient blocks are
    // freed with the outcome, and their pages given back.
    if (res.body.size() >= app::kTrimAfterAnswerBytes) {
      outcome = app::CommandOutcome();
      app::give_back_free_heap();
    }
  });

  // The server refuses some calls before a handler runs: a form-encoded body over its form
  // limit (413), a body it cannot read. A call is answered with {"err":…} like any other
  // bad call, never with an empty error page.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/__invoke/", 0) != 0 || !res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string text = res.status != 413 ? "The host received a malformed call"
                                 : over_call_limit(req)
                                     ? std::string(app::kCallTooLargeMessage)
                                     : "The host received a call too large to read";
        res.set_content(envelope(app::CommandOutcome::failure(text)), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.Get("/__events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(token, req.get_param_value("token"))) return forbid(res);
    auto subscriber = events.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber, first = true](std::size_t, httplib::DataSink& sink) mutable {
          std::string text = first ? std::string(": connected\n\n") : std::string();
          first = false;
          if (text.empty()) text = subscriber->take(kEventKeepAlive);
          if (text.empty()) text = ": keep-alive\n\n";
          return sink.write(text.data(), text.size()) && sink.is_writable();
        },
        [&events, subscriber](bool) { events.unsubscribe(subscriber); });
  });

  server.Post(R"(/__tray/select/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(token, req.get_header_value("X-Tavolk-Token"))) return forbid(res);
    const std::string id = httplib::detail::decode_url(req.matches[1].str(), false);
    events.emit(std::string(app::kTraySelectConnectionEvent), json::Value(id));
    res.status = 204;
  });
  server.Post("/__tray/new", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(token, req.get_header_value("X-Tavolk-Token"))) return forbid(res);
    events.emit(std::string(app::kTrayNewConnectionEvent), json::Value(nullptr));
    res.status = 204;
  });

  server.Post(R"(/__updater/offer/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(token, req.get_header_value("X-Tavolk-Token"))) return forbid(res);
    host_commands.offer_update(httplib::detail::decode_url(req.matches[1].str(), false));
    res.status = 204;
  });
  server.Get("/__updater/log", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_matches(token, req.get_header_value("X-Tavolk-Token"))) return forbid(res);
    res.set_content(json::write(host_commands.updater_log()), "application/json");
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__", 0) == 0) {
      res.status = 404;
      return;
    }
    if (options->assets) return serve_folder(*options->assets, req.path, res);
    serve_table(req.path, res);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::fputs("tavolk-test-host: could not listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::cout << "http://127.0.0.1:" << port << "/?token=" << token << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
