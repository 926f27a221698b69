// The tray icon: a status-notifier item with "Show Velquin" and "Quit Velquin".
#include "shell/gtk_shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/app_icon.h"

namespace desktop::shell {

namespace {

struct TrayHandlers {
  std::function<void()> on_show;
  std::function<void()> on_quit;
};

bool status_notifier_host_registered(std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    why = std::string("no session bus: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    why = "no status notifier host is running";
    if (error) g_error_free(error);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  if (!registered) why = "no status notifier host is running";
  return registered;
}

void on_tray_show(GtkMenuItem*, gpointer data) { static_cast<TrayHandlers*>(data)->on_show(); }
void on_tray_quit(GtkMenuItem*, gpointer data) { static_cast<TrayHandlers*>(data)->on_quit(); }

}  // namespace

vq::Result<void, std::string> build_tray(std::function<void()> on_show, std::function<void()> on_quit) {
  std::string why;
  if (!status_notifier_host_registered(why)) return vq::fail(why);
  // The icon lives as long as the process; its handlers with it.
  auto* handlers = new TrayHandlers{std::move(on_show), std::move(on_quit)};
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show Velquin");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Velquin");
  gtk_widget_set_name(show, "show");
  gtk_widget_set_name(quit, "quit");
  g_signal_connect(show, "activate", G_CALLBACK(on_tray_show), handlers);
  g_signal_connect(quit, "activate", G_CALLBACK(on_tray_quit), handlers);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new("velquin", "velquin", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return vq::fail(std::string("the tray icon could not be created"));
  app_indicator_set_title(indicator, "Velquin");
  // The image: the application's icon, found by its name in the folder it is written to.
  const std::string icon_folder = tray_icon_folder();
  if (!icon_folder.empty()) {
    app_indicator_set_icon_theme_path(indicator, icon_folder.c_str());
    app_indicator_set_icon_full(indicator, "velquin", "Velquin");
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Status-notifier hosts send no plain left click; the secondary activation (middle click on
  // most hosts) shows the overlay as the left click does elsewhere.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace desktop::shell
