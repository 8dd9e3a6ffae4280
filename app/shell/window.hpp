// The main window: a GTK 3 window holding one WebKitGTK web view that shows the embedded
// interface.
//
// - The interface is served from the custom scheme "tavolk" (origin tavolk://localhost),
//   registered as secure and CORS-enabled; every answer comes from the embedded asset table
//   with its content type, and pages carry the Content-Security-Policy header.
// - Before any page script runs, a user script defines window.__TAVOLK_HOST__ (invoke,
//   listen, unlisten) over the script message handler "tavolk" with reply. Messages are
//   accepted only while the view shows our origin; the user script is injected only into
//   the top frame of our origin.
// - Navigation to any other origin is refused. A link the user opens in a new window
//   (target "_blank" with the primary button, or any link with Ctrl or Shift) goes to the
//   desktop's default handler instead when its address is http(s), mailto or tel.
// - Website data (local storage) persists in `data_dir`, caches go to `cache_dir`; both
//   folders are made (or narrowed to) mode 0700. The native context menu is off; permission
//   requests of the page are denied.
//
// Thread safety: construct and use on the GTK main thread, except `emit`, which may be
// called from any thread.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "configuration.hpp"
#include "shell/command_bridge.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tavolk::app {

inline constexpr std::string_view kAppScheme = "tavolk";
inline constexpr std::string_view kAppOrigin = "tavolk://localhost";

class HostCommands;

class MainWindow final : public EventEmitter {
 public:
  struct Options {
    WindowSettings settings;
    std::filesystem::path data_dir;   // persistent website data
    std::filesystem::path cache_dir;  // website caches
    const HostPermissions* permissions = nullptr;
    // Called on the main thread when the window has been closed.
    std::function<void()> on_closed;
  };

  explicit MainWindow(Options options);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The receivers of the two kinds of calls; until one is set, its calls are refused.
  void set_host_commands(HostCommands* host_commands);
  void set_command_bridge(CommandBridge* bridge);

  // Shows the window and starts loading the interface page.
  void show_and_load();
  // Takes the window out of the minimized state, shows it and gives it the focus.
  void show_main_window();
  // "light", "dark", or nullopt to follow the system.
  void set_theme(const std::optional<std::string>& theme);

  void emit(const std::string& event, const json::Value& payload) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  struct Signals;
  void handle_message(const std::string& text, std::function<void(const std::string&)> send);
  bool showing_our_origin() const;

  Options options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  HostCommands* host_commands_ = nullptr;
  CommandBridge* bridge_ = nullptr;
  std::optional<bool> system_prefers_dark_;
};

// Whether `uri` belongs to the application's own origin (tavolk://localhost/...).
bool is_app_origin(std::string_view uri);

}  // namespace tavolk::app
