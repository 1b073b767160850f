/*
 * Prepares the toolkit before the first window is made, with on_startup running the steps in
 * order. Font settings come first and need no display of their own; the renderer choice, the
 * stylesheet and the icon folders are tied to the default display and are skipped without one. The
 * helpers take their inputs as arguments, so each decision can be made apart from the running
 * application.
 */
#include "app/startup.hpp"

#include <epoxy/gl.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <string_view>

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
  // Versions compare by major, then minor: 4.14 returns here, while 4.16 and 5.0 go on. A null
  // settings object is accepted too.
  if (!settings || gtk_major < 4 || (gtk_major == 4 && gtk_minor < 16)) return;
  GObjectClass* klass = G_OBJECT_GET_CLASS(settings);
  if (GParamSpec* rendering = g_object_class_find_property(klass, "gtk-font-rendering");
      rendering && G_IS_PARAM_SPEC_ENUM(rendering)) {
    // The enum value is looked up by its nick at run time, so the code needs no constant from the
    // newer GTK headers. Setting a property the object lacks would log a warning, hence the lookup
    // first.
    if (GEnumValue* manual = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(rendering)->enum_class, "manual"))
      g_object_set(settings, "gtk-font-rendering", manual->value, nullptr);
  }
  if (GParamSpec* hint = g_object_class_find_property(klass, "gtk-hint-font-metrics");
      hint && G_IS_PARAM_SPEC_BOOLEAN(hint))
    g_object_set(settings, "gtk-hint-font-metrics", TRUE, nullptr);
}

bool is_software_gl(const std::string& gl_renderer) {
  // A substring match, because drivers add details to the name: "llvmpipe (LLVM, 256 bits)" counts
  // as software.
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
    if (gl_renderer.find(name) != std::string::npos) return true;
  return false;
}

bool prefer_cairo_on_software_gl(GdkDisplay* display, const char* user_choice) {
  // An empty GSK_RENDERER counts as unset; any other value leaves the choice with the user.
  if (!display || (user_choice && *user_choice)) return false;
  GError* error = nullptr;
  // Without GL the toolkit draws with cairo anyway.
  if (!gdk_display_prepare_gl(display, &error)) {
    g_clear_error(&error);
    return false;
  }
  GdkGLContext* context = gdk_display_create_gl_context(display, &error);
  bool software = false;
  if (context && gdk_gl_context_realize(context, &error)) {
    // glGetString answers only for the current context, so the name is read and judged between
    // making the context current and clearing it. A null name leaves `software` false.
    gdk_gl_context_make_current(context);
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    software = name && is_software_gl(name);
    gdk_gl_context_clear_current();
  }
  // At most one error is pending here, since realizing is tried only after the context was
  // created. Clearing also works when there is none.
  g_clear_error(&error);
  if (context) g_object_unref(context);
  // The display's own choice, which the toolkit reads before GSK_RENDERER when it
  // makes a window's renderer; the environment is left alone while threads run.
  if (software) g_object_set_data_full(G_OBJECT(display), "gsk-renderer", g_strdup("cairo"), g_free);
  return software;
}

std::vector<std::string> icon_search_paths(const std::string& executable_dir, const std::string& source_dir) {
  std::vector<std::string> candidates;
  // An empty folder must be left out, or the first candidate would become "/icons" at the file
  // system's root. For "/opt/app/bin" the candidates are "/opt/app/bin/icons" and
  // "/opt/app/bin/../share/icons", which is "/opt/app/share/icons".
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
  // The length -1 makes GTK read up to the terminating null.
  gtk_css_provider_load_from_data(provider, kStylesheet, -1);
  if (GdkDisplay* display = gdk_display_get_default()) {
    // This has to come before any window gets its renderer, as the choice isn't applied to
    // renderers that already exist.
    prefer_cairo_on_software_gl(display, g_getenv("GSK_RENDERER"));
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
