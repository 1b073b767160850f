#pragma once
// The contents of the machine page's tabs. Each tab is built the first time it is
// shown; the page keeps what a tab hands back for later summaries and anchors.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/page_context.hpp"

namespace Gtk {
class Widget;
}

namespace cv {

class VmPage;
struct VmSummary;

struct VmTabContent {
  Gtk::Widget* widget = nullptr;  // null: nothing was built
  // The Overview tab follows every new summary of the machine.
  std::function<void(const VmSummary&)> on_summary;
  // Called when a built tab is shown again.
  std::function<void()> on_shown;
  // The Hardware tab brings one of its sections into view.
  std::function<void(const std::string&)> reveal;
  // Told of every page update with the machine's summary, whether it changed or not.
  std::function<void(const VmSummary&)> on_update;
};

// Builds the tab `key` for the machine; `anchor` is the Hardware tab's pending anchor.
VmTabContent build_vm_tab(const PageContext& context, std::string_view key, const VmSummary& vm,
                          std::weak_ptr<VmPage> page, std::optional<std::string> anchor);

}  // namespace cv
