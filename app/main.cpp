// The program's entry: builds the generated context on a thread with an 8 MiB stack, opens
// the main window (which starts loading the interface), runs the setup hook, and hands the
// main thread to the GTK main loop until the window is closed or the tray's "Quit Tavolk"
// is chosen. Command-line arguments are ignored.
//
// Exit codes: 0 after Quit or when the window is closed; 101 when the context cannot be
// built; 1 when there is no display or the setup hook fails (its text on standard error).
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "configuration.hpp"
#include "process_memory.hpp"
#include "setup.hpp"
#include "shell/host_commands.hpp"
#include "shell/icons.hpp"
#include "shell/window.hpp"

namespace {

using namespace tavolk::app;

// The process ends here, without a shut-down step of its own: open sessions, tunnels and
// tasks end with it, and the system releases the profile lock.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void set_window_icon(GtkWindow* window) {
  const IconPixels icon = window_icon_pixels();
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);  // static pixels
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  bound_heap_arenas();  // before the first thread starts

  auto context = build_context_on_large_stack();
  if (!context) {
    if (context.error().failure == ContextThreadFailure::ThreadNotCreated) {
      std::fputs("unable to create thread with 8MiB stack\n", stderr);
    } else {
      std::fprintf(stderr, "creating the generated context failed: %s\n",
                   context.error().message.c_str());
    }
    end_process(101);
  }
  const AppConfiguration& config = context->configuration;
  // Before GTK starts its threads: a connector may change the process environment.
  auto connectors = make_engine_connectors();
  // The page is drawn without GL (the window's acceleration policy), so the DMA-BUF renderer
  // would only add an EGL and GBM set-up to the window's process: about 5 MiB and 20 ms of
  // every start. A value the user set is kept.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // The web process compiles a function to machine code once it has run 10,000 units
  // (JavaScriptCore's default is 500), so the start-up code, which runs a few times,
  // stays interpreted: about 4 MiB less at every start, while a 1000-row grid's render
  // functions still compile within their first render. A value the user set is kept.
  setenv("JSC_thresholdForJITAfterWarmUp", "10000", 0);

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(
        "Tavolk needs a graphical display, and none could be opened (is DISPLAY or "
        "WAYLAND_DISPLAY set?).\n",
        stderr);
    end_process(1);
  }

  auto folders = resolve_shell_folders(config.identifier);
  if (!folders) {
    std::fprintf(stderr, "error while building Tavolk: %s\n", folders.error().c_str());
    end_process(1);
  }

  int exit_code = 0;
  auto quit = [&exit_code](int code) {
    exit_code = code;
    gtk_main_quit();
  };

  MainWindow window(MainWindow::Options{config.window, folders->web_data, folders->web_cache,
                                        &context->permissions, [&] { quit(0); }});
  set_window_icon(window.gtk_window());

  const std::filesystem::path executable = own_executable();
  auto set_theme =
      [&window](const std::string& label,
                const std::optional<std::string>& theme) -> tavolk::Expected<void, std::string> {
    if (label != kMainWindowLabel) return tavolk::fail("Window " + label + " not found");
    window.set_theme(theme);
    return {};
  };
  HostCommands host_commands(
      config, HostEnvironment{set_theme, &window, quit, executable},
      std::make_unique<Updater>(UpdaterOptions{
          config.updater.feed_address, config.updater.public_key, config.version, {}, executable}));
  window.set_host_commands(&host_commands);
  window.show_and_load();

  SetupEnvironment environment{&config, &window, [&] { window.show_main_window(); }, quit,
                               std::move(connectors)};
  auto state = setup(environment);
  if (!state) {
    std::fprintf(stderr, "error while building Tavolk: %s\n", state.error().c_str());
    end_process(1);
  }
  window.set_command_bridge((*state)->commands.get());

  gtk_main();
  end_process(exit_code);
}
