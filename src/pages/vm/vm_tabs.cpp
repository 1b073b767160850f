#include "pages/vm/vm_tabs.hpp"

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

#include "engine/records/vm_summary.hpp"
#include "pages/console_native/console_view.hpp"
#include "pages/hardware/hardware_view.hpp"
#include "pages/vm/vm_page_text.hpp"
#include "ui/adw.hpp"

namespace cv {

namespace {

// Shown in a tab whose contents this build does not have yet.
VmTabContent unavailable_tab(std::string_view key) {
  std::string label(key);
  for (const auto& t : kVmTabs) {
    if (t.key == key) label = std::string(t.label);
  }
  VmTabContent content;
  content.widget = adw::status_page_new("dialog-information-symbolic", label,
                                        "This part of Corrivan isn't in this version yet.");
  return content;
}

}  // namespace

VmTabContent build_vm_tab(std::string_view key, const VmSummary& vm, std::weak_ptr<VmPage> page,
                          std::optional<std::string> anchor) {
  (void)page;
  if (!is_vm_tab(key)) return {};
  if (key == "console") {
    VmTabContent content;
    content.widget = build_console_tab(vm);
    return content;
  }
  if (key == "hardware") {
    // The closure holds the view; once the page lets it go, the view's
    // outstanding requests finish without touching its widgets.
    auto handle = std::make_shared<HardwareTabHandle>();
    handle->view = build_hardware_page(vm, std::move(anchor));
    VmTabContent content;
    content.widget = handle->view->root;
    content.reveal = [handle](const std::string& row) { reveal_row(*handle->view, row); };
    return content;
  }
  // Overview, Console, Hardware, Snapshots, Logs, Monitor and Clone and export
  // are built by their own modules as they arrive; until then each says so.
  return unavailable_tab(key);
}

}  // namespace cv
