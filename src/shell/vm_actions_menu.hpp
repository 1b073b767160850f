#pragma once
// A machine's actions menu, built afresh from its current summary in the model.

#include <string>

#include <giomm/menumodel.h>

#include "shell/page_context.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

// Builds the menu and its action group, inserts the group on the widget under
// "vm" (replacing an earlier one) and returns the menu model. Its entries act on the
// context's model and open views through its shell.
Glib::RefPtr<Gio::MenuModel> vm_actions_menu(Gtk::Widget& widget, const PageContext& context, const std::string& id);

}  // namespace cv

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cv {

struct VmSummary;

struct VmMenuEntry {
  int section;  // 1 or 2
  std::string action;
  std::string label;
  bool enabled;
};

// The entries offered for a machine as it is now (none: not in the machine map).
std::vector<VmMenuEntry> vm_menu_entries(const VmSummary* summary);

// The folder "Show in Files" opens: data_dir/vms/{id} when it exists, else
// data_dir; none when the settings hold no usable data_dir or the id is unsafe.
std::optional<std::string> vm_folder_to_open(const nlohmann::json& settings, const std::string& id,
                                             const std::function<bool(const std::string&)>& exists);
// Not empty, not starting with ".", only letters, digits, "-", "_" and ".".
bool vm_id_is_safe_folder_name(const std::string& id);

}  // namespace cv
