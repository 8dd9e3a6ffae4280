#include "shell/window.hpp"

#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "process_memory.hpp"
#include "shell/host_commands.hpp"
#include "tavolk/app/assets.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk::app {
namespace {

constexpr const char* kMessageHandler = "tavolk";
constexpr std::string_view kPageAddress = "tavolk://localhost/index.html";

// Defines window.__TAVOLK_HOST__ before any page script runs. Calls go out as JSON text
// through the script message handler with reply; the answer comes back as JSON text
// {"ok":true,"value":…} or {"ok":false,"error":…}, and a failure rejects with the error
// value itself (a CommandError object or a plain text). Events arrive through __emit,
// which the host calls with evaluate_javascript.
constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tavolk;
  const listeners = new Map();
  let nextListener = 1;
  const host = {
    invoke(command, args) {
      const message = JSON.stringify({ command: String(command), args: args ?? {} });
      return channel.postMessage(message).then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
  };
  Object.defineProperty(host, "__emit", {
    value(event, payload) {
      for (const listener of [...listeners.values()]) {
        if (listener.event !== event) continue;
        try {
          listener.handler(payload);
        } catch (error) {
          console.error("Listener of", event, "failed:", error);
        }
      }
    },
  });
  Object.freeze(host);
  Object.defineProperty(window, "__TAVOLK_HOST__", { value: host, enumerable: false });
})();)JS";

bool trace_commands() {
  static const bool enabled = std::getenv("TAVOLK_TRACE_COMMANDS") != nullptr;
  return enabled;
}

// {"ok":true,"value":…} or {"ok":false,"error":…}, the answer's text put in as written.
std::string envelope(CommandOutcome outcome) {
  const bool ok = outcome.ok;
  return std::move(outcome).wrapped_json_text(
      ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)", "}");
}

// ---- The app scheme -----------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The interface's files are decompressed in bursts while the page loads, and a large answer
// frees its many blocks once sent; once that has been quiet for a moment, the heap gives the
// freed pages back to the system.
void trim_after_burst() {
  static guint pending = 0;
  if (pending != 0) g_source_remove(pending);
  pending = g_timeout_add(
      200,
      [](gpointer) -> gboolean {
        pending = 0;
        give_back_free_heap();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  trim_after_burst();
  // Only tavolk://localhost/... is ours; any other host of the scheme names nothing.
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin(uri)) {
    finish_with_error(request, "Unknown address");
    return;
  }
  auto asset = resolve_asset_request(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    finish_with_error(request, "The interface is missing from this build");
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  // The header list replaces the response's headers, so it repeats the content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->content_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The web view's own folders: the local storage holds the interface's state, console drafts
// among it, which the profile keeps to its owner; WebKit would create them by the umask. A
// folder that cannot be made private is left to WebKit, which the window needs either way.
void make_private_folder(const std::filesystem::path& folder) {
  auto opened = ProfileDir::open(folder);
  if (!opened) {
    std::fprintf(stderr, "The web view's folder is not private: %s\n",
                 core_error_display(opened.error()).c_str());
  }
}

// ---- Links that leave the window ----------------------------------------------------------

void open_externally(const std::string& uri) {
  if (!HostPermissions::check_open_url(uri)) return;
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  return uri.starts_with(kAppOrigin) &&
         (uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/');
}

struct MainWindow::Signals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    // The reply and its script context stay referenced until the answer is sent, which
    // may be long after this handler has returned.
    webkit_script_message_reply_ref(reply);
    auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
    auto holder =
        std::shared_ptr<WebKitScriptMessageReply>(reply, [context](WebKitScriptMessageReply* r) {
          webkit_script_message_reply_unref(r);
          g_object_unref(context);
        });
    self->handle_message(text, [holder, context](const std::string& answer) {
      JSCValue* result = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(holder.get(), result);
      g_object_unref(result);
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const guint button = webkit_navigation_action_get_mouse_button(action);
    const bool link_click =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool meta_or_alt = (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
    const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // target="_blank" clicked with the primary button: the desktop's browser opens it.
      // A page script opening windows by itself gets nothing.
      if (link_click && button == 1 && !meta_or_alt) open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (link_click && ctrl_or_shift && !meta_or_alt && !is_app_origin(uri)) {
      open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!is_app_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;  // the interface draws its own menus
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->options_.on_closed) self->options_.on_closed();
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer) {
    // The page's renderer crashed or ran out of memory; start it again rather than leave an
    // empty window.
    std::fputs("The interface's web process ended unexpectedly; reloading it.\n", stderr);
    webkit_web_view_load_uri(view, std::string(kPageAddress).c_str());
  }
};

MainWindow::MainWindow(Options options) : options_(std::move(options)) {
  make_private_folder(options_.data_dir);
  make_private_folder(options_.cache_dir);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(),
                                      "base-cache-directory", options_.cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_asset,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* const allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tavolk",
                   G_CALLBACK(Signals::on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The interface is flat boxes, text and small charts, which the CPU draws as fast as a GPU
  // would; without GL the web process skips the EGL set-up and the driver's memory (over
  // 100 MB across the processes with Mesa's software driver).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Signals::on_context_menu), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(Signals::on_permission_request), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::on_web_process_terminated),
                   this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.settings.title.c_str());
  gtk_window_set_default_size(window_, options_.settings.width, options_.settings.height);
  GdkGeometry limits{};
  limits.min_width = options_.settings.min_width;
  limits.min_height = options_.settings.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::on_destroy), this);

  gboolean prefers_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefers_dark,
               nullptr);
  system_prefers_dark_ = prefers_dark != FALSE;
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::set_host_commands(HostCommands* host_commands) {
  host_commands_ = host_commands;
}

void MainWindow::set_command_bridge(CommandBridge* bridge) {
  bridge_ = bridge;
}

void MainWindow::show_and_load() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, std::string(kPageAddress).c_str());
}

void MainWindow::show_main_window() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::set_theme(const std::optional<std::string>& theme) {
  const bool dark = theme ? *theme == "dark" : system_prefers_dark_.value_or(false);
  // Setting the property, even to its current value, makes GTK load its theme again and the
  // page restyle; the interface asks for its theme at every start, mostly the one in place.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

bool MainWindow::showing_our_origin() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_app_origin(uri);
}

void MainWindow::emit(const std::string& event, const json::Value& payload) {
  std::string script = "window.__TAVOLK_HOST__ && window.__TAVOLK_HOST__.__emit(";
  json::append_quoted(script, event);
  script += ",";
  script += json::write(payload);
  script += ");";
  run_on_main_thread([this, script = std::move(script)] {
    if (!showing_our_origin()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void MainWindow::handle_message(const std::string& text,
                                std::function<void(const std::string&)> send) {
  // The answer goes out exactly once, on the main thread, whoever settles the call.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto reply = [send = std::move(send), settled](CommandOutcome outcome) {
    if (settled->exchange(true)) return;
    run_on_main_thread([send, text = envelope(std::move(outcome))] {
      send(text);
      // The answer's transient blocks are freed by now, its text with this task.
      if (text.size() >= kTrimAfterAnswerBytes) trim_after_burst();
    });
  };

  if (text.size() > kCallTextLimit) {
    reply(CommandOutcome::failure(std::string(kCallTooLargeMessage)));
    return;
  }
  auto message = json::parse(text);
  const json::Value* command = message ? message->find("command") : nullptr;
  const json::Value* args = message ? message->find("args") : nullptr;
  if (command == nullptr || !command->is_string() || args == nullptr) {
    reply(CommandOutcome::failure("The host received a malformed call"));
    return;
  }
  const std::string name(command->as_string());
  const CallOrigin origin{options_.settings.label, showing_our_origin()};
  if (trace_commands()) std::fprintf(stderr, "tavolk: call %s\n", name.c_str());
  auto traced = [reply, name](CommandOutcome outcome) {
    if (trace_commands()) {
      std::fprintf(stderr, "tavolk: %s %s\n", outcome.ok ? "answered" : "failed", name.c_str());
    }
    reply(std::move(outcome));
  };

  if (name.find('|') != std::string::npos) {
    auto admitted = options_.permissions->admit(name, origin);
    if (!admitted) {
      traced(CommandOutcome::failure(std::move(admitted).error()));
      return;
    }
    if (host_commands_ == nullptr) {
      traced(CommandOutcome::failure("The application is not ready to answer commands"));
      return;
    }
    host_commands_->invoke(name, *args, std::move(traced));
    return;
  }
  // The program's own commands: only the application's own page may send them.
  if (!origin.local || bridge_ == nullptr) {
    traced(CommandOutcome::failure(json::Value(json::Object{
        {"message", "The application is not ready to answer commands"}, {"host_key", nullptr}})));
    return;
  }
  bridge_->invoke(name, *args, std::move(traced));
}

}  // namespace tavolk::app
