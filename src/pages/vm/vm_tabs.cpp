/*
 * Maps a tab key to the builder of its contents and packs the result, with the callbacks that tab
 * needs, into a VmTabContent. Tabs without callbacks show what they were built with or refresh
 * themselves. Overview and Hardware return closures that share ownership of their view, so the
 * view's state lasts as long as the page keeps them.
 */
#include "pages/vm/vm_tabs.hpp"

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

#include "engine/records/vm_summary.hpp"
#include "pages/console_native/console_view.hpp"
#include "pages/hardware/hardware_view.hpp"
#include "pages/vm/vm_page.hpp"
#include "pages/vm/vm_page_text.hpp"
#include "pages/vm_tools/logs_tab.hpp"
#include "pages/vm_tools/monitor_tab.hpp"
#include "pages/vm_tools/overview_tab.hpp"
#include "pages/vm_tools/snapshots_tab.hpp"
#include "pages/vm_tools/transfer_tab.hpp"
#include "ui/adw.hpp"

namespace cv {

namespace {

// Shown in a tab whose contents this build does not have yet.
VmTabContent unavailable_tab(std::string_view key) {
  // The key itself serves as the title if the table has no label for it.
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

VmTabContent build_vm_tab(const PageContext& context, std::string_view key, const VmSummary& vm,
                          std::weak_ptr<VmPage> page, std::optional<std::string> anchor) {
  if (!is_vm_tab(key)) return {};
  VmTabContent content;
  if (key == "overview") {
    // The page is held weakly because it keeps the closures returned here; a strong pointer could
    // make page and tab keep each other alive. Once the page is gone, choosing a row does nothing.
    OverviewTabPtr overview = build_vm_overview(context, vm, [page](const std::string& row) {
      if (auto held = page.lock()) held->show_hardware_row(row);
    });
    content.widget = overview->root;
    content.on_summary = [overview](const VmSummary& next) { build_vm_facts(*overview, next); };
    content.on_shown = [overview] { load_vm_config(overview); };
    return content;
  }
  if (key == "snapshots") {
    content.widget = build_snapshots_section(context, vm);
    return content;
  }
  if (key == "logs") {
    content.widget = build_logs_section(context.model, vm.id);
    return content;
  }
  if (key == "monitor") {
    // The state is read only while building, so a machine that finishes starting needs this tab
    // built anew; vm_tabs_dropped_by_state_change lists it for that reason.
    content.widget = build_monitor_section(context.model, vm);
    return content;
  }
  if (key == "transfer") {
    content.widget = build_transfer_section(context, vm);
    return content;
  }
  if (key == "console") {
    content.widget = build_console_tab(context, vm);
    return content;
  }
  if (key == "hardware") {
    // The closure holds the view; once the page lets it go, the view's
    // outstanding requests finish without touching its widgets.
    auto handle = std::make_shared<HardwareTabHandle>();
    // Only this branch uses the anchor. Later anchors reach the built view through reveal.
    handle->view = build_hardware_page(context, vm, std::move(anchor));
    content.widget = handle->view->root;
    content.reveal = [handle](const std::string& row) { reveal_row(*handle->view, row); };
    content.on_update = [handle](const VmSummary& next) { follow_machine(*handle->view, next); };
    return content;
  }
  // A key added to kVmTabs without a branch above ends here and gets a placeholder page.
  return unavailable_tab(key);
}

}  // namespace cv
