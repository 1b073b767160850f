/*
 * Checks what the application settles around its first window: which icon folders exist, whether
 * GL is drawn in software, which renderer windows get and whether the stylesheet parses. The first
 * two tests are plain calls, while the last two need a display and stop at once if gtk_init_check
 * fails. The renderer choice stays on the shared display, so the test that makes it also clears
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <gtk/gtk.h>

#include "app/startup.hpp"
#include "app/stylesheet.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;

TEST(Startup, AddsOnlyIconFoldersThatAreDirectories) {
  // The process id in the name keeps test runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("corrivan-icons-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "icons");
  // A plain file called icons checks that existing is not enough: the path must be a directory.
  std::ofstream(root / "bin" / "icons") << "a file, not a folder";
  const std::string bin = (root / "bin").string();
  EXPECT_EQ(icon_search_paths(bin, ""), std::vector<std::string>{bin + "/../share/icons"});
  EXPECT_EQ(icon_search_paths(bin, (root / "missing").string()), std::vector<std::string>{bin + "/../share/icons"});
  fs::create_directories(root / "src-icons");
  EXPECT_EQ(icon_search_paths("", (root / "src-icons").string()), std::vector<std::string>{(root / "src-icons").string()});
  fs::remove_all(root);
}

TEST(Startup, SoftwareGlIsToldFromItsRendererName) {
  // The AMD row names LLVM too, so that word alone cannot mark a renderer as software.
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-9-amd64)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_gl(c.renderer), c.software) << c.renderer;
}

// The test displays have no graphics card: their GL is Mesa's software one, and the
// windows made after the choice draw with cairo unless the user named a renderer.
TEST(Startup, WindowsOnASoftwareGlDrawWithCairo) {
  ASSERT_TRUE(gtk_init_check());
  GdkDisplay* display = gdk_display_get_default();
  // A renderer the user named, here gl, is left alone even on a software GL; nullptr means none
  // was named.
  EXPECT_FALSE(prefer_cairo_on_software_gl(display, "gl"));
  ASSERT_TRUE(prefer_cairo_on_software_gl(display, nullptr));
  GtkWidget* window = gtk_window_new();
  gtk_widget_realize(window);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
  ASSERT_NE(renderer, nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(renderer), "GskCairoRenderer");
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_set_data(G_OBJECT(display), "gsk-renderer", nullptr);
}

TEST(Startup, StylesheetParsesWithoutErrors) {
  ASSERT_TRUE(gtk_init_check());
  GtkCssProvider* provider = gtk_css_provider_new();
  int errors = 0;
  // Connected before loading, because errors are signalled while the data is parsed; each one
  // fails the test with its place in the sheet.
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection* section, GError* error, int* count) {
                     char* where = gtk_css_section_to_string(section);
                     ADD_FAILURE() << where << ": " << error->message;
                     g_free(where);
                     ++*count;
                   }),
                   &errors);
  gtk_css_provider_load_from_data(provider, kStylesheet, -1);
  EXPECT_EQ(errors, 0);
  g_object_unref(provider);
}

}  // namespace
}  // namespace cv
