#pragma once
// The sidebar's entries and the widgets that show them. The sidebar is a list
// view: it builds widgets only for the rows on screen and binds each in turn to
// whichever entry scrolls into its place.

#include <string>
#include <utility>

#include <glibmm/object.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include "app/sidebar.hpp"
#include "shell/borrow_cell.hpp"

namespace Gtk {
class Box;
class Image;
class Inscription;
class Label;
class ListItem;
}  // namespace Gtk

namespace cv {

struct SidebarCell;

// One entry of the sidebar's list: a fixed row ("machines", "images", "import"),
// the heading above the machines, or a machine (SidebarVmRow).
class SidebarEntry : public Glib::Object {
 public:
  enum class Kind { Fixed, Heading, Machine };

  static Glib::RefPtr<SidebarEntry> fixed(std::string key, std::string icon, std::string label);
  static Glib::RefPtr<SidebarEntry> heading();

  Kind kind() const { return kind_; }
  // The row's name: "machines", "images", "import", "heading" or "vm:{id}".
  const std::string& key() const { return key_; }
  const std::string& icon() const { return icon_; }
  const std::string& label() const { return label_; }

  // The widgets that show the entry now; null while it is off screen.
  SidebarCell* cell = nullptr;
  sigc::signal<void()> changed;  // what it shows changed: its bound widgets refresh

 protected:
  SidebarEntry(Kind kind, std::string key, std::string icon, std::string label);

 private:
  Kind kind_;
  std::string key_, icon_, label_;
};

// A machine's entry: what its row shows, kept current whether or not it is on screen.
struct SidebarVmRow final : public SidebarEntry {
  static Glib::RefPtr<SidebarVmRow> create(const std::string& id);

  std::string id;
  SidebarItem item;  // the name, caption, logo and mark the row shows
  bool filled = false;

 private:
  explicit SidebarVmRow(const std::string& id);
};

// The widgets of one sidebar row, recycled between entries of any kind.
struct SidebarCell {
  Gtk::Box* root = nullptr;  // the list item's child; its widget name is the entry's key
  Glib::RefPtr<SidebarEntry> entry;
  sigc::connection changed;

  // A fixed row: the icon and label, built when the cell first shows one.
  Gtk::Box* fixed_box = nullptr;
  Gtk::Image* fixed_icon = nullptr;
  Gtk::Label* fixed_label = nullptr;
  // The heading, likewise.
  Gtk::Box* heading_box = nullptr;
  Gtk::Label* count_label = nullptr;
  // A machine row, likewise.
  Gtk::Box* vm_box = nullptr;
  Gtk::Box* logo_box = nullptr;
  Gtk::Label* name_label = nullptr;
  Gtk::Inscription* caption_label = nullptr;  // its CPU share changes every second
  // (os_hint, template) the logo was drawn from; starts at a key no machine has.
  BorrowCell<std::pair<std::string, std::string>> logo_key{{std::string(1, '\0'), std::string()}};
  // What the labels show now; a refresh that changes nothing touches no widget.
  std::string shown_name;
  std::string shown_caption;
  bool shown_bad = false;
  bool shown_once = false;

  ~SidebarCell() { changed.disconnect(); }
};

// Stores what a machine's row shows and refreshes its widgets when it is on screen.
void refresh_vm_row(SidebarVmRow& entry, const SidebarItem& item);

}  // namespace cv
