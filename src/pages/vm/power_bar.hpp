#pragma once
// The machine page's power bar: the primary buttons for the state and the Power
// menu with every action. Buttons carry the machine id and action, never the page.

#include <string>
#include <vector>

#include "shell/app_model.hpp"

namespace Gtk {
class Button;
class Widget;
}  // namespace Gtk

namespace cv {

struct VmSummary;

// The header widgets for a machine (two or three).
std::vector<Gtk::Widget*> build_power_menu(const AppModelPtr& model, const VmSummary& vm);

// A suggested button with an icon and a label that runs the action.
Gtk::Button* icon_label_button(const AppModelPtr& model, const std::string& id, const std::string& label,
                               const std::string& icon, const std::string& action);

// What a power button or Power menu entry does: nothing when the machine has
// gone from the model, else the action (a force stop is confirmed first).
void run_power_button(const AppModel& model, const std::string& id, const std::string& action);

}  // namespace cv
