// Test tool for the window test: a StatusNotifierWatcher of its own on the session bus, the
// service a desktop's panel runs for tray icons. It waits for one item to register, then reads
// that item's menu through the dbusmenu interface and prints each entry's label, one a line.
//
//   tavolk_tray_watcher_probe SECONDS   exit 0 with the labels, 1 when no item registered in
//                                       time or its menu could not be read
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GDBus checks incoming calls against this description before it runs the handlers. That is why
// on_method can unpack its one string argument without testing the type.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Shared by main and the D-Bus callbacks. An empty item_name means that nothing has registered
// yet, and main uses that to tell a timeout from a success.
struct Probe {
  GMainLoop* loop = nullptr;
  std::string item_name;  // the registering connection's unique name
  std::string item_path;
};

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // The first registration wins; later ones are answered but do not change the probe.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && probe->item_name.empty()) {
    const gchar* service = nullptr;
    // The & borrows the string from the parameters, so it is copied into the probe before they go
    // away.
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    probe->item_name = service[0] == '/' ? sender : service;
    // For example, "/org/example/Tray" sent by ":1.42" gives the name ":1.42" and that path, while
    // "org.example.Tray" gives that name and the default path.
    probe->item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    // The loop ends after this handler returns, so the reply below is still sent.
    g_main_loop_quit(probe->loop);
  }
  // A null value sends an empty reply. Both methods get one, so no caller is left waiting, and the
  // call takes over the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // Reporting a host tells items that a tray is there to show them.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is the list of registered items. The builder is given its type up front, so an
  // empty list is still a valid string array.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!probe->item_name.empty()) g_variant_builder_add(&items, "s", probe->item_name.c_str());
  return g_variant_builder_end(&items);
}

// Prints the "label" of every child in a dbusmenu layout, depth first.
void print_labels(GVariant* layout) {
  // A layout node is a triple of id, property map and children, so index 1 is the properties and
  // index 2 the children.
  GVariant* properties = g_variant_get_child_value(layout, 1);
  const gchar* label = nullptr;
  // The label is borrowed from the property map, so it is printed before the map is released.
  // Nodes without a label, as separators usually are, print nothing.
  if (g_variant_lookup(properties, "label", "&s", &label)) std::printf("%s\n", label);
  g_variant_unref(properties);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children are stored as variants and have to be unwrapped before they have the shape this
    // function expects.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    print_labels(child);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// Calls the registered item and waits up to 10 seconds. The result is null after an error, which
// has then been printed; a reply of another type than reply_type counts as an error. The caller
// owns a non-null reply, and floating arguments are consumed.
GVariant* call(GDBusConnection* bus, const Probe& probe, const char* path, const char* interface,
               const char* method, GVariant* arguments, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, probe.item_name.c_str(), path, interface,
                                                method, arguments, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "%s.%s failed: %s\n", interface, method, error->message);
    g_error_free(error);
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  Probe probe;
  probe.loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The null entry is the property setter, which is not needed because the properties are
  // read-only.
  const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  // The object is registered before the name is requested, so an item that reacts to the name
  // finds the object in place.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                    &probe, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
  // Both the timeout and a registration end the same loop; item_name tells afterwards which one it
  // was.
  g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      probe.loop);
  // The callbacks run inside this loop, so the probe no longer changes once it returns.
  g_main_loop_run(probe.loop);
  if (probe.item_name.empty()) {
    std::fprintf(stderr, "no tray item registered within %d seconds\n", seconds);
    return 1;
  }
  std::printf("item %s %s\n", probe.item_name.c_str(), probe.item_path.c_str());

  GVariant* menu = call(bus, probe, probe.item_path.c_str(), "org.freedesktop.DBus.Properties",
                        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  if (menu == nullptr) return 1;
  // The reply is a tuple holding a variant that holds the menu's object path, hence two steps of
  // unwrapping.
  GVariant* boxed = g_variant_get_child_value(menu, 0);
  GVariant* path = g_variant_get_variant(boxed);
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks for
  // all properties.
  GVariant* layout =
      call(bus, probe, g_variant_get_string(path, nullptr), "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (layout == nullptr) return 1;
  // Index 0 is the layout's revision number; the root node follows it.
  GVariant* root = g_variant_get_child_value(layout, 1);
  print_labels(root);
  return 0;
}
