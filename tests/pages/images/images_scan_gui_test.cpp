// Scans from the Images page against the real engine: the dialog's choices, the
// running panel, the findings with "Add folder", and a cancelled scan. A scan of the
// test trees stays running in the engine until the test lets it go or cancels it.
#include "pages/images/images_gui_support.hpp"

#include <giomm/file.h>

#include "pages/images/scan_dialog.hpp"
#include "support/keyboard.hpp"
#include "ui/adw.hpp"
#include "ui/handlers.hpp"

namespace cvtest {
namespace {

Gtk::Box* scan_panel() {
  Gtk::Widget* heading = find_first(harness().window(), [](Gtk::Widget& w) {
    auto* l = dynamic_cast<Gtk::Label*>(&w);
    if (!l || !l->get_mapped()) return false;
    const std::string text = l->get_text();
    return text == "Scanning for images" || text == "Scan results";
  });
  Gtk::Widget* card = heading;
  while (card && !card->has_css_class("cv-tile")) card = card->get_parent();
  return dynamic_cast<Gtk::Box*>(card);
}

std::string scan_heading() {
  Gtk::Box* panel = scan_panel();
  if (!panel) return {};
  if (shows_label(*panel, "Scanning for images")) return "Scanning for images";
  return "Scan results";
}

Gtk::Button* header_scan_button() { return find_button(*cv::app()->header_end, "Scan for images…"); }

// The scan dialog the empty library's button opens.
std::shared_ptr<cv::ScanDialog> open_scan_dialog(cv::ImagesPage& page) {
  Gtk::Button* scan = find_button(harness().window(), "Scan for images…");
  EXPECT_NE(scan, nullptr);
  if (!scan) return nullptr;
  click(scan);
  auto dialog = page.scan_dialog();
  EXPECT_TRUE(dialog && pump_until([&] { return dialog->window->get_mapped(); }));
  return dialog;
}

TEST(ImagesScan, TheDialogSendsOnlyAChosenFolderOrEverywhere) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  auto dialog = open_scan_dialog(*page);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(window_titled("Scan for images"), dialog->window);
  EXPECT_TRUE(dialog->everywhere->get_active());

  // "A folder I choose" without a folder: Start scan leaves the dialog open and sends nothing.
  dialog->chosen->set_active(true);
  click(dialog->start);
  EXPECT_TRUE(dialog->window->get_visible());

  // A name that can't be sent says so in the row and changes no choice.
  dialog->everywhere->set_active(true);
  cv::scan_dialog_folder_chosen(*dialog, Gio::File::create_for_path(h.root().path.string() + "/caf\xe9"));
  EXPECT_EQ(cv::adw::row_subtitle(*dialog->chosen_row), cv::kNotUtf8FileName);
  EXPECT_TRUE(dialog->everywhere->get_active());
  EXPECT_TRUE(dialog->folder.empty());

  // A usable one is shown and chosen.
  const std::string tree = scan_tree(h.root()).string();
  cv::scan_dialog_folder_chosen(*dialog, Gio::File::create_for_path(tree));
  EXPECT_EQ(cv::adw::row_subtitle(*dialog->chosen_row), tree);
  EXPECT_TRUE(dialog->chosen->get_active());
  ASSERT_TRUE(wait_frames(*dialog->window));
  EXPECT_EQ(dialog_body_margins(*dialog->window), (std::array<double, 3>{18, 18, 18}));
  screenshots(*dialog->window, "images-scan-dialog");

  // Back to "Everywhere": the scan covers the usual places.
  dialog->everywhere->set_active(true);
  click(dialog->start);
  dialog.reset();  // its window is gone once it closes
  ASSERT_TRUE(pump_until([] { return window_titled("Scan for images") == nullptr; }));
  // A finished scan reloads the library, which draws the panel again: wait for that too.
  ASSERT_TRUE(pump_until([&] { return scan_heading() == "Scan results" && page->image_list_settled(); }, 120s));
  ASSERT_NE(scan_panel(), nullptr);
  Gtk::Label* line = label_starting(*scan_panel(), "Found ");
  ASSERT_NE(line, nullptr);
  // Everywhere is the test's home, Corrivan's data folder and the image folders: nothing there.
  EXPECT_EQ(std::string(line->get_text()).rfind("Found 0 images in 0 folders", 0), 0u) << line->get_text();
  EXPECT_TRUE(shows_label(*scan_panel(),
                          "Nothing that looks like an ISO, cloud image, disk image or firmware file turned up."));
}

// The dialog opens set to scan everywhere, with Start scan holding the keyboard: Enter scans.
TEST(ImagesScan, EnterRightAfterTheDialogOpensStartsTheScan) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  auto dialog = open_scan_dialog(*page);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(wait_active(dialog->window->gobj()));
  ASSERT_EQ(focused_widget(dialog->window->gobj()), GTK_WIDGET(dialog->start->gobj()));
  ASSERT_TRUE(press_keys({GDK_KEY_Return}));
  dialog.reset();
  ASSERT_TRUE(pump_until([] { return window_titled("Scan for images") == nullptr; }));
  ASSERT_TRUE(pump_until([&] { return scan_heading() == "Scan results" && page->image_list_settled(); }, 120s));
}

TEST(ImagesScan, ARunningScanEndsInFindingsWhoseFoldersCanBeAdded) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  auto dialog = open_scan_dialog(*page);
  ASSERT_TRUE(dialog);
  const fs::path tree = scan_tree(h.root());
  cv::scan_dialog_folder_chosen(*dialog, Gio::File::create_for_path(tree.string()));
  click(dialog->start);
  ASSERT_TRUE(pump_until([] { return scan_heading() == "Scanning for images"; }));
  EXPECT_NE(find_button(*scan_panel(), "Cancel"), nullptr);
  write_file(scan_release(h.root()), "");
  // A finished scan reloads the library, which draws the panel again: wait for that too.
  ASSERT_TRUE(pump_until([&] { return scan_heading() == "Scan results" && page->image_list_settled(); }, 60s));
  Gtk::Box* panel = scan_panel();
  EXPECT_NE(find_button(*panel, "Dismiss"), nullptr);
  Gtk::Label* line = label_starting(*panel, "Found ");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line->get_text()).rfind("Found 3 images in 2 folders \u00B7 looked through 444 folders in ", 0), 0u)
      << line->get_text();
  EXPECT_TRUE(shows_label(*panel, (tree / "disks").string()));
  EXPECT_TRUE(shows_label(*panel, "2 files \u00B7 200 bytes"));
  EXPECT_TRUE(shows_label(*panel, (tree / "isos").string()));
  EXPECT_TRUE(shows_label(*panel, "1 file \u00B7 100 bytes"));
  screenshots(h.window(), "images-scan-findings");

  // "Add folder" on the disks: the library reloads with its images and the row says so.
  panel = scan_panel();
  auto add_buttons = find_all(*panel, [](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::Button*>(&w);
    return b && std::string(b->get_label()) == "Add folder";
  });
  ASSERT_EQ(add_buttons.size(), 2u);
  click(add_buttons.front());  // the engine's order: disks before isos
  ASSERT_TRUE(pump_until([&] {
    return page->image_list_settled() && shows_label(harness().window(), "2 files \u00B7 200 bytes on this computer");
  }));
  panel = scan_panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(shows_label(*panel, "In the library"));
  EXPECT_EQ(find_all(*panel, [](Gtk::Widget& w) {
              auto* b = dynamic_cast<Gtk::Button*>(&w);
              return b && std::string(b->get_label()) == "Add folder";
            }).size(),
            1u);
  EXPECT_EQ(harness().engine().get("api/settings").json()["image_folders"], nlohmann::json::array({(tree / "disks").string()}));
  // With images listed the header offers the scan again.
  EXPECT_NE(find_button(*cv::app()->header_end, "Scan for images…"), nullptr);
}

TEST(ImagesScan, ACancelledScanSaysSoAndDismissEmptiesThePanel) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  // With images listed, the scan starts from the header's button.
  page->add_image_folder(library_folder(h.root()).string());
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled() && header_scan_button(); }));
  click(header_scan_button());
  auto dialog = page->scan_dialog();
  ASSERT_TRUE(dialog && pump_until([&] { return dialog->window->get_mapped(); }));
  // Folders of images; the scan is held once it runs, so the cancel lands before it
  // has kept anything.
  const fs::path large = large_scan_tree(h.root());
  for (int f = 0; f < 2; ++f) write_file(large / ("f" + std::to_string(f)) / "image.iso", "x");
  cv::scan_dialog_folder_chosen(*dialog, Gio::File::create_for_path(large.string()));
  click(dialog->start);
  ASSERT_TRUE(pump_until([] { return scan_heading() == "Scanning for images"; }));
  EXPECT_FALSE(header_scan_button()->get_sensitive());  // one scan at a time
  click(find_button(*scan_panel(), "Cancel"));
  ASSERT_TRUE(pump_until([] { return scan_heading() == "Scan results"; }));
  EXPECT_TRUE(header_scan_button()->get_sensitive());
  Gtk::Box* panel = scan_panel();
  EXPECT_TRUE(shows_label(*panel, "Scan cancelled. Anything found before you stopped it wasn't kept."));
  click(find_button(*panel, "Dismiss"));
  ASSERT_TRUE(pump_until([] { return scan_panel() == nullptr; }));
}

}  // namespace
}  // namespace cvtest
