#pragma once
// One machine's row in the sidebar.

#include <string>
#include <utility>

#include "app/borrow_cell.hpp"

namespace Gtk {
class Box;
class Inscription;
class Label;
class ListBoxRow;
}  // namespace Gtk

namespace cv {

struct SidebarItem;

struct SidebarVmRow {
  Gtk::ListBoxRow* row = nullptr;  // widget name "vm:{id}"; held with a reference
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

  explicit SidebarVmRow(const std::string& id);
  ~SidebarVmRow();
  SidebarVmRow(const SidebarVmRow&) = delete;
  SidebarVmRow& operator=(const SidebarVmRow&) = delete;
};

void refresh_vm_row(SidebarVmRow& entry, const SidebarItem& item);

}  // namespace cv
