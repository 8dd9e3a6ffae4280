#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

#include "shell/command_bridge.hpp"
#include "shell/icons.hpp"
#include "shell/tray_menu.hpp"

namespace tavolk::app {

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  Handler handler;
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

}  // namespace

Expected<std::unique_ptr<Tray>, std::string> Tray::create(
    std::span<const ConnectionConfig> connections, Handler handler,
    const std::filesystem::path& icon_folder) {
  std::error_code error;
  std::filesystem::create_directories(icon_folder, error);
  const std::filesystem::path icon = icon_folder / (std::string(kIconName) + ".png");
  {
    std::ofstream out(icon, std::ios::binary | std::ios::trunc);
    const auto bytes = tray_icon_png();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail("Could not create the tray icon: cannot write " + icon.string());
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_shared<Impl>();
  tray->impl_->handler = std::move(handler);
  AppIndicator* indicator = app_indicator_new_with_path(
      "main", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (indicator == nullptr) return fail(std::string("Could not create the tray icon"));
  app_indicator_set_title(indicator, "Tavolk");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(build_menu(connections, tray->impl_.get())));
  tray->impl_->indicator = indicator;
  return tray;
}

Tray::~Tray() {
  if (impl_ && impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

void Tray::refresh(std::vector<ConnectionConfig> connections) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main_thread([weak, connections = std::move(connections)] {
    auto impl = weak.lock();
    if (!impl || impl->indicator == nullptr) return;
    app_indicator_set_menu(impl->indicator, GTK_MENU(build_menu(connections, impl.get())));
  });
}

}  // namespace tavolk::app
