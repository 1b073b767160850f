#pragma once
// The Hardware tab in the real window against the real engine: the machines the
// tests edit, and helpers that find a section's rows by title, drive their
// controls as a user does, and read the stored configuration back.

#include <gtest/gtest.h>

#include "format/command_line.hpp"
#include "pages/app_harness.hpp"
#include "pages/hardware/request_queue.hpp"
#include "shell/router.hpp"
#include "ui/adw.hpp"

namespace cvtest {

// A folder with a comma and a space: both must survive into QEMU's arguments.
// The member at a JSON pointer, or null when the configuration has none.
inline nlohmann::json at(const nlohmann::json& config, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  return config.contains(p) ? config.at(p) : nlohmann::json();
}

inline fs::path disk_folder(const EngineRoot& root) { return root.path / "disks, one"; }

inline void make_qcow2(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const std::string line = cv::join_args("qemu-img", {"create", "-q", "-f", "qcow2", path.string(), "64M"});
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The machine most tests edit: two qcow2 disks, a CD-ROM drive, two cards with
// forwards, UEFI, and a member the application does not know.
inline nlohmann::json hardware_machine(const EngineRoot& root, const std::string& name, const std::string& uuid,
                                       const std::string& disks) {
  nlohmann::json config = tiny_machine(name, uuid);
  config["machine"] = "q35";
  config["firmware"] = {{"kind", "uefi"}};
  config["disks"] = nlohmann::json::array();
  for (const char* d : {"a", "b"}) {
    const fs::path file = disk_folder(root) / (disks + "-" + d + ".qcow2");
    make_qcow2(file);
    config["disks"].push_back({{"id", std::string("disk-") + d},
                               {"file", file.string()},
                               {"format", "qcow2"},
                               {"bus", d[0] == 'a' ? "virtio" : "sata"},
                               {"boot_index", d[0] == 'a' ? nlohmann::json(1) : nlohmann::json(nullptr)}});
  }
  config["cdroms"] = {{{"id", "cd0"}, {"file", nullptr}, {"bus", "sata"}, {"label", "Installer"}, {"boot_index", nullptr}}};
  config["nics"] = {
      {{"model", "virtio-net-pci"},
       {"mac", ""},
       {"forwards", {{{"label", ""}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0}, {"guest_port", 22}}}}},
      {{"model", "e1000"},
       {"mac", "52:54:00:12:34:56"},
       {"forwards",
        {{{"label", "Web"}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0}, {"guest_port", 80}},
         {{"label", "DNS"}, {"proto", "udp"}, {"host_addr", "0.0.0.0"}, {"host_port", 5353}, {"guest_port", 53}}}}}};
  config["x-unknown"] = {{"kept", {1, 2}}};
  return config;
}

// A spare disk image and a disc image for the tests that change files.
inline fs::path spare_disk(const EngineRoot& root) { return disk_folder(root) / "spare.qcow2"; }
inline fs::path disc_image(const EngineRoot& root) { return disk_folder(root) / "installer, 1.iso"; }

// The machines the start tests run: UEFI, two disks, two cards with forwards,
// and two the engine or QEMU refuses to start as stored.
inline void write_start_machines(const EngineRoot& root) {
  auto uefi = tiny_machine("Firmware box", "00000000-0000-4000-8000-0000000c0001");
  uefi["machine"] = "q35";
  uefi["memory_mib"] = 128;
  uefi["firmware"] = {{"kind", "uefi"}};
  write_machine(root, "st-uefi", uefi);

  auto disks = tiny_machine("Disk box", "00000000-0000-4000-8000-0000000c0002");
  disks["disks"] = nlohmann::json::array();
  for (const char* d : {"a", "b"}) {
    const fs::path file = disk_folder(root) / (std::string("st-") + d + ".qcow2");
    make_qcow2(file);
    disks["disks"].push_back({{"id", std::string("disk-") + d},
                              {"file", file.string()},
                              {"format", "qcow2"},
                              {"bus", d[0] == 'a' ? "virtio" : "sata"}});
  }
  write_machine(root, "st-disks", disks);

  auto net = tiny_machine("Net box", "00000000-0000-4000-8000-0000000c0003");
  net["nics"] = nlohmann::json::array();
  for (const int guest : {22, 80}) {
    net["nics"].push_back(
        {{"model", "virtio-net-pci"},
         {"mac", guest == 22 ? "" : "52:54:00:12:34:57"},
         {"forwards",
          {{{"label", ""}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0}, {"guest_port", guest}}}}});
  }
  write_machine(root, "st-net", net);

  auto ide = tiny_machine("Read-only IDE", "00000000-0000-4000-8000-0000000c0004");
  const fs::path ide_file = disk_folder(root) / "st-ide.qcow2";
  make_qcow2(ide_file);
  ide["disks"] = {{{"id", "disk-r"}, {"file", ide_file.string()}, {"format", "qcow2"}, {"bus", "sata"}, {"readonly", true}}};
  write_machine(root, "st-refused", ide);

  // Named qcow2, but raw inside: only QEMU finds that out.
  auto wrong = tiny_machine("Wrong format", "00000000-0000-4000-8000-0000000c0005");
  const fs::path raw = disk_folder(root) / "st-raw.img";
  fs::create_directories(raw.parent_path());
  std::ofstream(raw, std::ios::binary) << std::string(1 << 20, '\0');
  wrong["disks"] = {{{"id", "disk-f"}, {"file", raw.string()}, {"format", "qcow2"}, {"bus", "virtio"}}};
  write_machine(root, "st-format", wrong);
}

inline AppHarness& hardware_harness() {
  return AppHarness::get([](const EngineRoot& root) {
    make_qcow2(spare_disk(root));
    std::ofstream(disc_image(root)) << std::string(64 * 1024, 'x');
    write_machine(root, "hw", hardware_machine(root, "Bob's box", "00000000-0000-4000-8000-0000000b0001", "hw"));
    write_machine(root, "hw-edit", hardware_machine(root, "Editor", "00000000-0000-4000-8000-0000000b0006", "edit"));
    write_machine(root, "hw-queue", hardware_machine(root, "Queue", "00000000-0000-4000-8000-0000000b0002", "queue"));
    write_machine(root, "hw-run", hardware_machine(root, "Bob's runner", "00000000-0000-4000-8000-0000000b0003", "run"));
    // Its QEMU build is one this computer doesn't have; a forward without an address.
    auto odd = tiny_machine("Odd one", "00000000-0000-4000-8000-0000000b0007");
    odd["qemu_install"] = "gone";
    odd["nics"] = {{{"model", "virtio-net-pci"}, {"mac", ""}, {"forwards", {{{"guest_port", 22}, {"host_port", 0}}}}}};
    write_machine(root, "hw-odd", odd);
    // An i386 machine: both of this computer's builds run it.
    auto x86 = tiny_machine("Old PC", "00000000-0000-4000-8000-0000000b0008");
    x86["arch"] = "i386";
    x86["firmware"] = {{"kind", "uefi"}};
    write_machine(root, "hw-x86", x86);
    write_start_machines(root);
    write_machine(root, "del-keep", tiny_machine("Keep me", "00000000-0000-4000-8000-0000000b0004"));
    write_machine(root, "del-files", tiny_machine("Work PC", "00000000-0000-4000-8000-0000000b0005"));
  });
}

inline GType adw_type(const char* name) { return g_type_from_name(name); }

inline bool is_a(Gtk::Widget& w, const char* type) {
  const GType t = adw_type(type);
  return t && G_TYPE_CHECK_INSTANCE_TYPE(w.gobj(), t);
}

// The Hardware tab's scrolled root on screen.
inline Found<Gtk::ScrolledWindow> hardware_root() {
  Gtk::ScrolledWindow* found = nullptr;
  for (Gtk::Widget* w : find_all(*cv::app()->content_box, [](Gtk::Widget& w) {
         return dynamic_cast<Gtk::ScrolledWindow*>(&w) && w.get_mapped();
       })) {
    if (shows_label(*w, "Devices")) {
      found = dynamic_cast<Gtk::ScrolledWindow*>(w);
      break;
    }
  }
  return {found, "Hardware tab on screen"};
}

// The section group titled `title` (mapped).
inline Found<Gtk::Widget> section(const std::string& title) {
  const Scope root = hardware_root();
  return {find_first(root,
                     [&](Gtk::Widget& w) {
                       return is_a(w, "AdwPreferencesGroup") && w.get_mapped() && cv::adw::group_title(w) == title;
                     }),
          root.describe("section \"" + title + "\"")};
}

// The first row titled `title` inside `scope` (an expander's rows count while collapsed).
inline Found<Gtk::ListBoxRow> row_in(const Scope& scope, const std::string& title) {
  return {dynamic_cast<Gtk::ListBoxRow*>(find_first(scope,
                                                    [&](Gtk::Widget& w) {
                                                      return is_a(w, "AdwPreferencesRow") &&
                                                             cv::adw::row_title(static_cast<Gtk::ListBoxRow&>(w)) ==
                                                                 title;
                                                    })),
          scope.describe("row \"" + title + "\"")};
}

template <typename W>
Found<W> control_in(const Scope& scope) {
  return {dynamic_cast<W*>(find_first(scope, [](Gtk::Widget& w) { return dynamic_cast<W*>(&w) != nullptr; })),
          scope.describe(widget_kind<W>())};
}

inline std::string row_subtitle(const Found<Gtk::ListBoxRow>& row) {
  gchar* text = nullptr;
  g_object_get(row->gobj(), "subtitle", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Types a text and presses Enter. The entry takes the focus first, as it does
// under the pointer, so that no sidebar row holds it while the sidebar changes.
inline void commit_entry(const Found<Gtk::Entry>& entry, const std::string& text) {
  entry->grab_focus();
  entry->set_text(text);
  g_signal_emit_by_name(entry->gobj(), "activate");
}

// The labels of a combo row, and picking one by label.
inline std::vector<std::string> combo_labels(const Found<Gtk::ListBoxRow>& row) {
  std::vector<std::string> out;
  GListModel* model = nullptr;
  g_object_get(row->gobj(), "model", &model, nullptr);
  if (!model) return out;
  for (guint i = 0; i < g_list_model_get_n_items(model); ++i)
    out.push_back(gtk_string_list_get_string(GTK_STRING_LIST(model), i));
  g_object_unref(model);
  return out;
}
inline std::string combo_shown(const Found<Gtk::ListBoxRow>& row) {
  const auto labels = combo_labels(row);
  const unsigned at = cv::adw::combo_row_selected(*row);
  return at < labels.size() ? labels[at] : std::string();
}
inline bool choose(const Found<Gtk::ListBoxRow>& row, const std::string& label) {
  const auto labels = combo_labels(row);
  for (unsigned i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) {
      cv::adw::combo_row_set_selected(*row, i);
      return true;
    }
  }
  return false;
}

inline nlohmann::json stored_config(const std::string& id) {
  auto reply = hardware_harness().engine().get("api/vms/" + id).json();
  return reply.is_object() && reply.contains("config") ? reply.at("config") : nlohmann::json();
}

// Whether the machine's queue has nothing running or waiting.
inline bool queue_idle(const std::string& id) { return cv::RequestQueue::for_machine(id)->idle(); }

// Pumps the main loop until the queue is idle and then `pred` holds of the
// stored configuration, reading it back at most every 50 ms.
inline bool wait_stored(const std::string& id, const std::function<bool(const nlohmann::json&)>& pred,
                        std::chrono::milliseconds deadline = 120s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto slice = std::chrono::steady_clock::now() + 50ms;
    pump_until([&] { return std::chrono::steady_clock::now() >= slice; }, 100ms);
    if (queue_idle(id) && pred(stored_config(id))) return true;
  }
  return false;
}

// Moves keyboard focus into `widget` and then out of it again, as a user
// leaving a text area does.
inline void focus_and_leave(Gtk::Widget& widget, Gtk::Widget& elsewhere) {
  widget.grab_focus();
  pump_until([] { return false; }, 20ms);
  elsewhere.grab_focus();
}

inline void set_text_view(const Found<Gtk::TextView>& view, const std::string& text) {
  view->get_buffer()->set_text(text);
}

// The expander row titled `title` in a section.
inline Found<Gtk::ListBoxRow> expander(const std::string& section_title, const std::string& title) {
  return row_in(section(section_title), title);
}

// The "Boot order" entry in a disk's or drive's header.
inline Found<Gtk::Entry> boot_entry(const Scope& item) {
  return {dynamic_cast<Gtk::Entry*>(find_first(item,
                                                [](Gtk::Widget& w) {
                                                  auto* e = dynamic_cast<Gtk::Entry*>(&w);
                                                  return e && e->get_placeholder_text() == "\u2014";
                                                })),
          item.describe("\"Boot order\" entry")};
}

// Opens the "Add a disk" form with the Disks section's header button; its
// "Create disk" button once shown.
inline Found<Gtk::Button> open_add_disk_form() {
  click(find_button(section("Disks"), "Add disk"));
  Found<Gtk::Button> create = nullptr;
  pump_until([&] { return (create = find_button(expander("Disks", "Add a disk"), "Create disk")) != nullptr; });
  return create;
}

// The port-forward grid of a network card's expander, and one of its cells.
inline Found<Gtk::Grid> forwards_grid(const Scope& card) { return control_in<Gtk::Grid>(card); }
template <typename W>
Found<W> forward_cell(const Scope& card, int column, int forward) {
  const Found<Gtk::Grid> grid = forwards_grid(card);
  return {grid ? dynamic_cast<W*>(grid->get_child_at(column, 2 * forward + 1)) : nullptr,
          Scope(grid).describe(widget_kind<W>() + " of forward " + std::to_string(forward + 1) + ", column " +
                               std::to_string(column))};
}

// Scrolls down the tab, as a user does, until its last section is there: the
// sections below the first screen are built as the view comes near them. The
// widget tree is looked through between slices of the main loop, not on each of
// its turns: a look takes longer than the loop's 2 ms wake-up, which would then
// be all it ever ran.
inline bool scroll_through_tab() {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    if (section("Delete")) return true;
    if (Gtk::ScrolledWindow* root = hardware_root()) {
      auto adjustment = root->get_vadjustment();
      adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
    }
    const auto slice = std::chrono::steady_clock::now() + 50ms;
    pump_until([&] { return std::chrono::steady_clock::now() >= slice; }, 100ms);
  }
  return false;
}

// Opens the machine's Hardware tab, scrolls through it and back to its top, and
// waits for its sections.
inline bool open_hardware(const std::string& id, const std::string& anchor = "") {
  cv::open_vm_tab(*cv::app(), id, anchor.empty() ? "hardware" : "hardware#" + anchor);
  if (!scroll_through_tab()) {
    const cv::Route r = cv::current_route(*cv::app());
    ADD_FAILURE() << "no sections; tab " << (hardware_root() ? "shown" : "missing") << "; route " << int(r.kind) << " "
                  << r.id << " " << r.tab;
    return false;
  }
  if (anchor.empty()) hardware_root()->get_vadjustment()->set_value(0);
  return pump_until([&] { return queue_idle(id); }, 120s) && wait_frames(*hardware_root());
}

// Scrolls the tab so that `widget` is near the top, as the devices summary does.
inline void scroll_to(Gtk::Widget& widget) {
  const Found<Gtk::ScrolledWindow> root = hardware_root();
  double x = 0, y = 0;
  // Coordinates in the viewport move with the scrolling.
  gtk_widget_translate_coordinates(widget.gobj(), GTK_WIDGET(root->get_child()->gobj()), 0, 0, &x, &y);
  auto adjustment = root->get_vadjustment();
  adjustment->set_value(adjustment->get_value() + y);
  wait_frames(*root);
}

inline void show_dark(bool dark) {
  cv::adw::set_color_scheme(dark ? cv::adw::ColorScheme::ForceDark : cv::adw::ColorScheme::ForceLight);
  pump_until([&] { return cv::adw::style_is_dark() == dark; });
}

// The notice at the top of the tab: its heading and body labels, in order.
inline std::vector<std::string> notice_texts() {
  std::vector<std::string> out;
  const Scope root = hardware_root();
  // The tab's own notices close; the running banner does not.
  Gtk::Widget* notice = find_first(root, [](Gtk::Widget& w) {
    return w.has_css_class("cv-notice") && w.get_mapped() && find_first(w, [](Gtk::Widget& b) {
             return dynamic_cast<Gtk::Button*>(&b) && b.get_tooltip_text() == "Close";
           });
  });
  if (!notice) return out;
  for (Gtk::Widget* w : find_all(*notice, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Label*>(&w) != nullptr; }))
    out.push_back(dynamic_cast<Gtk::Label*>(w)->get_text());
  return out;
}

// Closes the tab's notice with its close button.
inline void close_notice() {
  const Scope root = hardware_root();
  Gtk::Widget* close = find_first(root, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Button*>(&w) && w.get_mapped() && w.get_tooltip_text() == "Close";
  });
  if (close) click(close);
}

}  // namespace cvtest
