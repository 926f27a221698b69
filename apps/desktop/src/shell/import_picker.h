// The import file dialog of the window shell: GTK's native file chooser, shown on the main
// thread over the overlay window.
#pragma once

#include <memory>

#include "app/ports.h"

namespace desktop::shell {

class GtkWindowPort;

class GtkImportPicker : public ImportPicker {
 public:
  explicit GtkImportPicker(std::shared_ptr<GtkWindowPort> owner) : owner_(std::move(owner)) {}
  vq::Result<std::optional<std::string>, std::string> pick_import_file() override;

 private:
  std::shared_ptr<GtkWindowPort> owner_;
};

}  // namespace desktop::shell
