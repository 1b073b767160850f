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
  const fs::path root = fs::temp_directory_path() / ("corrivan-icons-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "icons");
  std::ofstream(root / "bin" / "icons") << "a file, not a folder";
  const std::string bin = (root / "bin").string();
  EXPECT_EQ(icon_search_paths(bin, ""), std::vector<std::string>{bin + "/../share/icons"});
  EXPECT_EQ(icon_search_paths(bin, (root / "missing").string()), std::vector<std::string>{bin + "/../share/icons"});
  fs::create_directories(root / "src-icons");
  EXPECT_EQ(icon_search_paths("", (root / "src-icons").string()), std::vector<std::string>{(root / "src-icons").string()});
  fs::remove_all(root);
}

TEST(Startup, StylesheetParsesWithoutErrors) {
  ASSERT_TRUE(gtk_init_check());
  GtkCssProvider* provider = gtk_css_provider_new();
  int errors = 0;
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
