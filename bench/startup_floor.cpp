// The floor of the program's start-up: a bare GTK 3 + WebKitGTK 4.1 window that loads a
// one-line page from its own scheme, whose script makes one bridge call through a script
// message handler with reply, answered with the same {"ok":true,"value":…} envelope as the
// program's bridge. It sets up the web context the way the program's window does (its own
// data and cache folders under the XDG folders, document-viewer cache model), so the
// difference between the two is the program's own work.
//
// On the answer it writes "tavolk: answered initialize_settings" on standard error, as the
// program does with TAVOLK_TRACE_COMMANDS, and keeps running until it is ended.
//
//   tavolk_bench_startup_floor [--hardware-acceleration=never|always|on-demand] [--page=FILE]
//
// --page serves FILE (one self-contained page, scripts inline) instead of the blank page; the
// build makes bench/react-floor.html, a page that renders one React component and makes the
// call from its effect, as the interface does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBlankPage =
    "<!doctype html><html><body><script>"
    "window.webkit.messageHandlers.tavolk.postMessage(JSON.stringify({command:"
    "'initialize_settings',args:{}})).then((r)=>{document.body.textContent=JSON.parse(r).ok?"
    "'ready':'failed';});</script></body></html>";

// The page every request is answered with: the blank page, or the file of --page.
std::string page = kBlankPage;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), page.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  gchar* text = jsc_value_to_string(value);
  g_free(text);
  JSCValue* answer =
      jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":{}})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  std::fputs("tavolk: answered initialize_settings\n", stderr);
  std::fflush(stderr);
  return TRUE;
}

std::string under(const char* variable, const char* fallback, const char* leaf) {
  const char* base = std::getenv(variable);
  std::string path = base != nullptr ? base : std::string(g_get_home_dir()) + fallback;
  return path + "/tavolk-floor/" + leaf;
}

}  // namespace

int main(int argc, char** argv) {
  // -1: the library's default policy.
  int policy = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hardware-acceleration=never") {
      policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    } else if (arg == "--hardware-acceleration=always") {
      policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    } else if (arg == "--hardware-acceleration=on-demand") {
      policy = -1;
    } else if (arg.rfind("--page=", 0) == 0) {
      gchar* text = nullptr;
      gsize size = 0;
      if (!g_file_get_contents(arg.c_str() + 7, &text, &size, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", arg.c_str() + 7);
        return 2;
      }
      page.assign(text, size);
      g_free(text);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Without GL the program also turns off the DMA-BUF renderer; so does its floor.
  if (policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // The program's JavaScript warm-up threshold, so the floor runs pages as its window does.
  setenv("JSC_thresholdForJITAfterWarmUp", "10000", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  const std::string data = under("XDG_DATA_HOME", "/.local/share", "web");
  const std::string cache = under("XDG_CACHE_HOME", "/.cache", "web");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavolk",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tavolk", G_CALLBACK(on_message),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (policy >= 0) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view), static_cast<WebKitHardwareAccelerationPolicy>(policy));
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);  // the program's own size
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "floor://localhost/index.html");
  gtk_main();
  return 0;
}
