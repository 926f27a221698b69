// The import file dialog of the window shell: GTK's native file chooser, shown on the main
// thread over the overlay window.
#pragma once

#include <atomic>
#include <memory>

#include "app/ports.h"

typedef struct _GtkNativeDialog GtkNativeDialog;

namespace desktop::shell {

class GtkWindowPort;

class GtkImportPicker : public ImportPicker, public std::enable_shared_from_this<GtkImportPicker> {
 public:
  explicit GtkImportPicker(std::shared_ptr<GtkWindowPort> owner) : owner_(std::move(owner)) {}
  vq::Result<std::optional<std::string>, std::string> pick_import_file() override;
  void close_for_quit() override;

 private:
  std::shared_ptr<GtkWindowPort> owner_;
  std::atomic<bool> quitting_{false};
  GtkNativeDialog* open_ = nullptr;  // main thread only: the dialog being shown
};

// What a pick gets once Velquin is quitting.
inline constexpr const char* kPickRefusedText = "Velquin is quitting: nothing was imported.";

}  // namespace desktop::shell
