#include "shell/import_picker.h"

#include <gtk/gtk.h>

#include "shell/gtk_shell.h"

namespace desktop::shell {

vq::Result<std::optional<std::string>, std::string> GtkImportPicker::pick_import_file() {
  vq::Result<std::optional<std::string>, std::string> result = std::optional<std::string>();
  const bool ran = run_on_main_sync([&] {
    GtkWidget* owner = owner_ ? owner_->widget() : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Import Velquin sessions", owner ? GTK_WINDOW(owner) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Velquin export (*.json)");
    gtk_file_filter_add_pattern(filter, "*.json");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (name) {
        result = std::optional<std::string>(name);
        g_free(name);
      } else {
        result = vq::fail(std::string("the chosen file is not on this computer"));
      }
    }
    g_object_unref(dialog);
  });
  if (!ran) return vq::fail(std::string("the window shell has stopped"));
  return result;
}

}  // namespace desktop::shell
