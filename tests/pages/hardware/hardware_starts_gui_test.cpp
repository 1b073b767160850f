// What the Hardware tab saves also starts, against the real engine and QEMU:
// the machine runs on this computer's own QEMU build and the tab reads that
// build's capabilities; an NVRAM file of its own is made at the first start;
// what QEMU would refuse (a read-only IDE disk, one host port forwarded twice)
// is refused at save; start failures name the setting in the notice the user
// reads; and the tab's reveals, drive ids, forward chips and drop-down labels
// follow what the engine has.
#include "pages/hardware/hardware_gui.hpp"

#include <adwaita.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pages/hardware/hardware_view.hpp"

namespace cvtest::hw_starts {
namespace {

using nlohmann::json;

std::string state_of(const std::string& id) {
  const auto& vms = cv::app()->model->machines();
  auto it = vms.find(id);
  return it == vms.end() ? std::string() : std::string(it->second.state.wire());
}

fs::path machine_folder(const std::string& id) {
  return hardware_harness().root().data_home() / "corrivan" / "vms" / id;
}

// The host's QEMU build for this computer's own architecture, as GET api/host lists it.
json native_build() {
  const json host = hardware_harness().engine().get("api/host").json();
  for (const auto& b : host.at("installs"))
    if (b.value("ok", false) && b.at("archs").at(0) == host.at("arch")) return b;
  return json();
}

// Starts the machine shown with the header's Start button and returns the
// refusal the user then reads ("" once it runs instead).
std::string start_from_header(const std::string& id) {
  if (!pump_until([] { return find_button(*cv::app()->header_end, "Start") != nullptr; })) return "no Start button";
  click(find_button(*cv::app()->header_end, "Start"));
  std::string refusal;
  pump_until([&] {
    if (state_of(id) == "running") return true;
    auto open = message_dialogs();
    if (open.empty()) return false;
    EXPECT_EQ(dialog_text(open.front(), "text"), "Corrivan couldn't do that");
    refusal = dialog_text(open.front(), "secondary-text");
    gtk_dialog_response(GTK_DIALOG(open.front()), GTK_RESPONSE_CLOSE);
    return true;
  }, 90s);
  pump_until([] { return message_dialogs().empty(); });
  return refusal;
}

bool stop_machine(const std::string& id) {
  if (state_of(id) == "stopped") return true;
  hardware_harness().engine().post("api/vms/" + id + "/actions/stop");
  return pump_until([&] { return state_of(id) == "stopped"; }, 60s);
}

// The problem notice the machine page shows for a failed start, by its text.
bool page_shows_problem(const std::string& message) {
  return pump_until([&] { return shows_label(*cv::app()->content_box, message); });
}

class HardwareStarts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hardware_harness().ready()) << hardware_harness().engine().log(); }
  void TearDown() override {
    for (const char* id : {"st-uefi", "st-disks", "st-net", "st-refused", "st-format"}) EXPECT_TRUE(stop_machine(id));
  }
};

TEST_F(HardwareStarts, TheDefaultBuildIsThisComputersOwnAndTheTabReadsItsCapabilities) {
  const json native = native_build();
  ASSERT_TRUE(native.is_object()) << "no QEMU build for this computer's architecture";
  const json host = hardware_harness().engine().get("api/host").json();
  // The first working build by name (qemu-system-i386) runs no x86-64 machine.
  EXPECT_EQ(host.at("default_install"), native.at("id")) << host.dump();

  ASSERT_TRUE(open_hardware("hw"));
  auto qemu = row_in(section("General"), "QEMU");
  EXPECT_EQ(combo_shown(qemu), "Default (" + native.at("label").get<std::string>() + " \u00b7 " +
                                   native.at("version").get<std::string>() + ")");
  // That build describes its UEFI firmware: the Code image offers it.
  std::string placeholder;
  EXPECT_TRUE(pump_until([&] {
    auto code = control_in<Gtk::Entry>(row_in(section("Firmware and TPM"), "Code image"));
    placeholder = code ? code->get_placeholder_text() : "";
    return placeholder.rfind("Auto: OVMF", 0) == 0;
  }, 30s)) << placeholder;
  EXPECT_EQ(row_subtitle(row_in(section("Firmware and TPM"), "Code image")).rfind("Leave empty to use ", 0), 0u);
}

TEST_F(HardwareStarts, ARelativeNvramFileIsMadeFromTheTemplateAtTheFirstStart) {
  const std::string id = "st-uefi";
  const fs::path vars = machine_folder(id) / "firmware" / "my-vars.fd";
  ASSERT_FALSE(fs::exists(vars));
  ASSERT_TRUE(open_hardware(id));
  commit_entry(control_in<Gtk::Entry>(row_in(section("Firmware and TPM"), "NVRAM variables")), "firmware/my-vars.fd");
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/firmware/vars") == "firmware/my-vars.fd"; }));
  EXPECT_EQ(start_from_header(id), "");
  ASSERT_TRUE(fs::exists(vars));
  EXPECT_EQ(fs::file_size(vars), fs::file_size("/usr/share/OVMF/OVMF_VARS_4M.fd"));
  EXPECT_TRUE(stop_machine(id));
  // The guest's settings are its own from now on: a later start keeps the file.
  std::ofstream(vars, std::ios::binary | std::ios::in | std::ios::out) << "mine";
  ASSERT_TRUE(open_hardware(id));
  EXPECT_EQ(start_from_header(id), "");
  EXPECT_EQ(read_text_file(vars).substr(0, 4), "mine");
  EXPECT_TRUE(stop_machine(id));

  // A file outside the machine's folder is the user's own: a missing one is said so before QEMU runs.
  const std::string elsewhere = (hardware_harness().root().path / "no such vars.fd").string();
  ASSERT_TRUE(open_hardware(id));
  commit_entry(control_in<Gtk::Entry>(row_in(section("Firmware and TPM"), "NVRAM variables")), elsewhere);
  ASSERT_TRUE(wait_stored(id, [&](const json& c) { return at(c, "/firmware/vars") == elsewhere; }));
  EXPECT_EQ(start_from_header(id), "The NVRAM file " + elsewhere + " is missing.");
  EXPECT_TRUE(page_shows_problem("The NVRAM file " + elsewhere + " is missing."));
  EXPECT_EQ(state_of(id), "stopped");
}

TEST_F(HardwareStarts, ReadOnlyIsOfferedWhereQemuTakesItAndRefusedOnIde) {
  const std::string id = "st-disks";
  ASSERT_TRUE(open_hardware(id));
  // Disk 2 is on SATA / IDE: its switch can't be turned on.
  auto ide = row_in(expander("Disks", "Disk 2"), "Read-only");
  EXPECT_FALSE(ide->get_sensitive());
  EXPECT_EQ(row_subtitle(ide), "A SATA / IDE disk can't be read-only; connect it as VirtIO or SCSI for that.");
  scroll_to(*ide);
  EXPECT_FALSE(save_screenshot(hardware_harness().window(), "hardware-read-only-on-ide").empty());
  // Disk 1 on VirtIO can be read-only, and the machine starts so.
  control_in<Gtk::Switch>(row_in(expander("Disks", "Disk 1"), "Read-only"))->set_active(true);
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/disks/0/readonly") == true; }));
  // Moving the read-only disk to SATA / IDE is refused with the reason, and the row shows what is stored.
  ASSERT_TRUE(choose(row_in(expander("Disks", "Disk 1"), "Connected as"), "SATA / IDE"));
  ASSERT_TRUE(pump_until([] { return queue_idle("st-disks") && !notice_texts().empty(); }, 30s));
  EXPECT_EQ(notice_texts(),
            (std::vector<std::string>{"That change wasn't saved",
                                      "Disk 1 can't be read-only while it's connected as SATA / IDE, which QEMU "
                                      "refuses; connect it as VirtIO or SCSI, or turn off Read-only."}));
  EXPECT_EQ(at(stored_config(id), "/disks/0/bus"), "virtio");
  EXPECT_TRUE(pump_until([] { return combo_shown(row_in(expander("Disks", "Disk 1"), "Connected as")) == "VirtIO"; }));
  close_notice();
  EXPECT_EQ(start_from_header(id), "");
  EXPECT_NE(read_text_file(machine_folder(id) / "logs" / "qemu.log").find(",readonly=on"), std::string::npos);
  EXPECT_TRUE(stop_machine(id));
  // Moving a writable disk to SATA / IDE greys its switch out.
  ASSERT_TRUE(open_hardware(id));
  control_in<Gtk::Switch>(row_in(expander("Disks", "Disk 1"), "Read-only"))->set_active(false);
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/disks/0/readonly") == false; }));
  ASSERT_TRUE(choose(row_in(expander("Disks", "Disk 1"), "Connected as"), "SATA / IDE"));
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/disks/0/bus") == "sata"; }));
  EXPECT_TRUE(pump_until([] {
    auto row = row_in(expander("Disks", "Disk 1"), "Read-only");
    return row && !row->get_sensitive();
  }));
}

TEST_F(HardwareStarts, OneHostPortForwardedTwiceIsRefusedAtSave) {
  const std::string id = "st-net";
  ASSERT_TRUE(open_hardware(id));
  auto host_port = [](int card) {
    return forward_cell<Gtk::Entry>(expander("Network", "Network card " + std::to_string(card)), 3, 0);
  };
  commit_entry(host_port(1), "42022");
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/nics/0/forwards/0/host_port") == 42022; }));
  commit_entry(host_port(2), "42022");
  ASSERT_TRUE(pump_until([] { return queue_idle("st-net") && !notice_texts().empty(); }, 30s));
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"That change wasn't saved",
                                                      "Network card 1 and Network card 2 both forward port 42022 on "
                                                      "127.0.0.1; give one of them another port."}));
  EXPECT_EQ(at(stored_config(id), "/nics/1/forwards/0/host_port"), 0);
  close_notice();
  // Each card's own port saves; a port another program holds is said so at start, in the engine's words.
  commit_entry(host_port(2), "42023");
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/nics/1/forwards/0/host_port") == 42023; }));
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = taken.local_endpoint().port();
  commit_entry(host_port(1), std::to_string(port));
  ASSERT_TRUE(wait_stored(id, [&](const json& c) { return at(c, "/nics/0/forwards/0/host_port") == port; }));
  EXPECT_EQ(start_from_header(id), "Port " + std::to_string(port) + " on 127.0.0.1 is already in use.");
  EXPECT_TRUE(page_shows_problem("Port " + std::to_string(port) +
                                 " on 127.0.0.1 is already in use, so the forward to guest port 22 can't be set up."));
  // Back to a port picked at each start, for the test of the chips.
  ASSERT_TRUE(open_hardware(id));
  commit_entry(host_port(1), "");
  commit_entry(host_port(2), "");
  ASSERT_TRUE(wait_stored(id, [](const json& c) {
    return at(c, "/nics/0/forwards/0/host_port") == 0 && at(c, "/nics/1/forwards/0/host_port") == 0;
  }));
}

// Configurations stored before these checks existed (or written by hand):
// the engine says what QEMU would refuse before it runs it, and names the
// setting QEMU stopped at when only QEMU can tell.
TEST_F(HardwareStarts, StartFailuresNameTheSettingInTheNoticeTheUserReads) {
  const struct {
    const char* id;
    std::string refusal;
    std::string problem;
  } cases[] = {
      {"st-refused",
       "Disk 1 can't be read-only while it's connected as SATA / IDE, which QEMU refuses; connect it as VirtIO or "
       "SCSI, or turn off Read-only.",
       ""},
      {"st-format", "QEMU stopped as it started: Disk 1: Image is not in qcow2 format.",
       "QEMU stopped: Disk 1: Image is not in qcow2 format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(open_hardware(c.id));
    EXPECT_EQ(start_from_header(c.id), c.refusal);
    if (!c.problem.empty()) {
      EXPECT_TRUE(page_shows_problem(c.problem));
      ASSERT_TRUE(wait_frames(hardware_harness().window()));
      EXPECT_FALSE(save_screenshot(hardware_harness().window(), std::string("hardware-start-refused-") + c.id).empty());
    }
    EXPECT_EQ(state_of(c.id), "stopped");
  }
}

TEST_F(HardwareStarts, AddDeviceDiskBringsTheFormIntoView) {
  ASSERT_TRUE(open_hardware("hw"));
  hardware_root()->get_vadjustment()->set_value(0);
  auto* tile = dynamic_cast<Gtk::FlowBoxChild*>(find_first(hardware_root(), [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::FlowBoxChild*>(&w) && w.get_name() == "add";
  }));
  ASSERT_NE(tile, nullptr);
  tile->grab_focus();
  g_signal_emit_by_name(tile->get_parent()->gobj(), "child-activated", tile->gobj());
  Gtk::Button* disk = nullptr;
  ASSERT_TRUE(pump_until([&] {
    for (Gtk::Widget* w : find_all(*tile, [](Gtk::Widget& p) { return dynamic_cast<Gtk::Popover*>(&p); }))
      if (w->get_mapped()) disk = find_button(*w, "Disk\u2026");
    return disk != nullptr;
  }));
  click(disk);
  // Once the popover has gone, the focus has left it and the view has come to
  // rest, the form is in view with the focus in it.
  Gtk::Window& window = hardware_harness().window();
  auto in = [](Gtk::Widget* w, Gtk::Widget& scope) {
    for (; w; w = w->get_parent())
      if (w == &scope) return true;
    return false;
  };
  auto in_popover = [](Gtk::Widget* w) {
    for (; w; w = w->get_parent())
      if (dynamic_cast<Gtk::Popover*>(w)) return true;
    return false;
  };
  ASSERT_TRUE(pump_until([&] {
    const bool shown =
        !find_all(*tile, [](Gtk::Widget& p) { return dynamic_cast<Gtk::Popover*>(&p) && p.get_mapped(); }).empty();
    return !shown && window.get_focus() && !in_popover(window.get_focus());
  }));
  Gtk::Button* create = nullptr;
  ASSERT_TRUE(pump_until([&] { return (create = find_button(expander("Disks", "Add a disk"), "Create disk")) != nullptr; }));
  // The view scrolls once the revealed form has been laid out, which can take a
  // while on a loaded machine: wait until its button is inside the view.
  auto root = hardware_root();
  double x = 0, y = 0;
  auto form_in_view = [&] {
    return gtk_widget_translate_coordinates(GTK_WIDGET(create->gobj()), GTK_WIDGET(root->gobj()), 0, 0, &x, &y) &&
           y >= 0 && y + create->get_height() <= root->get_height();
  };
  pump_until(form_in_view, 60s);
  EXPECT_TRUE(in(window.get_focus(), *expander("Disks", "Add a disk")));
  ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(create->gobj()), GTK_WIDGET(root->gobj()), 0, 0, &x, &y));
  EXPECT_GE(y, 0);
  EXPECT_LE(y + create->get_height(), root->get_height()) << "the form is " << y << " px down a view of "
                                                          << root->get_height();
  EXPECT_FALSE(save_screenshot(hardware_harness().window(), "hardware-add-disk-revealed").empty());
  // Closed again, so that the other tests find the section as they left it.
  cv::adw::expander_row_set_expanded(*expander("Disks", "Add a disk"), false);
}

TEST_F(HardwareStarts, AnAddedDriveKeepsItsIdAcrossLaterSaves) {
  const std::string id = "st-uefi";
  ASSERT_TRUE(open_hardware(id));
  const std::size_t before = at(stored_config(id), "/cdroms").size();
  click(find_button(section("CD-ROMs"), "Add drive"));
  ASSERT_TRUE(wait_stored(id, [&](const json& c) { return at(c, "/cdroms").size() == before + 1; }));
  const std::string pointer = "/cdroms/" + std::to_string(before) + "/id";
  const json given = at(stored_config(id), pointer.c_str());
  ASSERT_TRUE(given.is_string() && !given.get<std::string>().empty());
  // Two more saves from the tab: the engine's id stays.
  auto menu = control_in<Gtk::Switch>(row_in(section("Boot and clock"), "Boot menu"));
  menu->set_active(!menu->get_active());
  menu->set_active(!menu->get_active());
  ASSERT_TRUE(pump_until([&] { return queue_idle(id); }, 30s));
  control_in<Gtk::Switch>(row_in(section("Boot and clock"), "Clock in local time"))->set_active(true);
  ASSERT_TRUE(wait_stored(id, [](const json& c) { return at(c, "/rtc_localtime") == true; }));
  EXPECT_EQ(at(stored_config(id), pointer.c_str()), given) << stored_config(id).dump();
}

TEST_F(HardwareStarts, ForwardChipsShowThePortsTheRunningMachineGot) {
  const std::string id = "st-net";
  // Both forwards on ports picked at the start.
  json config = stored_config(id);
  for (auto& card : config.at("nics")) card.at("forwards").at(0)["host_port"] = 0;
  ASSERT_EQ(hardware_harness().engine().put("api/vms/" + id + "/config", config.dump()).json().value("ok", false), true);
  ASSERT_TRUE(open_hardware(id));
  auto chips = [] {
    std::vector<std::string> out;
    auto root = hardware_root();
    Gtk::Widget* card = root ? find_first(*root, [](Gtk::Widget& w) {
      return dynamic_cast<Gtk::FlowBoxChild*>(&w) && w.get_name() == "nic0";
    }) : nullptr;
    if (!card) return out;
    for (Gtk::Widget* w : find_all(*card, [](Gtk::Widget& w) {
           return dynamic_cast<Gtk::Label*>(&w) && w.get_parent() && w.get_parent()->has_css_class("cv-chips");
         }))
      out.push_back(dynamic_cast<Gtk::Label*>(w)->get_text());
    return out;
  };
  EXPECT_EQ(chips(), std::vector<std::string>{"SSH \u2192 22"});
  EXPECT_EQ(start_from_header(id), "");
  std::int64_t bound = 0;
  ASSERT_TRUE(pump_until([&] {
    const auto& vms = cv::app()->model->machines();
    const auto& live = vms.at(id).forwards;
    for (const auto& f : live ? *live : std::vector<cv::RuntimeForward>{})
      if (f.guest_port == 22) bound = f.host_port;
    return bound != 0;
  }, 30s));
  const std::vector<std::string> expected{"SSH " + std::to_string(bound) + " \u2192 22"};
  EXPECT_TRUE(pump_until([&] { return chips() == expected; }, 30s)) << (chips().empty() ? "" : chips().front());
  EXPECT_TRUE(stop_machine(id));
}

TEST_F(HardwareStarts, DropDownLabelsTakeTheRowsFreeWidth) {
  Gtk::Window& window = hardware_harness().window();
  // A window already shown keeps its size when only its default one changes.
  window.set_size_request(1600, 1000);
  ASSERT_TRUE(open_hardware("hw"));
  ASSERT_TRUE(pump_until([&] { return window.get_width() >= 1580; })) << window.get_width();
  ASSERT_TRUE(wait_frames(window));
  std::vector<std::string> cut;
  int checked = 0;
  for (Gtk::Widget* row : find_all(hardware_root(), [](Gtk::Widget& w) { return is_a(w, "AdwComboRow") && w.get_mapped(); })) {
    const std::string shown = combo_shown(static_cast<Gtk::ListBoxRow*>(row));
    for (Gtk::Widget* w : find_all(*row, [&](Gtk::Widget& l) {
           auto* label = dynamic_cast<Gtk::Label*>(&l);
           return label && l.get_mapped() && std::string(label->get_text()) == shown;
         })) {
      ++checked;
      if (pango_layout_is_ellipsized(dynamic_cast<Gtk::Label*>(w)->get_layout()->gobj())) cut.push_back(shown);
    }
  }
  EXPECT_GE(checked, 10);
  EXPECT_EQ(cut, std::vector<std::string>{});
  // The list it opens shows the whole labels too, the chosen one checked.
  hardware_root()->get_vadjustment()->set_value(0);
  auto qemu = row_in(section("General"), "QEMU");
  adw_action_row_activate(ADW_ACTION_ROW(qemu->gobj()));
  Gtk::Widget* list = nullptr;
  ASSERT_TRUE(pump_until([&] {
    list = find_first(*qemu, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Popover*>(&w) && w.get_mapped(); });
    return list && wait_frames(*list, 1);
  }));
  std::vector<std::string> listed, checked_entries;
  for (Gtk::Widget* w : find_all(*list, [](Gtk::Widget& l) { return dynamic_cast<Gtk::Label*>(&l) && l.get_mapped(); })) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    listed.push_back(label->get_text());
    if (pango_layout_is_ellipsized(label->get_layout()->gobj())) cut.push_back(label->get_text());
    if (Gtk::Widget* check = w->get_next_sibling(); check && check->get_opacity() > 0) checked_entries.push_back(label->get_text());
  }
  EXPECT_EQ(listed, combo_labels(qemu));
  EXPECT_EQ(checked_entries, std::vector<std::string>{combo_shown(qemu)});
  EXPECT_EQ(cut, std::vector<std::string>{});
  EXPECT_FALSE(save_screenshot(*list, "hardware-1600-qemu-choices").empty());
  dynamic_cast<Gtk::Popover*>(list)->popdown();
  for (const char* title : {"General", "Firmware and TPM", "Disks", "Display", "Behaviour"}) {
    scroll_to(*section(title));
    std::string name = title;
    for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(save_screenshot(window, "hardware-1600-" + name).empty());
  }
  window.set_size_request(-1, -1);
}

}  // namespace
}  // namespace cvtest::hw_starts
