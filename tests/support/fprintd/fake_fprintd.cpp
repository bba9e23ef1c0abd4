// An fprintd stand-in for tests, on the bus that DBUS_SYSTEM_BUS_ADDRESS names:
// one reader whose enrolled fingers are FAKE_FPRINTD_ENROLLED (comma-separated,
// empty for none) and whose every scan ends as FAKE_FPRINTD_RESULT says
// ("verify-match", "verify-no-match", ... or "hang": never ends). Each method
// call is appended to FAKE_FPRINTD_LOG. Prints "ready" once it owns its name.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gio/gio.h>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kDevicePath = "/net/reactivated/Fprint/Device/0";

// Interface order matters: OnBus registers the first interface at the manager's path and the
// second at kDevicePath, by index. GDBus checks calls against this text, so a method missing here
// never reaches OnCall.
const char* kIntrospection = R"(<node>
  <interface name="net.reactivated.Fprint.Manager">
    <method name="GetDefaultDevice"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="net.reactivated.Fprint.Device">
    <method name="ListEnrolledFingers">
      <arg type="s" direction="in"/><arg type="as" direction="out"/>
    </method>
    <method name="Claim"><arg type="s" direction="in"/></method>
    <method name="Release"/>
    <method name="VerifyStart"><arg type="s" direction="in"/></method>
    <method name="VerifyStop"/>
    <signal name="VerifyStatus"><arg type="s"/><arg type="b"/></signal>
  </interface>
</node>)";

std::string Env(const char* name, const char* otherwise = "") {
    const char* value = std::getenv(name);
    return value ? value : otherwise;
}

// The stream lives for one statement, so the line is in the file before OnCall answers and a test
// that has its reply can read it.
void Log(const std::string& line) {
    std::string path = Env("FAKE_FPRINTD_LOG");
    if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

// Reads the variable anew at each call and skips empty parts: "a,,b" gives two fingers.
std::vector<std::string> Enrolled() {
    std::vector<std::string> fingers;
    std::istringstream list(Env("FAKE_FPRINTD_ENROLLED"));
    for (std::string finger; std::getline(list, finger, ',');)
        if (!finger.empty()) fingers.push_back(finger);
    return fingers;
}

// Timer callback of VerifyStart. The signal's flag is TRUE whatever the result, so a scan ends
// with its first status, and G_SOURCE_REMOVE keeps the timer from firing again.
gboolean EmitResult(gpointer data) {
    auto* connection = static_cast<GDBusConnection*>(data);
    g_dbus_connection_emit_signal(
        connection, nullptr, kDevicePath, "net.reactivated.Fprint.Device", "VerifyStatus",
        g_variant_new("(sb)", Env("FAKE_FPRINTD_RESULT").c_str(), TRUE), nullptr);
    return G_SOURCE_REMOVE;
}

// Serves both objects and answers each invocation exactly once. Claim, Release and VerifyStop get
// an empty reply; no claim is tracked, so VerifyStart works without one.
void OnCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
            const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    Log(method);
    std::string name = method;
    if (name == "GetDefaultDevice") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kDevicePath));
    } else if (name == "ListEnrolledFingers" || name == "VerifyStart") {
        std::vector<std::string> fingers = Enrolled();
        if (fingers.empty()) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "net.reactivated.Fprint.Error.NoEnrolledPrints", "No prints");
            return;
        }
        if (name == "VerifyStart") {
            // The timer can fire only after this handler has returned to the main loop, so the
            // reply to VerifyStart goes out ahead of the status signal.
            if (Env("FAKE_FPRINTD_RESULT") != "hang") g_timeout_add(50, EmitResult, connection);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const std::string& f : fingers)
            g_variant_builder_add(&builder, "s", f.c_str());
        // Building "(as)" consumes the builder, so it needs no clearing afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// GDBus calls this before it requests the name, so both objects exist by the time a client can
// find the service or "ready" is printed.
void OnBus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* node = static_cast<GDBusNodeInfo*>(data);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/net/reactivated/Fprint/Manager",
                                      node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(connection, kDevicePath, node->interfaces[1], &vtable,
                                      nullptr, nullptr, nullptr);
}

void OnName(GDBusConnection*, const gchar*, gpointer) {
    std::cout << "ready" << std::endl;
}

// Also called when the bus cannot be reached or the name already has an owner. Exiting keeps the
// process from idling in the main loop without ever printing "ready".
void OnLost(GDBusConnection*, const gchar*, gpointer) {
    std::exit(1);
}

} // namespace

int main() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_bus_own_name(G_BUS_TYPE_SYSTEM, "net.reactivated.Fprint", G_BUS_NAME_OWNER_FLAGS_NONE, OnBus,
                   OnName, OnLost, node, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
