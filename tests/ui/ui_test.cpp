// Widget builders with behaviour, under Xvfb.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "engine/records/vm_summary.hpp"
#include "format/power_actions.hpp"
#include "glyphs/glyphs.hpp"
#include "os_logos/os_logos.hpp"
#include "support/main_loop.hpp"
#include "svg/svg_path.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"
#include "ui/glyph_icon.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"
#include "ui/tooltip.hpp"

namespace cv {
namespace {

// Shared fixture for the widget tests. The builders need a display and an initialised toolkit, so
// setup lives here; each test still builds its own widgets and has to free its own windows.
class Ui : public ::testing::Test {
 protected:
  // googletest runs suite setup again on each pass of a repeated run, so the static flag keeps the
  // initialisation to one per process. GTK comes first, then gtkmm's type tables, which Glib::wrap
  // needs to give C objects their C++ class, then libadwaita.
  static void SetUpTestSuite() {
    static bool done = false;
    if (done) return;
    done = true;
    gtk_init();
    Gtk::init_gtkmm_internals();
    adw::init();
  }
  // Dispatches what is ready now and returns at the first turn that finds nothing; it never
  // blocks. It does not wait for a timeout or frame that is still to come, so tests that depend on
  // layout use settle or pump_until instead.
  static void spin_loop() {
    while (g_main_context_iteration(nullptr, false)) {
    }
  }
};

// Copies the direct children, first to last, into a list. The list does not follow later changes:
// after a widget is added or removed it must be taken again, and its pointers keep nothing alive.
std::vector<Gtk::Widget*> children(Gtk::Widget& w) {
  std::vector<Gtk::Widget*> out;
  for (Gtk::Widget* c = w.get_first_child(); c; c = c->get_next_sibling()) out.push_back(c);
  return out;
}

// A box owned by the test, not by a parent.
struct OwnedBox {
  // A new GTK widget starts with a floating reference. Sinking it makes this struct the owner, so
  // the box and what is appended to it live until the destructor's unref. `raw` is declared before
  // `box` because the wrapper is made from it.
  GtkWidget* raw = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)));
  Gtk::Box* box = Glib::wrap(GTK_BOX(raw));
  ~OwnedBox() {
    // A test that releases the box early sets raw to null, which keeps this from dropping a second
    // reference.
    if (raw) g_object_unref(raw);
  }
};

TEST_F(Ui, NoticeHasKindIconAndChildrenInOrder) {
  int actions = 0, closes = 0;
  NoticeAction action{"Retry", std::make_shared<std::function<void()>>([&] { ++actions; })};
  auto close = std::make_shared<std::function<void()>>([&] { ++closes; });
  OwnedBox owner;
  Gtk::Box* notice = notice_widget(NoticeKind::Error, "Corrivan couldn't list the images", "no engine", action, close);
  owner.box->append(*notice);
  EXPECT_TRUE(notice->has_css_class("cv-notice"));
  EXPECT_TRUE(notice->has_css_class("error"));
  EXPECT_FALSE(notice->has_css_class("info"));
  auto kids = children(*notice);
  // The parts come in a fixed order, which the indices below rely on: icon, text column, action
  // button, close button.
  ASSERT_EQ(kids.size(), 4u);
  auto* icon = dynamic_cast<Gtk::Image*>(kids[0]);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->get_icon_name(), "dialog-error-symbolic");
  EXPECT_TRUE(icon->has_css_class("cv-notice-icon"));
  auto column = children(*kids[1]);
  ASSERT_EQ(column.size(), 2u);
  EXPECT_TRUE(column[0]->has_css_class("heading"));
  auto* body = dynamic_cast<Gtk::Label*>(column[1]);
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->get_selectable());
  EXPECT_EQ(body->get_text(), "no engine");
  auto* retry = dynamic_cast<Gtk::Button*>(kids[2]);
  auto* closer = dynamic_cast<Gtk::Button*>(kids[3]);
  ASSERT_TRUE(retry && closer);
  EXPECT_EQ(retry->get_label(), "Retry");
  EXPECT_EQ(closer->get_tooltip_text(), "Close");
  EXPECT_TRUE(closer->has_css_class("flat"));
  // Emitting the signal runs the handlers before the call returns, without a pointer or a turn of
  // the main loop, so the counters can be read straight away.
  g_signal_emit_by_name(retry->gobj(), "clicked");
  g_signal_emit_by_name(closer->gobj(), "clicked");
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(closes, 1);  // the notice removes nothing by itself
  EXPECT_EQ(children(*owner.box).size(), 1u);

  // What goes under the text joins the text column, below the body.
  auto* below = Gtk::make_managed<Gtk::Button>("Install");
  notice_append_below_text(*notice, *below);
  // Still four: the new widget went into the text column, not into the notice's own row.
  EXPECT_EQ(children(*notice).size(), 4u);
  // Read again, since the earlier list was taken before the button joined the column.
  column = children(*kids[1]);
  ASSERT_EQ(column.size(), 3u);
  EXPECT_EQ(column[2], below);
  auto* grid = dynamic_cast<Gtk::Grid*>(kids[1]);
  ASSERT_NE(grid, nullptr);
  // The cells start at -1 so that a query which fills nothing can't pass: the row check would then
  // compare -1 with -1 + 1 = 0 and fail.
  int body_column = -1, body_row = -1, below_column = -1, below_row = -1, width = 0, height = 0;
  grid->query_child(*body, body_column, body_row, width, height);
  grid->query_child(*below, below_column, below_row, width, height);
  EXPECT_EQ(below_column, body_column);
  EXPECT_EQ(below_row, body_row + 1);

  // Empty title and body: the icon and an empty text column only.
  Gtk::Box* bare = notice_widget(NoticeKind::Info, "", "");
  owner.box->append(*bare);
  auto bare_kids = children(*bare);
  // Without an action or a close handler no button is built, so two children remain instead of
  // four.
  ASSERT_EQ(bare_kids.size(), 2u);
  EXPECT_TRUE(children(*bare_kids[1]).empty());
  EXPECT_TRUE(bare->has_css_class("info"));
}

// Relies on the close button being the notice's last child. Gives nullptr when the last child is
// no button; the notice must have at least one child, as back() on an empty list is undefined.
Gtk::Button* close_button_of(Gtk::Widget& notice) { return dynamic_cast<Gtk::Button*>(children(notice).back()); }

TEST_F(Ui, SingleNoticeReplacesAndCloses) {
  OwnedBox area;
  area.box->append(*Gtk::make_managed<Gtk::Label>("old"));
  area.box->append(*Gtk::make_managed<Gtk::Label>("older"));
  // The area starts with two unrelated labels, so one child afterwards shows that whatever was
  // there is cleared, not just an earlier notice.
  set_single_notice(*area.box, NoticeKind::Warning, "Saved", "with warnings");
  auto kids = children(*area.box);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_TRUE(kids[0]->has_css_class("warning"));
  EXPECT_EQ(kids[0]->get_margin_bottom(), 8);
  Gtk::Button* close = close_button_of(*kids[0]);
  ASSERT_NE(close, nullptr);
  // The handler takes the notice out of the area while its own button is still emitting. From here
  // on kids[0] and close are not used, as they may be gone.
  g_signal_emit_by_name(close->gobj(), "clicked");
  EXPECT_TRUE(children(*area.box).empty());

  // Two calls in a row leave one notice, the later one: the class checked below is that of the
  // second kind.
  set_single_notice(*area.box, NoticeKind::Info, "Again", "");
  set_single_notice(*area.box, NoticeKind::Error, "Once more", "");
  ASSERT_EQ(children(*area.box).size(), 1u);
  EXPECT_TRUE(area.box->get_first_child()->has_css_class("error"));
}

TEST_F(Ui, NoticeAreaIsFreedWithItsPage) {
  // The close handler must not keep its area alive: a dropped page frees it.
  OwnedBox area;
  set_single_notice(*area.box, NoticeKind::Info, "Done", "");
  // GObject sets this pointer to null when the box is disposed. It starts out non-null, so finding
  // null later proves the box really went; a strong reference held by the close handler would
  // leave it set.
  gpointer watch = area.raw;
  g_object_add_weak_pointer(G_OBJECT(area.raw), &watch);
  g_object_unref(area.raw);
  // The reference was given up above, so the destructor must not drop it again.
  area.raw = nullptr;
  EXPECT_EQ(watch, nullptr);
}

TEST_F(Ui, TileGridActivatesByKey) {
  TileGrid grid = tile_grid(220);
  OwnedBox owner;
  owner.box->append(*grid.flow_box);
  std::vector<std::string> calls;
  auto* first = Gtk::make_managed<Gtk::Label>("a");
  // Only the height is asked for. The grid is expected to fill in its own tile width, 220, and to
  // keep the 90.
  first->set_size_request(-1, 90);
  // This tile and the next share the key "vm-1". Handlers are kept by key and the later one
  // replaces the earlier, so activating either tile runs "second", which is why the expected list
  // holds it twice.
  Gtk::FlowBoxChild* c1 = flow_box_append(grid, "vm-1", *first, [&] { calls.push_back("first"); });
  Gtk::FlowBoxChild* c2 =
      flow_box_append(grid, "vm-1", *Gtk::make_managed<Gtk::Label>("b"), [&] { calls.push_back("second"); });
  // No handler is given, so the tile can't take the focus, is styled as inert, and adds nothing to
  // the calls when it is activated.
  Gtk::FlowBoxChild* inert = flow_box_append(grid, "note", *Gtk::make_managed<Gtk::Label>("c"));
  int w = 0, h = 0;
  first->get_size_request(w, h);
  EXPECT_EQ(w, 220);
  EXPECT_EQ(h, 90);
  EXPECT_EQ(children(*grid.flow_box).size(), 3u);
  EXPECT_TRUE(c1->get_focusable());
  EXPECT_FALSE(inert->get_focusable());
  EXPECT_TRUE(inert->has_css_class("cv-inert"));

  // The activation signal belongs to the flow box and carries the child as its argument, so it is
  // emitted there and not on the tile.
  g_signal_emit_by_name(grid.flow_box->gobj(), "child-activated", c1->gobj());
  g_signal_emit_by_name(grid.flow_box->gobj(), "child-activated", c2->gobj());
  g_signal_emit_by_name(grid.flow_box->gobj(), "child-activated", inert->gobj());
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "second"}));

  // A handler that clears the grid and refills it.
  calls.clear();
  // The handler empties the grid, its own entry included, and then goes on to use its captures.
  // The grid therefore has to keep the running function alive until it returns, or the lines after
  // the clear would read freed memory.
  Gtk::FlowBoxChild* refill = flow_box_append(grid, "refill", *Gtk::make_managed<Gtk::Label>("r"), [&] {
    clear_tile_grid(grid);
    flow_box_append(grid, "new", *Gtk::make_managed<Gtk::Label>("n"), [&] { calls.push_back("new"); });
    calls.push_back("refilled");
  });
  g_signal_emit_by_name(grid.flow_box->gobj(), "child-activated", refill->gobj());
  ASSERT_EQ(children(*grid.flow_box).size(), 1u);
  // The entries for "vm-1" and "refill" went with the clear, leaving the one for "new". A leftover
  // entry would show here as a larger count.
  EXPECT_EQ(grid.handlers->size(), 1u);
  g_signal_emit_by_name(grid.flow_box->gobj(), "child-activated", grid.flow_box->get_first_child()->gobj());
  EXPECT_EQ(calls, (std::vector<std::string>{"refilled", "new"}));

  clear_tile_grid(grid);
  EXPECT_TRUE(children(*grid.flow_box).empty());
  EXPECT_TRUE(grid.handlers->empty());
}

// A built badge holds a dot and then a label. With another number of children this returns a
// marker such as "<0 children>", so a failed comparison tells what was found instead of crashing
// on a missing label.
std::string badge_label(Gtk::Box& box) {
  auto kids = children(box);
  if (kids.size() != 2) return "<" + std::to_string(kids.size()) + " children>";
  return dynamic_cast<Gtk::Label*>(kids[1])->get_text();
}

TEST_F(Ui, StateBadgeRebuildsOnlyOnChange) {
  OwnedBox owner;
  StateBadge badge = state_badge(cv::MachineState::from_wire("running"));
  owner.box->append(*badge.box);
  EXPECT_EQ(badge_label(*badge.box), "Running");
  Gtk::Widget* dot = badge.box->get_first_child();
  // Keep the old dot alive, so a rebuilt one can't reuse its address.
  g_object_ref(dot->gobj());
  // The cell remembers the state last shown. The same state leaves the children alone, which the
  // unchanged dot pointer proves; a different one replaces them and updates the cell.
  update_state_badge(*badge.box, badge.cell, cv::MachineState::from_wire("running"));
  EXPECT_EQ(badge.box->get_first_child(), dot);  // untouched
  update_state_badge(*badge.box, badge.cell, cv::MachineState::from_wire("shutting-down"));
  EXPECT_NE(badge.box->get_first_child(), dot);
  // Released only after the pointers have been compared, since the extra reference is what keeps
  // the old address taken.
  g_object_unref(dot->gobj());
  EXPECT_EQ(badge_label(*badge.box), "Shutting down");
  EXPECT_EQ(*badge.cell, cv::MachineState::ShuttingDown);

  StateBadge empty = state_badge(cv::MachineState::from_wire(""));
  owner.box->append(*empty.box);
  EXPECT_TRUE(children(*empty.box).empty());
  // The update has to build the dot and the label from nothing here, as the box had no children to
  // replace.
  update_state_badge(*empty.box, empty.cell, cv::MachineState::from_wire("stopped"));
  EXPECT_EQ(badge_label(*empty.box), "Stopped");

  StateBadge pill = pill_label(cv::MachineState::from_wire("paused"));
  owner.box->append(*pill.box);
  EXPECT_TRUE(pill.box->has_css_class("cv-pill"));
  // START keeps the pill at its natural width; the default, FILL, would stretch its background
  // across the vertical box.
  EXPECT_EQ(pill.box->get_halign(), Gtk::Align::START);
}

TEST_F(Ui, SpinValuesAndSizeSubtitle) {
  // At most two decimals, with trailing zeros and a bare point dropped: 1.499 rounds to 1.50 and
  // shows as "1.5", and 3.0 shows as "3". Zeros before the point stay, so 10.0 is "10".
  struct Case {
    double value;
    const char* text;
  } cases[] = {{2.5, "2.5"}, {3.0, "3"}, {0.25, "0.25"}, {1.499, "1.5"}, {0.0, "0"}, {10.0, "10"}, {-1.5, "-1.5"}};
  for (const Case& c : cases) EXPECT_EQ(spin_value_text(c.value), c.text) << c.value;
  EXPECT_EQ(gib_value_to_mib(1.5), 1536);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so both are
  // settled before the conversion: NaN gives 0 and a huge value gives the largest 64-bit integer.
  EXPECT_EQ(gib_value_to_mib(std::nan("")), 0);
  EXPECT_EQ(gib_value_to_mib(1e300), std::numeric_limits<std::int64_t>::max());

  OwnedBox owner;
  auto [row, spin] = gib_spin_row("Memory", "", 1, 0.25, 64, 0.25);
  owner.box->append(*row);
  EXPECT_EQ(spin->get_digits(), 0u);
  // Two decimals are set before the value. A spin button with none would write 1.5 as a whole
  // number, and update() reads the value back from the text.
  spin->set_digits(2);
  spin->set_value(1.5);
  // The total is in MiB while the spin button holds GiB: 16384 / 1024 = 16, and 1.5 is taken from
  // the button as it stands.
  set_size_subtitle(*row, 16384, *spin);
  EXPECT_EQ(adw::row_subtitle(*row), "1.5 GiB of 16 GiB");
  attach_format_spin_value(*spin);
  spin->set_value(0.25);
  // Parses the text and writes it again, so the custom formatting must also survive being read
  // back.
  spin->update();
  EXPECT_EQ(spin->get_text(), "0.25");
}

TEST_F(Ui, RowsEscapeTheirTexts) {
  OwnedBox owner;
  Gtk::ListBoxRow* row = action_row("Disks & <CD-ROM>", "");
  owner.box->append(*row);
  // The row's title property holds markup, so what reads back is the escaped form; the user sees
  // the plain characters.
  EXPECT_EQ(adw::row_title(*row), "Disks &amp; &lt;CD-ROM&gt;");
  EXPECT_EQ(adw::row_subtitle(*row), "");
  Gtk::Widget* group = preferences_group("Network & ports", "Forward <host> ports");
  owner.box->append(*group);
  // The group shows its texts parsed as markup: unescaped, "&" or "<" would blank them.
  EXPECT_EQ(adw::group_title(*group), "Network & ports");
  EXPECT_EQ(adw::group_description(*group), "Forward <host> ports");

  auto [srow, sw] = switch_row("TPM", "", true);
  owner.box->append(*srow);
  EXPECT_TRUE(sw->get_active());
}

TEST_F(Ui, ComboRowSelectsFirstMatch) {
  OwnedBox owner;
  // Two options share the id "pc", at positions 1 and 2. The search stops at the first, so "pc"
  // selects 1.
  ComboOptions options{{"q35", "Q35"}, {"pc", "i440FX"}, {"pc", "Again"}};
  struct Case {
    const char* current;
    unsigned selected;
  } cases[] = {{"pc", 1}, {"q35", 0}, {"virt", 0}};  // no match keeps the first item shown
  for (const Case& c : cases) {
    Gtk::ListBoxRow* row = combo_row("Machine", "", options, c.current);
    owner.box->append(*row);
    EXPECT_EQ(adw::combo_row_selected(*row), c.selected) << c.current;
  }
}

TEST_F(Ui, ChooserPathsMustBeUtf8) {
  auto good = chooser_file_path(Gio::File::create_for_path("/tmp/disk image.qcow2"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "/tmp/disk image.qcow2");
  // The byte E9 opens a three-byte UTF-8 sequence, but a plain "." follows it, so the name is
  // invalid. Linux file names may hold such bytes, which is why the chooser has to answer with an
  // error.
  auto bad = chooser_file_path(Gio::File::create_for_path("/tmp/caf\xe9.iso"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "This file name isn't valid UTF-8, so Corrivan can't use it.");
  // A file known by a web address has no local path to hand on, so this fails too.
  auto remote = chooser_file_path(Gio::File::create_for_uri("http://example.invalid/x.iso"));
  EXPECT_FALSE(remote.ok());
}

// Looks through the open top-level windows for a message dialog with exactly this text, and gives
// nullptr when there is none, so it serves both to fetch a dialog and to prove that it closed. The
// window is borrowed. The list and the text copy are freed here; the list's elements are not
// owned.
GtkWindow* find_dialog(const std::string& text) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
    gchar* t = nullptr;
    g_object_get(l->data, "text", &t, nullptr);
    if (t && text == t) found = GTK_WINDOW(l->data);
    g_free(t);
  }
  g_list_free(all);
  return found;
}

// Every action that stops a live guest without its own shutdown asks first;
// the rest, and relaunching a machine that is stuck or starting, go at once.
TEST_F(Ui, PowerActionsThatLoseTheGuestsWorkAskFirst) {
  std::vector<std::string> sent;
  // The first hook says there is no parent window. The second records "id:action" where a real one
  // would send it, so `sent` shows exactly what was let through. The hooks must be in place before
  // confirm_force_stop runs.
  set_power_action_hooks({[] { return static_cast<Gtk::Window*>(nullptr); },
                          [&](const std::string& id, const std::string& action) { sent.push_back(id + ":" + action); }});
  struct Case {
    const char* state;
    const char* action;
    const char* question;  // nullptr: sent at once
    const char* accept;
  };
  const Case cases[] = {
      {"running", "stop", "Force stop Build box?", "Force stop"},
      {"shutting-down", "stop", "Force stop Build box?", "Force stop"},
      {"running", "relaunch", "Relaunch Build box?", "Relaunch"},
      {"paused", "relaunch", "Relaunch Build box?", "Relaunch"},
      {"running", "reset", "Reset Build box?", "Reset"},
      {"paused", "reset", "Reset Build box?", "Reset"},
      {"stuck", "relaunch", nullptr, nullptr},
      {"starting", "relaunch", nullptr, nullptr},
      {"running", "shutdown", nullptr, nullptr},
      {"running", "pause", nullptr, nullptr},
      {"paused", "resume", nullptr, nullptr},
      {"stopped", "start", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.action);
    // Emptied for each case, so the exact comparisons below see this case's action alone.
    sent.clear();
    VmSummary vm;
    vm.id = "vm 1";
    vm.name = "Build box";
    vm.state = MachineState::from_wire(c.state);
    // Takes actions that need no question as well; those must have reached the hook by the time
    // this returns.
    confirm_force_stop(vm, c.action);
    if (!c.question) {
      EXPECT_EQ(sent, (std::vector<std::string>{std::string("vm 1:") + c.action}));
      continue;
    }
    GtkWindow* dialog = find_dialog(c.question);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(sent.empty());
    gchar* secondary = nullptr;
    g_object_get(dialog, "secondary-text", &secondary, nullptr);
    // The text may come back null, and a std::string can't be built from a null pointer, hence the
    // empty string in its place.
    EXPECT_NE(std::string(secondary ? secondary : "").find("Unsaved work in the guest will be lost"), std::string::npos);
    g_free(secondary);
    // The destructive button is the default, styled as such; the focus starts on
    // Cancel, so Enter alone sends nothing.
    GtkWidget* def = gtk_window_get_default_widget(dialog);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(def)), c.accept);
    EXPECT_TRUE(gtk_widget_has_css_class(def, "destructive-action"));
    // Lets the work queued by opening the dialog run before its focus is read.
    spin_loop();
    GtkWidget* focus = gtk_window_get_focus(dialog);
    ASSERT_TRUE(focus && GTK_IS_BUTTON(focus));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(focus)), "Cancel");
    vm.id = "changed later";  // the dialog kept its own copy
    // Stands for a click on the destructive button. The loop then turns so that the dialog has
    // closed before it is looked up again.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    spin_loop();
    EXPECT_EQ(sent, (std::vector<std::string>{std::string("vm 1:") + c.action}));
    EXPECT_EQ(find_dialog(c.question), nullptr);
  }

  sent.clear();
  // The two ways to decline: the Cancel button and closing the window. `sent` is not emptied
  // between them, so one action slipping through in any of the six dialogs fails the check at the
  // end.
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    VmSummary vm;
    vm.id = "vm 1";
    vm.name = "Build box";
    vm.state = MachineState::Running;
    for (const char* action : {"stop", "relaunch", "reset"}) {
      confirm_force_stop(vm, action);
      // The question is the action's label plus the machine's name: for "stop" the label "Force
      // stop" gives "Force stop Build box?".
      GtkWindow* d = find_dialog(std::string(power_action_label(action)) + " Build box?");
      ASSERT_NE(d, nullptr) << action;
      gtk_dialog_response(GTK_DIALOG(d), response);
      // The dialog must be gone before the next round, which asks the same questions and would
      // otherwise find the old one.
      spin_loop();
      EXPECT_EQ(find_dialog(std::string(power_action_label(action)) + " Build box?"), nullptr);
    }
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(Ui, EscapeClosesOnlyOnEscape) {
  auto* window = new Gtk::Window();
  // Closing then only hides the window. Without this it would be destroyed, and the visibility
  // check and the delete below would touch a dead object.
  window->set_hide_on_close(true);
  window->present();
  spin_loop();
  // The result says whether the key was handled; false leaves other keys to whoever has the focus.
  EXPECT_FALSE(close_window_on_escape_key(*window, GDK_KEY_a));
  EXPECT_TRUE(window->get_visible());
  EXPECT_TRUE(close_window_on_escape_key(*window, GDK_KEY_Escape));
  EXPECT_FALSE(window->get_visible());
  delete window;
}

// A tooltip set while a widget is built: the widget keeps its visibility, wherever it is.
TEST_F(Ui, ANewTooltipLeavesTheWidgetAsItWas) {
  const struct {
    const char* name;
    bool visible;
    bool in_box;
  } cases[] = {{"shown, alone", true, false}, {"hidden, alone", false, false}, {"shown, in a box", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedBox owner;
    auto* label = Gtk::make_managed<Gtk::Label>("disk0.qcow2");
    label->set_visible(c.visible);
    if (c.in_box) owner.box->append(*label);
    set_tooltip(*label, "/var/lib/disks/disk0.qcow2");
    EXPECT_EQ(tooltip_of(*label), "/var/lib/disks/disk0.qcow2");
    EXPECT_TRUE(label->get_has_tooltip());
    EXPECT_EQ(label->get_visible(), c.visible);
    // Shows that setting the tooltip neither left the label in some parent nor took it out of its
    // box.
    EXPECT_EQ(label->get_parent() != nullptr, c.in_box);
    if (!c.in_box) {
      // A label that never got a parent still has its floating reference. Sinking and dropping it
      // frees the label; in the boxed case the box does that.
      g_object_ref_sink(label->gobj());
      g_object_unref(label->gobj());
    }
  }
}

TEST_F(Ui, CopyButtonCopiesItsOwnText) {
  auto* window = new Gtk::Window();
  std::string text = "ssh -p 2222 user@127.0.0.1";
  Gtk::Box* block = command_block(text, "SSH command");
  window->set_child(*block);
  // Changed after the block was built, so the copied text can match only if the block kept a copy
  // of its own.
  text = "changed";
  auto* button = dynamic_cast<Gtk::Button*>(children(*block).back());
  ASSERT_NE(button, nullptr);
  g_signal_emit_by_name(button->gobj(), "clicked");
  std::string got;
  bool done = false;
  button->get_clipboard()->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& r) {
    got = button->get_clipboard()->read_text_finish(r);
    done = true;
  });
  // The read completes from the main loop, so the loop must turn. A turn may block until something
  // is ready; after 1000 turns without a result `got` is still empty and the check fails.
  for (int i = 0; i < 1000 && !done; ++i) g_main_context_iteration(nullptr, true);
  EXPECT_EQ(got, "ssh -p 2222 user@127.0.0.1");
  delete window;
}

TEST_F(Ui, TextAreaWrapsUnlessMonospace) {
  OwnedBox owner;
  // The third argument asks for monospace, the fourth is the minimum content height. Monospace
  // text keeps its lines whole and scrolls sideways; prose wraps.
  TextArea mono = text_area("line one\nline two", true, 120);
  TextArea prose = text_area("words", false, 80);
  owner.box->append(*mono.scrolled);
  owner.box->append(*prose.scrolled);
  EXPECT_EQ(mono.view->get_wrap_mode(), Gtk::WrapMode::NONE);
  EXPECT_EQ(prose.view->get_wrap_mode(), Gtk::WrapMode::WORD_CHAR);
  EXPECT_EQ(mono.scrolled->get_min_content_height(), 120);
  EXPECT_TRUE(mono.scrolled->has_css_class("cv-textarea"));
  EXPECT_EQ(text_view_text(*mono.view), "line one\nline two");
}

TEST_F(Ui, SortOrders) {
  auto vm = [](const char* id, const char* name) {
    VmSummary v;
    v.id = id;
    v.name = name;
    return v;
  };
  // "Alpha" and "alpha" are equal once folded, and std::sort keeps no order among equals, so the
  // comparison must settle the tie itself: id 1 goes before id 2 although it comes later in this
  // list.
  std::vector<VmSummary> list{vm("3", "beta"), vm("2", "Alpha"), vm("1", "alpha"), vm("4", "\xc3\x89mile")};
  std::sort(list.begin(), list.end(), compare_names_folded);
  std::vector<std::string> ids;
  for (const auto& v : list) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
}


using cvtest::pump_for;
using cvtest::pump_until;

// Lets a presented window lay itself out: until `w` has a size and its frame
// clock has drawn a few frames after that.
void settle(Gtk::Widget& w) {
  // Neither wait reports a timeout: after 30 seconds settle returns anyway, and the caller's own
  // checks have to fail.
  pump_until([&] { return w.get_width() > 0; }, std::chrono::seconds(30));
  int frames = 0;
  // Returning true keeps the callback installed, so it counts each frame. It refers to the local
  // counter and must be removed before this function returns.
  const guint id = w.add_tick_callback([&frames](const Glib::RefPtr<Gdk::FrameClock>&) {
    ++frames;
    return true;
  });
  pump_until([&] { return frames >= 3; }, std::chrono::seconds(30));
  w.remove_tick_callback(id);
}

// Searches depth first, starting with root itself, and returns the first label whose text matches
// exactly, or nullptr. raw() makes it a byte comparison; comparing ustrings directly would go by
// the locale's collation.
Gtk::Label* find_label(Gtk::Widget& root, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&root); label && label->get_text().raw() == text) return label;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Label* found = find_label(*c, text)) return found;
  return nullptr;
}

// Counts the lines after wrapping, which depends on the width the label was given, so it means
// something only once the window has been laid out.
int line_count(Gtk::Label& label) { return label.get_layout()->get_line_count(); }

TEST_F(Ui, NoticeBodyIsSelectableButNotPreselected) {
  // The body is the window's first focusable widget, so it takes the initial
  // focus; a selectable label that takes focus selects all of its text.
  auto* window = new Gtk::Window();
  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  window->set_child(*area);
  set_single_notice(*area, NoticeKind::Error, "Corrivan couldn't start the machine", "QEMU exited: no such file.");
  Gtk::Label* body = find_label(*area, "QEMU exited: no such file.");
  ASSERT_NE(body, nullptr);
  window->present();
  settle(*window);
  // The label has the focus once its window is the active one: the only window on
  // this test's own display.
  ASSERT_TRUE(pump_until([&] { return body->has_focus(); }, std::chrono::seconds(30)));
  int start = 0, end = 0;
  EXPECT_FALSE(body->get_selection_bounds(start, end)) << start << ".." << end;
  EXPECT_TRUE(body->get_selectable());
  // What the user selects stays selected.
  body->select_region(0, 4);
  // Gives anything that clears the initial selection time to run once more; it must leave the
  // user's selection alone.
  pump_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(body->get_selection_bounds(start, end));
  EXPECT_EQ(end - start, 4);
  delete window;
}

TEST_F(Ui, TileAndCommandTextsUseTheRoomTheyHave) {
  // Short words beside a taller logo or button must not break mid-word, and
  // chips that wrap must stay inside their tile.
  struct Case {
    const char* caption;
    std::vector<std::string> chips;
  } cases[] = {
      {"ubuntu", {"SSH 2222", "VNC"}},
      {"Fedora Workstation", {}},
      {"windows", {"SSH 2222", "VNC", "HTTP 8080", "Serial", "Monitor"}},
  };
  auto* window = new Gtk::Window();
  window->set_default_size(720, 600);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  TileGrid grid = tile_grid(200);
  std::vector<Gtk::Box*> tiles;
  for (const Case& c : cases) {
    tiles.push_back(titled_block(c.caption, "Running", std::string("2 GiB"), os_logo("ubuntu", "", 28), false, c.chips));
    flow_box_append(grid, c.caption, *tiles.back(), [] {});
  }
  content->append(*grid.flow_box);
  content->append(*command_block("ssh -p 2222 user@127.0.0.1", "SSH command"));
  window->set_child(*content);
  window->present();
  settle(*window);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Gtk::Box& tile = *tiles[i];
    Gtk::Label* caption = find_label(tile, c.caption);
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(line_count(*caption), 1) << c.caption << " got " << caption->get_width() << " px";
    // A tile without chips has no chips row, so its last child would be something else.
    if (c.chips.empty()) continue;
    Gtk::Widget* chips = tile.get_last_child();
    ASSERT_TRUE(chips->has_css_class("cv-chips"));
    for (Gtk::Widget* chip : children(*chips)) {
      graphene_rect_t bounds;
      // The bounds are in the tile's coordinates, so a chip's far edge compares directly with the
      // tile's size: one at y 80 and 20 high needs a tile at least 100 high.
      ASSERT_TRUE(gtk_widget_compute_bounds(chip->gobj(), GTK_WIDGET(tile.gobj()), &bounds));
      EXPECT_LE(bounds.origin.y + bounds.size.height, static_cast<float>(tile.get_height()))
          << c.caption << ": a chip is drawn below its tile";
      EXPECT_LE(bounds.origin.x + bounds.size.width, static_cast<float>(tile.get_width())) << c.caption;
    }
  }
  Gtk::Label* command = find_label(*content, "ssh -p 2222 user@127.0.0.1");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(line_count(*command), 1) << command->get_width() << " px";
  delete window;
}

// Every builder together in one window: each is laid out with a size of its own
// inside the window's width, and the picture (screenshots/ui-builders.png, for a
// look) shows them.
TEST_F(Ui, BuildersTogetherFitTheirWindow) {
  auto* window = new Gtk::Window();
  window->set_default_size(720, 900);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->append(*area);
  set_single_notice(*area, NoticeKind::Error, "Corrivan couldn't start the machine", "QEMU exited: no such file.");
  TileGrid grid = tile_grid(200);
  for (const char* key : {"ubuntu", "fedora", "windows", "debian"}) {
    Gtk::Box* tile = titled_block(key, "Running", std::string("2 GiB · 2 vCPU"), os_logo(key, "", 28), false,
                                  {"SSH 2222", "VNC"});
    flow_box_append(grid, key, *tile, [] {});
  }
  Gtk::Box* forwards = titled_block("Network", "virtio-net-pci", std::nullopt, glyph_icon("house:port-forward"), true,
                                    {"127.0.0.1:2222 → 22", "127.0.0.1:8080 → 80", "0.0.0.0:5900 → 5900"});
  // Added without a handler, so the picture shows an inert tile beside the ones that can be
  // activated.
  flow_box_append(grid, "nic0", *forwards);
  flow_box_append(grid, "add", *add_tile("New virtual machine", 96, false), [] {});
  content->append(*grid.flow_box);
  content->append(*notice_widget(NoticeKind::Info, "Notes", "• The disk is kept in place\n• Secure Boot is on",
                                 NoticeAction{"Copy", std::make_shared<std::function<void()>>([] {})}));
  Gtk::Widget* group = preferences_group("Memory & processors", "What the guest gets");
  Gtk::ListBoxRow* memory_row = gib_spin_row("Memory", "1.5 GiB of 16 GiB", 2, 0.25, 64, 0.25).row;
  adw::group_add(*group, *memory_row);
  adw::group_add(*group, *switch_row("TPM", "", true).row);
  adw::group_add(*group, *combo_row("Machine", "", {{"q35", "Q35"}, {"pc", "i440FX"}}, "q35"));
  content->append(*group);
  content->append(*add_tile("Add a port forward", 40, true));
  content->append(*text_area("-device virtio-rng-pci\n-smbios type=1", true, 60).scrolled);
  content->append(*command_block("ssh -p 2222 user@127.0.0.1", "SSH command"));
  StateBadge badge = pill_label(cv::MachineState::from_wire("running"));
  content->append(*badge.box);
  auto* glyphs = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  for (const char* g : {"house:memory", "house:firmware", "house:processor", "house:port-forward"})
    glyphs->append(*glyph_icon(g));
  glyphs->append(*app_emblem(parse_hex_colour("3584e4")));
  content->append(*glyphs);
  // The content may be taller than the window and scroll, which is why the checks below limit the
  // width but not the height.
  window->set_child(*scrolled_clamp(*content));
  window->present();
  settle(*window);
  const float width = static_cast<float>(content->get_width());
  // Checked first, because a content width of 0 means no layout took place and the comparisons
  // below would say nothing useful.
  ASSERT_GT(width, 0.f);
  for (Gtk::Widget* builder : children(*content)) {
    SCOPED_TRACE(G_OBJECT_TYPE_NAME(builder->gobj()));
    EXPECT_TRUE(builder->get_mapped());
    graphene_rect_t bounds;
    ASSERT_TRUE(gtk_widget_compute_bounds(builder->gobj(), GTK_WIDGET(content->gobj()), &bounds));
    EXPECT_GT(bounds.size.height, 0.f);
    EXPECT_GT(bounds.size.width, 0.f);
    EXPECT_GE(bounds.origin.x, 0.f);
    EXPECT_LE(bounds.origin.x + bounds.size.width, width);
  }
  auto paintable = Gtk::WidgetPaintable::create(*window);
  int w = window->get_width(), h = window->get_height();
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), snapshot, w, h);
  // This also frees the snapshot. The node is null when nothing was drawn, so it is checked before
  // rendering.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  ASSERT_NE(node, nullptr);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window->gobj()));
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
  // The drawn picture has the logos', glyphs' and notices' colours, not one flat fill.
  const int stride = w * 4;
  // The download writes four bytes per pixel, in rows of `stride` bytes, so the buffer must hold
  // stride * h of them.
  std::vector<guchar> pixels(static_cast<std::size_t>(stride) * h);
  gdk_texture_download(texture, pixels.data(), stride);
  std::set<std::uint32_t> colours;
  // Samples one pixel in seven, as 4 * 7 = 28 bytes, and stops at 64 colours, so the set never
  // grows beyond what the check needs. The i + 3 bound keeps a whole pixel inside the buffer.
  for (std::size_t i = 0; i + 3 < pixels.size() && colours.size() < 64; i += 4 * 7)
    colours.insert(std::uint32_t(pixels[i]) << 16 | std::uint32_t(pixels[i + 1]) << 8 | pixels[i + 2]);
  EXPECT_GE(colours.size(), 64u);
  // The folder lies beside the binaries' folder: /build/bin gives /build/screenshots.
  const std::filesystem::path dir = std::filesystem::path(CORRIVAN_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(gdk_texture_save_to_png(texture, (dir / "ui-builders.png").c_str()));
  // The texture and the node belong to the test and are released here; the renderer is the
  // window's and is not.
  g_object_unref(texture);
  gsk_render_node_unref(node);
  delete window;
}

}  // namespace
}  // namespace cv
