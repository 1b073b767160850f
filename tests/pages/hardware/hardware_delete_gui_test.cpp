// Deleting a machine from its Hardware tab: the confirmation window, files
// kept or removed, and the library shown afterwards.
#include "pages/hardware/hardware_gui.hpp"
#include "pages/page_helpers.hpp"

namespace cvtest {
namespace {

// The open top-level window titled `title`.
Gtk::Window* window_titled(const std::string& title) {
  Gtk::Window* found = nullptr;
  // The list belongs to the caller and must be freed, but the windows in it don't; `g_list_free`
  // releases the list alone.
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    // A window may have no title, so the pointer is checked before it is compared. Hidden windows
    // are passed over, which lets the tests take a null result as "closed".
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = Glib::wrap(w);
  }
  g_list_free(tops);
  return found;
}

fs::path machine_folder(const std::string& id) { return hardware_harness().root().data_home() / "corrivan" / "vms" / id; }

// The kept folder's name ends in the time of deletion, which a test can't know beforehand, so it
// is found by its prefix next to the machine's own folder. `rfind` with position 0 matches at the
// start of the name only.
std::optional<fs::path> kept_folder(const std::string& id) {
  for (const auto& entry : fs::directory_iterator(machine_folder(id).parent_path()))
    if (entry.path().filename().string().rfind(id + ".removed-", 0) == 0) return entry.path();
  return std::nullopt;
}

bool kept_folder_exists(const std::string& id) { return kept_folder(id).has_value(); }

class HardwareDelete : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, and the engine's log in the message
  // tells why it didn't start.
  void SetUp() override { ASSERT_TRUE(hardware_harness().ready()) << hardware_harness().engine().log(); }
};

TEST_F(HardwareDelete, DeletingKeepsOrRemovesTheFilesAndShowsTheLibrary) {
  // Deletion can't be repeated on the same machine, so each case has its own. The names are needed
  // as well as the ids because the window's title is built from them.
  const struct {
    const char* id;
    const char* name;
    bool delete_files;
  } cases[] = {{"del-keep", "Keep me", false}, {"del-files", "Work PC", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(open_hardware(c.id));
    auto open = find_button(hardware_root(), "Delete virtual machine…");
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->get_sensitive()) << "a stopped machine can be deleted";
    click(open);
    const std::string title = std::string("Delete ") + c.name + "?";
    // The window doesn't have to be there when the click returns, so the main loop is run until it
    // appears.
    ASSERT_TRUE(pump_until([&] { return window_titled(title) != nullptr; }));
    Gtk::Window* dialog = window_titled(title);
    ASSERT_TRUE(wait_frames(*dialog));
    for (bool dark : {false, true}) {
      show_dark(dark);
      ASSERT_TRUE(wait_frames(*dialog));
      EXPECT_FALSE(save_screenshot(*dialog, std::string("hardware-delete-window-") + c.id + (dark ? "-dark" : "-light"))
                       .empty());
    }
    show_dark(false);
    // The switch is read when Delete is pressed.
    auto files = control_in<Gtk::Switch>(row_in(dialog, "Also delete its disk files and NVRAM from its folder"));
    ASSERT_NE(files, nullptr);
    EXPECT_FALSE(files->get_active()) << "each opening starts with the files kept";
    // The window says where the files go, for the switch as it is.
    const std::string folder = machine_folder(c.id).string();
    EXPECT_TRUE(shows_label(*dialog, "It's removed from the library. Its files are kept: its folder " + folder +
                                         " is renamed " + c.id + ".removed- followed by the time it's deleted."));
    // The text follows the switch at once. With the files kept, the switch stays off and the text
    // checked above still holds.
    files->set_active(c.delete_files);
    if (c.delete_files) {
      EXPECT_TRUE(shows_label(*dialog, "It's removed from the library, and its folder " + folder +
                                           " is deleted. Disks outside that folder stay."));
    }
    // The default widget is the one that Enter activates.
    EXPECT_EQ(dialog->get_default_widget(), find_button(*dialog, "Delete"));
    click(find_button(*dialog, "Delete"));

    // Waits until the machine's request queue has finished before looking at the route, the engine
    // and the disk.
    EXPECT_TRUE(pump_until([&] { return queue_idle(c.id); }));
    EXPECT_EQ(cv::current_route(*cv::app()).kind, cv::Route::Kind::Home);
    // The library forgets it once the engine's event has come.
    EXPECT_TRUE(pump_until([&] { return !cv::app()->model->machines().count(c.id); }));
    // From here on `dialog` must not be used, as the window it pointed to is gone.
    EXPECT_TRUE(pump_until([&] { return window_titled(title) == nullptr; }));
    // Asks the engine directly, so the check doesn't rest on what the library view shows.
    EXPECT_EQ(hardware_harness().engine().get(std::string("api/vms/") + c.id).status, 404u);
    EXPECT_FALSE(fs::exists(machine_folder(c.id)));
    // The machine's own folder is gone in both cases: renamed when the files are kept, deleted
    // when not. The renamed folder tells the two apart.
    EXPECT_EQ(kept_folder_exists(c.id), !c.delete_files);
    // Over the library, a notice names the folder the files were kept in.
    Gtk::Box& outcome = *cv::app()->outcome_box;
    if (c.delete_files) {
      EXPECT_EQ(outcome.get_first_child(), nullptr) << "nothing was kept, so nothing to point at";
      continue;
    }
    // Both the renamed folder and the notice are needed, since the text checked below is built
    // from the folder's actual name.
    ASSERT_TRUE(pump_until([&] { return kept_folder(c.id) && outcome.get_first_child(); }));
    EXPECT_TRUE(shows_label(outcome, std::string(c.name) + " was deleted"));
    EXPECT_TRUE(shows_label(outcome, "Its files are kept in " + kept_folder(c.id)->string() + "."));
    EXPECT_NE(find_button(outcome, "Show in Files"), nullptr);
    ASSERT_TRUE(wait_frames(*cv::app()->window));
    light_and_dark_screenshots(*cv::app()->window, "hardware-deleted-files-kept");
    // The next view change takes it away.
    ASSERT_TRUE(open_hardware("hw"));
    // Clearing the notice matters for the second case too, which expects the same box to be empty
    // after its own deletion.
    EXPECT_EQ(outcome.get_first_child(), nullptr);
  }
}

// Uses the shared "hw" machine, which the deletion test also opens, so cancelling must leave it in
// place.
TEST_F(HardwareDelete, CancelSendsNothing) {
  ASSERT_TRUE(open_hardware("hw"));
  click(find_button(hardware_root(), "Delete virtual machine…"));
  ASSERT_TRUE(pump_until([] { return window_titled("Delete Bob's box?") != nullptr; }));
  click(find_button(*window_titled("Delete Bob's box?"), "Cancel"));
  // Waits for the window to close before asking the engine, so the answer reflects the state after
  // Cancel was handled.
  ASSERT_TRUE(pump_until([] { return window_titled("Delete Bob's box?") == nullptr; }));
  EXPECT_EQ(hardware_harness().engine().get("api/vms/hw").status, 200u);
  // The view stays on the machine, where a deletion would have led to the library.
  EXPECT_EQ(cv::current_route(*cv::app()).kind, cv::Route::Kind::Vm);
}

}  // namespace
}  // namespace cvtest
