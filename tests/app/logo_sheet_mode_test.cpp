// The program's modes that start no window, run as a process: the logo sheets
// (written, their paths printed) and --help (the options printed), each exiting
// 0 and starting nothing else.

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

// No display and an empty run directory: a program that tried to open its
// window would fail, and one that started an engine would leave it there.
TEST(HelpOption, PrintsTheOptionsAndStartsNothing) {
  const fs::path run = fs::temp_directory_path() / ("corrivan-help-" + std::to_string(::getpid()));
  fs::create_directories(run);
  const std::string program = std::string(CORRIVAN_BIN_DIR) + "/corrivan";
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "DISPLAY");
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  env = g_environ_setenv(env, "CORRIVAN_RUN_DIR", run.c_str(), TRUE);
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const char* argv[] = {program.c_str(), "--page", "images", option, nullptr};
    gchar* out = nullptr;
    gint status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                             &status, &error))
        << (error ? error->message : "");
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
    const std::string printed = out ? out : "";
    g_free(out);
    EXPECT_EQ(printed.rfind("Usage: corrivan [OPTION", 0), 0u) << printed;
    for (const char* listed : {"--page new|images|import", "--snapshot DIR", "--exercise ", "--exercise-console DIR",
                               "--os-sheet DIR", "-h, --help"})
      EXPECT_NE(printed.find(listed), std::string::npos) << listed;
  }
  g_strfreev(env);
  EXPECT_TRUE(fs::is_empty(run)) << "no engine was started";
  fs::remove_all(run);
}

}  // namespace
