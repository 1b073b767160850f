#pragma once
// The machine page: header block, problem notices, tab switcher and lazily built
// tabs over one machine. It never keeps its own machine list: each time it needs
// the machine it looks the id up in the model its builder handed it.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glibmm/refptr.h>
#include <gtkmm/box.h>

#include "engine/records/vm_summary.hpp"
#include "pages/vm/vm_tabs.hpp"
#include "shell/page.hpp"
#include "shell/page_context.hpp"
#include "ui/tiles.hpp"

namespace Gtk {
class Inscription;
class Label;
class Stack;
}  // namespace Gtk

namespace cv {

class VmPage final : public Page, public std::enable_shared_from_this<VmPage> {
 public:
  // Use build_vm_page: the page needs its shared handle before the first update.
  VmPage(PageContext context, std::string id, const std::string& tab_text);

  Gtk::Widget& widget() override { return root_; }
  std::string title() const override;
  std::vector<Gtk::Widget*> header_widgets() override;
  void update() override;

  const std::string& id() const { return id_; }
  // A copy of the machine's summary from the model, or none.
  std::optional<VmSummary> find_vm() const;
  // The visible tab's key, or empty.
  std::string visible_subpage() const;
  void vm_summary_line();
  void refresh_vm_tabs();
  bool gone() const { return gone_; }
  // Shows the Hardware tab with the row or section `key` brought into view (the
  // tab takes the key once it is built).
  void show_hardware_row(const std::string& key);

 private:
  friend PagePtr build_vm_page(const PageContext& context, const std::string& id, const std::string& tab_text);
  void start(const std::string& shown_key);
  void on_tab_changed();

  PageContext context_;
  std::string id_;
  Gtk::Box root_;
  Gtk::Box* logo_box_ = nullptr;
  StateBadge badge_{};
  Gtk::Label* accel_label_ = nullptr;
  // Its uptime changes every second: a figure, which repaints only itself.
  Gtk::Inscription* summary_label_ = nullptr;
  Gtk::Box* notice_box_ = nullptr;
  Gtk::Stack* stack_ = nullptr;
  std::set<std::string> built_tabs_;
  std::optional<VmSummary> summary_;
  VmTabContent overview_;
  VmTabContent hardware_;
  std::optional<std::string> pending_anchor_;
  std::weak_ptr<VmPage> self_;
  bool gone_ = false;
  bool started_ = false;
  // The power bar last handed to the header, and the state it was built for: it is
  // handed back unchanged while that state holds, so the header keeps it in place.
  std::vector<Glib::RefPtr<Gtk::Widget>> header_held_;
  std::optional<std::string> header_key_;
};

// The page of the route Vm { id, tab }: updated once and showing the tab asked
// for (Overview when the tab text names none).
PagePtr build_vm_page(const PageContext& context, const std::string& id, const std::string& tab_text);

}  // namespace cv
