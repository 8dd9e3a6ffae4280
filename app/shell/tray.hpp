// The tray icon and its menu, through libayatana-appindicator3 (StatusNotifierItem). The
// menu is rebuilt whole from tray_menu_model whenever the connection list changes; choosing
// an entry calls the handler with the entry's id. The icon appears once a tray can show it:
// a StatusNotifierWatcher on the session bus (watched for until one appears) or an X11
// notification area present at start.
//
// Thread safety: create on the GTK main thread; refresh may be called from any thread (the
// rebuild runs on the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::app {

class Tray {
 public:
  using Handler = std::function<void(const std::string& id)>;

  // Creates the icon "main" with the tooltip "Tavolk" and the menu for `connections`, now or
  // when a tray appears. The icon's image is written to `icon_folder` (the indicator loads it
  // from a file) by an atomic write, which replaces whatever stands at its name; failing to
  // write it or to open the indicator library fails here.
  static Expected<std::unique_ptr<Tray>, std::string> create(
      std::span<const ConnectionConfig> connections, Handler handler,
      const std::filesystem::path& icon_folder);

  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the whole menu; failures are ignored and the previous menu stays.
  void refresh(std::vector<ConnectionConfig> connections);

  struct Impl;  // the indicator and the handler, shared with the menu callbacks

 private:
  Tray() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavolk::app
