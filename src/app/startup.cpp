#include "app/startup.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "app/stylesheet.hpp"
#include "engine/client/discovery.hpp"

namespace cv {

namespace {

bool is_directory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

std::string source_icon_dir() {
#ifdef CORRIVAN_SOURCE_ICON_DIR
  return CORRIVAN_SOURCE_ICON_DIR;  // only in builds from the source tree
#else
  return {};
#endif
}

}  // namespace

void apply_font_settings(GObject* settings, unsigned gtk_major, unsigned gtk_minor) {
  if (!settings || gtk_major < 4 || (gtk_major == 4 && gtk_minor < 16)) return;
  GObjectClass* klass = G_OBJECT_GET_CLASS(settings);
  if (GParamSpec* rendering = g_object_class_find_property(klass, "gtk-font-rendering");
      rendering && G_IS_PARAM_SPEC_ENUM(rendering)) {
    if (GEnumValue* manual = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(rendering)->enum_class, "manual"))
      g_object_set(settings, "gtk-font-rendering", manual->value, nullptr);
  }
  if (GParamSpec* hint = g_object_class_find_property(klass, "gtk-hint-font-metrics");
      hint && G_IS_PARAM_SPEC_BOOLEAN(hint))
    g_object_set(settings, "gtk-hint-font-metrics", TRUE, nullptr);
}

std::vector<std::string> icon_search_paths(const std::string& executable_dir, const std::string& source_dir) {
  std::vector<std::string> candidates;
  if (!executable_dir.empty()) {
    candidates.push_back(executable_dir + "/icons");
    candidates.push_back(executable_dir + "/../share/icons");
  }
  if (!source_dir.empty()) candidates.push_back(source_dir);
  std::vector<std::string> found;
  for (auto& path : candidates)
    if (is_directory(path)) found.push_back(std::move(path));
  return found;
}

void on_startup() {
  apply_font_settings(G_OBJECT(gtk_settings_get_default()), gtk_get_major_version(), gtk_get_minor_version());

  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStylesheet, -1);
  if (GdkDisplay* display = gdk_display_get_default()) {
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    for (const std::string& path : icon_search_paths(executable_dir(), source_icon_dir()))
      gtk_icon_theme_add_search_path(theme, path.c_str());
  }
  g_object_unref(provider);  // the display keeps its own reference
  gtk_window_set_default_icon_name("app.corrivan.Corrivan");
}

}  // namespace cv
