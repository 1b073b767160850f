// Every section's controls against the real engine: each change is saved at
// once and read back from the engine; what the tab refuses is never sent; what
// the engine refuses is reported and, for a control that rebuilds, undone on
// screen.
#include "pages/hardware/hardware_gui.hpp"

#include "format/sizes.hpp"
#include "ui/tooltip.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// No test body here puts this machine's configuration back, so what one test stores may still be
// there when the next one opens it. A new test should read the current value first, or set one it
// can tell apart, rather than count on a fresh configuration.
constexpr const char* kEdit = "hw-edit";

// The stored value at a JSON pointer, or null.

Gtk::Widget& somewhere_else() { return *control_in<Gtk::Entry>(row_in(section("General"), "Name")); }

// One row of the table in EachControlSavesItsMember. Both parts are functions so that widgets are
// looked up when the step runs, not when the table is built: "Network card 3", for example, is
// there to be found only after the "add a card" step.
struct Step {
  const char* name;
  std::function<void()> act;
  // Tested against the engine's configuration, not the screen. It should be false before act runs,
  // since a condition that already holds would pass whatever the control does. That is why
  // "cleared model is auto" follows a step that stores "max", and switching autostart off follows
  // switching it on.
  std::function<bool(const json&)> stored;
};

class HardwareSections : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test touches a harness
  // that isn't ready. The engine's log is added to the message only when the check fails.
  void SetUp() override { ASSERT_TRUE(hardware_harness().ready()) << hardware_harness().engine().log(); }
};

// The steps run in table order on one machine and build on each other. Removing the added drive
// expects the label "Drivers" given three steps earlier, and removing a forward expects the "Site"
// label typed before it. Moving or dropping a step means checking the later ones that use its
// result.
TEST_F(HardwareSections, EachControlSavesItsMember) {
  const EngineRoot& root = hardware_harness().root();
  ASSERT_TRUE(open_hardware(kEdit));
  // Finds the entry anew on each call. A step that changes the rows may rebuild them, so a pointer
  // kept from one step to the next could belong to a row that is gone.
  auto entry = [](const char* section_title, const char* row) {
    return control_in<Gtk::Entry>(row_in(section(section_title), row));
  };
  // Takes the widget to search in rather than a section title, because a row title can occur more
  // than once in a section: "Read-only" is found inside the expander of one particular disk.
  auto switch_of = [](Gtk::Widget* scope, const char* row) { return control_in<Gtk::Switch>(row_in(scope, row)); };
  // Titles count from 1 and JSON pointers from 0, so card(2) is checked at /nics/1 and card(1) at
  // /nics/0. Disks follow the same pattern: "Disk 2" is /disks/1.
  auto card = [](int n) { return expander("Network", "Network card " + std::to_string(n)); };

  // The actions and some conditions capture the helpers and root by reference. This holds because
  // the table is used up inside this function; it must not be moved somewhere that outlives these
  // locals.
  const std::vector<Step> steps = {
      {"name, trimmed", [&] { commit_entry(entry("General", "Name"), "  Editor two  "); },
       [](const json& c) { return at(c, "/name") == "Editor two"; }},
      {"operating system", [&] { commit_entry(entry("General", "Operating system"), "debian-12"); },
       [](const json& c) { return at(c, "/os_hint") == "debian-12"; }},
      {"accelerator auto drops the list", [] { choose(row_in(section("General"), "Accelerator"), "Auto"); },
       [](const json& c) { return at(c, "/accel") == json{{"mode", "auto"}}; }},
      {"accelerator explicit ends with tcg", [] { choose(row_in(section("General"), "Accelerator"), "Explicit list"); },
       [](const json& c) {
         // The step before dropped the list, so choosing "Explicit list" has to bring one back.
         // Only its last entry is fixed here. The array check comes first so that back() is not
         // asked of a null.
         return at(c, "/accel/mode") == "explicit" && at(c, "/accel/list").is_array() &&
                at(c, "/accel/list").back() == "tcg";
       }},
      {"accelerators in order", [&] { commit_entry(entry("General", "Accelerators in order"), "kvm, tcg"); },
       [](const json& c) { return at(c, "/accel") == json{{"list", {"kvm", "tcg"}}, {"mode", "explicit"}}; }},
      {"notes, exactly as typed",
       [&] {
         auto notes = control_in<Gtk::TextView>(section("General"));
         // The blanks at both ends and the empty line are there to be kept. Notes are stored as
         // typed, unlike the name, where "  Editor two  " becomes "Editor two", and the line lists
         // further down.
         set_text_view(notes, "  first line\n\nlast  ");
         // The edit is finished by moving the focus to another widget, the Name entry, so the text
         // has to be in place before this call.
         focus_and_leave(*notes, somewhere_else());
       },
       [](const json& c) { return at(c, "/notes") == "  first line\n\nlast  "; }},
      {"processor model", [&] { commit_entry(entry("CPU", "Model"), "max"); },
       [](const json& c) { return at(c, "/cpu/model") == "max"; }},
      {"cleared model is auto", [&] { commit_entry(entry("CPU", "Model"), ""); },
       [](const json& c) { return at(c, "/cpu/model") == "auto"; }},
      {"topology writes all three", [] { control_in<Gtk::SpinButton>(row_in(section("CPU"), "Topology"))->set_value(2); },
       [](const json& c) { return at(c, "/cpu/sockets") == 2 && at(c, "/cpu/cores") == 1 && at(c, "/cpu/threads") == 1; }},
      {"feature flags", [&] { commit_entry(entry("CPU", "Feature flags"), "+avx2, , -hypervisor "); },
       [](const json& c) { return at(c, "/cpu/flags") == json{"+avx2", "-hypervisor"}; }},
      {"memory from the spin button",
       [] { control_in<Gtk::SpinButton>(row_in(section("Memory"), "Memory"))->set_value(0.5); },
       [](const json& c) { return at(c, "/memory_mib") == 512; }},
      {"memory preset", [] { click(find_button(section("Memory"), "1 GiB")); },
       [](const json& c) { return at(c, "/memory_mib") == 1024; }},
      {"firmware BIOS", [] { choose(row_in(section("Firmware and TPM"), "Firmware"), "BIOS"); },
       [](const json& c) { return at(c, "/firmware/kind") == "bios"; }},
      {"firmware UEFI", [] { choose(row_in(section("Firmware and TPM"), "Firmware"), "UEFI"); },
       [](const json& c) { return at(c, "/firmware/kind") == "uefi"; }},
      {"code image", [&] { commit_entry(entry("Firmware and TPM", "Code image"), "/usr/share/OVMF/OVMF_CODE_4M.fd"); },
       [](const json& c) { return at(c, "/firmware/code") == "/usr/share/OVMF/OVMF_CODE_4M.fd"; }},
      {"cleared code image is null", [&] { commit_entry(entry("Firmware and TPM", "Code image"), " "); },
       [](const json& c) { return c.contains(json::json_pointer("/firmware/code")) && at(c, "/firmware/code").is_null(); }},
      {"NVRAM variables", [&] { commit_entry(entry("Firmware and TPM", "NVRAM variables"), "vars.fd"); },
       [](const json& c) { return at(c, "/firmware/vars") == "vars.fd"; }},
      {"TPM replaces its object", [&] { switch_of(section("Firmware and TPM"), "TPM 2.0")->set_active(true); },
       [](const json& c) { return at(c, "/tpm") == json{{"enabled", true}}; }},
      {"disk file", [&] { commit_entry(control_in<Gtk::Entry>(row_in(expander("Disks", "Disk 1"), "File")), spare_disk(root).string()); },
       [&](const json& c) { return at(c, "/disks/0/file") == spare_disk(root).string(); }},
      {"disk format raw", [] { choose(row_in(expander("Disks", "Disk 2"), "Format"), "raw"); },
       [](const json& c) { return at(c, "/disks/1/format") == "raw"; }},
      {"disk format auto is null", [] { choose(row_in(expander("Disks", "Disk 2"), "Format"), "Auto"); },
       [](const json& c) { return c.contains(json::json_pointer("/disks/1/format")) && at(c, "/disks/1/format").is_null(); }},
      {"disk bus", [] { choose(row_in(expander("Disks", "Disk 2"), "Connected as"), "NVMe"); },
       [](const json& c) { return at(c, "/disks/1/bus") == "nvme"; }},
      {"disk cache", [] { choose(row_in(expander("Disks", "Disk 1"), "Cache"), "Write back"); },
       [](const json& c) { return at(c, "/disks/0/cache") == "writeback"; }},
      {"disk discard", [&] { switch_of(expander("Disks", "Disk 1"), "Free space the guest deletes")->set_active(true); },
       [](const json& c) { return at(c, "/disks/0/discard") == true; }},
      {"disk read-only touches that disk only", [&] { switch_of(expander("Disks", "Disk 2"), "Read-only")->set_active(true); },
       [](const json& c) { return at(c, "/disks/1/readonly") == true && at(c, "/disks/0/readonly") != true; }},
      {"disk boot order is clamped",
       [] { commit_entry(boot_entry(expander("Disks", "Disk 2")), "150"); },
       [](const json& c) { return at(c, "/disks/1/boot_index") == 99; }},
      {"drive label", [] { commit_entry(control_in<Gtk::Entry>(row_in(expander("CD-ROMs", "Installer"), "Label")), "Drivers"); },
       [](const json& c) { return at(c, "/cdroms/0/label") == "Drivers"; }},
      {"drive bus", [] { choose(row_in(expander("CD-ROMs", "Installer"), "Connected as"), "SCSI"); },
       [](const json& c) { return at(c, "/cdroms/0/bus") == "scsi"; }},
      {"drive boot order", [] { commit_entry(boot_entry(expander("CD-ROMs", "Installer")), "2"); },
       [](const json& c) { return at(c, "/cdroms/0/boot_index") == 2; }},
      {"add a drive", [] { click(find_button(section("CD-ROMs"), "Add drive")); },
       [](const json& c) {
         // The new drive is appended, so it is /cdroms/1 beside the existing one. Its label is
         // stored empty, and the next step finds it under the title "CD-ROM 2", built from its
         // position, where a labelled drive is found by its label.
         return at(c, "/cdroms").size() == 2 && at(c, "/cdroms/1/bus") == "sata" && at(c, "/cdroms/1/label") == "";
       }},
      {"remove that drive", [] { click(find_button(expander("CD-ROMs", "CD-ROM 2"), "Remove drive")); },
       [](const json& c) { return at(c, "/cdroms").size() == 1 && at(c, "/cdroms/0/label") == "Drivers"; }},
      {"card model", [&] { choose(row_in(card(2), "Card"), "Realtek RTL8139"); },
       [](const json& c) { return at(c, "/nics/1/model") == "rtl8139"; }},
      {"MAC address as typed", [&] { commit_entry(control_in<Gtk::Entry>(row_in(card(2), "MAC address")), " 52:54:00:AB:cd:0f "); },
       [](const json& c) { return at(c, "/nics/1/mac") == "52:54:00:AB:cd:0f"; }},
      {"random MAC address", [&] { click(find_button(row_in(card(1), "MAC address"), "Random")); },
       [](const json& c) {
         // A MAC address is six pairs of digits and five colons, 12 + 5 = 17 characters; the fixed
         // start takes 9 and leaves 8 for three random pairs and two colons. rfind with position 0
         // looks only at the start of the string. The type is checked first because
         // get<std::string>() throws on anything else.
         const json mac = at(c, "/nics/0/mac");
         return mac.is_string() && mac.get<std::string>().rfind("52:54:00:", 0) == 0 && mac.get<std::string>().size() == 17;
       }},
      {"forward preset", [&] { click(find_button(*card(1), "+ HTTP (80)")); },
       [](const json& c) {
         // The card already has one forward, so the preset lands at index 1 and the whole object
         // is compared, which also catches a surplus member. The following steps edit that row
         // through forward_cell, whose numbers are the column and then the row: (3, 1) is the host
         // port of the second forward. Removing row 0 then moves "Site" from index 1 to 0.
         return at(c, "/nics/0/forwards").size() == 2 &&
                at(c, "/nics/0/forwards/1") == json{{"guest_port", 80}, {"host_addr", "127.0.0.1"}, {"host_port", 0},
                                                    {"label", "HTTP"}, {"proto", "tcp"}};
       }},
      {"forward label", [&] { commit_entry(forward_cell<Gtk::Entry>(card(1), 0, 1), "Site"); },
       [](const json& c) { return at(c, "/nics/0/forwards/1/label") == "Site"; }},
      {"forward protocol", [&] { forward_cell<Gtk::DropDown>(card(1), 1, 1)->set_selected(1); },
       [](const json& c) { return at(c, "/nics/0/forwards/1/proto") == "udp"; }},
      {"forward host port", [&] { commit_entry(forward_cell<Gtk::Entry>(card(1), 3, 1), "+8080"); },
       [](const json& c) { return at(c, "/nics/0/forwards/1/host_port") == 8080; }},
      {"forward guest port", [&] { forward_cell<Gtk::SpinButton>(card(1), 5, 1)->set_value(81); },
       [](const json& c) { return at(c, "/nics/0/forwards/1/guest_port") == 81; }},
      {"forward address", [&] { commit_entry(forward_cell<Gtk::Entry>(card(1), 2, 1), "0.0.0.0"); },
       [](const json& c) { return at(c, "/nics/0/forwards/1/host_addr") == "0.0.0.0"; }},
      {"forward removed", [&] { click(forward_cell<Gtk::Button>(card(1), 6, 0)); },
       [](const json& c) { return at(c, "/nics/0/forwards").size() == 1 && at(c, "/nics/0/forwards/0/label") == "Site"; }},
      {"add a card", [] { click(find_button(section("Network"), "Add network card")); },
       [](const json& c) {
         // Comparing the complete object pins the defaults of a new card: an empty MAC address, no
         // forwards and the VirtIO model. The size check shows that the two earlier cards are
         // still there.
         return at(c, "/nics").size() == 3 &&
                at(c, "/nics/2") == json{{"forwards", json::array()}, {"mac", ""}, {"model", "virtio-net-pci"}};
       }},
      {"remove that card", [&] { click(find_button(*card(3), "Remove card")); },
       [](const json& c) { return at(c, "/nics").size() == 2; }},
      {"graphics card", [] { choose(row_in(section("Display"), "Graphics card"), "VirtIO GPU"); },
       [](const json& c) { return at(c, "/display/device") == "virtio-gpu-pci"; }},
      {"console off", [&] { switch_of(section("Display"), "Console")->set_active(false); },
       [](const json& c) { return at(c, "/display/vnc") == false; }},
      {"USB controller", [] { choose(row_in(section("USB"), "Controller"), "qemu-xhci"); },
       [](const json& c) { return at(c, "/usb/controller") == "qemu-xhci"; }},
      {"USB tablet", [&] { switch_of(section("USB"), "USB tablet")->set_active(true); },
       [](const json& c) { return at(c, "/usb/tablet") == true; }},
      {"USB keyboard", [&] { switch_of(section("USB"), "USB keyboard")->set_active(true); },
       [](const json& c) { return at(c, "/usb/keyboard") == true; }},
      {"boot menu", [&] { switch_of(section("Boot and clock"), "Boot menu")->set_active(true); },
       [](const json& c) { return at(c, "/boot/menu") == true; }},
      {"stop when the guest restarts", [&] { switch_of(section("Boot and clock"), "Stop when the guest restarts")->set_active(true); },
       [](const json& c) { return at(c, "/boot/no_reboot") == true; }},
      {"clock in local time at the top level", [&] { switch_of(section("Boot and clock"), "Clock in local time")->set_active(true); },
       [](const json& c) { return at(c, "/rtc_localtime") == true && !c.contains(json::json_pointer("/boot/rtc_localtime")); }},
      {"machine type", [&] { commit_entry(entry("SMBIOS and extras", "Machine type"), "pc"); },
       [](const json& c) { return at(c, "/machine") == "pc"; }},
      {"SMBIOS lines",
       [&] {
         // The text area is not inside the titled row but in the widget right after it, hence the
         // step to the next sibling. Putting another widget between the two would break this
         // lookup and the two like it below.
         auto area = control_in<Gtk::TextView>(row_in(section("SMBIOS and extras"), "SMBIOS")->get_next_sibling());
         // One entry is stored per line, with the ends trimmed and empty lines dropped: these
         // three lines become two entries, and the blanks around "type=2,product=Board" are gone.
         set_text_view(area, "type=1,manufacturer=Acme\n\n  type=2,product=Board  ");
         focus_and_leave(*area, somewhere_else());
       },
       [](const json& c) { return at(c, "/smbios") == json{"type=1,manufacturer=Acme", "type=2,product=Board"}; }},
      {"extra devices",
       [&] {
         auto area = control_in<Gtk::TextView>(row_in(section("SMBIOS and extras"), "Extra devices")->get_next_sibling());
         // Empty lines before and after the text must not become entries of their own. Four lines
         // go in, and an array with the single word "pvpanic" comes out.
         set_text_view(area, "\n   pvpanic\n\n");
         focus_and_leave(*area, somewhere_else());
       },
       [](const json& c) { return at(c, "/extra_devices") == json{"pvpanic"}; }},
      {"extra arguments",
       [&] {
         auto area =
             control_in<Gtk::TextView>(row_in(section("SMBIOS and extras"), "Extra QEMU arguments")->get_next_sibling());
         set_text_view(area, "-no-shutdown");
         focus_and_leave(*area, somewhere_else());
       },
       [](const json& c) { return at(c, "/extra_args") == json{"-no-shutdown"}; }},
      {"start with Corrivan", [&] { switch_of(section("Behaviour"), "Start with Corrivan")->set_active(true); },
       [](const json& c) { return at(c, "/behaviour/autostart") == true; }},
      {"not with Corrivan after all", [&] { switch_of(section("Behaviour"), "Start with Corrivan")->set_active(false); },
       [](const json& c) { return at(c, "/behaviour/autostart") == false; }},
      {"when it gets stuck", [] { choose(row_in(section("Behaviour"), "When it gets stuck while restarting"), "Leave it paused"); },
       [](const json& c) { return at(c, "/behaviour/on_stuck_pause") == "ignore"; }},
  };
  // Each step is waited for before the next one starts, so a failure belongs to the step named in
  // the trace. The loop stops at the first failure, because later steps would start from a
  // configuration they don't expect.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Earlier steps may have rebuilt the tab. This makes sure its sections are there again before
    // the action looks up rows in them.
    ASSERT_NE(section("General"), nullptr);
    step.act();
    ASSERT_TRUE(wait_stored(kEdit, step.stored)) << stored_config(kEdit).dump(1);
  }
  // Members no control knows went along with every save.
  EXPECT_EQ(at(stored_config(kEdit), "/x-unknown"), (json{{"kept", {1, 2}}}));
  // Some changes may leave a notice of their own, so a notice as such is no failure; only the
  // title of a refused save is. The empty() test has to come first, as front() needs an element.
  const auto notice = notice_texts();
  EXPECT_TRUE(notice.empty() || notice.front() != "That change wasn't saved") << ::testing::PrintToString(notice);
}

// A save that does not rebuild refreshes the summary: the card shows the stored
// value and still leads to its section.
TEST_F(HardwareSections, TheDevicesSummaryFollowsASaveThatDoesNotRebuild) {
  ASSERT_TRUE(open_hardware(kEdit));
  // Looked up by its tooltip on each call, not kept, so that the later checks read the card that
  // is on screen after the save.
  auto memory_card = [] {
    const Scope root = hardware_root();
    return Found<Gtk::Widget>(find_first(root, [](Gtk::Widget& w) { return cv::tooltip_of(w) == "Go to Memory"; }),
                              root.describe("\"Go to Memory\" card"));
  };
  const std::int64_t before = stored_config(kEdit).value("memory_mib", 0);
  // The new value must differ from the stored one, or there would be nothing to save and the label
  // check would prove nothing. A machine at 768 goes to 1280; one at any other size, such as 1024,
  // goes to 768.
  const std::int64_t after = before == 768 ? 1280 : 768;
  ASSERT_NE(memory_card(), nullptr);
  EXPECT_TRUE(shows_label(*memory_card(), cv::format_mib(before)));
  // The spin button counts in GiB while the engine stores MiB: 768 / 1024 is 0.75 and 1280 / 1024
  // is 1.25. Both are exact as doubles, so no rounding comes in on the way back to MiB.
  control_in<Gtk::SpinButton>(row_in(section("Memory"), "Memory"))->set_value(static_cast<double>(after) / 1024);
  ASSERT_TRUE(wait_stored(kEdit, [&](const json& c) { return at(c, "/memory_mib") == after; }));
  // The engine having the value does not mean the card shows it yet, so the label gets its own
  // wait.
  ASSERT_TRUE(pump_until([&] {
    return shows_label(memory_card(), cv::format_mib(after));
  }));
  // Starting from the very top makes any position above 0 afterwards the work of the activation.
  // The signal goes to the card's parent, the widget around it that is activated.
  hardware_root()->get_vadjustment()->set_value(0);
  g_signal_emit_by_name(memory_card()->get_parent()->gobj(), "activate");
  EXPECT_GT(hardware_root()->get_vadjustment()->get_value(), 0) << "the Memory section is scrolled to";
}

TEST_F(HardwareSections, TextsTheTabRefusesAreNeverSent) {
  ASSERT_TRUE(open_hardware("hw"));
  // Taken once, before the first case, and compared after the last, so a single stored change from
  // any of the refused texts fails the test.
  const json before = stored_config("hw");
  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> notice;
  } cases[] = {
      {"empty name", [] { commit_entry(control_in<Gtk::Entry>(row_in(section("General"), "Name")), "   "); },
       {"The name can't be empty", "Type a name for the virtual machine."}},
      {"boot order with a letter", [] { commit_entry(boot_entry(expander("Disks", "Disk 1")), "1x"); },
       {"That boot order wasn't saved", "Use a number from 0 to 99, or leave it empty."}},
      {"MAC address with dashes",
       [] { commit_entry(control_in<Gtk::Entry>(row_in(expander("Network", "Network card 2"), "MAC address")), "52-54-00-12-34-56"); },
       {"That MAC address wasn't saved", "Use the form 52:54:00:12:34:56, or leave it empty."}},
      {"host port 0",
       [] { commit_entry(forward_cell<Gtk::Entry>(expander("Network", "Network card 1"), 3, 0), "0"); },
       {"That port wasn't saved", "Use a port from 1 to 65535, or leave it empty to pick one at each start."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scrolls away from the top first; otherwise the position 0 checked below would hold even if
    // the notice did not scroll into view.
    hardware_root()->get_vadjustment()->set_value(400);
    c.act();
    // Read without waiting: the tab refuses these texts itself, so the notice has to be there as
    // soon as the action returns, with no answer from the engine needed.
    EXPECT_EQ(notice_texts(), c.notice);
    EXPECT_EQ(hardware_root()->get_vadjustment()->get_value(), 0) << "the notice is scrolled into view";
    // Anything sent by mistake gets the time to finish here, so that the comparison at the end
    // would see its effect.
    ASSERT_TRUE(pump_until([] { return queue_idle("hw"); }));
    // The same refused text again shows nothing new: it was already committed.
    close_notice();
    c.act();
    EXPECT_TRUE(notice_texts().empty());
  }
  EXPECT_EQ(stored_config("hw"), before);
}

// Unlike the texts above, these pass the tab's own checks and reach the engine, which turns them
// down. The notice therefore comes only after a round trip and has to be waited for.
TEST_F(HardwareSections, ChangesTheEngineRefusesAreReportedAndRebuiltFromWhatIsStored) {
  ASSERT_TRUE(open_hardware("hw-edit"));
  const struct {
    const char* name;
    std::function<void()> act;
    std::function<void()> shows_stored;  // for a control that rebuilds
  } cases[] = {
      {"the boot position of another device",
       [] {
         commit_entry(boot_entry(expander("Disks", "Disk 2")), "42");
         // The first 42 must be stored before the second is typed, so that Disk 1 is the one that
         // clashes. A failed ASSERT leaves only this lambda, not the test: the loop then carries
         // on with its own checks.
         ASSERT_TRUE(wait_stored("hw-edit", [](const json& c) { return at(c, "/disks/1/boot_index") == 42; }));
         commit_entry(boot_entry(expander("Disks", "Disk 1")), "42");
       },
       nullptr},
      {"no accelerator at all", [] { commit_entry(control_in<Gtk::Entry>(row_in(section("General"), "Accelerators in order")), " , "); },
       nullptr},
      {"a host address that is not an IP",
       [] { commit_entry(forward_cell<Gtk::Entry>(expander("Network", "Network card 2"), 2, 0), "my-laptop"); },
       [] { EXPECT_EQ(forward_cell<Gtk::Entry>(expander("Network", "Network card 2"), 2, 0)->get_text(), "127.0.0.1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    // Read after the action, because the first case stores a valid change to Disk 2 on its way.
    // Taken earlier, the comparison below would count that change as a difference.
    const json before = stored_config("hw-edit");
    // Both conditions are needed: the notice shows that the refusal has arrived, and the idle
    // queue that no request is still under way when the configuration is compared.
    ASSERT_TRUE(pump_until([] { return queue_idle("hw-edit") && !notice_texts().empty(); }));
    const auto notice = notice_texts();
    // Stops here if there are not exactly two texts, because the lines below index both. The
    // second one is only required to say something, so the engine's wording can change without
    // breaking this test.
    ASSERT_EQ(notice.size(), 2u) << ::testing::PrintToString(notice);
    EXPECT_EQ(notice[0], "That change wasn't saved");
    EXPECT_FALSE(notice[1].empty());
    EXPECT_EQ(stored_config("hw-edit"), before);
    // An empty std::function throws when called, so the cases that pass nullptr are skipped here.
    if (c.shows_stored) c.shows_stored();
    // The next case waits for a notice to appear; one left open would end that wait before its own
    // refusal arrived.
    close_notice();
  }
}

// The machine page shows what the Hardware tab saved at once: a new name in the
// window's title, new notes on the Overview when the user goes back to it.
TEST_F(HardwareSections, TheOpenPageFollowsARenameAndNewNotes) {
  // Goes in through the machine page instead of open_hardware, since the window title and the
  // Overview tab checked here belong to that page.
  cv::open_vm_tab(*cv::app(), kEdit, "overview");
  Gtk::Widget& content = *cv::app()->content_box;
  // Reads the title property anew on each call, so the waits below follow the live widget and not
  // a copy of its text.
  auto title = [] { return dialog_text(GTK_WIDGET(cv::app()->page_title->gobj()), "title"); };
  ASSERT_TRUE(pump_until([&] { return !title().empty(); }));
  ASSERT_TRUE(pump_until([&] { return find_button(content, "Hardware") != nullptr; }));
  click(find_button(content, "Hardware"));
  // The notes field comes a frame after its section's first rows.
  ASSERT_TRUE(pump_until([] { return section("General") && control_in<Gtk::TextView>(section("General")); }, 120s));
  // Lets the work started by opening the tab finish first, so the two edits below are the only
  // changes in the queue.
  ASSERT_TRUE(pump_until([] { return queue_idle(kEdit); }, 120s));

  // The rename is not waited for before the notes are edited. Both must end up stored, so the save
  // of the notes must not bring back the old name, nor the rename the old notes.
  commit_entry(control_in<Gtk::Entry>(row_in(section("General"), "Name")), "Editor renamed");
  const auto notes = control_in<Gtk::TextView>(section("General"));
  set_text_view(notes, "Renamed on its own page.");
  focus_and_leave(*notes, somewhere_else());
  ASSERT_TRUE(wait_stored(kEdit, [](const json& c) {
    return at(c, "/name") == "Editor renamed" && at(c, "/notes") == "Renamed on its own page.";
  }));
  // Still on the Hardware tab at this point: the title has to follow the rename without the page
  // being opened again.
  EXPECT_TRUE(pump_until([&] { return title() == "Editor renamed"; })) << title();

  click(find_button(content, "Overview"));
  // The Overview has to show the new notes when the user returns to it, not those it was first
  // opened with. The title is then read once more, to show that switching tabs did not bring the
  // old name back.
  EXPECT_TRUE(pump_until([&] { return shows_label(content, "Renamed on its own page."); }));
  EXPECT_EQ(title(), "Editor renamed");
}

}  // namespace
}  // namespace cvtest
