#pragma once
// What the Images page's window tests share: one engine for the program whose
// catalogue (CORRIVAN_CATALOG) names a loopback file server, a folder of images a
// machine uses, a tree to scan, a recording handler for folders, and helpers that
// find the page's widgets the way a user sees them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <thread>

#include "daemon/images/file_server.hpp"
#include "daemon/images/images_test_support.hpp"
#include "images/checksums.hpp"
#include "pages/app_harness.hpp"
#include "pages/images/images_page.hpp"
#include "shell/router.hpp"

namespace cvtest {

inline std::string payload(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

inline std::string sha256_of(const std::string& data) {
  cvd::RunningDigest d(cvd::DigestKind::Sha256);
  d.update(data.data(), data.size());
  return d.hex_final();
}

// The files the catalogue's entries point at.
struct CatalogueFiles {
  std::string slow = payload(4 << 20, 1);      // served at 128 KiB/s: a download that runs a while
  std::string badsum = payload(256 << 10, 2);  // its checksum is of something else
  std::string flaky = payload(1 << 20, 3);     // the first answer drops, the rest fail, until it is served whole
  std::string plain = payload(64 << 10, 4);    // the URL download
};

inline const CatalogueFiles& catalogue_files() {
  static const CatalogueFiles files;
  return files;
}

inline FileServer& file_server() {
  static FileServer server;
  return server;
}

inline void serve_flaky(bool whole) {
  ServedFile f;
  f.body = catalogue_files().flaky;
  if (!whole) {
    f.drop_after = 400 << 10;
    f.later_status = 503;
  }
  file_server().serve("/flaky.iso", f);
}

inline nlohmann::json test_catalogue() {
  FileServer& server = file_server();
  const CatalogueFiles& files = catalogue_files();
  ServedFile slow;
  slow.body = files.slow;
  slow.throttle_bps = 128 << 10;
  server.serve("/slow-cloud.qcow2", slow);
  ServedFile badsum;
  badsum.body = files.badsum;
  server.serve("/badsum.qcow2", badsum);
  serve_flaky(false);
  ServedFile plain;
  plain.body = files.plain;
  server.serve("/files/plain.img", plain);

  using nlohmann::json;
  auto entry = [&](const char* id, const char* label, const char* kind, const char* path) {
    json e = {{"id", id}, {"label", label}, {"os_family", "linux"}, {"kind", kind}, {"arch", "x86_64"},
              {"url", server.url(path)}};
    return e;
  };
  json slow_entry = entry("slow", "Slow Linux cloud image", "cloud", "/slow-cloud.qcow2");
  slow_entry["sha256"] = sha256_of(files.slow);
  slow_entry["bytes"] = files.slow.size();
  slow_entry["homepage"] = "https://www.example.org/slow/";
  json bad_entry = entry("badsum", "Mislabelled cloud image", "cloud", "/badsum.qcow2");
  bad_entry["sha256"] = sha256_of("not the file");
  bad_entry["approx_bytes"] = 300 << 10;
  json flaky_entry = entry("flaky", "Flaky Linux installer", "iso", "/flaky.iso");
  flaky_entry["sha256"] = sha256_of(files.flaky);
  flaky_entry["approx_bytes"] = files.flaky.size();
  json arm = entry("arm", "ARM Linux cloud image", "cloud", "/never/arm.qcow2");
  arm["arch"] = "aarch64";
  arm["support_note"] = "Runs in emulation here, so it's slow.";
  json guide = {{"id", "guide"},
                {"label", "Windows 11"},
                {"os_family", "windows"},
                {"kind", "manual"},
                {"arch", "x86_64"},
                {"approx_bytes", 6500000000ll},
                {"homepage", "https://www.example.com/windows11"},
                {"notes", "Download the ISO from [its publisher's page](https://www.example.com/windows11). Then "
                          "choose it in a new Windows 11 virtual machine."}};
  return json::array({arm, slow_entry, bad_entry, flaky_entry, guide});
}

inline fs::path library_folder(const EngineRoot& root) { return root.path / "library"; }
inline fs::path scan_tree(const EngineRoot& root) { return root.path / "scan-tree"; }
inline fs::path opened_record(const EngineRoot& root) { return root.path / "opened.txt"; }

inline void prepare_images_root(const EngineRoot& root) {
  write_file(root.path / "catalog.json", test_catalogue().dump());
  ::setenv("CORRIVAN_CATALOG", (root.path / "catalog.json").c_str(), 1);

  const fs::path lib = library_folder(root);
  write_file(lib / "debian-12-netinst.iso", std::string(3000, 'i'));
  write_file(lib / "Win11_ARM64.iso", std::string(1000, 'w'));
  write_file(lib / "server-disk.qcow2", std::string(2000, 'd'));
  write_file(lib / "ubuntu-cloud.qcow2", std::string(4000, 'c'));
  write_file(lib / "OVMF_CODE.fd", std::string(500, 'f'));
  write_file(lib / "older" / "alpine.img", std::string(1500, 'a'));
  auto machine = tiny_machine("Installer", "00000000-0000-4000-8000-0000000b0001");
  machine["cdroms"] = {{{"file", (lib / "debian-12-netinst.iso").string()}, {"bus", "ide"}}};
  write_machine(root, "installer", machine);

  // Two folders with images, and enough empty folders that a scan takes the
  // engine a few hundred small steps.
  const fs::path tree = scan_tree(root);
  write_file(tree / "isos" / "found.iso", std::string(100, 'x'));
  write_file(tree / "disks" / "found-a.img", std::string(100, 'y'));
  write_file(tree / "disks" / "found-b.qcow2", std::string(100, 'z'));
  for (int a = 0; a < 40; ++a)
    for (int b = 0; b < 10; ++b) fs::create_directories(tree / "deep" / std::to_string(a) / std::to_string(b));

  // The desktop's handler for folders records what it was asked to open.
  const fs::path script = root.path / "record-open.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_record(root).string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  write_file(root.data_home() / "applications" / "corrivan-test-files.desktop",
             "[Desktop Entry]\nType=Application\nName=Test files\nExec=" + script.string() +
                 " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
  write_file(root.config_home() / "mimeapps.list",
             "[Default Applications]\ninode/directory=corrivan-test-files.desktop\n");
}

// A folder the scan tests fill with many folders of images, for a cancel to land in.
inline fs::path large_scan_tree(const EngineRoot& root) { return root.path / "scan-large"; }
// Made by a test to let a held scan go on.
inline fs::path scan_release(const EngineRoot& root) { return root.path / "release-scan"; }

inline AppHarness& harness() {
  file_server();  // up before the catalogue names it
  return AppHarness::get(&prepare_images_root, [](const EngineRoot& root) {
    // A scan of either test tree stays running once it has begun, however fast the
    // walk would be, until it is cancelled or the test makes the release file.
    EngineOptions options;
    options.env["CORRIVAN_TEST_HOLD_AT"] =
        "scan:walking/" + scan_tree(root).string() + ",scan:walking/" + large_scan_tree(root).string();
    options.env["CORRIVAN_TEST_RELEASE"] = scan_release(root).string();
    return options;
  });
}

inline std::shared_ptr<cv::ImagesPage> images_page() {
  return std::dynamic_pointer_cast<cv::ImagesPage>(cv::app()->current_page.get());
}

// Shows the Images route and waits until its image list has been handled.
inline std::shared_ptr<cv::ImagesPage> open_images_page() {
  cv::show_view(*cv::app(), cv::Route::images());
  auto page = images_page();
  Gtk::Window& window = harness().window();
  const bool listed = pump_until([&] {
    return find_first(window, [](Gtk::Widget& w) {
             auto* l = dynamic_cast<Gtk::Label*>(&w);
             if (!l || !l->get_mapped()) return false;
             const std::string text = l->get_text();
             return text.rfind("No images yet.", 0) == 0 || text.find(" on this computer") != std::string::npos;
           }) != nullptr;
  });
  EXPECT_TRUE(listed);
  return page;
}

inline void show_dark(bool dark) {
  cv::adw::set_color_scheme(dark ? cv::adw::ColorScheme::ForceDark : cv::adw::ColorScheme::ForceLight);
  pump_until([&] { return cv::adw::style_is_dark() == dark; });
}

// Light and dark PNGs of a window, named "{name}-light" and "{name}-dark".
// The space around a form dialog's body inside its scrolled window, as laid out:
// left, top and right, in pixels.
inline std::array<double, 3> dialog_body_margins(Gtk::Window& dialog) {
  auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(
      find_first(dialog, [](Gtk::Widget& w) { return dynamic_cast<Gtk::ScrolledWindow*>(&w) != nullptr; }));
  if (!scrolled || !scrolled->get_child()) return {-1, -1, -1};
  Gtk::Widget* body = scrolled->get_child();
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(body)) body = viewport->get_child();
  graphene_rect_t r;
  if (!body || !gtk_widget_compute_bounds(body->gobj(), GTK_WIDGET(scrolled->gobj()), &r)) return {-1, -1, -1};
  return {r.origin.x, r.origin.y, scrolled->get_width() - (r.origin.x + r.size.width)};
}

inline void screenshots(Gtk::Window& window, const std::string& name) {
  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(window));
    EXPECT_FALSE(save_screenshot(window, name + (dark ? "-dark" : "-light")).empty()) << name;
  }
  show_dark(false);
}

// The mapped label under `root` whose text starts with `prefix`.
inline Found<Gtk::Label> label_starting(const Scope& root, const std::string& prefix) {
  return {dynamic_cast<Gtk::Label*>(find_first(root,
                                                [&](Gtk::Widget& w) {
                                                  auto* l = dynamic_cast<Gtk::Label*>(&w);
                                                  return l && l->get_mapped() &&
                                                         std::string(l->get_text()).rfind(prefix, 0) == 0;
                                                })),
          root.describe("label starting \"" + prefix + "\"")};
}

// The visible top-level window with this title.
inline Found<Gtk::Window> window_titled(const std::string& title) {
  Gtk::Window* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = Glib::wrap(w);
  }
  g_list_free(tops);
  return {found, "window \"" + title + "\""};
}

// Waits for one message dialog and gives back its text and secondary text, then closes it.
struct SeenDialog {
  std::string text;
  std::string secondary;
};
inline std::optional<SeenDialog> take_message_dialog() {
  GtkWidget* dialog = nullptr;
  if (!pump_until([&] {
        auto all = message_dialogs();
        dialog = all.empty() ? nullptr : all.front();
        return dialog != nullptr;
      }))
    return std::nullopt;
  SeenDialog seen{dialog_text(dialog, "text"), dialog_text(dialog, "secondary-text")};
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  pump_until([] { return message_dialogs().empty(); });
  return seen;
}

// The header's Add menu button of the page on screen.
inline Found<Gtk::MenuButton> add_menu_button() {
  return {dynamic_cast<Gtk::MenuButton*>(find_first(*cv::app()->header_end,
                                                    [](Gtk::Widget& w) {
                                                      auto* b = dynamic_cast<Gtk::MenuButton*>(&w);
                                                      return b && std::string(b->get_label()) == "Add";
                                                    })),
          "header's \"Add\" menu button"};
}

// Opens the header's Add menu as a click does and waits for the item labelled
// `label` to show; the item, or null when the menu never showed it.
inline GtkWidget* open_add_menu_item(const std::string& label) {
  auto add = add_menu_button();
  if (!add) return nullptr;
  add->popup();
  GtkWidget* item = nullptr;
  pump_until([&] {
    Gtk::Popover* popover = add->get_popover();
    item = nullptr;
    if (!popover || !popover->get_mapped()) return false;
    for (Gtk::Widget* w : find_all(*popover, [](Gtk::Widget& w) { return w.get_mapped(); })) {
      if (std::string(G_OBJECT_TYPE_NAME(w->gobj())) != "GtkModelButton") continue;
      gchar* text = nullptr;
      g_object_get(w->gobj(), "text", &text, nullptr);
      if (text && label == text) item = GTK_WIDGET(w->gobj());
      g_free(text);
    }
    return item != nullptr;
  });
  return item;
}

// Presses an item of the Add menu as the pointer does; false when it can't be
// pressed (missing or insensitive, as an item whose action isn't found is).
inline bool choose_from_add_menu(const std::string& label) {
  GtkWidget* item = open_add_menu_item(label);
  if (!item || !gtk_widget_is_sensitive(item)) {
    if (auto add = add_menu_button()) add->popdown();
    return false;
  }
  g_signal_emit_by_name(item, "clicked");
  return true;
}

// The catalogue tile of an entry (the grid child named by its id).
inline Found<Gtk::Widget> catalogue_tile_of(const std::string& id) {
  return {find_first(harness().window(),
                     [&](Gtk::Widget& w) {
                       return dynamic_cast<Gtk::FlowBoxChild*>(&w) && std::string(w.get_name()) == id;
                     }),
          "catalogue tile \"" + id + "\""};
}


}  // namespace cvtest
