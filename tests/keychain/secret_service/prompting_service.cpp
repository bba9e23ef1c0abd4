// A Secret Service that answers every change with a prompt, as services that
// confirm each access do. It holds one unlocked item (service
// org.example.halvo.brenn, account "prompted") and writes each call made on
// its prompt ("Prompt" or "Dismiss") as a line to the file named by argv[1].
// A search for the account "is-locked" answers the service's IsLocked error;
// one for "hang" writes "Hanging" and is never answered, so a test can kill
// the service or the bus in the middle of a call.
#include <fstream>
#include <gio/gio.h>
#include <string>

namespace {

// GDBus checks incoming calls against this description before it runs the handlers: an undeclared
// method or wrong argument types are answered with an error there. OnCall can therefore unpack its
// parameters unchecked, and a method added here also needs a branch there, or it falls into the
// one that logs prompt calls. The types OnProperty returns must match the ones declared here.
constexpr const char* kXml = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";
// Every create and delete hands out this same prompt.
constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/1";

// Set once in main before calls are served. Each line is written through a temporary stream that
// closes at the end of its statement, so it is in the file at once, even if the process is killed
// next.
std::string logPath;

// Naming the type up front lets an empty list still become a valid "ao". The result is a floating
// reference, which the reply or tuple it is put into takes over.
GVariant* Paths(std::initializer_list<const char*> paths) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const char* path : paths)
        g_variant_builder_add(&builder, "o", path);
    return g_variant_builder_end(&builder);
}

// One handler serves all four objects and chooses by method name alone; SearchItems is the one
// name two interfaces share, so it also looks at the interface. Returning a value or an error uses
// up the invocation, so a path may answer at most once.
void OnCall(GDBusConnection* connection, const gchar*, const gchar* path, const gchar* interface,
            const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
            gpointer) {
    std::string name = method;
    if (name == "OpenSession") {
        const gchar* algorithm = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
        // "plain" means secrets cross the bus without session encryption. NotSupported is the
        // error that tells a client offering an encrypted session that it can ask again with
        // "plain".
        if (std::string(algorithm) != "plain") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.NotSupported", "plain only");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
    } else if (name == "SearchItems") {
        // The lookup leaves this default alone if the search names no account, and the search then
        // finds nothing. On a match the pointer borrows from attributes, so attributes may be
        // released only after the last use of account, on each way out of the branch.
        const gchar* account = "";
        GVariant* attributes = g_variant_get_child_value(parameters, 0);
        g_variant_lookup(attributes, "account", "&s", &account);
        if (std::string(account) == "is-locked") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.Secret.Error.IsLocked", "the collection is locked");
            g_variant_unref(attributes);
            return;
        }
        // Returning without a reply does not block the main loop, so other calls are still served
        // while this caller waits.
        if (std::string(account) == "hang") {
            // The invocation is ours and is never answered: the caller waits
            // until the service or the bus goes away.
            std::ofstream(logPath, std::ios::app) << "Hanging\n";
            g_variant_unref(attributes);
            return;
        }
        // The service's search returns two lists, unlocked items and then locked ones; a
        // collection's returns one. For "prompted" the service answers ([kItem], []) and the
        // collection ([kItem]); for another account the lists are empty.
        bool found = std::string(account) == "prompted";
        GVariant* items = found ? Paths({kItem}) : Paths({});
        g_dbus_method_invocation_return_value(
            invocation, std::string(interface) == "org.freedesktop.Secret.Collection"
                            ? g_variant_new("(@ao)", items)
                            : g_variant_new("(@ao@ao)", items, Paths({})));
        g_variant_unref(attributes);
    } else if (name == "ReadAlias") {
        // Whatever alias is asked for, the answer is the one collection, so a default collection
        // always exists here.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollection));
    } else if (name == "CreateItem") {
        // "/" stands for no object: nothing has been created, and the second path is the prompt to
        // go through first.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", kPrompt));
    } else if (name == "Delete") {
        // The item is a constant, so it is still found after a delete, whatever happens to the
        // prompt.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kPrompt));
    } else {
        // Prompt and Dismiss are the declared methods left over. The line is written before the
        // reply, so a caller that has its answer can rely on the log holding it.
        std::ofstream(logPath, std::ios::app) << name << "\n";
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Dismissing completes the prompt with TRUE, which means dismissed. Prompt gets its reply
        // but no Completed signal, so a client that showed the prompt and waited for its end would
        // go on waiting.
        if (name == "Dismiss")
            g_dbus_connection_emit_signal(
                connection, nullptr, path, "org.freedesktop.Secret.Prompt", "Completed",
                g_variant_new("(bv)", TRUE, g_variant_new_string("")), nullptr);
    }
}

// Chooses by property name alone, so the collection and the item give the same label, lock state
// and times. Attributes is the one declared property not named in a test here and falls through to
// the end.
GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* property, GError**, gpointer) {
    std::string name = property;
    if (name == "Collections") return Paths({kCollection});
    if (name == "Items") return Paths({kItem});
    if (name == "Label") return g_variant_new_string("Login");
    if (name == "Locked") return g_variant_new_boolean(FALSE);
    if (name == "Created" || name == "Modified") return g_variant_new_uint64(0);
    // These must agree with the account OnCall searches for, since a client may compare an item's
    // attributes with its query. The schema entry marks it as a generic secret.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", "org.example.halvo.brenn");
    g_variant_builder_add(&builder, "{ss}", "account", "prompted");
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", "org.freedesktop.Secret.Generic");
    return g_variant_builder_end(&builder);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    logPath = argv[1];
    GError* error = nullptr;
    // GLib ends the process when this shared connection closes, so killing the bus takes the
    // service down as well.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    if (node == nullptr) return 1;
    // No setter is needed because every declared property is read-only.
    const GDBusInterfaceVTable vtable = {OnCall, OnProperty, nullptr, {}};
    const std::pair<const char*, const char*> objects[] = {
        {"/org/freedesktop/secrets", "org.freedesktop.Secret.Service"},
        {kCollection, "org.freedesktop.Secret.Collection"},
        {kItem, "org.freedesktop.Secret.Item"},
        {kPrompt, "org.freedesktop.Secret.Prompt"},
    };
    // All objects are in place before the name is requested, so a client that sees the name owned
    // never meets a missing path.
    for (const auto& [path, interface] : objects)
        if (!g_dbus_connection_register_object(bus, path,
                                               g_dbus_node_info_lookup_interface(node, interface),
                                               &vtable, nullptr, nullptr, &error))
            return 1;
    g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 nullptr, nullptr, nullptr, nullptr);
    // Calls are dispatched from this loop on this one thread, so handlers never overlap and
    // logPath needs no lock. Nothing quits the loop; the process runs until it is killed or loses
    // the bus.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
