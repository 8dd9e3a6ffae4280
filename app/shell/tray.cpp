#include "shell/tray.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/command_bridge.hpp"
#include "shell/icons.hpp"
#include "shell/tray_menu.hpp"
#include "tavolk/core/dynamic_library.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk::app {

namespace {

// The indicator library is opened when the tray is made instead of being linked: with the
// four menu libraries it brings, it would lengthen the program's load, ahead of the window;
// opened from setup, it loads while the web process starts.
struct IndicatorLibrary {
  decltype(&::app_indicator_new_with_path) new_with_path;
  decltype(&::app_indicator_set_title) set_title;
  decltype(&::app_indicator_set_status) set_status;
  decltype(&::app_indicator_set_menu) set_menu;
};

// The library's functions, or the reason it cannot be used. Opened once.
Expected<const IndicatorLibrary*, std::string> indicator_library() {
  static const Expected<const IndicatorLibrary*, std::string> opened =
      []() -> Expected<const IndicatorLibrary*, std::string> {
    static DynamicLibrary library("libayatana-appindicator3.so.1", "the indicator library");
    static IndicatorLibrary functions{};
    library.bind(functions.new_with_path, "app_indicator_new_with_path");
    library.bind(functions.set_title, "app_indicator_set_title");
    library.bind(functions.set_status, "app_indicator_set_status");
    library.bind(functions.set_menu, "app_indicator_set_menu");
    if (!library.failure().empty()) return fail(library.failure());
    return &functions;
  }();
  return opened;
}

}  // namespace

struct Tray::Impl {
  const IndicatorLibrary* library = nullptr;
  std::filesystem::path icon_folder;
  Handler handler;
  // The connections of the latest menu, kept until the indicator is made.
  std::vector<ConnectionConfig> connections;
  AppIndicator* indicator = nullptr;
  guint watch = 0;  // the session bus watch for a StatusNotifierWatcher, while one is awaited
};

namespace {

constexpr const char* kIconName = "tavolk-tray";

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "tavolk-id"));
  if (id != nullptr && impl->handler) impl->handler(*id);
}

GtkWidget* build_menu(std::span<const ConnectionConfig> connections, Tray::Impl* impl) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuEntry& entry : tray_menu_model(connections)) {
    GtkWidget* widget = nullptr;
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      if (entry.accelerator == "CmdOrCtrl+Q") {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), GDK_KEY_q, GDK_CONTROL_MASK);
      }
      g_object_set_data_full(G_OBJECT(widget), "tavolk-id", new std::string(entry.id),
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), impl);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// An X11 notification area (XEmbed) shows the indicator's fallback icon.
bool x11_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
         None;
}

void make_indicator(Tray::Impl& impl) {
  if (impl.indicator != nullptr) return;
  AppIndicator* indicator = impl.library->new_with_path(
      "main", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl.icon_folder.c_str());
  if (indicator == nullptr) return;  // the window goes on without a tray
  impl.library->set_title(indicator, "Tavolk");
  impl.library->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl.library->set_menu(indicator, GTK_MENU(build_menu(impl.connections, &impl)));
  impl.indicator = indicator;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  g_bus_unwatch_name(impl->watch);
  impl->watch = 0;
  make_indicator(*impl);
}

}  // namespace

Expected<std::unique_ptr<Tray>, std::string> Tray::create(
    std::span<const ConnectionConfig> connections, Handler handler,
    const std::filesystem::path& icon_folder) {
  const std::filesystem::path icon = icon_folder / (std::string(kIconName) + ".png");
  // Renamed into place, never opened by its name: a link standing there is replaced, and the
  // file it names is left alone.
  const auto bytes = tray_icon_png();
  if (auto written = write_file_atomic(
          icon, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written) {
    return fail("Could not create the tray icon: " + core_error_display(written.error()));
  }
  auto library = indicator_library();
  if (!library) return fail("Could not create the tray icon: " + library.error());
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_shared<Impl>();
  Impl& impl = *tray->impl_;
  impl.library = *library;
  impl.icon_folder = icon_folder;
  impl.handler = std::move(handler);
  impl.connections.assign(connections.begin(), connections.end());
  // The indicator is made when there is a tray to show it: a StatusNotifierWatcher on the
  // session bus, now or later (a panel may start after the program), or an X11 notification
  // area. Without either it could only make a fallback icon that nothing shows, and its menu
  // and icon theme would hold about 4 MiB.
  if (x11_tray_present()) {
    make_indicator(impl);
  } else {
    impl.watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                  G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, nullptr,
                                  &impl, nullptr);
  }
  return tray;
}

Tray::~Tray() {
  if (!impl_) return;
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

void Tray::refresh(std::vector<ConnectionConfig> connections) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main_thread([weak, connections = std::move(connections)]() mutable {
    auto impl = weak.lock();
    if (!impl) return;
    impl->connections = std::move(connections);
    if (impl->indicator == nullptr) return;
    impl->library->set_menu(impl->indicator, GTK_MENU(build_menu(impl->connections, impl.get())));
  });
}

}  // namespace tavolk::app
