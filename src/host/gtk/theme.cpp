/*
 * Makes GTK's prefer-dark setting follow the settings portal's color-scheme.
 * follow_system_color_scheme saves the theme's own dark choice, subscribes to SettingChanged and
 * starts an asynchronous Read. Both the signal and the read reply reach apply_scheme. apply_scheme
 * unwraps any nested variants and maps the value onto the GTK setting, and when the portal is
 * absent nothing changes.
 */
#include "host/gtk/theme.h"

#include <gtk/gtk.h>

namespace sorvik::gtkhost {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The theme's own dark choice, kept for "no preference".
gboolean g_theme_default_dark = FALSE;

// Value 1 sets dark, 2 sets light, and 0 or any other number restores the saved theme default;
// values that are not a uint32 are ignored.
void apply_scheme(GVariant* value) {
    // Older portals wrap the value in one more variant.
    GVariant* v = g_variant_ref(value);
    // Each unwrap takes a new reference and drops the outer one, so exactly one reference is held
    // when the loop ends.
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(v);
        gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : g_theme_default_dark;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
    g_variant_unref(v);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from parameters; value is a new reference, released at the end.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    // The portal reports every setting change, so all but color-scheme in this namespace are
    // ignored.
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply_scheme(value);
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;  // no portal, or one without this setting
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

}  // namespace

void follow_system_color_scheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // Read before the subscription and the read are set up, so a "no preference" answer always
    // finds the theme's own value.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 &g_theme_default_dark, nullptr);
    g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged",
                                       kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_setting_changed, nullptr, nullptr);
    // NO_AUTO_START keeps the portal from being launched, and the read times out after 2000 ms.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_read, nullptr);
    g_object_unref(bus);  // the signal subscription keeps the connection
}

}  // namespace sorvik::gtkhost
