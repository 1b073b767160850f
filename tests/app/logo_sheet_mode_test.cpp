// The program's logo-sheet mode, run as a process: it writes the two sheets,
// prints their paths, exits 0 and starts nothing else.

#include <gtest/gtest.h>

#include <filesystem>

#include <glib.h>

namespace {

namespace fs = std::filesystem;

TEST(LogoSheetMode, WritesBothSheetsAndIgnoresTheTour) {
  const fs::path dir = fs::temp_directory_path() / ("corrivan-sheets-" + std::to_string(::getpid()));
  const std::string program = std::string(CORRIVAN_BIN_DIR) + "/corrivan";
  const std::string sheets = (dir / "nested" / "sheets").string();
  const std::string tour = (dir / "tour").string();
  const char* argv[] = {program.c_str(), "--snapshot", tour.c_str(), "--os-sheet", sheets.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                           nullptr, &status, &error))
      << (error ? error->message : "");
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  const std::string printed = out ? out : "";
  g_free(out);
  EXPECT_EQ(printed, sheets + "/os-tiles-linux-light.png\n" + sheets + "/os-tiles-linux-dark.png\n");
  EXPECT_TRUE(fs::exists(fs::path(sheets) / "os-tiles-linux-light.png"));
  EXPECT_TRUE(fs::exists(fs::path(sheets) / "os-tiles-linux-dark.png"));
  EXPECT_FALSE(fs::exists(tour));  // the tour never started
  fs::remove_all(dir);
}

}  // namespace
