/*
 * Draws the logo mark with cairo and hands it out in two ways: as GTK's default window icons, and
 * as a PNG file in the cache folder for the tray. Both take their pixels from draw_logo_mark and
 * release them once used.
 */
#include "shell/app_icon.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cmath>

namespace desktop::shell {

GdkPixbuf* draw_logo_mark(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Drawn in the mark's own 512-unit square.
  const double k = size / 512.0;
  cairo_scale(cr, k, k);
  const double r = 116;
  cairo_new_sub_path(cr);
  // Cairo's y axis points down, so the angles run clockwise from the top right corner. Each arc is
  // joined to the one before by a straight line, which forms the sides.
  cairo_arc(cr, 512 - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, 512 - r, 512 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, 512 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x18 / 255.0, 0x18 / 255.0, 0x1b / 255.0);
  cairo_fill(cr);
  cairo_move_to(cr, 136, 148);
  cairo_line_to(cr, 200, 148);
  cairo_line_to(cr, 256, 298);
  cairo_line_to(cr, 312, 148);
  cairo_line_to(cr, 376, 148);
  cairo_line_to(cr, 292, 364);
  cairo_line_to(cr, 220, 364);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xfe / 255.0, 0xd2 / 255.0, 0x4a / 255.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Copies the pixels, so the surface can be destroyed afterwards.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

void set_default_window_icon() {
  static bool done = false;
  if (done) return;
  done = true;
  GList* icons = nullptr;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    if (GdkPixbuf* p = draw_logo_mark(size)) icons = g_list_append(icons, p);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK holds its own references by now; this drops ours.
  g_list_free_full(icons, g_object_unref);
}

std::string tray_icon_folder() {
  gchar* dir = g_build_filename(g_get_user_cache_dir(), "velquin", "icons", nullptr);
  std::string folder = dir;
  g_free(dir);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  GdkPixbuf* p = draw_logo_mark(128);
  if (!p) return {};
  const std::string file = folder + "/velquin.png";
  const std::string temp = file + ".part";
  // Written beside and renamed, so that a tray host never reads half a file.
  const gboolean saved = gdk_pixbuf_save(p, temp.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  // On failure the partial file is removed, and an icon saved by an earlier run stays in place.
  if (!saved || g_rename(temp.c_str(), file.c_str()) != 0) {
    g_remove(temp.c_str());
    return {};
  }
  return folder;
}

}  // namespace desktop::shell
