/*
 * Turns a machine's summary into a two-section menu and the action group behind it. The list of
 * entries is worked out first from the summary, then each entry becomes an action and a menu item
 * bound to it by name. Handlers carry the machine's id instead of its summary: power entries look
 * the machine up again when chosen, view entries pass the id to the shell, and the folder entry
 * checks it before building a path.
 */
#include "shell/vm_actions_menu.hpp"

#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <glibmm/ustring.h>
#include <gtkmm/widget.h>
#include <nlohmann/json.hpp>

#include "engine/records/json_members.hpp"
#include "format/machine_state.hpp"
#include "format/power_actions.hpp"
#include "shell/machine_lookup.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"

namespace cv {

namespace {

// These words must match the actions listed by vm_menu_entries: a power entry missing here would
// fall through entry_handler and open the folder.
bool is_power_entry(const std::string& action) {
  return action == "start" || action == "relaunch" || action == "shutdown" || action == "reset" ||
         action == "stop";
}

// The menu may stay open while the model changes, so the summary is fetched at the moment of the
// click.
void run_vm_menu_action(const AppModel& model, const std::string& id, const std::string& action) {
  const VmSummary* summary = model.machine(id);
  if (!summary) return;  // the machine is gone
  confirm_force_stop(*summary, action);
}

void show_vm_in_files(const AppModel& model, const std::string& id) {
  JsonValuePtr settings = model.settings();
  auto folder = vm_folder_to_open(*settings, id, [](const std::string& path) {
    return Glib::file_test(path, Glib::FileTest::EXISTS);
  });
  if (folder) open_in_default_app(*folder);
}

// The lambdas copy the context's pointers and the id, because the context is a reference that may
// be gone when the entry is chosen. Whatever matches no test, here "files", opens the folder.
std::function<void()> entry_handler(const PageContext& context, const std::string& id, const std::string& action) {
  const AppModelPtr& model = context.model;
  const PageShellPtr& shell = context.shell;
  if (is_power_entry(action)) return [model, id, action] { run_vm_menu_action(*model, id, action); };
  if (action == "console") return [shell, id] { shell->open_vm_tab(id, "console"); };
  if (action == "settings") return [shell, id] { shell->open_vm_tab(id, "hardware"); };
  return [model, id] { show_vm_in_files(*model, id); };
}

}  // namespace

std::vector<VmMenuEntry> vm_menu_entries(const VmSummary* summary) {
  // No summary reads as a state of no known word.
  const MachineState state = summary ? summary->state : MachineState::from_wire("");
  const std::optional<std::string> engine = summary ? summary->engine : std::nullopt;
  const bool console = summary && summary->console.value_or(false);
  std::vector<VmMenuEntry> entries;
  if (power_action_enabled(state, "start", std::nullopt)) entries.push_back({1, "start", "Start", true});
  if (state == MachineState::Stuck) entries.push_back({1, "relaunch", "Relaunch", true});
  // A machine with a console that isn't live keeps this entry greyed out, whereas the power
  // entries are left out when they don't apply.
  if (console) entries.push_back({1, "console", "Open console", state.is_live()});
  if (power_action_enabled(state, "shutdown", std::nullopt)) entries.push_back({1, "shutdown", "Shut down", true});
  if (power_action_enabled(state, "reset", engine)) entries.push_back({1, "reset", "Reset", true});
  if (!state.is_off()) entries.push_back({1, "stop", "Force stop", true});
  entries.push_back({2, "settings", "Settings…", true});
  entries.push_back({2, "files", "Show in Files", true});
  return entries;
}

bool vm_id_is_safe_folder_name(const std::string& id) {
  // Refusing a leading dot rules out "." and "..", and the loop below refuses "/", so the id stays
  // a single folder below "vms".
  if (id.empty() || id[0] == '.') return false;
  const Glib::ustring text(id);
  // Stepping through a ustring needs valid UTF-8, so this check comes before the loop.
  if (!text.validate()) return false;
  for (gunichar c : text)
    if (!g_unichar_isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

std::optional<std::string> vm_folder_to_open(const nlohmann::json& settings, const std::string& id,
                                             const std::function<bool(const std::string&)>& exists) {
  const std::optional<std::string> data_dir = json_filled_text(settings, "data_dir");
  if (!data_dir || !vm_id_is_safe_folder_name(id)) return std::nullopt;
  std::string folder = Glib::build_filename(*data_dir, "vms", id);
  if (exists(folder)) return folder;
  return *data_dir;
}

Glib::RefPtr<Gio::MenuModel> vm_actions_menu(Gtk::Widget& widget, const PageContext& context, const std::string& id) {
  std::optional<VmSummary> summary = find_machine(*context.model, id);
  auto group = Gio::SimpleActionGroup::create();
  auto menu = Gio::Menu::create();
  auto sections = std::vector<Glib::RefPtr<Gio::Menu>>{Gio::Menu::create(), Gio::Menu::create()};
  for (const VmMenuEntry& entry : vm_menu_entries(summary ? &*summary : nullptr)) {
    auto action = Gio::SimpleAction::create(entry.action);
    action->set_enabled(entry.enabled);
    action->signal_activate().connect(
        [handler = entry_handler(context, id, entry.action)](const Glib::VariantBase&) { handler(); });
    group->add_action(action);
    // The "vm." prefix must equal the group name given to insert_action_group below, or the item
    // finds no action. Sections count from 1, the vector from 0.
    sections[entry.section - 1]->append(entry.label, "vm." + entry.action);
  }
  menu->append_section(sections[0]);
  menu->append_section(sections[1]);
  widget.insert_action_group("vm", group);
  return menu;
}

}  // namespace cv
