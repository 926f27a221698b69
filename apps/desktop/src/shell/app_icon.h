// The application's icon: the logo mark, drawn at the sizes window lists and trays ask for.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace desktop::shell {

// The logo mark (a dark rounded square with the yellow V) at `size` x `size` pixels; the caller
// owns the reference.
GdkPixbuf* draw_logo_mark(int size);

// Makes the mark the default icon of every window (16 to 256 pixels), once per process.
void set_default_window_icon();

// Writes "velquin.png" (the mark at 128 pixels) into the application's cache folder, for the tray
// icon's theme path; returns that folder, or "" when it cannot be written (the tray then shows
// its host's default image).
std::string tray_icon_folder();

}  // namespace desktop::shell
