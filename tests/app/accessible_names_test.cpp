// Every button, toggle and menu button of the main window, the machine page and
// the dialogs has an accessible name a screen reader can say, against the real
// engine with one tiny machine (stopped, then running under TCG).
#include <gtest/gtest.h>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/listbox.h>
#include <gtkmm/stack.h>

#include <filesystem>
#include <fstream>

#include "app/shell_fixture.hpp"
#include "app/window_tour.hpp"
#include "daemon/engine_fixture.hpp"
#include "pages/images/scan_dialog.hpp"
#include "pages/images/url_download_dialog.hpp"
#include "pages/library_tiles.hpp"
#include "pages/machines/machine_tile.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/settings/settings_window.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"
#include "support/main_loop.hpp"
#include "ui/about_window.hpp"
#include "ui/accessible_names.hpp"
#include "ui/dialogs.hpp"

namespace cv {
namespace {

using cvtest::pump_for;
using cvtest::pump_until;

using AccessibleNames = testing::ShellFixture;

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "\n  " + item;
  return out;
}

void expect_all_named(GtkWidget* root, const std::string& where) {
  EXPECT_EQ(listed(cvtest::badly_named(root)), "") << "badly named widgets in " << where;
}

// The walker itself: it reads what GTK hands a screen reader.
TEST(AccessibleNameWalker, FindsIconOnlyControlsWithoutAName) {
  ASSERT_TRUE(cvtest::accessible_names_readable()) << "GTK_A11Y=test did not take";
  GtkWidget* box = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  GtkWidget* icon_only = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(icon_only, "Back");  // a tooltip alone is no name in this GTK
  GtkWidget* named_icon = gtk_button_new_from_icon_name("go-next-symbolic");
  gtk_accessible_update_property(GTK_ACCESSIBLE(named_icon), GTK_ACCESSIBLE_PROPERTY_LABEL, "Next", -1);
  GtkWidget* text = gtk_button_new_with_label("Import…");
  GtkWidget* menu = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menu), "open-menu-symbolic");
  GtkWidget* named_menu = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(named_menu), "view-more-symbolic");
  gtk_accessible_update_property(GTK_ACCESSIBLE(named_menu), GTK_ACCESSIBLE_PROPERTY_LABEL, "More", -1);
  GtkWidget* check = gtk_check_button_new();
  for (GtkWidget* w : {icon_only, named_icon, text, menu, named_menu, check}) gtk_box_append(GTK_BOX(box), w);

  const auto unnamed = cvtest::unnamed_controls(box);
  // The icon button, the menu button with its inner toggle, and the bare check button.
  ASSERT_EQ(unnamed.size(), 4u) << listed(unnamed);
  EXPECT_NE(unnamed[0].find("GtkButton (tooltip “Back”)"), std::string::npos) << unnamed[0];
  EXPECT_EQ(cvtest::accessible_name(text), "Import…");
  // A menu button's inner toggle is labelled by the menu button itself.
  EXPECT_EQ(cvtest::accessible_name(gtk_widget_get_first_child(named_menu)), "More");
  EXPECT_EQ(cvtest::find_by_accessible_name(box, "Next"), named_icon);
  g_object_unref(box);
}

// What the walker finds besides unnamed controls: entries, lists and images
// without a name, names said twice, type names, and what it leaves alone.
TEST(AccessibleNameWalker, FindsEveryAnnouncedWidgetWithoutARealName) {
  ASSERT_TRUE(cvtest::accessible_names_readable());
  struct Case {
    const char* name;
    std::function<GtkWidget*()> make;
    std::string fault;  // the start of the walker's one finding, or empty for none
  };
  auto label_for = [](GtkWidget* w, const char* text) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* label = gtk_label_new(text);
    gtk_box_append(GTK_BOX(box), label);
    gtk_box_append(GTK_BOX(box), w);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label, nullptr, -1);
    return box;
  };
  auto named = [](GtkWidget* w, const char* text) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, text, -1);
    return w;
  };
  const Case cases[] = {
      {"entry without a name", [] { return gtk_entry_new(); }, "no name: GtkEntry"},
      {"entry labelled by its row's title", [&] { return label_for(gtk_entry_new(), "Name"); }, ""},
      {"label and labelling widget say the same", [&] { return label_for(named(gtk_entry_new(), "Name"), "Name"); },
       "doubled “Name Name”"},
      {"list box without a name", [] { return gtk_list_box_new(); }, "no name: GtkListBox"},
      {"flow box with a name", [&] { return named(gtk_flow_box_new(), "Virtual machines"); }, ""},
      {"image shown to the reader", [] { return gtk_image_new_from_icon_name("computer-symbolic"); }, "no name: GtkImage"},
      {"decorative image hidden", [] {
         GtkWidget* image = gtk_image_new_from_icon_name("computer-symbolic");
         gtk_accessible_update_state(GTK_ACCESSIBLE(image), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
         return image;
       }, ""},
      {"icon inside a named button is the button's", [&] {
         GtkWidget* button = named(gtk_button_new(), "Open");
         gtk_button_set_child(GTK_BUTTON(button), gtk_image_new_from_icon_name("document-open-symbolic"));
         return button;
       }, ""},
      {"type name as name", [&] { return named(gtk_button_new(), "GtkButton"); }, "type name “GtkButton”"},
      {"bound type name as name", [&] { return named(gtk_switch_new(), "gtkmm__GtkSwitch"); }, "type name"},
      {"drop-down named, its list its own", [&] {
         const char* items[] = {"One", "Two", nullptr};
         return named(gtk_drop_down_new_from_strings(items), "Count");
       }, ""},
      {"spin button named", [&] { return named(gtk_spin_button_new_with_range(0, 9, 1), "Count"); }, ""},
      {"check button without a name", [] { return gtk_check_button_new(); }, "no name: GtkCheckButton"},
  };
  for (const Case& c : cases) {
    GtkWidget* root = g_object_ref_sink(c.make());
    const auto found = cvtest::badly_named(root);
    if (c.fault.empty()) {
      EXPECT_TRUE(found.empty()) << c.name << listed(found);
    } else {
      ASSERT_EQ(found.size(), 1u) << c.name << listed(found);
      EXPECT_EQ(found[0].rfind(c.fault, 0), 0u) << c.name << ": " << found[0];
    }
    g_object_unref(root);
  }
}

TEST_F(AccessibleNames, WindowMachinePageAndDialogs) {
  cvtest::write_tour_machine(root_);
  open_window();
  ASSERT_TRUE(cvtest::accessible_names_readable());
  ASSERT_TRUE(wait_for_engine());
  ASSERT_TRUE(pump_until([] { return cvtest::tour_machine_state() == "stopped"; }));
  GtkWidget* window = GTK_WIDGET(app()->window->gobj());

  // The header's icon buttons are named after their tooltips.
  EXPECT_NE(cvtest::find_by_accessible_name(window, "Back"), nullptr);
  EXPECT_NE(cvtest::find_by_accessible_name(window, "Main menu"), nullptr);

  // The tile's context menu, a popover of its own.
  Gtk::Widget* item = cvtest::library_tile(*app()->window, cvtest::kTourMachine);
  ASSERT_NE(item, nullptr);
  GtkWidget* tile = GTK_WIDGET(item->gobj());
  // The grid's item widget holds the cell, whose first child is the tile's card.
  Gtk::Widget* card = Glib::wrap(gtk_widget_get_first_child(gtk_widget_get_first_child(tile)));
  row_context_menu(*card, page_context(*app()), cvtest::kTourMachine, 24, 24);
  pump_for(std::chrono::milliseconds(200));
  expect_all_named(tile, "the tile's context menu");
  for (GtkWidget* w = gtk_widget_get_first_child(GTK_WIDGET(card->gobj())); w; w = gtk_widget_get_next_sibling(w))
    if (GTK_IS_POPOVER_MENU(w)) gtk_popover_popdown(GTK_POPOVER(w));
  pump_for(std::chrono::milliseconds(100));

  cvtest::tour_machine_pages(expect_all_named);
}

TEST_F(AccessibleNames, EveryPageWizardStepSettingsAndImagesDialog) {
  cvtest::write_tour_images(root_);
  open_window();
  ASSERT_TRUE(cvtest::accessible_names_readable());
  ASSERT_TRUE(wait_for_engine());
  cvtest::tour_other_pages(expect_all_named);
}

}  // namespace
}  // namespace cv
