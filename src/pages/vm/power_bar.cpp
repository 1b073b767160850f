/*
 * Builds the power controls of one machine and runs what they ask for. The action buttons and menu
 * entries capture the model, the machine's id and an action name, and a click leads to
 * run_power_button, which looks the machine up afresh. Which buttons appear and which entries are
 * enabled is fixed when the widgets are built, so a change of state or engine needs a new set.
 */
#include "pages/vm/power_bar.hpp"

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>

#include "engine/records/vm_summary.hpp"
#include "format/power_actions.hpp"
#include "ui/accessible.hpp"
#include "ui/dialogs.hpp"
#include "ui/icon_image.hpp"

namespace cv {

void run_power_button(const AppModel& model, const std::string& id, const std::string& action) {
  const VmSummary* vm = model.machine(id);
  if (!vm) return;
  // Receives every action, start and relaunch included, along with the summary as it is at the
  // click and not as it was when the button was built.
  confirm_force_stop(*vm, action);
}

Gtk::Button* icon_label_button(const AppModelPtr& model, const std::string& id, const std::string& label,
                               const std::string& icon, const std::string& action) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  box->append(*icon_image(icon));
  box->append(*Gtk::make_managed<Gtk::Label>(label));
  button->set_child(*box);
  button->add_css_class("suggested-action");
  button->set_tooltip_text(label);
  // The label sits in a box of the button's own, which gives the button no name.
  set_accessible_label(*button, label);
  // The handler keeps its own copies of id and action, because it runs long after the references
  // passed in may have ended.
  button->signal_clicked().connect([model, id, action] { run_power_button(*model, id, action); });
  return button;
}

namespace {

Gtk::Button* text_button(const AppModelPtr& model, const std::string& id, const std::string& label,
                         const std::string& tooltip, const std::string& action) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->set_tooltip_text(tooltip);
  button->signal_clicked().connect([model, id, action] { run_power_button(*model, id, action); });
  return button;
}

}  // namespace

std::vector<Gtk::Widget*> build_power_menu(const AppModelPtr& model, const VmSummary& vm) {
  std::vector<Gtk::Widget*> widgets;
  const std::string& id = vm.id;
  const MachineState& state = vm.state;
  // Off gives Start and stuck gives Relaunch, each followed by the menu: two widgets. Any other
  // state gives Shut down, Force stop and the menu: three.
  if (state.is_off()) {
    widgets.push_back(icon_label_button(model, id, "Start", "media-playback-start-symbolic", "start"));
  } else if (state == MachineState::Stuck) {
    widgets.push_back(icon_label_button(model, id, "Relaunch", "view-refresh-symbolic", "relaunch"));
  } else {
    auto* shutdown = text_button(model, id, "Shut down", "Asks the guest to shut down, as its power button would",
                                 "shutdown");
    // The state and the engine can grey out Shut down, while Force stop stays enabled throughout
    // this branch.
    shutdown->set_sensitive(power_action_enabled(state, "shutdown", vm.engine));
    widgets.push_back(shutdown);
    auto* stop = text_button(model, id, "Force stop", "Cuts the power at once", "stop");
    stop->add_css_class("cv-danger-text");
    widgets.push_back(stop);
  }

  auto menu = Gio::Menu::create();
  auto group = Gio::SimpleActionGroup::create();
  for (const auto& pa : kPowerActions) {
    const std::string name(pa.name);
    auto action = group->add_action(name, [model, id, name] { run_power_button(*model, id, name); });
    action->set_enabled(power_action_enabled(state, pa.name, vm.engine));
    // The prefix must match the group name inserted below: an action "stop" is reached as
    // "power.stop". An entry whose action cannot be found is shown disabled.
    menu->append(std::string(pa.label), "power." + name);
  }
  auto* menu_button = Gtk::make_managed<Gtk::MenuButton>();
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  box->append(*icon_image("system-shutdown-symbolic"));
  box->append(*Gtk::make_managed<Gtk::Label>("Power"));
  box->append(*icon_image("pan-down-symbolic"));
  menu_button->set_child(*box);
  menu_button->set_tooltip_text("Every power action");
  set_accessible_label(*menu_button, "Power");
  menu_button->set_menu_model(menu);
  // The group sits on this button, where the entries of its popover look it up, so bars built for
  // different machines do not mix their actions.
  menu_button->insert_action_group("power", group);
  widgets.push_back(menu_button);
  return widgets;
}

}  // namespace cv
