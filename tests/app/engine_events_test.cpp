// The sidebar against the real engine: machines written into its library,
// "vm" events from a power action and "vm-removed" from a deletion.

#include <gtest/gtest.h>
#include <gtkmm/inscription.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <glib.h>
#include <gtkmm/label.h>
#include <nlohmann/json.hpp>

#include "app/shell_fixture.hpp"
#include "support/main_loop.hpp"
#include "app/sidebar_row.hpp"
#include "daemon/engine_fixture.hpp"
#include "daemon/vm/vm_test_support.hpp"
#include "engine/client/engine_client.hpp"

namespace cv {
namespace {

using cvtest::pump_until;

namespace fs = std::filesystem;

// Two machines lie in the library before a test opens the window: m1 is "Zulu" and m2 is "alpha",
// so the order of the ids and the order of the names differ.
class EngineEvents : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // One digit short: the loop adds 1 for m1 and 2 for m2, which gives each machine a whole UUID
    // of its own.
    const std::string uuid = "6f1c2a94-3b7e-4d21-9a55-0c8e7d4b3a1";
    for (const auto& [id, name] : {std::pair{"m1", "Zulu"}, std::pair{"m2", "alpha"}})
      cvtest::write_machine(fs::path(root_) / "data", id,
                            cvtest::tiny_machine(name, uuid + (id[1] == '1' ? "1" : "2")));
  }
  void TearDown() override {
    // QEMU outlives its engine by design: end the ones this test started.
    cvtest::kill_qemus_under(root_);
    ShellFixture::TearDown();
  }
  // A missing row or cell gives a text instead of a failure, so pump_until can go on asking until
  // the row shows the wanted caption.
  std::string caption(const std::string& id) {
    auto rows = app()->sidebar_rows.get();
    auto found = rows.find(id);
    if (found == rows.end() || !found->second->cell) return std::string("(no row)");
    return std::string(found->second->cell->caption_label->get_text());
  }
  // A request of the test's own, made as the pages would (blocking here is fine).
  ::testing::AssertionResult engine_call(const std::string& method, const std::string& path) {
    // The error's message goes into the result, so a failed ASSERT_TRUE prints it with the method
    // and path.
    auto reply = engine_request_json(*engine_client(*app()), method, path, nlohmann::json::object());
    if (reply.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << method << " " << path << ": " << reply.error().message;
  }
};

TEST_F(EngineEvents, SidebarFollowsVmAndVmRemovedEvents) {
  open_window();
  ASSERT_TRUE(wait_for_engine());
  ASSERT_TRUE(pump_until([&] { return sidebar_row_names().size() == 5; }));
  // alpha stands before Zulu, so names sort without regard to case: in plain byte order "Z" would
  // come first.
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import", "vm:m2", "vm:m1"}));
  EXPECT_EQ(caption("m1"), "Stopped");

  gchar* qemu = g_find_program_in_path("qemu-system-x86_64");
  const bool have_qemu = qemu != nullptr;
  g_free(qemu);
  // Without QEMU the start and stop are left out. The deletion below does not depend on them, as
  // m2 is never started.
  if (have_qemu) {
    ASSERT_TRUE(engine_call("POST", "api/vms/m1/actions/start"));
    // Compared as a prefix, so text after the word does not matter.
    EXPECT_TRUE(pump_until([&] { return caption("m1").rfind("Running", 0) == 0; })) << caption("m1");
    ASSERT_TRUE(engine_call("POST", "api/vms/m1/actions/stop"));
    EXPECT_TRUE(pump_until([&] { return caption("m1") == "Stopped"; })) << caption("m1");
  }

  ASSERT_TRUE(engine_call("DELETE", "api/vms/m2?files=keep"));
  EXPECT_TRUE(pump_until([&] { return sidebar_row_names().size() == 4; }));
  EXPECT_EQ(sidebar_row_names(), (std::vector<std::string>{"machines", "images", "import", "vm:m1"}));
  EXPECT_EQ(app()->model->machines().count("m2"), 0u);
  // Saved last, so the picture shows the single machine left.
  EXPECT_TRUE(save_window_png(std::string(CORRIVAN_BIN_DIR) + "/../screenshots/shell-one-machine.png"));
}

}  // namespace
}  // namespace cv
