/*
 * Provides the single-instance hand-over over GIO. A private GApplication subclass overrides
 * add_platform_data to add the start's startup id and activation token to its remote calls.
 * copy_is_running asks the session bus whether the application id has an owner. send_launch
 * activates the running copy's launch action with argv and the working folder, then flushes the
 * connection. The app passed to send_launch must already be registered and remote.
 */
#include "host/gtk/handover.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace sorvik::gtkhost {

namespace {

struct HandoverApp {
    GApplication parent;
};
struct HandoverAppClass {
    GApplicationClass parent_class;
};
// Registers the subclass type; the class and instance init functions below are required by this
// macro.
G_DEFINE_TYPE(HandoverApp, handover_app, G_TYPE_APPLICATION)

void handover_app_add_platform_data(GApplication* app, GVariantBuilder* builder) {
    // The parent's platform data is added first, and the tokens are added after it.
    G_APPLICATION_CLASS(handover_app_parent_class)->add_platform_data(app, builder);
    // Unset or empty variables add nothing.
    if (const char* id = g_getenv("DESKTOP_STARTUP_ID"); id && *id)
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(token));
}

void handover_app_class_init(HandoverAppClass* klass) {
    G_APPLICATION_CLASS(klass)->add_platform_data = handover_app_add_platform_data;
}

void handover_app_init(HandoverApp*) {}

}  // namespace

bool copy_is_running() {
    GError* error = nullptr;
    // No session bus is reported as no running copy.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    // Waits at most 1000 ms; an error or timeout leaves owned at FALSE.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    g_clear_error(&error);
    gboolean owned = FALSE;
    if (answer) {
        g_variant_get(answer, "(b)", &owned);
        g_variant_unref(answer);
    }
    g_object_unref(bus);
    return owned;
}

GApplication* new_handover_application() {
    return G_APPLICATION(g_object_new(handover_app_get_type(), "application-id", kApplicationId,
                                      "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}

bool send_launch(GApplication* app, const std::vector<std::string>& args) {
    GPtrArray* argv = g_ptr_array_new();
    for (const std::string& arg : args) g_ptr_array_add(argv, (gpointer)arg.c_str());
    // The ^aay format reads a null-terminated string array, so the terminator is required.
    g_ptr_array_add(argv, nullptr);
    char* cwd = g_get_current_dir();
    GVariant* parameter = g_variant_new("(^aay^ay)", reinterpret_cast<char**>(argv->pdata), cwd);
    // The running copy receives this start's startup or activation token with
    // the call, which allows it to take the foreground.
    g_action_group_activate_action(G_ACTION_GROUP(app), kLaunchAction, parameter);
    g_free(cwd);
    g_ptr_array_free(argv, TRUE);
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    GError* error = nullptr;
    // The activation is only queued, so the connection is flushed before the caller exits; without
    // a connection or on a flush error the result is false.
    bool sent = bus && g_dbus_connection_flush_sync(bus, nullptr, &error);
    if (error) {
        std::fprintf(stderr, "sorvik: could not reach the running copy: %s\n", error->message);
        g_error_free(error);
    }
    return sent;
}

void trace_startup(const char* milestone) {
    // The variable is read once, on the first call; only the exact value "1" turns tracing on.
    static const bool on = [] {
        const char* v = std::getenv("SORVIK_STARTUP_TRACE");
        return v && std::string_view(v) == "1";
    }();
    if (!on) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Prints the monotonic clock in milliseconds with one decimal.
    std::fprintf(stderr, "sorvik-startup %s %.1f\n", milestone,
                 static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6);
}

}  // namespace sorvik::gtkhost
