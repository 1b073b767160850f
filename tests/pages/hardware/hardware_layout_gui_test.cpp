// What the Hardware tab shows of a machine the engine loads: the sections in
// their order, the reduced tab of a "vz" machine, and screenshots of each
// section in both styles.
#include "pages/hardware/hardware_gui.hpp"

#include "pages/hardware/hardware_view.hpp"

namespace cvtest {
namespace {

// Compared as a whole vector, so a section that is added, renamed or moved must change here too.
// The screenshot test walks the same list and looks each title up on screen.
const std::vector<std::string> kQemuSections = {
    "General", "CPU",  "Memory", "Firmware and TPM",  "Disks",     "CD-ROMs",      "Network", "Display",
    "USB",     "Boot and clock", "SMBIOS and extras", "Behaviour", "Command line", "Delete"};

// The section titles under `root`, in screen order.
std::vector<std::string> section_titles(Gtk::Widget& root) {
  std::vector<std::string> out;
  // Unlike section(), this doesn't ask whether a group is mapped, so hidden groups would be listed
  // as well.
  for (Gtk::Widget* w : find_all(root, [](Gtk::Widget& w) { return is_a(w, "AdwPreferencesGroup"); }))
    out.push_back(cv::adw::group_title(*w));
  return out;
}

// The titles of the rows directly in a section (expanders' own rows left out).
std::vector<std::string> row_titles(Gtk::Widget& group) {
  std::vector<std::string> out;
  for (Gtk::Widget* w : find_all(group, [](Gtk::Widget& w) { return is_a(w, "AdwPreferencesRow"); })) {
    // The climb starts at the row's parent, so an expander such as "Disk 1" isn't nested in itself
    // and is kept, while a row inside it meets that expander on the way up to the group and is
    // dropped.
    Gtk::Widget* up = w->get_parent();
    bool nested = false;
    for (; up && up != &group; up = up->get_parent()) nested = nested || is_a(*up, "AdwExpanderRow");
    // Untitled rows hold a text area under the row before them.
    const std::string title = cv::adw::row_title(*static_cast<Gtk::ListBoxRow*>(w));
    if (!nested && !title.empty()) out.push_back(title);
  }
  return out;
}

class HardwareLayout : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a harness
  // that isn't ready.
  void SetUp() override { ASSERT_TRUE(hardware_harness().ready()) << hardware_harness().engine().log(); }
};

TEST_F(HardwareLayout, AStoppedMachineShowsEverySectionInOrder) {
  // This scrolls through the tab first. Sections below the first screen are built only as the view
  // nears them, so without it the list of titles could come out short.
  ASSERT_TRUE(open_hardware("hw"));
  auto root = hardware_root();
  EXPECT_EQ(section_titles(*root), kQemuSections);
  EXPECT_FALSE(shows_label(*root, "This virtual machine is running. Changes apply the next time it starts; CD-ROM "
                                  "media can be changed now."));
  EXPECT_EQ(row_titles(*section("General")),
            (std::vector<std::string>{"Name", "Id", "QEMU", "Operating system", "Accelerator",
                                      "Accelerators in order", "Notes"}));
  // The add form's row is counted even though nothing has opened the form.
  EXPECT_EQ(row_titles(*section("Disks")), (std::vector<std::string>{"Disk 1", "Disk 2", "Add a disk"}));
  EXPECT_EQ(row_titles(*section("Network")), (std::vector<std::string>{"Network card 1", "Network card 2"}));
  // The loaded values reach their controls.
  EXPECT_EQ(control_in<Gtk::Entry>(row_in(section("General"), "Name"))->get_text(), "Bob's box");
  EXPECT_EQ(combo_shown(row_in(section("Firmware and TPM"), "Firmware")), "UEFI");
  EXPECT_NE(row_in(section("Firmware and TPM"), "Code image"), nullptr);
  EXPECT_EQ(control_in<Gtk::Entry>(row_in(section("General"), "Accelerators in order"))->get_text(), "tcg");
  // The summary's cards, one per device group, and the add tile.
  std::vector<std::string> cards;
  // Cards are told apart by widget name, numbered from zero per device: the machine's two disks,
  // one CD-ROM drive and two network cards give disk0, disk1, cd0, nic0 and nic1.
  for (Gtk::Widget* w : find_all(*root, [](Gtk::Widget& w) {
         return dynamic_cast<Gtk::FlowBoxChild*>(&w) && w.get_parent()->has_css_class("cv-grid");
       }))
    cards.push_back(w->get_name());
  EXPECT_EQ(cards, (std::vector<std::string>{"cpu", "memory", "firmware", "disk0", "disk1", "cd0", "nic0", "nic1",
                                             "display", "usb", "add"}));
}

TEST_F(HardwareLayout, AVzMachineShowsTheReducedTab) {
  // The lambda returns the summary by value, so changing its engine below leaves the model's own
  // entry for "hw" as it was.
  auto summary = [] {
    const auto& vms = cv::app()->model->machines();
    return vms.at("hw");
  }();
  summary.engine = "vz";
  auto view = cv::build_hardware_page(cv::page_context(*cv::app()), summary, std::nullopt);
  Gtk::Window window;
  window.set_default_size(900, 700);
  window.set_child(*view->root);
  window.present();
  // Sections arrive while the main loop runs, and "Delete" is the last of them. The lookups go
  // through the view's own root because section() searches only the application's window.
  ASSERT_TRUE(pump_until([&] { return find_first(*view->root, [](Gtk::Widget& w) {
                                        return is_a(w, "AdwPreferencesGroup") && cv::adw::group_title(w) == "Delete";
                                      }) != nullptr; }, 30s));
  EXPECT_EQ(section_titles(*view->root),
            (std::vector<std::string>{"General", "Processor", "Memory", "Behaviour", "Delete"}));
  Gtk::Widget* general = find_first(*view->root, [](Gtk::Widget& w) {
    return is_a(w, "AdwPreferencesGroup") && cv::adw::group_title(w) == "General";
  });
  EXPECT_EQ(row_titles(*general), (std::vector<std::string>{"Name", "Id", "Notes"}));
  Gtk::Widget* processor = find_first(*view->root, [](Gtk::Widget& w) {
    return is_a(w, "AdwPreferencesGroup") && cv::adw::group_title(w) == "Processor";
  });
  EXPECT_EQ(row_titles(*processor), (std::vector<std::string>{"Processors"}));
  Gtk::Widget* behaviour = find_first(*view->root, [](Gtk::Widget& w) {
    return is_a(w, "AdwPreferencesGroup") && cv::adw::group_title(w) == "Behaviour";
  });
  EXPECT_EQ(row_titles(*behaviour), (std::vector<std::string>{"Start with Corrivan"}));
  std::vector<std::string> cards;
  for (Gtk::Widget* w : find_all(*view->root, [](Gtk::Widget& w) {
         return dynamic_cast<Gtk::FlowBoxChild*>(&w) && w.get_parent()->has_css_class("cv-grid");
       }))
    cards.push_back(w->get_name());
  EXPECT_EQ(cards, (std::vector<std::string>{"cpu", "memory"})) << "no add tile either";
  // The window is declared after the view and so is destroyed before it; the page is taken out of
  // it first.
  window.unset_child();
  cv::HardwareTabHandle release{view};
}

TEST_F(HardwareLayout, ScreenshotsOfEverySection) {
  ASSERT_TRUE(open_hardware("hw"));
  Gtk::Window& window = hardware_harness().window();
  window.set_default_size(1180, 780);
  // Each style gives one picture of the devices summary and one for each of the 14 sections, 30 in
  // all.
  for (bool dark : {false, true}) {
    show_dark(dark);
    // The pass before this one ended at the last section, so the view goes back to the top, where
    // the summary is.
    hardware_root()->get_vadjustment()->set_value(0);
    ASSERT_TRUE(wait_frames(window));
    EXPECT_FALSE(save_screenshot(window, std::string("hardware-devices-") + (dark ? "dark" : "light")).empty());
    for (const auto& title : kQemuSections) {
      auto group = section(title);
      // Has to be fatal, as the group is dereferenced on the next line.
      ASSERT_NE(group, nullptr) << title;
      scroll_to(*group);
      std::string name = title;
      // "Boot and clock" becomes "boot-and-clock". The cast to unsigned char is needed because
      // std::tolower is undefined for negative values.
      for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_FALSE(save_screenshot(window, "hardware-" + name + "-" + (dark ? "dark" : "light")).empty()) << title;
    }
  }
  // Leaves the light style on for whatever runs next.
  show_dark(false);
}

}  // namespace
}  // namespace cvtest
