// The image library in the real window against the real engine: the empty library,
// a folder whose images are listed (one used by a machine), the kind toggles and
// the search, the row menu's actions, and a list that fails.
#include "pages/images/images_gui_support.hpp"

#include <giomm/file.h>
#include <gtk/gtk.h>

#include "engine/client/engine_client.hpp"
#include "shell/app_state.hpp"
#include "ui/handlers.hpp"

namespace cvtest {
namespace {

// GTK's warnings and criticals while a test watches (a row finalized with a
// popover still attached is one).
std::atomic<int> gtk_complaints{0};
GLogWriterOutput count_complaints(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) ++gtk_complaints;
  return g_log_writer_default(level, fields, n, data);
}

Gtk::Widget* header_child(int index) {
  Gtk::Widget* w = cv::app()->header_end->get_first_child();
  for (int i = 0; w && i < index; ++i) w = w->get_next_sibling();
  return w;
}

Found<Gtk::ListBoxRow> image_row_named(const std::string& name) {
  return {dynamic_cast<Gtk::ListBoxRow*>(find_first(harness().window(),
                                                    [&](Gtk::Widget& w) {
                                                      return dynamic_cast<Gtk::ListBoxRow*>(&w) && w.get_mapped() &&
                                                             shows_label(w, name);
                                                    })),
          "image row \"" + name + "\""};
}

std::vector<std::string> listed_names() {
  std::vector<std::string> names;
  auto* list = find_first(harness().window(), [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::ListBox*>(&w) && w.has_css_class("boxed-list") && w.get_mapped();
  });
  if (!list) return names;
  for (Gtk::Widget* row = list->get_first_child(); row; row = row->get_next_sibling()) {
    if (!row->get_mapped()) continue;
    auto labels = find_all(*row, [](Gtk::Widget& w) { return w.has_css_class("heading"); });
    if (!labels.empty()) names.emplace_back(dynamic_cast<Gtk::Label*>(labels.front())->get_text());
  }
  return names;
}

// Opens the row's More menu as a click does and gives back its item labels.
std::vector<std::string> open_row_menu(Gtk::ListBoxRow& row) {
  auto* more = dynamic_cast<Gtk::MenuButton*>(find_first(row, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::MenuButton*>(&w) != nullptr;
  }));
  std::vector<std::string> labels;
  if (!more) return labels;
  more->popup();
  GMenuModel* menu = gtk_menu_button_get_menu_model(more->gobj());
  for (int s = 0; menu && s < g_menu_model_get_n_items(menu); ++s) {
    GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
    for (int i = 0; section && i < g_menu_model_get_n_items(section); ++i) {
      gchar* label = nullptr;
      if (g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) labels.push_back(label);
      g_free(label);
    }
    if (section) g_object_unref(section);
  }
  more->popdown();
  return labels;
}

// Opens the named row's menu (its actions are made then) and runs one of them.
bool run_row_action(const std::string& name, const std::string& action) {
  Gtk::ListBoxRow* row = image_row_named(name);
  if (!row) return false;
  open_row_menu(*row);
  return row->activate_action(action);
}

nlohmann::json image_folders_setting() { return harness().engine().get("api/settings").json()["image_folders"]; }

TEST(ImagesLibrary, AnEmptyLibraryOffersItsTwoWaysInAndRefusesANameItCannotSend) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  ASSERT_TRUE(page);
  Gtk::Window& window = h.window();
  EXPECT_NE(label_starting(window, "No images yet. Scan this computer"), nullptr);
  EXPECT_NE(find_button(window, "Add folder…"), nullptr);
  EXPECT_NE(find_button(window, "Scan for images…"), nullptr);
  EXPECT_FALSE(shows_label(window, "No images match."));
  EXPECT_EQ(find_first(window, [](Gtk::Widget& w) { return dynamic_cast<Gtk::SearchEntry*>(&w) && w.get_mapped(); }),
            nullptr);  // no filter bar
  // The header has only the Add menu: the empty library's own button scans.
  auto* add = dynamic_cast<Gtk::MenuButton*>(header_child(0));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(std::string(add->get_label()), "Add");
  EXPECT_EQ(header_child(1), nullptr);
  // Both of its items can be pressed.
  for (const char* item : {"Download from URL…", "Add folder…"}) {
    GtkWidget* shown = open_add_menu_item(item);
    ASSERT_NE(shown, nullptr) << item;
    EXPECT_TRUE(gtk_widget_is_sensitive(shown)) << item;
  }
  ASSERT_TRUE(wait_frames(*add->get_popover()));
  EXPECT_FALSE(save_screenshot(*add->get_popover(), "images-add-menu").empty());
  // Its tooltip would be drawn over the menu's first item while the menu is open.
  EXPECT_FALSE(add->get_has_tooltip());
  add->popdown();
  EXPECT_TRUE(pump_until([&] { return add->get_has_tooltip(); }));
  EXPECT_EQ(std::string(add->get_tooltip_text()), "Add images");
  // The catalogue loads beside the empty library.
  ASSERT_TRUE(pump_until([] { return catalogue_tile_of("slow") != nullptr; }));
  screenshots(window, "images-empty");
  // Chips sit side by side as far as the tile's width goes: the emulated image's long
  // note goes to a line of its own, not the short chips to a column beside it.
  Gtk::Widget* arm = catalogue_tile_of("arm");
  ASSERT_NE(arm, nullptr);
  Gtk::Widget* chips = find_first(*arm, [](Gtk::Widget& w) { return w.has_css_class("cv-chips"); });
  ASSERT_NE(chips, nullptr);
  std::vector<graphene_rect_t> placed;
  for (Gtk::Widget* chip = chips->get_first_child(); chip; chip = chip->get_next_sibling()) {
    graphene_rect_t b;
    ASSERT_TRUE(gtk_widget_compute_bounds(chip->gobj(), chips->gobj(), &b));
    placed.push_back(b);
  }
  ASSERT_EQ(placed.size(), 3u);  // Cloud, the architecture and the note
  for (std::size_t i = 1; i < placed.size(); ++i) {
    if (placed[i].origin.y != placed[i - 1].origin.y) continue;
    EXPECT_LE(placed[i].origin.x - (placed[i - 1].origin.x + placed[i - 1].size.width), 6.5f)
        << "chip " << i << " is pushed into a column of its own";
  }
  EXPECT_FALSE(save_screenshot(*arm, "images-catalogue-emulated-tile").empty());

  // A folder name that isn't UTF-8 is refused before anything is sent.
  const std::size_t requests = page->image_requests_started();
  page->image_folder_chosen(Gio::File::create_for_path(h.root().path.string() + "/caf\xe9"));
  auto dialog = take_message_dialog();
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->text, "Corrivan couldn't add the folder");
  EXPECT_EQ(dialog->secondary, cv::kNotUtf8FileName);
  EXPECT_EQ(page->image_requests_started(), requests);
  EXPECT_EQ(image_folders_setting(), nlohmann::json::array());
}

TEST(ImagesLibrary, AnAddedFolderIsListedSortedFilteredAndSearched) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  Gtk::Window& window = h.window();
  // The folder comes through the header's Add menu and the folder chooser.
  ASSERT_TRUE(choose_from_add_menu("Add folder…")) << "the menu item can't be pressed";
  GtkWidget* chooser = wait_file_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(chooser))),
            "Choose a folder of images. Corrivan uses the files where they are.");
  ASSERT_TRUE(pick_folder(chooser, library_folder(h.root())));
  ASSERT_TRUE(pump_until([&] {
    return page->image_list_settled() && shows_label(harness().window(), "6 files \u00B7 11.7 KiB on this computer");
  })) << h.engine().get("api/images").body;
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"alpine.img", "debian-12-netinst.iso", "OVMF_CODE.fd",
                                                      "server-disk.qcow2", "ubuntu-cloud.qcow2", "Win11_ARM64.iso"}));
  Gtk::ListBoxRow* used = image_row_named("debian-12-netinst.iso");
  ASSERT_NE(used, nullptr);
  EXPECT_TRUE(shows_label(*used, "In use by Installer"));
  EXPECT_TRUE(shows_label(*used, "ISO"));
  EXPECT_TRUE(shows_label(*used, "2.9 KiB"));
  EXPECT_TRUE(shows_label(*used, library_folder(h.root()).string()));
  EXPECT_TRUE(shows_label(*image_row_named("Win11_ARM64.iso"), "ARM64"));
  // With images, the header offers a scan first, then the Add menu.
  EXPECT_EQ(dynamic_cast<Gtk::Button*>(header_child(0)), find_button(*cv::app()->header_end, "Scan for images…"));
  EXPECT_NE(dynamic_cast<Gtk::MenuButton*>(header_child(1)), nullptr);
  // The menu moved along with the header's new layout, and its items still work.
  for (const char* item : {"Download from URL…", "Add folder…"}) {
    GtkWidget* shown = open_add_menu_item(item);
    ASSERT_NE(shown, nullptr) << item;
    EXPECT_TRUE(gtk_widget_is_sensitive(shown)) << item;
  }
  add_menu_button()->popdown();
  screenshots(window, "images-list");

  auto* disk = dynamic_cast<Gtk::ToggleButton*>(find_first(window, [](Gtk::Widget& w) {
    auto* t = dynamic_cast<Gtk::ToggleButton*>(&w);
    return t && std::string(t->get_label()) == "Disk";
  }));
  ASSERT_NE(disk, nullptr);
  disk->set_active(true);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"alpine.img", "server-disk.qcow2"}));
  auto* search = dynamic_cast<Gtk::SearchEntry*>(
      find_first(window, [](Gtk::Widget& w) { return dynamic_cast<Gtk::SearchEntry*>(&w) != nullptr; }));
  ASSERT_NE(search, nullptr);
  search->set_text("  OLDER ");  // only alpine.img's folder is called that
  ASSERT_TRUE(pump_until([] { return listed_names() == std::vector<std::string>{"alpine.img"}; }));
  search->set_text("nothing like it");
  ASSERT_TRUE(pump_until([] { return shows_label(harness().window(), "No images match."); }));
  EXPECT_TRUE(shows_label(window, "6 files \u00B7 11.7 KiB on this computer"));  // the count stays
  search->set_text("");
  ASSERT_TRUE(pump_until([] { return listed_names().size() == 2; }));
  // A reload keeps the toggle and the search.
  page->load_images();
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled(); }));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"alpine.img", "server-disk.qcow2"}));
}

// Visible top-level windows: a dialog the page opened would be one more.
int visible_windows() {
  int count = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++count;
  g_list_free(tops);
  return count;
}

TEST(ImagesLibrary, AListThatFailsIsThePagesOwnNoticeUntilAListComes) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled(); }));
  const int windows = visible_windows();
  const std::string failed = "Corrivan couldn't list the images";

  // Nothing listens on port 1: the page's list request fails at once.
  const std::optional<cv::EngineClient> engine = cv::app()->model->engine();
  ASSERT_TRUE(engine);
  cv::app()->model->set_engine(cv::EngineClient("http://127.0.0.1:1/", engine->token()));
  page->load_images();
  const bool answered = pump_until([&] { return page->image_list_settled(); });
  cv::app()->model->set_engine(engine);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(pump_until([&] { return shows_label(page->widget(), failed); }));
  EXPECT_EQ(visible_windows(), windows) << "the failure opened a window of its own";

  page->load_images();
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled(); }));
  EXPECT_FALSE(shows_label(page->widget(), failed));
}

TEST(ImagesLibrary, RowMenuCopiesShowsAndStartsAMachine) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  page->add_image_folder(library_folder(h.root()).string());
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled() && image_row_named("debian-12-netinst.iso"); }));
  const std::string iso = (library_folder(h.root()) / "debian-12-netinst.iso").string();

  const std::vector<std::string> full = {"Copy path", "Use in a new virtual machine", "Show in Files"};
  EXPECT_EQ(open_row_menu(*image_row_named("debian-12-netinst.iso")), full);
  EXPECT_EQ(open_row_menu(*image_row_named("ubuntu-cloud.qcow2")), full);
  EXPECT_EQ(open_row_menu(*image_row_named("OVMF_CODE.fd")), (std::vector<std::string>{"Copy path", "Show in Files"}));

  ASSERT_TRUE(run_row_action("debian-12-netinst.iso", "img.copy"));
  EXPECT_EQ(clipboard_text(*cv::app()->window), iso);

  ASSERT_TRUE(run_row_action("debian-12-netinst.iso", "img.show"));
  const fs::path record = opened_record(h.root());
  ASSERT_TRUE(pump_until([&] { return read_text_file(record) == library_folder(h.root()).string() + "\n"; }))
      << read_text_file(record);

  // A right click opens the same menu at the pointer; a reload under it lets the popover go cleanly.
  g_log_set_writer_func(count_complaints, nullptr, nullptr);
  Gtk::ListBoxRow* row = image_row_named("debian-12-netinst.iso");
  GtkEventController* gesture = nullptr;
  GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(row->gobj()));
  for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
    auto* c = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
    if (GTK_IS_GESTURE_CLICK(c)) gesture = c;
    g_object_unref(c);
  }
  g_object_unref(controllers);
  ASSERT_NE(gesture, nullptr);
  g_signal_emit_by_name(gesture, "pressed", 1, 40.0, 12.0);
  Gtk::Widget* popover = find_first(*row, [&](Gtk::Widget& w) {
    return dynamic_cast<Gtk::PopoverMenu*>(&w) != nullptr && w.get_parent() == row;
  });
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(pump_until([&] { return popover->get_mapped(); }));
  const int before = gtk_complaints;
  page->load_images();
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled(); }));
  ASSERT_TRUE(wait_frames(h.window()));
  EXPECT_EQ(gtk_complaints, before);

  ASSERT_TRUE(run_row_action("debian-12-netinst.iso", "img.new"));
  ASSERT_TRUE(pump_until([&] { return cv::current_route(*cv::app()) == cv::Route::new_vm("image:" + iso); }));
}

}  // namespace
}  // namespace cvtest
