#include "pages/machines/library_item.hpp"

namespace cv {

LibraryItem::LibraryItem(std::string key, std::optional<VmSummary> summary)
    : Glib::ObjectBase(typeid(LibraryItem)), key_(std::move(key)), summary_(std::move(summary)) {}

Glib::RefPtr<LibraryItem> LibraryItem::machine(const VmSummary& summary) {
  return Glib::make_refptr_for_instance(new LibraryItem(summary.id, summary));
}

Glib::RefPtr<LibraryItem> LibraryItem::add() {
  return Glib::make_refptr_for_instance(new LibraryItem("new", std::nullopt));
}

void LibraryItem::set_summary(const VmSummary& summary) {
  // A running machine's sparkline moves with its usage history even when its summary
  // stays the same, so its widget is told every time.
  if (summary_ && *summary_ == summary && summary.state != MachineState::Running) return;
  summary_ = summary;
  changed_.emit();
}

}  // namespace cv
