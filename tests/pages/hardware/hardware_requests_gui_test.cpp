// The Hardware tab's requests against the real engine and QEMU: changes made
// in one turn all end stored, a removal makes later edits of its list's rows
// stale, disk and disc requests and their reloads keep their place in line,
// and the command line shown is the one QEMU gets.
#include "pages/hardware/hardware_gui.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

std::string vm_state(const std::string& id) {
  const auto& vms = cv::app()->model->machines();
  auto it = vms.find(id);
  return it == vms.end() ? std::string() : std::string(it->second.state.wire());
}

// QEMU's own answer to a monitor command.
std::string monitor(const std::string& id, const std::string& command) {
  auto reply = hardware_harness().engine().post("api/vms/" + id + "/monitor", json{{"command", command}}.dump());
  auto value = reply.json();
  return value.is_object() && value.contains("output") ? value.at("output").get<std::string>() : reply.body;
}

std::vector<std::string> process_cmdline(long pid) {
  const std::string raw = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string item;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

class HardwareRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hardware_harness().ready()) << hardware_harness().engine().log(); }
};

TEST_F(HardwareRequests, NoStaleSaveUndoesEarlierWork) {
  ASSERT_TRUE(open_hardware("hw-queue"));
  // Two changes in one turn: the second waits for the first and builds on it.
  control_in<Gtk::Switch>(row_in(section("Boot and clock"), "Boot menu"))->set_active(true);
  control_in<Gtk::Switch>(row_in(section("Boot and clock"), "Clock in local time"))->set_active(true);
  EXPECT_TRUE(wait_stored("hw-queue", [](const json& c) {
    return at(c, "/boot/menu") == true && at(c, "/rtc_localtime") == true;
  })) << stored_config("hw-queue").dump();

  // A second removal on rows the first one made stale is dropped: with three
  // cards, removing the first and then the second as shown must not take the third.
  click(find_button(section("Network"), "Add network card"));
  ASSERT_TRUE(wait_stored("hw-queue", [](const json& c) { return at(c, "/nics").size() == 3; }));
  ASSERT_TRUE(pump_until([] { return expander("Network", "Network card 3") != nullptr; }));
  auto first = find_button(expander("Network", "Network card 1"), "Remove card");
  auto second = find_button(expander("Network", "Network card 2"), "Remove card");
  ASSERT_TRUE(first && second);
  click(first);
  click(second);
  EXPECT_TRUE(wait_stored("hw-queue", [](const json& c) {
    return at(c, "/nics").size() == 2 && at(c, "/nics/0/model") == "e1000" && at(c, "/nics/1/model") == "virtio-net-pci";
  })) << stored_config("hw-queue").dump();
  ASSERT_TRUE(pump_until([] { return expander("Network", "Network card 2") != nullptr; }));
  EXPECT_EQ(expander("Network", "Network card 3"), nullptr);

  // A change made while a disk is created goes after the reload: both stay.
  const std::size_t disks = at(stored_config("hw-queue"), "/disks").size();
  click(open_add_disk_form());
  control_in<Gtk::Switch>(row_in(expander("Disks", "Disk 1"), "Read-only"))->set_active(true);
  EXPECT_TRUE(wait_stored("hw-queue", [&](const json& c) {
    return at(c, "/disks").size() == disks + 1 && at(c, "/disks/0/readonly") == true;
  })) << stored_config("hw-queue").dump();
  // The reload opened the new disk and closed the form.
  ASSERT_TRUE(pump_until([&] { return expander("Disks", "Disk " + std::to_string(disks + 1)) != nullptr; }));
  gboolean open_form = TRUE;
  g_object_get(expander("Disks", "Add a disk")->gobj(), "expanded", &open_form, nullptr);
  EXPECT_FALSE(open_form);
}

TEST_F(HardwareRequests, DisksAreCreatedResizedAndRemoved) {
  ASSERT_TRUE(open_hardware("hw"));
  const std::size_t before = at(stored_config("hw"), "/disks").size();
  auto create = open_add_disk_form();
  ASSERT_NE(create, nullptr);
  auto form = expander("Disks", "Add a disk");
  control_in<Gtk::SpinButton>(row_in(form, "Size"))->set_value(2);
  choose(row_in(form, "Format"), "raw");
  choose(row_in(form, "Connected as"), "SATA / IDE");
  click(create);
  ASSERT_TRUE(wait_stored("hw", [&](const json& c) { return at(c, "/disks").size() == before + 1; }));
  const json created = at(stored_config("hw"), "/disks").back();
  EXPECT_EQ(created.at("format"), "raw");
  EXPECT_EQ(created.at("bus"), "sata");
  const fs::path file = created.at("file").get<std::string>();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"Disk added", "2 GiB on SATA / IDE."}));

  const std::string title = "Disk " + std::to_string(before + 1);
  ASSERT_TRUE(pump_until([&] { return expander("Disks", title) != nullptr; }));
  auto size = row_in(expander("Disks", title), "Size");
  control_in<Gtk::SpinButton>(size)->set_value(3);
  click(find_button(*size, "Make larger"));
  ASSERT_TRUE(pump_until([] { return queue_idle("hw") && !notice_texts().empty(); }));
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{title + " is being resized to 3 GiB",
                                                      "Extend the partition and file system inside the guest to use "
                                                      "the new space."}));
  EXPECT_TRUE(pump_until([&] { return fs::file_size(file) == 3ull << 30; }, 30s)) << fs::file_size(file);

  click(find_button(expander("Disks", title), "Remove…"));
  ASSERT_TRUE(pump_until([] { return !message_dialogs().empty(); }));
  GtkWidget* dialog = message_dialogs().front();
  EXPECT_EQ(dialog_text(dialog, "text"), "Remove disk " + std::to_string(before + 1) + "?");
  EXPECT_EQ(dialog_text(dialog, "secondary-text"),
            file.filename().string() + " is removed from this virtual machine. The file itself is not deleted.");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(wait_stored("hw", [&](const json& c) { return at(c, "/disks").size() == before; }));
  EXPECT_TRUE(fs::exists(file)) << "only the configuration forgets it";
}

TEST_F(HardwareRequests, TheCommandLineShownIsTheOneQemuGetsAndDiscsChangeWhileItRuns) {
  const std::string id = "hw-run";
  ASSERT_TRUE(open_hardware(id));
  // Copy gives the engine's command line, which reads back as the preview's words.
  ASSERT_TRUE(pump_until([] { return !control_in<Gtk::Label>(section("Command line"))->get_text().empty(); }, 30s));
  const json preview = hardware_harness().engine().post("api/vms/" + id + "/preview", stored_config(id).dump()).json();
  const std::string program = preview.at("program");
  const std::vector<std::string> args = preview.at("args");
  // The tab may still be waiting for its own preview: Copy gives nothing until it came.
  const std::string copied_expected = cv::join_args(program, args);
  std::string copied;
  pump_until([&] {
    click(find_button(section("Command line"), "Copy"));
    copied = clipboard_text(*hardware_root());
    return copied == copied_expected;
  }, 30s);
  EXPECT_EQ(copied, copied_expected);
  bool comma_path = false, quoted_name = false;
  for (const auto& a : args) {
    comma_path = comma_path || a.find("disks,, one") != std::string::npos;
    quoted_name = quoted_name || a.find("Bob's runner") != std::string::npos;
  }
  EXPECT_TRUE(comma_path && quoted_name) << cv::join_args(program, args);

  hardware_harness().engine().post("api/vms/" + id + "/actions/start");
  ASSERT_TRUE(pump_until([&] { return vm_state(id) == "running"; }, 90s)) << vm_state(id);
  const long pid = [&] {
    const auto& vms = cv::app()->model->machines();
    return static_cast<long>(vms.at(id).pid.value_or(0));
  }();
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(process_cmdline(pid), expected);

  // The machine page rebuilt the tab for the running machine; a disc goes in now
  // and a label change made meanwhile waits for its reload: both stay.
  ASSERT_TRUE(pump_until([] {
    return hardware_root() && shows_label(hardware_root(), "Changes now, while it runs.");
  }, 30s));
  ASSERT_TRUE(pump_until([&] { return queue_idle(id); }));
  const std::string disc = disc_image(hardware_harness().root()).string();
  commit_entry(control_in<Gtk::Entry>(row_in(expander("CD-ROMs", "Installer"), "Disc")), disc);
  commit_entry(control_in<Gtk::Entry>(row_in(expander("CD-ROMs", "Installer"), "Label")), "Setup");
  EXPECT_TRUE(wait_stored(id, [&](const json& c) {
    return at(c, "/cdroms/0/file") == disc && at(c, "/cdroms/0/label") == "Setup";
  })) << stored_config(id).dump();
  EXPECT_NE(monitor(id, "info block").find(disc), std::string::npos) << monitor(id, "info block");

  click(find_button(expander("CD-ROMs", "Setup"), "Eject"));
  EXPECT_TRUE(wait_stored(id, [](const json& c) {
    const json file = at(c, "/cdroms/0/file");
    return file.is_null() || file == "";
  }));
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"Disc ejected"}));
  EXPECT_EQ(monitor(id, "info block").find(disc), std::string::npos);
  // A running machine keeps its disks' size and its deletion out of reach.
  EXPECT_FALSE(find_button(expander("Disks", "Disk 1"), "Make larger")->get_sensitive());
  auto remove = find_button(hardware_root(), "Delete virtual machine…");
  EXPECT_FALSE(remove->get_sensitive());
  EXPECT_EQ(remove->get_tooltip_text(), "Stop the virtual machine first");

  for (bool dark : {false, true}) {
    show_dark(dark);
    scroll_to(*section("CD-ROMs"));
    EXPECT_FALSE(save_screenshot(hardware_harness().window(), std::string("hardware-running-") + (dark ? "dark" : "light"))
                     .empty());
  }
  show_dark(false);
  hardware_harness().engine().post("api/vms/" + id + "/actions/stop");
  EXPECT_TRUE(pump_until([&] { return vm_state(id) == "stopped"; }, 60s));
}

}  // namespace
}  // namespace cvtest
