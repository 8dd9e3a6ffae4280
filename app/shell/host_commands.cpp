/*
 * Answers the page's "plugin|command" calls by matching the name in one chain of comparisons in
 * invoke. Identity, theme, OS and clipboard-write calls are settled before invoke returns.
 * Clipboard reads, address launches and file reveals hand the reply to a GLib or GTK callback
 * inside a heap record that the last callback frees. Updater check, download and install run on a
 * detached thread, which holds its own reference to the Updater and sends its result back through
 * run_on_main_thread. A failed argument check refuses the call before anything is started.
 */
#include "shell/host_commands.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <thread>

#include "shell/os_info.hpp"
#include "shell/permissions.hpp"

namespace tavolk::app {
namespace {

using Text = Expected<json::Value, std::string>;

// The result points into `args`, so it must not outlive it. Arguments that are not an object count
// as a missing key, which lets callers test a single null.
const json::Value* arg(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

// Returns a copy, so the text can be moved into callbacks and threads that outlast `args`. A
// missing key and a value of another type look the same to the caller.
std::optional<std::string> text_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = arg(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Resource ids are signed 64-bit, so an unsigned value is converted only when it fits:
// 9223372036854775807 is accepted, 9223372036854775808 gives no value. A number held as Double is
// refused even if it is whole, rather than rounded to some other id.
std::optional<std::int64_t> integer_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = arg(args, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const json::Number& number = value->as_number();
  switch (number.kind()) {
    case json::Number::Kind::Unsigned:
      if (number.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(number.as_unsigned());
    case json::Number::Kind::Signed: return number.as_signed();
    case json::Number::Kind::Double: return std::nullopt;
  }
  return std::nullopt;
}

std::string invalid_args(const std::string& command, std::string_view what) {
  return "invalid args for command " + command + ": " + std::string(what);
}

void answer(const CommandReply& reply, json::Value value) {
  reply(CommandOutcome::answer(std::move(value)));
}

void refuse(const CommandReply& reply, std::string text) {
  reply(CommandOutcome::failure(json::Value(std::move(text))));
}

// Runs `work` on a thread of its own and replies with its result on the main thread.
void run_detached(std::function<Text()> work, CommandReply reply) {
  // The thread is detached and outlives the caller's frame, so both callables are moved into it;
  // `work` must capture by value or through shared ownership. The reply itself runs inside the
  // main-thread task, as CommandReply requires. That inner lambda is mutable so the result can be
  // moved out instead of copied.
  std::thread([work = std::move(work), reply = std::move(reply)] {
    Text result = work();
    run_on_main_thread([reply, result = std::move(result)]() mutable {
      if (result) {
        reply(CommandOutcome::answer(std::move(*result)));
      } else {
        reply(CommandOutcome::failure(json::Value(std::move(result).error())));
      }
    });
  }).detach();
}

// Carries the reply through GTK's untyped user-data pointer, since a C callback cannot capture.
struct ClipboardRead {
  CommandReply reply;
};

}  // namespace

HostCommands::HostCommands(const AppConfiguration& configuration, HostEnvironment environment,
                           std::unique_ptr<Updater> updater)
    : configuration_(configuration),
      environment_(std::move(environment)),
      updater_(std::move(updater)) {}

// Each branch must settle `reply` once, or pass it to something that will. A new command needs its
// branch above the final refusal.
void HostCommands::invoke(const std::string& command, const json::Value& args, CommandReply reply) {
  if (command == "app|version") return answer(reply, configuration_.version);
  if (command == "app|name") return answer(reply, configuration_.product_name);
  if (command == "app|identifier") return answer(reply, configuration_.identifier);
  if (command == "process|restart") return restart(reply);
  if (command == "opener|open_url") return open_url(args, reply);
  if (command == "opener|reveal_item_in_dir") return reveal(args, reply);
  if (command == "window|set_theme") {
    // A missing theme and an explicit null both leave `chosen` empty, which means following the
    // system. Any other value, such as 5 or "blue", is refused before set_theme is called.
    const json::Value* theme = arg(args, "theme");
    std::optional<std::string> chosen;
    if (theme != nullptr && !theme->is_null()) {
      if (!theme->is_string() || (theme->as_string() != "light" && theme->as_string() != "dark")) {
        return refuse(reply, invalid_args(command, "theme must be \"light\", \"dark\" or null"));
      }
      chosen = theme->as_string();
    }
    // A call without a usable label is applied to the window "main"; an unknown label comes back
    // as set_theme's own failure text.
    auto set = environment_.set_theme(text_arg(args, "label").value_or("main"), chosen);
    if (!set) return refuse(reply, std::move(set).error());
    return answer(reply, nullptr);
  }
  if (command == "clipboard|write_text") {
    auto text = text_arg(args, "text");
    if (!text) return refuse(reply, invalid_args(command, "text must be a string"));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
    // Hands the text to a clipboard manager, where one runs, so it outlives the program.
    gtk_clipboard_store(clipboard);
    return answer(reply, nullptr);
  }
  if (command == "clipboard|read_text") {
    // The read is asynchronous, because the text may have to come from another program through the
    // main loop. The record is allocated here and freed by the callback.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<ClipboardRead> read(static_cast<ClipboardRead*>(data));
          // GTK passes null when the clipboard holds no text; the page then gets an empty string,
          // not a failure.
          read->reply(CommandOutcome::answer(json::Value(text != nullptr ? text : "")));
        },
        new ClipboardRead{reply});
    return;
  }
  if (command == "os|arch") return answer(reply, os_arch());
  if (command == "os|exe_extension") return answer(reply, os_exe_extension());
  if (command == "os|family") return answer(reply, os_family());
  if (command == "os|os_type") return answer(reply, os_type());
  if (command == "os|platform") return answer(reply, os_platform());
  if (command == "os|version") return answer(reply, os_version());
  if (command == "os|locale") {
    auto locale = os_locale();
    return answer(reply, locale ? json::Value(*locale) : json::Value(nullptr));
  }
  // Every "updater|" name is forwarded, known or not; updater() does the finer selection and
  // refuses the rest.
  if (command.starts_with("updater|") || command == "resources|close") {
    return updater(command, args, reply);
  }
  refuse(reply, command + " is not available in this host");
}

// The new process is spawned first, so when that fails this one keeps running and reports the
// reason. `program` must stay alive through the spawn call because argv points into it.
void HostCommands::restart(const CommandReply& reply) {
  const std::string program = environment_.executable.string();
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  GError* error = nullptr;
  // g_spawn closes every descriptor but the standard three in the child, so the new
  // process does not inherit the profile lock; it takes the lock once this one has ended.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = "Could not restart Tavolk: ";
    text += error->message;
    g_error_free(error);
    return refuse(reply, std::move(text));
  }
  // Reply before quitting: once the event loop has ended, nothing would deliver the answer.
  answer(reply, nullptr);
  environment_.quit(0);
}

// The checks run from cheap to decisive: argument type, then the unsupported `with` option, then
// the address rules of HostPermissions. Only an address that passed all three reaches the desktop.
void HostCommands::open_url(const json::Value& args, const CommandReply& reply) {
  auto url = text_arg(args, "url");
  if (!url) return refuse(reply, invalid_args("opener|open_url", "url must be a string"));
  if (const json::Value* with = arg(args, "with"); with != nullptr && !with->is_null()) {
    return refuse(reply, "Opening an address with a named program is not supported");
  }
  auto allowed = HostPermissions::check_open_url(*url);
  if (!allowed) return refuse(reply, std::move(allowed).error());
  // Holds copies of the reply and the address, because open_url has returned and its locals are
  // gone by the time the launch finishes.
  struct Launch {
    CommandReply reply;
    std::string url;
  };
  g_app_info_launch_default_for_uri_async(
      url->c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          std::string text = "Could not open " + launch->url + ": " + error->message;
          g_error_free(error);
          launch->reply(CommandOutcome::failure(json::Value(std::move(text))));
          return;
        }
        launch->reply(CommandOutcome::answer(nullptr));
      },
      new Launch{reply, *url});
}

namespace {

// One record serves both ways of showing a file. Ownership moves with the pointer: to the
// ShowItems callback first, and on to open_folder if that call fails. Only the callback that sends
// the reply deletes it.
struct Reveal {
  CommandReply reply;
  std::string folder_uri;
};

// Opens the file's folder in the default handler: the fallback where no file manager
// answers ShowItems on the session bus.
void open_folder(Reveal* reveal) {
  // Takes over `reveal`; the launch callback frees it, so callers must not touch the pointer after
  // this call.
  g_app_info_launch_default_for_uri_async(
      reveal->folder_uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> done(static_cast<Reveal*>(data));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          std::string text = std::string("Could not show the file: ") + error->message;
          g_error_free(error);
          done->reply(CommandOutcome::failure(json::Value(std::move(text))));
          return;
        }
        done->reply(CommandOutcome::answer(nullptr));
      },
      reveal);
}

}  // namespace

// Tries the file manager's ShowItems first and falls back to opening the parent folder, so success
// may mean that the folder was opened without the file being selected.
void HostCommands::reveal(const json::Value& args, const CommandReply& reply) {
  const json::Value* paths = arg(args, "paths");
  if (paths == nullptr || !paths->is_array() || paths->as_array().size() != 1 ||
      !paths->as_array()[0].is_string()) {
    return refuse(reply,
                  invalid_args("opener|reveal_item_in_dir", "paths must hold exactly one path"));
  }
  const std::filesystem::path path = paths->as_array()[0].as_string();
  std::error_code error;
  // A relative path is refused, as it would depend on the process's working directory. The
  // error_code overload keeps exists from throwing; a path that cannot be examined, for instance
  // for lack of permission, is reported as not existing.
  if (!path.is_absolute() || !std::filesystem::exists(path, error)) {
    return refuse(reply, "The file " + path.string() + " does not exist");
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  gchar* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  if (uri == nullptr || folder == nullptr) {
    g_free(uri);
    g_free(folder);
    return refuse(reply, "The file " + path.string() + " cannot be shown");
  }
  // The record copies the folder URI into its own string, so the GLib buffer can be freed straight
  // away.
  auto* reveal = new Reveal{reply, folder};
  g_free(folder);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    g_free(uri);
    return open_folder(reveal);
  }
  // The file manager's ShowItems selects the file in its folder.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // The call consumes the floating variant, and with it the builder's contents. It waits at most
  // 5000 ms; after that the callback sees a failure and takes the fallback.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Reveal*>(data);
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // Null covers every failure of the call, including no such service on the bus and the
        // timeout. The record is handed on undeleted, since open_folder needs its URI and reply.
        if (value == nullptr) return open_folder(state);
        g_variant_unref(value);
        std::unique_ptr<Reveal> done(state);
        done->reply(CommandOutcome::answer(nullptr));
      },
      reveal);
  // Drops only this function's reference; the pending call keeps the connection alive until its
  // callback has run.
  g_object_unref(bus);
}

void HostCommands::updater(const std::string& command, const json::Value& args,
                           const CommandReply& reply) {
  // The thread lambdas capture this copy instead of `this`, so the Updater survives until their
  // work is done even if the HostCommands object goes first.
  std::shared_ptr<Updater> updater = updater_;
  if (command == "resources|close") {
    auto rid = integer_arg(args, "rid");
    if (!rid) return refuse(reply, invalid_args(command, "rid must be an integer"));
    if (!updater->close(*rid))
      return refuse(reply, "The resource " + std::to_string(*rid) + " is not held");
    return answer(reply, nullptr);
  }
  // Handled before the rid check below because a check starts from nothing. Finding no update is a
  // success answered with null.
  if (command == "updater|check") {
    return run_detached(
        [updater]() -> Text {
          auto found = TAVOLK_TRY(updater->check());
          return found ? std::move(*found) : json::Value(nullptr);
        },
        reply);
  }
  auto rid = integer_arg(args, "rid");
  if (!rid) return refuse(reply, invalid_args(command, "rid must be an integer"));
  if (command == "updater|install") {
    // `rid` names the update and `bytesRid` the downloaded data, the id that "updater|download"
    // answered with.
    auto bytes = integer_arg(args, "bytesRid");
    if (!bytes) return refuse(reply, invalid_args(command, "bytesRid must be an integer"));
    return run_detached(
        [updater, rid = *rid, bytes = *bytes]() -> Text {
          TAVOLK_CHECK(updater->install(rid, bytes));
          return json::Value(nullptr);
        },
        reply);
  }
  if (command != "updater|download" && command != "updater|download_and_install") {
    return refuse(reply, command + " is not available in this host");
  }
  auto channel = text_arg(args, "channel");
  if (!channel || !channel->starts_with(kUpdaterChannelPrefix)) {
    return refuse(reply, invalid_args(command, "channel must name an updater download channel"));
  }
  const bool install = command == "updater|download_and_install";
  // Copied out so that the lambda needs no access to this object. The emitter is a plain pointer
  // and must outlive the download thread, which calls emit directly, as emit allows from any
  // thread.
  EventEmitter* events = environment_.events;
  // The page sees "Started", then one "Progress" per chunk, then "Finished", and last the reply.
  // "Finished" marks the end of the download only: with `install` set, the installation comes
  // after it and can still fail the call. A failed download leaves early, without "Finished".
  run_detached(
      [updater, rid = *rid, channel = *channel, events, install]() -> Text {
        // The length is null when the size is not known in advance, so a listener cannot rely on a
        // total.
        auto on_start = [&](std::optional<std::uint64_t> length) {
          json::Object data{{"contentLength", length ? json::Value(*length) : json::Value()}};
          events->emit(channel, json::Object{{"event", "Started"}, {"data", json::Value(data)}});
        };
        auto on_chunk = [&](std::uint64_t chunk) {
          json::Object data{{"chunkLength", json::Value(chunk)}};
          events->emit(channel, json::Object{{"event", "Progress"}, {"data", json::Value(data)}});
        };
        const std::int64_t bytes = TAVOLK_TRY(updater->download(rid, on_start, on_chunk));
        events->emit(channel, json::Object{{"event", "Finished"}});
        // A plain download answers with the id of the held bytes, which the page passes back to
        // install them or to resources|close to release them.
        if (!install) return json::Value(bytes);
        TAVOLK_CHECK(updater->install(rid, bytes));
        return json::Value(nullptr);
      },
      reply);
}

}  // namespace tavolk::app
