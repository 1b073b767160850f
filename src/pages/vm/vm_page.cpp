#include "pages/vm/vm_page.hpp"

#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/inscription.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/stack.h>
#include <gtkmm/stackswitcher.h>
#include <gtkmm/stylecontext.h>

#include "format/machine_state.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/vm/power_bar.hpp"
#include "pages/vm/problem_notices.hpp"
#include "pages/vm/vm_page_text.hpp"
#include "shell/machine_lookup.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/widget_hold.hpp"

namespace cv {

namespace {

// A one-line caption of the header: a wrapping label beside the 44-pixel logo
// is offered the logo's height and folds onto two lines even with room to spare.
Gtk::Label* caption_label() {
  auto* label = dim_label("");
  silent_while_empty(*label);
  label->add_css_class("caption");
  label->set_wrap(false);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  return label;
}

// The theme gives every switcher button a 100-pixel minimum width, which puts
// seven tabs beyond the content pane of a default-sized window; here each button
// is as wide as its own label.
void fit_switcher_buttons(Gtk::StackSwitcher& switcher) {
  static const Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto css = Gtk::CssProvider::create();
    css->load_from_data("button { min-width: 0; }");
    return css;
  }();
  for (Gtk::Widget* button = switcher.get_first_child(); button; button = button->get_next_sibling())
    button->get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

VmPage::VmPage(PageContext context, std::string id, const std::string& tab_text)
    : context_(std::move(context)), id_(std::move(id)), root_(Gtk::Orientation::VERTICAL, 0) {
  const VmTabRequest request = parse_vm_tab(tab_text);
  pending_anchor_ = request.anchor;

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  header->set_margin_top(12);
  auto* title_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  logo_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  title_row->append(*logo_box_);
  auto* text_column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  text_column->set_valign(Gtk::Align::CENTER);
  auto* badge_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  badge_ = chip_row(MachineState::Stopped);
  badge_row->append(*badge_.box);
  accel_label_ = caption_label();
  badge_row->append(*accel_label_);
  text_column->append(*badge_row);
  summary_label_ = figure_label("", {"caption", "dim-label"}, 34);
  text_column->append(*summary_label_);
  title_row->append(*text_column);
  header->append(*title_row);
  notice_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  header->append(*notice_box_);

  stack_ = Gtk::make_managed<Gtk::Stack>();
  stack_->set_vexpand(true);
  stack_->set_hhomogeneous(false);
  stack_->set_vhomogeneous(false);
  for (const auto& tab : kVmTabs) {
    auto* child = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    child->set_vexpand(true);
    stack_->add(*child, std::string(tab.key), std::string(tab.label));
  }
  auto* switcher = Gtk::make_managed<Gtk::StackSwitcher>();
  switcher->set_stack(*stack_);
  switcher->set_halign(Gtk::Align::START);
  switcher->set_margin_top(12);
  switcher->set_margin_bottom(12);
  set_accessible_label(*switcher, "Section");
  fit_switcher_buttons(*switcher);
  // In a narrow window the buttons scroll rather than force the window to fold.
  auto* switcher_scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  switcher_scroll->set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::NEVER);
  switcher_scroll->set_propagate_natural_width(true);
  switcher_scroll->set_child(*switcher);
  // The header and the tabs start where every tab's clamped content starts.
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  top->append(*header);
  top->append(*switcher_scroll);
  Gtk::Widget* clamp = adw::clamp_new(1080, 1080);
  adw::clamp_set_child(*clamp, top);
  clamp->set_margin_start(24);
  clamp->set_margin_end(24);
  root_.append(*clamp);
  root_.append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
  root_.append(*stack_);
}

void VmPage::start(const std::string& shown_key) {
  self_ = weak_from_this();
  std::weak_ptr<VmPage> weak = self_;
  stack_->property_visible_child_name().signal_changed().connect([weak] {
    if (auto page = weak.lock()) page->on_tab_changed();
  });
  update();
  stack_->set_visible_child(shown_key);
  refresh_vm_tabs();
  vm_summary_line();
  started_ = true;
}

void VmPage::on_tab_changed() {
  refresh_vm_tabs();
  vm_summary_line();
  context_.shell->follow_tab(id_, visible_subpage());
}

std::optional<VmSummary> VmPage::find_vm() const {
  if (const VmSummary* vm = context_.model->machine(id_)) return *vm;
  return std::nullopt;
}

std::string VmPage::visible_subpage() const {
  return stack_->get_visible_child_name();
}

std::string VmPage::title() const {
  if (auto vm = find_vm()) return vm->name;
  return gone_ ? "Not found" : "";
}

std::vector<Gtk::Widget*> VmPage::header_widgets() {
  std::vector<Gtk::Widget*> widgets;
  auto vm = find_vm();
  if (!vm) {
    header_held_.clear();
    header_key_.reset();
    return widgets;
  }
  // The power bar depends only on the machine's state and engine.
  std::string key = std::string(vm->state.wire()) + (vm->engine ? '\n' + *vm->engine : std::string());
  if (header_key_ != key || header_held_.empty()) {
    header_held_.clear();
    for (Gtk::Widget* w : build_power_menu(context_.model, *vm)) header_held_.push_back(hold_widget(w));
    header_key_ = std::move(key);
  }
  for (const auto& held : header_held_) widgets.push_back(held.get());
  return widgets;
}

void VmPage::update() {
  std::optional<VmSummary> vm = find_vm();
  if (!vm) {
    if (context_.model->machines_loaded() && !gone_) {
      gone_ = true;
      remove_all_children(*notice_box_);
      notice_box_->append(*dim_label("This virtual machine isn't in the library any more."));
      stack_->set_visible(false);
      context_.shell->refresh_header();
    }
    return;
  }
  if (gone_) {
    // The list counts as loaded from the first machine update on, so a page
    // opened while the engine's first burst is still coming can look gone for
    // a moment: the machine is back, and the page shows it again.
    gone_ = false;
    summary_.reset();
    remove_all_children(*notice_box_);
    stack_->set_visible(true);
  }
  if (hardware_.on_update) hardware_.on_update(*vm);
  std::optional<VmSummary> previous = std::move(summary_);
  summary_ = *vm;
  if (previous && *previous == *vm) return;
  // A page opened before the library came (a route restored at start-up) has
  // its tab still empty: build it now that the machine is known.
  if (!previous && started_) refresh_vm_tabs();

  if (!previous || !same_logo(*previous, *vm)) {
    remove_all_children(*logo_box_);
    logo_box_->append(*os_logo(vm->os_hint.value_or(""), vm->template_id.value_or(""), 44));
  }
  update_chip_row(*badge_.box, badge_.cell, vm->state);
  accel_label_->set_text(vm_accel_text(*vm));
  vm_summary_line();

  static const std::vector<Problem> kNone;
  const auto& problems = vm->problems ? *vm->problems : kNone;
  const auto& old_problems = previous && previous->problems ? *previous->problems : kNone;
  if (!previous || old_problems != problems) {
    fill_problem_notices(*notice_box_, context_.model, id_, problems);
  }

  // A hidden Overview catches up when shown: its readings change every second, and
  // each change would lay the window out while another tab is in use.
  if (overview_.on_summary && visible_subpage() == "overview") overview_.on_summary(*vm);

  // The header's title is the machine's name; its power bar follows the state.
  if (!previous || previous->state != vm->state || previous->name != vm->name) context_.shell->refresh_header();
  if (!previous || previous->state != vm->state) {
    if (previous) {
      const auto dropped = vm_tabs_dropped_by_state_change(previous->state, vm->state);
      if (!dropped.empty()) {
        for (const auto& key : dropped) built_tabs_.erase(key);
        refresh_vm_tabs();
      }
    }
  }
}

void VmPage::vm_summary_line() {
  auto vm = find_vm();
  if (!vm) return;
  summary_label_->set_text(vm_summary_line_text(*vm, visible_subpage() == "overview"));
}

void VmPage::refresh_vm_tabs() {
  const std::string key = visible_subpage();
  if (key.empty()) return;
  if (built_tabs_.count(key)) {
    // Shown again: the Overview reads the configuration afresh, which the
    // Hardware tab may have changed meanwhile (notes, forwards).
    if (key == "overview") {
      if (auto vm = find_vm(); vm && overview_.on_summary) overview_.on_summary(*vm);
      if (overview_.on_shown) overview_.on_shown();
    }
    if (key == "hardware") {
      std::optional<std::string> anchor = std::move(pending_anchor_);
      pending_anchor_.reset();
      if (hardware_.reveal && anchor) hardware_.reveal(*anchor);
    }
    return;
  }
  auto vm = find_vm();
  if (!vm) return;
  auto* child = dynamic_cast<Gtk::Box*>(stack_->get_child_by_name(key));
  if (!child) return;
  remove_all_children(*child);
  std::optional<std::string> anchor;
  if (key == "hardware") {
    anchor = std::move(pending_anchor_);
    pending_anchor_.reset();
  }
  VmTabContent content = build_vm_tab(context_, key, *vm, self_, std::move(anchor));
  if (!content.widget) return;
  if (key == "overview") overview_ = content;
  if (key == "hardware") hardware_ = content;
  content.widget->set_vexpand(true);
  child->append(*content.widget);
  built_tabs_.insert(key);
}

void VmPage::show_hardware_row(const std::string& key) {
  pending_anchor_ = key;
  if (visible_subpage() == "hardware" && hardware_.reveal) {
    std::optional<std::string> anchor = std::move(pending_anchor_);
    pending_anchor_.reset();
    hardware_.reveal(*anchor);
    return;
  }
  stack_->set_visible_child("hardware");  // the tab change hands the key over
}

PagePtr build_vm_page(const PageContext& context, const std::string& id, const std::string& tab_text) {
  auto page = std::make_shared<VmPage>(context, id, tab_text);
  page->start(parse_vm_tab(tab_text).key);
  return page;
}

}  // namespace cv
