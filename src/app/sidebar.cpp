/*
 * Keeps the sidebar list in step with the machine map and the current route. rebuild_sidebar sorts
 * the machines into items, stores each in a lasting entry and changes the list store only when the
 * order of ids changes. GTK binds entries to recycled cells; while bound, entry and cell point at
 * each other, so a changed item redraws just its own row. In the other direction, selections and
 * activations reach the callbacks of build_sidebar as row keys. The SidebarModel is attached to
 * the list widget, so state.sidebar must hold the list from build_sidebar before the model is
 * used.
 */
#include "app/sidebar.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <gdk/gdk.h>
#include <giomm/liststore.h>
#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/inscription.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>

#include "app/sidebar_row.hpp"
#include "format/machine_state.hpp"
#include "os_logos/os_logos.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/list_sync.hpp"
#include "ui/notice.hpp"
#include "ui/tooltip.hpp"

namespace cv {

// Sorts by lower-cased name, then by id, so names that differ only in case keep a fixed order:
// "Web" with id "b" and "web" with id "a" both fold to "web", and "a" comes first.
std::vector<SidebarItem> sidebar_items(const std::map<std::string, VmSummary>& vms) {
  struct Keyed {
    std::string folded;
    SidebarItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(vms.size());
  for (const auto& [id, summary] : vms) {
    // Folded once per machine: the same order as compare_names_folded.
    keyed.push_back({Glib::ustring(summary.name).lowercase(),
                     {summary.id, summary.name, sidebar_caption(summary),
                      {summary.os_hint.value_or(""), summary.template_id.value_or("")},
                      summary.state.needs_attention()}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.item.id < b.item.id;
  });
  std::vector<SidebarItem> items;
  items.reserve(keyed.size());
  for (auto& k : keyed) items.push_back(std::move(k.item));
  return items;
}

// cpu_percent is divided by the number of virtual CPUs, so 250 on 4 of them is 62.5 and shows as
// "63 % CPU". A count of 0 is taken as 1 to avoid a division by zero, and the share is capped at
// 100. Machines that are not running, or have no figure yet, get the state label alone.
std::string sidebar_caption(const VmSummary& summary) {
  std::string caption = state_label(summary.state);
  if (summary.state == MachineState::Running && summary.cpu_percent) {
    double share = *summary.cpu_percent / static_cast<double>(std::max<std::int64_t>(summary.vcpus, 1));
    share = std::min(share, 100.0);
    const auto percent = static_cast<long long>(std::round(share));
    caption += " · " + std::to_string(percent) + " % CPU";
  }
  return caption;
}

// Live machines over all machines: two live ones out of five give "2/5", an empty map "0/0".
std::string sidebar_count_text(const AppState& state) {
  const auto& vms = state.model->machines();
  std::size_t live = 0;
  for (const auto& [id, summary] : vms)
    if (summary.state.is_live()) ++live;
  return std::to_string(live) + "/" + std::to_string(vms.size());
}

SidebarEntry::SidebarEntry(Kind kind, std::string key, std::string icon, std::string label)
    : Glib::ObjectBase(typeid(SidebarEntry)),
      kind_(kind),
      key_(std::move(key)),
      icon_(std::move(icon)),
      label_(std::move(label)) {}

Glib::RefPtr<SidebarEntry> SidebarEntry::fixed(std::string key, std::string icon, std::string label) {
  // The new object already carries one reference; make_refptr_for_instance takes that one over
  // without adding another.
  return Glib::make_refptr_for_instance(new SidebarEntry(Kind::Fixed, std::move(key), std::move(icon), std::move(label)));
}

Glib::RefPtr<SidebarEntry> SidebarEntry::heading() {
  return Glib::make_refptr_for_instance(new SidebarEntry(Kind::Heading, "heading", "", "Virtual machines"));
}

// Glib::ObjectBase is a virtual base, so this most derived class has to initialise it itself. The
// "vm:" prefix keeps machine keys apart from the fixed ones: a machine with the id "images" gets
// "vm:images".
SidebarVmRow::SidebarVmRow(const std::string& machine_id)
    : Glib::ObjectBase(typeid(SidebarVmRow)), SidebarEntry(Kind::Machine, "vm:" + machine_id, "", ""), id(machine_id) {}

Glib::RefPtr<SidebarVmRow> SidebarVmRow::create(const std::string& id) {
  return Glib::make_refptr_for_instance(new SidebarVmRow(id));
}

namespace {

// The list's parts, kept with the list view itself.
struct SidebarModel {
  // Row order: the fixed entries, then the heading if there are machines, then the machines in
  // sidebar order. select_sidebar_row relies on the fixed entries coming first.
  Glib::RefPtr<Gio::ListStore<SidebarEntry>> store;
  Glib::RefPtr<Gtk::SingleSelection> selection;
  std::vector<Glib::RefPtr<SidebarEntry>> fixed;
  // Kept here also while there are no machines and the store does not hold it, so the same object
  // returns with the first machine.
  Glib::RefPtr<SidebarEntry> heading;
  // Gets the row key on every selection that leaves a row selected, including one made by
  // select_sidebar_row; on_activated gets it on a click or Enter.
  std::function<void(const std::string&)> on_selected;
  std::function<void(const std::string&)> on_activated;
  // Brings the store to the sidebar order; made with the first machines.
  std::unique_ptr<SlicedListSync<SidebarEntry>> fill;
};

constexpr const char* kModelKey = "cv-sidebar-model";
constexpr const char* kCellKey = "cv-sidebar-cell";

// The result is dereferenced without a check, so the list must still carry the model that
// build_sidebar attached.
SidebarModel& model_of(const AppState& state) {
  return *static_cast<SidebarModel*>(g_object_get_data(G_OBJECT(state.sidebar->gobj()), kModelKey));
}

SidebarCell* cell_of(const Glib::RefPtr<Gtk::ListItem>& list_item) {
  return static_cast<SidebarCell*>(g_object_get_data(G_OBJECT(list_item->gobj()), kCellKey));
}

// The accessible object a screen reader lands on: the list's own row around the cell.
void label_row(Gtk::Box& root, const std::string& label) {
  if (Gtk::Widget* row = root.get_parent()) set_accessible_label(*row, label);
}

// A recycled cell can have served several kinds of entry and then holds a box for each. One is
// visible at a time; boxes not built yet are null and skipped.
void show_only(SidebarCell& cell, Gtk::Widget* shown) {
  for (Gtk::Widget* part : {static_cast<Gtk::Widget*>(cell.fixed_box), static_cast<Gtk::Widget*>(cell.heading_box),
                            static_cast<Gtk::Widget*>(cell.vm_box)})
    if (part) part->set_visible(part == shown);
}

void show_fixed(SidebarCell& cell, const SidebarEntry& entry) {
  // The widgets are made the first time this cell shows a fixed entry; later calls only change the
  // icon and text.
  if (!cell.fixed_box) {
    cell.fixed_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    cell.fixed_box->set_margin_top(6);
    cell.fixed_box->set_margin_bottom(6);
    cell.fixed_box->set_margin_start(6);
    cell.fixed_icon = Gtk::make_managed<Gtk::Image>();
    hide_from_screen_readers(*cell.fixed_icon);  // the row is named after its label
    cell.fixed_label = Gtk::make_managed<Gtk::Label>();
    cell.fixed_label->set_xalign(0);
    cell.fixed_box->append(*cell.fixed_icon);
    cell.fixed_box->append(*cell.fixed_label);
    cell.root->append(*cell.fixed_box);
  }
  cell.fixed_icon->set_from_icon_name(entry.icon());
  cell.fixed_label->set_text(entry.label());
  show_only(cell, cell.fixed_box);
  label_row(*cell.root, entry.label());
}

void show_heading(SidebarCell& cell) {
  if (!cell.heading_box) {
    cell.heading_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    cell.heading_box->add_css_class("cv-sidebar-heading");
    auto* title = Gtk::make_managed<Gtk::Label>("Virtual machines");
    title->add_css_class("dim-label");
    title->set_xalign(0);
    title->set_hexpand(true);
    cell.count_label = Gtk::make_managed<Gtk::Label>();
    cell.count_label->add_css_class("dim-label");
    cell.count_label->add_css_class("numeric");
    cell.heading_box->append(*title);
    cell.heading_box->append(*cell.count_label);
    cell.root->append(*cell.heading_box);
  }
  // The count comes from the state, not from the entry, so rebuild_sidebar has to store the new
  // count before it emits the heading's changed signal.
  const std::string count = has_app() ? *app()->sidebar_count.read() : std::string();
  cell.count_label->set_text(count);
  show_only(cell, cell.heading_box);
  label_row(*cell.root, "Virtual machines, " + count + " running");
}

void build_vm_widgets(SidebarCell& cell) {
  cell.vm_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  cell.vm_box->set_margin_top(4);
  cell.vm_box->set_margin_bottom(4);
  cell.vm_box->set_margin_start(4);
  cell.logo_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  cell.logo_box->set_valign(Gtk::Align::CENTER);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  texts->set_valign(Gtk::Align::CENTER);
  texts->set_hexpand(true);  // the caption draws in all the row gives it
  cell.name_label = ellipsized_label("", {});
  // A long name is cut at its end; show_vm_item puts the full name in the tooltip.
  cell.name_label->set_ellipsize(Pango::EllipsizeMode::END);
  cell.caption_label = figure_label("", {"caption", "dim-label", "cv-sidebar-state"}, 12);
  texts->append(*cell.name_label);
  texts->append(*cell.caption_label);
  cell.vm_box->append(*cell.logo_box);
  cell.vm_box->append(*texts);
  cell.root->append(*cell.vm_box);
}

// Shows a machine's item in a cell; only what differs from what it shows is touched.
void show_vm_item(SidebarCell& cell, const SidebarItem& item) {
  if (!cell.vm_box) build_vm_widgets(cell);
  show_only(cell, cell.vm_box);
  // Checked apart from the texts and ahead of the early return: a caption that follows the CPU
  // load does not rebuild the logo, and a new logo appears even when name and caption stay the
  // same.
  if (item.logo_key != *cell.logo_key.read()) {
    remove_all_children(*cell.logo_box);
    cell.logo_box->append(*os_logo(item.logo_key.first, item.logo_key.second, 20));
    cell.logo_key.set(item.logo_key);
  }
  // shown_once makes the first call write the labels whatever the remembered values are.
  if (cell.shown_once && cell.shown_name == item.name && cell.shown_caption == item.caption &&
      cell.shown_bad == item.bad)
    return;
  cell.name_label->set_text(item.name);
  set_tooltip(*cell.name_label, item.name);
  cell.caption_label->set_text(item.caption);
  if (item.bad)
    cell.caption_label->add_css_class("cv-bad");
  else
    cell.caption_label->remove_css_class("cv-bad");
  label_row(*cell.root, item.name + ", " + item.caption);
  cell.shown_name = item.name;
  cell.shown_caption = item.caption;
  cell.shown_bad = item.bad;
  cell.shown_once = true;
}

void show_entry(SidebarCell& cell) {
  SidebarEntry& entry = *cell.entry;
  switch (entry.kind()) {
    case SidebarEntry::Kind::Fixed:
      show_fixed(cell, entry);
      break;
    case SidebarEntry::Kind::Heading:
      show_heading(cell);
      break;
    case SidebarEntry::Kind::Machine:
      // The cast holds because SidebarVmRow's constructor is the one place that creates an entry
      // of kind Machine.
      show_vm_item(cell, static_cast<SidebarVmRow&>(entry).item);
      break;
  }
}

// The list's keyboard focus row follows a selection made for a page: left on
// the row used before (Import, say), focus coming back to the list would mark
// that row beside the selected one, and Enter would open it again. The list
// takes its focus row from its focus child; a row off screen has no widget and
// keeps the old one.
void focus_follows_selection(Gtk::ListView& list, SidebarEntry& selected) {
  Gtk::Widget* item = selected.cell && selected.cell->root ? selected.cell->root->get_parent() : nullptr;
  if (!item || item->get_parent() != &list) return;
  // With the focus already inside the list, it moves to the selected row. Otherwise only the
  // remembered focus child changes, so selecting a row for a page does not take the keyboard focus
  // from another widget.
  if (gtk_widget_get_state_flags(GTK_WIDGET(list.gobj())) & GTK_STATE_FLAG_FOCUS_WITHIN)
    item->grab_focus();
  else
    gtk_widget_set_focus_child(GTK_WIDGET(list.gobj()), item->gobj());
}

void bind_cell(SidebarCell& cell, const Glib::RefPtr<Gtk::ListItem>& list_item) {
  SidebarEntry& entry = *cell.entry;
  const bool heading = entry.kind() == SidebarEntry::Kind::Heading;
  // Set both ways on each bind, because a recycled list item may have shown the heading before, or
  // may show it now.
  list_item->set_selectable(!heading);
  list_item->set_activatable(!heading);
  cell.root->set_name(entry.key());
  entry.cell = &cell;
  show_entry(cell);
  // The handler holds a reference to the cell, so unbind_cell has to disconnect it before the cell
  // goes to another entry.
  cell.changed = entry.changed.connect([&cell] {
    if (cell.entry) show_entry(cell);
  });
}

void unbind_cell(SidebarCell& cell) {
  cell.changed.disconnect();
  cell.root->set_name("");
  // The entry may have been bound to another cell before this one is unbound. Its pointer then
  // belongs to the new cell, and clearing it would stop that row from being redrawn.
  if (cell.entry && cell.entry->cell == &cell) cell.entry->cell = nullptr;
  cell.entry.reset();
}

}  // namespace

void refresh_vm_row(SidebarVmRow& entry, const SidebarItem& item) {
  // The filled flag forces the first update through, even if the item equals a default one. The id
  // is not compared, as an entry keeps its machine for life.
  const bool same = entry.filled && entry.item.name == item.name && entry.item.caption == item.caption &&
                    entry.item.bad == item.bad && entry.item.logo_key == item.logo_key;
  if (same) return;
  entry.item = item;
  entry.filled = true;
  // An entry without a cell is off screen: it only stores the item, and bind_cell draws it when
  // the row comes into view.
  if (entry.cell) show_vm_item(*entry.cell, entry.item);
}

Gtk::ListView* build_sidebar(std::function<void(const std::string&)> on_selected,
                             std::function<void(const std::string&)> on_activated) {
  auto* model = new SidebarModel;
  model->store = Gio::ListStore<SidebarEntry>::create();
  model->fixed = {SidebarEntry::fixed("machines", "video-display-symbolic", "Virtual machines"),
                  SidebarEntry::fixed("images", "media-optical-symbolic", "Images"),
                  SidebarEntry::fixed("import", "folder-download-symbolic", "Import")};
  model->heading = SidebarEntry::heading();
  for (const auto& entry : model->fixed) model->store->append(entry);
  model->selection = Gtk::SingleSelection::create(model->store);
  // Without autoselect the selection model does not pick another row by itself when the selected
  // one is removed, and can_unselect allows no row to be selected. The route decides the
  // selection, through select_sidebar_row.
  model->selection->set_autoselect(false);
  model->selection->set_can_unselect(true);
  model->on_selected = std::move(on_selected);
  model->on_activated = std::move(on_activated);

  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([model](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    auto* cell = new SidebarCell;
    cell->root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    list_item->set_child(*cell->root);
    // The list item owns the cell and deletes it at its own end. The entry's pointer is cleared
    // first, since refresh_vm_row would otherwise draw into a deleted cell.
    g_object_set_data_full(G_OBJECT(list_item->gobj()), kCellKey, cell, +[](gpointer data) {
      auto* gone = static_cast<SidebarCell*>(data);
      if (gone->entry && gone->entry->cell == gone) gone->entry->cell = nullptr;
      delete gone;
    });
    // A click on a row activates it, as Enter does, also when it is selected already
    // (a folded window then shows the page).
    auto click = Gtk::GestureClick::create();
    click->set_button(GDK_BUTTON_PRIMARY);
    click->signal_released().connect([model, cell](int, double, double) {
      // The gesture sits on the cell's own box and fires even where the list item is not
      // activatable, so the heading has to be ruled out here too.
      if (!cell->entry || cell->entry->kind() == SidebarEntry::Kind::Heading) return;
      // Copied, because the callback may change the page or the list and with it the entry this
      // cell shows.
      const std::string key = cell->entry->key();
      if (model->on_activated) model->on_activated(key);
    });
    cell->root->add_controller(click);
  });
  factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    SidebarCell* cell = cell_of(list_item);
    if (!cell) return;
    // Set before bind_cell, which dereferences the entry.
    cell->entry = std::dynamic_pointer_cast<SidebarEntry>(list_item->get_item());
    if (cell->entry) bind_cell(*cell, list_item);
  });
  factory->signal_unbind().connect([](const Glib::RefPtr<Gtk::ListItem>& list_item) {
    if (SidebarCell* cell = cell_of(list_item)) unbind_cell(*cell);
  });


  auto* list = Gtk::make_managed<Gtk::ListView>(model->selection, factory);
  list->add_css_class("navigation-sidebar");
  set_accessible_label(*list, "Pages and virtual machines");
  // From here the list widget owns the model and deletes it when it is destroyed; the handlers
  // here capture the bare pointer and do not keep it alive.
  g_object_set_data_full(G_OBJECT(list->gobj()), kModelKey, model,
                         +[](gpointer data) {
                           delete static_cast<SidebarModel*>(data);
                         });
  model->selection->signal_selection_changed().connect([model](guint, guint) {
    auto entry = std::dynamic_pointer_cast<SidebarEntry>(model->selection->get_selected_item());
    if (entry && model->on_selected) model->on_selected(entry->key());
  });
  list->signal_activate().connect([model](guint position) {
    // The selection wraps the store without sorting or filtering, so a position in the list is the
    // same position in the store.
    auto entry = model->store->get_item(position);
    if (entry && entry->kind() != SidebarEntry::Kind::Heading && model->on_activated)
      model->on_activated(entry->key());
  });
  return list;
}

// First brings the entries up to date, then the order of the rows, then the count in the heading.
// A machine whose name or state changes without moving leaves the store untouched.
void rebuild_sidebar(AppState& state) {
  // Copied out first: a GTK call below may reach code that changes the machine map.
  const std::vector<SidebarItem> sorted = sidebar_items(state.model->machines());
  std::vector<std::string> ids;
  ids.reserve(sorted.size());
  for (const auto& item : sorted) ids.push_back(item.id);

  // Every machine's entry is brought up to date; only those on screen redraw.
  const auto rows = state.sidebar_rows.get();  // shared entries; no borrow held while refreshing
  std::map<std::string, std::shared_ptr<SidebarVmRow>> kept;
  for (const auto& item : sorted) {
    std::shared_ptr<SidebarVmRow> entry;
    // The existing entry is reused, so its row keeps its widgets. Entries of machines that are
    // gone are not carried into kept, and so leave the map.
    if (auto found = rows.find(item.id); found != rows.end()) {
      entry = found->second;
    } else {
      entry = SidebarVmRow::create(item.id);
    }
    refresh_vm_row(*entry, item);
    kept.emplace(item.id, std::move(entry));
  }

  if (ids != *state.sidebar_order.read()) {
    SidebarModel& model = model_of(state);
    std::vector<Glib::RefPtr<SidebarEntry>> wanted(model.fixed.begin(), model.fixed.end());
    if (!ids.empty()) wanted.push_back(model.heading);
    // Has to come before kept and ids are moved into the state below.
    for (const std::string& id : ids) wanted.push_back(kept.at(id));
    // Stored before the fill starts, because its callback runs select_sidebar_row, which looks the
    // route's machine up in sidebar_rows.
    state.sidebar_rows.set(std::move(kept));
    state.sidebar_order.set(std::move(ids));
    // Splices over the rows that changed; entries kept keep their widgets, and a whole
    // library arriving at once enters over a few turns of the main loop. After each,
    // the route's row is selected again: a moved row may have lost its selection, and
    // the route's machine may only now have its row.
    if (!model.fill)
      model.fill = std::make_unique<SlicedListSync<SidebarEntry>>(model.store, *state.sidebar, [] {
        if (has_app()) select_sidebar_row(*app());
      });
    model.fill->set(std::move(wanted));
  } else {
    state.sidebar_rows.set(std::move(kept));
  }

  std::string count = sidebar_count_text(state);
  if (count != *state.sidebar_count.read()) {
    state.sidebar_count.set(std::move(count));
    // Redraws the heading if a cell shows it; without one nothing is connected, and the next bind
    // reads the stored count.
    model_of(state).heading->changed.emit();
  }
}

std::vector<std::string> sidebar_row_names(const AppState& state) {
  SidebarModel& model = model_of(state);
  std::vector<std::string> names;
  const guint n = model.store->get_n_items();
  names.reserve(n);
  for (guint i = 0; i < n; ++i) names.push_back(model.store->get_item(i)->key());
  return names;
}

// Empty when no row is selected.
std::string sidebar_selected_row(const AppState& state) {
  auto entry = std::dynamic_pointer_cast<SidebarEntry>(model_of(state).selection->get_selected_item());
  return entry ? entry->key() : std::string();
}

Gtk::SingleSelection& sidebar_selection(const AppState& state) { return *model_of(state).selection; }

std::string sidebar_row_for(const AppState& state, const Route& route) {
  switch (route.kind) {
    case Route::Kind::Images:
      return "images";
    case Route::Kind::Import:
      return "import";
    case Route::Kind::Vm:
      // A machine without an entry, such as one that has been removed, falls back to the
      // "machines" row, as do the home and new-machine routes.
      if (state.sidebar_rows.read()->count(route.id)) return "vm:" + route.id;
      return "machines";
    default:
      return "machines";
  }
}

void select_sidebar_row(AppState& state) {
  SidebarModel& model = model_of(state);
  const std::string key = sidebar_row_for(state, state.route.get());
  std::optional<guint> position;
  // An index in fixed is also the position in the store. With three fixed entries the heading is
  // at 3 and the first machine at 4; the search below passes the heading, whose key no route
  // gives.
  for (guint i = 0; i < model.fixed.size(); ++i)
    if (model.fixed[i]->key() == key) position = i;
  // Looked up in the store, which may not hold every machine's row yet.
  for (guint i = model.fixed.size(), n = model.store->get_n_items(); !position && i < n; ++i)
    if (model.store->get_item(i)->key() == key) position = i;
  // A row not in the store yet leaves the selection as it is; the fill's callback tries again
  // after each step.
  if (!position || model.selection->get_selected() == *position) return;
  // set_selected emits selection_changed before it returns, so on_selected runs while this flag is
  // up and the flag tells this selection from one made by the user.
  state.selecting_row = true;
  model.selection->set_selected(*position);
  focus_follows_selection(*state.sidebar, *model.store->get_item(*position));
  state.selecting_row = false;
}

}  // namespace cv
