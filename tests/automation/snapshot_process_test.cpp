// The screenshot tour run as a process against the real engine: one running
// and one stopped tiny machine and one finished image scan. Every capture is
// printed and written, main-window captures are the window's 1240x800 and not
// blank, and the dark pass differs from the light one.

#include <gtest/gtest.h>

#include <set>

#include "automation/app_process.hpp"

namespace cvtest {
namespace {

// The number of distinct colours in a PNG, counted up to `enough`.
std::size_t colours(const fs::path& file, std::size_t enough = 16) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf) return 0;
  std::set<std::uint32_t> seen;
  const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf) && seen.size() < enough; y += 3)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf) && seen.size() < enough; x += 3) {
      const guchar* p = pixels + y * stride + x * n;
      seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(pixbuf);
  return seen.size();
}

TEST(SnapshotProcess, CapturesEveryViewInBothThemes) {
  EngineRoot root;
  write_machine(root, "aa-running", tiny_machine("AA Running", "3c1f0e2d-4b5a-4968-8776-a5b4c3d2e1f0"));
  write_machine(root, "ab-stopped", tiny_machine("AB Stopped", "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"));
  // So the wizard's sample values pass and the review shot shows the Review step.
  ASSERT_TRUE(add_cloud_image(root));
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  ASSERT_EQ(engine.post("api/vms/aa-running/actions/start", "{}").json()["state"], "running") << engine.log();
  const auto scan = engine.post("api/images/scan", "{}").json();
  ASSERT_TRUE(wait_job_finished(engine, scan.value("id", ""), 120s)) << scan.dump();

  const fs::path dir = root.path / "tour";
  AppProcess app(root, engine, {"--snapshot", dir.string()});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.read_until("snapshots done", 600s)) << app.transcript() << app.stderr_text();
  EXPECT_EQ(app.wait_exit(60s), 0) << app.stderr_text();

  const auto& lines = app.lines();
  // Per theme: 18 views, the Jobs popover, the settings window's two pages and About.
  ASSERT_EQ(lines.size(), 2 * 22 + 1) << app.transcript();
  EXPECT_EQ(app.stderr_text().find("not shown"), std::string::npos) << app.stderr_text();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(fs::exists(lines[i])) << lines[i];
  const std::vector<std::string> main_window_shots = {
      "virtual-machines", "vm-overview", "vm-console", "vm-hardware", "vm-logs", "vm-monitor", "vm-transfer",
      "vm-snapshots", "vm-hardware-stopped", "vm-hardware-disks-stopped", "vm-hardware-network-stopped",
      "vm-hardware-command-stopped", "vm-overview-stopped", "new-templates", "new-form", "new-review", "images",
      "import"};
  for (const auto& name : main_window_shots) {
    const fs::path light = dir / ("linux-native-" + name + "-light.png");
    const fs::path dark = dir / ("linux-native-" + name + "-dark.png");
    for (const auto& file : {light, dark}) {
      EXPECT_EQ(png_size(file), std::make_pair(1240, 800)) << file;
      EXPECT_GT(colours(file), 4u) << file;
    }
    EXPECT_NE(read_text_file(light), read_text_file(dark)) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "linux-native-jobs-light.png"));
  EXPECT_TRUE(fs::exists(dir / "linux-native-about-dark.png"));
  // Kept for a look at what the tour shows.
  const fs::path keep = fs::path(CORRIVAN_BIN_DIR) / ".." / "screenshots" / "tour";
  fs::create_directories(keep);
  for (const auto& entry : fs::directory_iterator(dir))
    fs::copy_file(entry.path(), keep / entry.path().filename(), fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace cvtest
