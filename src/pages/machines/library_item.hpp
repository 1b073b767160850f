#pragma once
// One entry of the library grid's model: a machine (its newest summary) or the add
// tile at the end. The grid builds widgets only for entries on screen; an entry
// tells the widget bound to it, if any, when its summary changed.

#include <optional>
#include <string>

#include <glibmm/object.h>
#include <sigc++/signal.h>

#include "engine/records/vm_summary.hpp"

namespace cv {

class LibraryItem final : public Glib::Object {
 public:
  // A machine's entry.
  static Glib::RefPtr<LibraryItem> machine(const VmSummary& summary);
  // The add tile's entry.
  static Glib::RefPtr<LibraryItem> add();

  // The machine id, or "new" for the add tile (the grid cell's widget name).
  const std::string& key() const { return key_; }
  bool is_add() const { return !summary_; }
  const VmSummary& summary() const { return *summary_; }
  // Stores a new summary and tells the bound widget; an equal one changes nothing.
  void set_summary(const VmSummary& summary);
  sigc::signal<void()>& signal_changed() { return changed_; }

 private:
  LibraryItem(std::string key, std::optional<VmSummary> summary);

  std::string key_;
  std::optional<VmSummary> summary_;
  sigc::signal<void()> changed_;
};

}  // namespace cv
