#include "shell/import_picker.h"

#include <gtk/gtk.h>

#include "shell/gtk_shell.h"

namespace desktop::shell {

vq::Result<std::optional<std::string>, std::string> GtkImportPicker::pick_import_file() {
  vq::Result<std::optional<std::string>, std::string> result = std::optional<std::string>();
  bool refused = quitting_;
  const bool ran = !refused && run_on_main_sync([&] {
    if (quitting_) {
      refused = true;
      return;
    }
    GtkWidget* owner = owner_ ? owner_->widget() : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Import Velquin sessions", owner ? GTK_WINDOW(owner) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Velquin export (*.json)");
    gtk_file_filter_add_pattern(filter, "*.json");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The dialog runs its own loop until it is answered, or until a quit closes it.
    open_ = GTK_NATIVE_DIALOG(dialog);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    open_ = nullptr;
    if (quitting_) {
      // A file chosen in the same moment as the quit is not imported either.
      refused = true;
    } else if (response == GTK_RESPONSE_ACCEPT) {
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
  if (refused) return vq::fail(std::string(kPickRefusedText));
  if (!ran) return vq::fail(std::string("the window shell has stopped"));
  return result;
}

void GtkImportPicker::close_for_quit() {
  if (quitting_.exchange(true)) return;
  // Hiding it ends its loop: the pick returns, refused.
  run_on_main([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->open_) gtk_native_dialog_hide(self->open_);
  });
}

}  // namespace desktop::shell
