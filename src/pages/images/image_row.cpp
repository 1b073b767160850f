/*
 * Builds one list row and gives it a menu that opens from the More button and from a right click.
 * Both routes share one RowMenu record, whose menu and actions row_menu builds on first use and
 * returns from then on. The menu items find their actions through a group inserted on the row,
 * above either popover. A right click wraps the shared menu in a popover of its own, which has to
 * be detached from the row after it closes or when the row is destroyed.
 */
#include "pages/images/image_row.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/menubutton.h>

#include "engine/records/image_entry.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/images/image_list_rules.hpp"
#include "shell/page_context.hpp"
#include "ui/accessible.hpp"
#include "ui/clipboard.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

// What the row's menu acts on. The menu and its actions are made the first time
// the menu opens: a list of thousands of rows would otherwise build thousands of
// menus nobody looks at.
struct RowMenu {
  std::string path;
  std::string kind;
  // Not owning: the row's own handlers hold this record, so an owning reference here would keep
  // both alive in a cycle.
  Gtk::ListBoxRow* row = nullptr;
  std::weak_ptr<PageShell> shell;
  // Null until row_menu fills it, which is also how row_menu tells whether the actions exist.
  Glib::RefPtr<Gio::Menu> menu;
};

// Creates the action and its menu item together. The "img." prefix here has to match the group
// name row_menu inserts on the row, or the item would find no action and stay disabled.
void add_image_row_action(Gio::SimpleActionGroup& group, const std::string& name, const std::string& label,
                          Gio::Menu& section, std::function<void()> handler) {
  auto action = Gio::SimpleAction::create(name);
  action->signal_activate().connect([handler = std::move(handler)](const Glib::VariantBase&) { handler(); });
  group.add_action(action);
  section.append(label, "img." + name);
}

void copy_image_path(Gtk::ListBoxRow& row, const std::string& path) { copy_to_clipboard(path, row); }

void use_image_for_new_vm(const std::weak_ptr<PageShell>& shell, const std::string& path) {
  // The shell is held weakly, so choosing the item after the shell has gone does nothing.
  if (auto held = shell.lock()) held->show(Route::new_vm("image:" + path));
}

void show_image_in_files(const std::string& path) { open_in_default_app(parent_folder(path)); }

const Glib::RefPtr<Gio::Menu>& row_menu(RowMenu& info) {
  if (info.menu) return info.menu;
  auto group = Gio::SimpleActionGroup::create();
  auto first = Gio::Menu::create();
  auto second = Gio::Menu::create();
  Gtk::ListBoxRow* row = info.row;
  add_image_row_action(*group, "copy", "Copy path", *first, [row, path = info.path] { copy_image_path(*row, path); });
  // Other kinds, such as "firmware", get a first section with "Copy path" alone.
  if (image_starts_a_machine(info.kind))
    add_image_row_action(*group, "new", "Use in a new virtual machine", *first,
                         [shell = info.shell, path = info.path] { use_image_for_new_vm(shell, path); });
  add_image_row_action(*group, "show", "Show in Files", *second, [path = info.path] { show_image_in_files(path); });
  info.menu = Gio::Menu::create();
  info.menu->append_section(first);
  info.menu->append_section(second);
  // Inserted on the row rather than on a popover, so the button's menu and the right-click menu,
  // both below the row, reach the same actions.
  row->insert_action_group("img", group);
  return info.menu;
}

// Converting a double outside int's range is undefined, so the value is limited first: 1e12
// becomes INT_MAX. NaN passes through std::clamp unchanged and needs its own test.
int clamp_to_int(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

void on_image_row_pressed(Gtk::GestureClick& gesture, RowMenu& info, double x, double y) {
  // Claiming the press stops other gestures from also handling it.
  gesture.set_state(Gtk::EventSequenceState::CLAIMED);
  // Each press makes a new popover, while the menu model behind it is the cached one.
  GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(row_menu(info)->gobj()));
  gtk_widget_set_parent(popover, GTK_WIDGET(info.row->gobj()));
  gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
  // A one-pixel rectangle at the pointer. The gesture sits on the row, which is also the popover's
  // parent, so its coordinates need no translation.
  const GdkRectangle at{clamp_to_int(x), clamp_to_int(y), 1, 1};
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
  // A popover parented by hand stays a child of the row after closing, so each close has to
  // arrange its removal.
  g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* p, gpointer) {
                     unparent_later(*Glib::wrap(GTK_WIDGET(p)));
                   }),
                   nullptr);
  gtk_popover_popup(GTK_POPOVER(popover));
}

// A popover still parented to a row as the row goes (a reload or leaving the
// page) is closed and let go, so the row is not finalized with a child left.
void release_row_popovers(GtkWidget* row, gpointer) {
  for (GtkWidget* child = gtk_widget_get_first_child(row); child;) {
    // Read before the child can be unparented, since that takes it out of the sibling chain.
    GtkWidget* next = gtk_widget_get_next_sibling(child);
    if (GTK_IS_POPOVER(child)) {
      gtk_popover_popdown(GTK_POPOVER(child));
      if (gtk_widget_get_parent(child) == row) gtk_widget_unparent(child);
    }
    child = next;
  }
}

}  // namespace

Gtk::ListBoxRow* image_row(const ImageEntry& image, std::shared_ptr<PageShell> shell) {
  auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
  row->set_activatable(false);
  set_accessible_label(*row, image.name);
  auto info = std::make_shared<RowMenu>(RowMenu{image.path, image.kind, row, shell, {}});

  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  line->set_margin_top(8);
  line->set_margin_bottom(8);
  line->set_margin_start(12);
  line->set_margin_end(8);
  const ImageLogo logo = image_logo(image);
  line->append(*os_logo(logo.key, logo.family, 32));

  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  names->set_hexpand(true);
  names->set_valign(Gtk::Align::CENTER);
  names->append(*ellipsized_label(image.name, {"heading"}));
  Gtk::Label* folder = ellipsized_label(parent_folder(image.path), {"caption", "dim-label"});
  // The label shows the parent folder, possibly shortened, so the tooltip gives the full path with
  // the file name.
  folder->set_tooltip_text(image.path);
  names->append(*folder);
  line->append(*names);

  // The chips stay side by side on the row's one line: a flow box here hands a
  // chip less than its width now and then, cutting its text.
  auto* chips = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  chips->add_css_class("cv-chips");
  chips->set_valign(Gtk::Align::CENTER);
  for (const std::string& text : image_chips(image)) chips->append(*chip_label(text));
  line->append(*chips);

  auto* size = Gtk::make_managed<Gtk::Label>(format_bytes(image.bytes));
  size->add_css_class("dim-label");
  size->add_css_class("numeric");
  // Right alignment with a common minimum width lines the sizes up from row to row.
  size->set_xalign(1.0);
  size->set_width_chars(10);
  line->append(*size);

  auto* more = Gtk::make_managed<Gtk::MenuButton>();
  more->set_icon_name("view-more-symbolic");
  more->add_css_class("flat");
  more->set_valign(Gtk::Align::CENTER);
  more->set_tooltip_text("More");
  set_accessible_label(*more, "More for " + image.name);
  // Runs when the button is about to open, so the menu is built then and not with the row.
  more->set_create_popup_func([more, info] { more->set_menu_model(row_menu(*info)); });
  line->append(*more);
  row->set_child(*line);

  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_SECONDARY);
  // A plain pointer for the handler: capturing the RefPtr in the gesture's own signal would make
  // the gesture keep itself alive.
  Gtk::GestureClick* gesture = click.get();
  click->signal_pressed().connect(
      [gesture, info](int, double x, double y) { on_image_row_pressed(*gesture, *info, x, y); });
  row->add_controller(click);
  g_signal_connect(row->gobj(), "destroy", G_CALLBACK(release_row_popovers), nullptr);
  return row;
}

}  // namespace cv
