// The library and the machine page in the real window, against a real engine
// running three tiny machines under QEMU (TCG, no disk: they boot to firmware).
#include <gtest/gtest.h>

#include <optional>

#include "history/usage_history.hpp"
#include "pages/app_harness.hpp"
#include "pages/library_tiles.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"

namespace cvtest {
namespace {

AppHarness& harness() {
  return AppHarness::get([](const EngineRoot& root) {
    write_machine(root, "alpha", tiny_machine("alpha", "00000000-0000-4000-8000-00000000a001"));
    write_machine(root, "beta", tiny_machine("Beta", "00000000-0000-4000-8000-00000000a002"));
    // A disk whose file is gone: starting it fails and leaves a problem behind.
    auto gamma = tiny_machine("gamma", "00000000-0000-4000-8000-00000000a003");
    gamma["disks"] = {{{"id", "disk0"}, {"file", (root.path / "gone.qcow2").string()}, {"format", "qcow2"}}};
    write_machine(root, "gamma", gamma);
  });
}

std::string vm_state(const std::string& id) {
  auto state = cv::app();
  const auto& vms = state->model->machines();
  auto it = vms.find(id);
  return it == vms.end() ? std::string() : std::string(it->second.state.wire());
}

// The library's tiles in grid order, by the grid children's names.
std::vector<std::string> tile_names(Gtk::Widget& root) {
  std::vector<std::string> names;
  for (const std::string& name : library_tile_names(root))
    if (name == "alpha" || name == "beta" || name == "gamma" || name == "new") names.push_back(name);
  return names;
}

Found<Gtk::Widget> tile_child(Gtk::Widget& root, const std::string& id) {
  return {library_tile(root, id), "library tile \"" + id + "\""};
}

// The sidebar row of a machine on screen (the list builds rows only for those).
Found<Gtk::Widget> sidebar_row(const std::string& id) {
  return {find_first(*cv::app()->sidebar,
                     [&](Gtk::Widget& w) { return std::string(w.get_name()) == "vm:" + id && w.get_mapped(); }),
          "sidebar row of \"" + id + "\""};
}

// The header's power widgets of the machine page on screen.
Found<Gtk::MenuButton> power_menu() {
  return {dynamic_cast<Gtk::MenuButton*>(find_first(*cv::app()->header_end,
                                                    [](Gtk::Widget& w) {
                                                      return dynamic_cast<Gtk::MenuButton*>(&w) &&
                                                             shows_label(w, "Power");
                                                    })),
          "header's \"Power\" menu"};
}

// How many lines the label's text takes as laid out on screen.
int line_count(Gtk::Label& label) { return pango_layout_get_line_count(label.get_layout()->gobj()); }

// Every button of the page's tab switcher lies wholly inside the part of the
// switcher the user can see; the failures name the tabs that don't.
std::string tabs_out_of_view(Gtk::Widget& content) {
  auto* switcher = find_first(content, [](Gtk::Widget& w) { return dynamic_cast<Gtk::StackSwitcher*>(&w); });
  if (!switcher) return "no switcher";
  Gtk::Widget* view = switcher;
  while (view && !dynamic_cast<Gtk::ScrolledWindow*>(view)) view = view->get_parent();
  if (!view) view = switcher->get_parent();
  std::string out;
  int buttons = 0;
  for (Gtk::Widget* b = switcher->get_first_child(); b; b = b->get_next_sibling()) {
    ++buttons;
    graphene_rect_t r;
    if (!gtk_widget_compute_bounds(b->gobj(), view->gobj(), &r)) return "unplaced button";
    const float right = r.origin.x + r.size.width;
    if (r.origin.x < 0 || right > static_cast<float>(view->get_width()) + 0.5f || r.size.width <= 0) {
      auto labels = find_all(*b, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Label*>(&w) != nullptr; });
      out += (labels.empty() ? std::string("?") : std::string(dynamic_cast<Gtk::Label*>(labels.front())->get_text())) +
             " [" + std::to_string(r.origin.x) + ", " + std::to_string(right) + "] ";
    }
  }
  if (buttons != 7) out += "buttons: " + std::to_string(buttons);
  return out;
}

// The page header's caption that reads exactly `text`.
// A caption of the header showing `text`: a label, or a figure (a changing reading).
Gtk::Widget* header_caption(Gtk::Widget& content, const std::string& text) {
  return find_first(content, [&](Gtk::Widget& w) {
    if (!w.get_mapped() || !w.has_css_class("caption")) return false;
    if (auto* l = dynamic_cast<Gtk::Label*>(&w)) return std::string(l->get_text()) == text;
    if (auto* f = dynamic_cast<Gtk::Inscription*>(&w)) return std::string(f->get_text()) == text;
    return false;
  });
}

// Whether a caption shows its whole text on one line: a label's one line, or a
// figure (one line by make) given the width of its text.
bool caption_on_one_line(Gtk::Widget& caption) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&caption)) return line_count(*l) == 1;
  auto* f = dynamic_cast<Gtk::Inscription*>(&caption);
  if (!f) return false;
  int width = 0, height = 0;
  f->create_pango_layout(f->get_text())->get_pixel_size(width, height);
  return width <= f->get_width();
}

void show_dark(bool dark) {
  cv::adw::set_color_scheme(dark ? cv::adw::ColorScheme::ForceDark : cv::adw::ColorScheme::ForceLight);
  pump_until([&] { return cv::adw::style_is_dark() == dark; });
}

class MachineViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness().ready()) << harness().engine().log();
    cv::show_view(*cv::app(), cv::Route::home());
  }
};

TEST_F(MachineViews, LibraryShowsOneTilePerMachineInLibraryOrder) {
  Gtk::Window& window = harness().window();
  ASSERT_TRUE(pump_until([&] { return tile_names(window).size() == 4; })) << ::testing::PrintToString(tile_names(window));
  EXPECT_EQ(tile_names(window), (std::vector<std::string>{"alpha", "beta", "gamma", "new"}));
  EXPECT_TRUE(shows_label(window, "Need attention"));
  EXPECT_TRUE(shows_label(window, "/ 3"));  // Running: 0 of 3
  // The header offers Import… and the new-machine button while machines exist.
  EXPECT_NE(find_button(*cv::app()->header_end, "Import…"), nullptr);

  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(window));
    EXPECT_FALSE(save_screenshot(window, dark ? "library-dark" : "library-light").empty());
  }
  show_dark(false);
}

TEST_F(MachineViews, StartOnATileRunsTheMachineAndTheViewsFollow) {
  Gtk::Window& window = harness().window();
  ASSERT_TRUE(pump_until([&] { return tile_child(window, "beta") != nullptr; }));
  Gtk::Button* start = find_button(*tile_child(window, "beta"), "Start");
  ASSERT_NE(start, nullptr);
  click(start);
  ASSERT_TRUE(pump_until([] { return vm_state("beta") == "running"; }, 60s)) << vm_state("beta");
  // The tile follows the events: its pill says Running and it offers Shut down;
  // a live machine sorts before the stopped ones.
  ASSERT_TRUE(pump_until([&] {
    Gtk::Widget* tile = tile_child(window, "beta");
    return tile && shows_label(*tile, "Running") && find_button(*tile, "Shut down");
  }));
  // The grid is filled again in slices: the order shows once the last slice is in.
  const std::vector<std::string> live_first = {"beta", "alpha", "gamma", "new"};
  pump_until([&] { return tile_names(window) == live_first; });
  EXPECT_EQ(tile_names(window), live_first);
  ASSERT_NE(sidebar_row("beta"), nullptr);
  EXPECT_TRUE(pump_until([] {
    return find_first(*sidebar_row("beta"), [](Gtk::Widget& w) {
             const auto shown = shown_text(w);
             return shown && shown->rfind("Running", 0) == 0;
           }) != nullptr;
  }));
}

TEST_F(MachineViews, MachinePagePausesResumesAndForceStopsAfterConfirmation) {
  Gtk::Window& window = harness().window();
  if (vm_state("beta") != "running") {
    cv::spawn_power_action(*cv::app(), "beta", "start");
    ASSERT_TRUE(pump_until([] { return vm_state("beta") == "running"; }, 60s));
  }
  // Activating the tile opens the machine's page at Overview.
  ASSERT_TRUE(pump_until([&] { return tile_child(window, "beta") != nullptr; }));
  tile_child(window, "beta")->activate();
  ASSERT_TRUE(pump_until([] {
    auto r = cv::current_route(*cv::app());
    return r.kind == cv::Route::Kind::Vm && r.id == "beta" && r.tab == "overview";
  }));
  ASSERT_TRUE(pump_until([] { return power_menu() && find_button(*cv::app()->header_end, "Force stop"); }));
  for (const char* tab : {"Overview", "Console", "Hardware", "Snapshots", "Logs", "Monitor", "Clone and export"})
    EXPECT_TRUE(shows_label(window, tab)) << tab;
  ASSERT_TRUE(wait_frames(window));
  // At the window's default size all seven tabs are in view, and the header's
  // captions keep to one line each.
  Gtk::Widget& content = *cv::app()->content_box;
  EXPECT_EQ(tabs_out_of_view(content), "") << "window width " << window.get_width();
  for (const char* caption : {"Software emulation", "1 vCPU · 64 MiB"}) {
    Gtk::Widget* label = header_caption(content, caption);
    ASSERT_NE(label, nullptr) << caption;
    EXPECT_TRUE(caption_on_one_line(*label)) << caption;
  }
  EXPECT_FALSE(save_screenshot(window, "machine-page-running").empty());

  // Usage readings keep coming while it runs; the power bar stays the same widgets,
  // so an open Power menu or a keyboard press on a button outlives them.
  Gtk::Button* shut_down = find_button(*cv::app()->header_end, "Shut down");
  ASSERT_NE(shut_down, nullptr);
  const std::uint64_t revision = cv::history_revision("beta");
  ASSERT_TRUE(pump_until([&] { return cv::history_revision("beta") >= revision + 2; }, 15s));
  EXPECT_EQ(find_button(*cv::app()->header_end, "Shut down"), shut_down);

  gtk_widget_activate_action(GTK_WIDGET(power_menu()->gobj()), "power.pause", nullptr);
  ASSERT_TRUE(pump_until([] { return vm_state("beta") == "paused"; }, 30s));
  EXPECT_TRUE(pump_until([&] { return shows_label(*cv::app()->content_box, "Paused"); }));
  ASSERT_TRUE(pump_until([] { return find_button(*cv::app()->header_end, "Shut down") != nullptr; }));
  ASSERT_TRUE(wait_frames(window));
  EXPECT_FALSE(save_screenshot(window, "machine-page-paused").empty());
  gtk_widget_activate_action(GTK_WIDGET(power_menu()->gobj()), "power.resume", nullptr);
  ASSERT_TRUE(pump_until([] { return vm_state("beta") == "running"; }, 30s));

  // Force stop asks first; Cancel leaves the machine running.
  ASSERT_TRUE(pump_until([] { return find_button(*cv::app()->header_end, "Force stop") != nullptr; }));
  click(find_button(*cv::app()->header_end, "Force stop"));
  GtkWidget* dialog = wait_message_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_text(dialog, "text"), "Force stop Beta?");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));
  EXPECT_EQ(vm_state("beta"), "running");

  click(find_button(*cv::app()->header_end, "Force stop"));
  dialog = wait_message_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([] { return vm_state("beta") == "stopped"; }, 30s));
  // The power bar follows: a stopped machine offers Start.
  EXPECT_TRUE(pump_until([] { return find_button(*cv::app()->header_end, "Start") != nullptr; }));
  // Stopped, the accelerator caption is empty and the tabs still fit.
  EXPECT_TRUE(pump_until([] { return header_caption(*cv::app()->content_box, "Software emulation") == nullptr; }));
  ASSERT_TRUE(wait_frames(window));
  EXPECT_EQ(tabs_out_of_view(*cv::app()->content_box), "");
  EXPECT_FALSE(save_screenshot(window, "machine-page-stopped").empty());
}

std::int64_t vm_pid(const std::string& id) {
  auto state = cv::app();
  const auto& vms = state->model->machines();
  auto it = vms.find(id);
  return it == vms.end() ? 0 : it->second.pid.value_or(0);
}

// How many requests for this path the engine has answered (its log has a line for each).
std::size_t requests_for(const std::string& path) {
  const std::string log = harness().engine().log();
  const std::string line = "POST /" + path + " ";
  std::size_t n = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// Relaunch and Reset from the Power menu of a running machine cut its guest off
// as Force stop does: each asks first, with the focus on Cancel, and nothing is
// sent until the destructive button is pressed.
TEST_F(MachineViews, RelaunchAndResetOfARunningMachineAskFirst) {
  if (vm_state("alpha") != "running") {
    cv::spawn_power_action(*cv::app(), "alpha", "start");
    ASSERT_TRUE(pump_until([] { return vm_state("alpha") == "running"; }, 60s));
  }
  cv::open_vm_tab(*cv::app(), "alpha", "overview");
  ASSERT_TRUE(pump_until([] { return power_menu() != nullptr; }));
  const std::int64_t pid = vm_pid("alpha");
  ASSERT_GT(pid, 0);
  struct Case {
    const char* action;
    const char* text;
    const char* accept;
  };
  for (const Case& c : {Case{"relaunch", "Relaunch alpha?", "Relaunch"}, Case{"reset", "Reset alpha?", "Reset"}}) {
    SCOPED_TRACE(c.action);
    const std::string path = std::string("api/vms/alpha/actions/") + c.action;
    gtk_widget_activate_action(GTK_WIDGET(power_menu()->gobj()), (std::string("power.") + c.action).c_str(), nullptr);
    GtkWidget* dialog = wait_message_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog_text(dialog, "text"), c.text);
    EXPECT_NE(dialog_text(dialog, "secondary-text").find("Unsaved work in the guest will be lost"), std::string::npos)
        << dialog_text(dialog, "secondary-text");
    GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(dialog));
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(def)), c.accept);
    EXPECT_TRUE(gtk_widget_has_css_class(def, "destructive-action"));
    // The focus starts on Cancel: Enter there keeps the guest running.
    ASSERT_TRUE(pump_until([&] { return gtk_window_get_focus(GTK_WINDOW(dialog)) != nullptr; }));
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    ASSERT_TRUE(GTK_IS_BUTTON(focus));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(focus)), "Cancel");
    ASSERT_TRUE(wait_frames(*Glib::wrap(dialog)));
    EXPECT_FALSE(save_screenshot(*Glib::wrap(dialog), std::string("dialog-") + c.action).empty());
    const std::size_t resumes = requests_for("api/vms/alpha/actions/resume");
    gtk_widget_activate(focus);
    ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));
    // A round trip through the engine after the answer: had anything been sent
    // before it, it would have been carried out (and logged) by now.
    gtk_widget_activate_action(GTK_WIDGET(power_menu()->gobj()), "power.pause", nullptr);
    ASSERT_TRUE(pump_until([] { return vm_state("alpha") == "paused"; }, 30s));
    ASSERT_TRUE(pump_until([] { return power_menu() != nullptr; }));
    gtk_widget_activate_action(GTK_WIDGET(power_menu()->gobj()), "power.resume", nullptr);
    ASSERT_TRUE(pump_until([] { return vm_state("alpha") == "running"; }, 30s));
    ASSERT_TRUE(pump_until([&] { return requests_for("api/vms/alpha/actions/resume") > resumes; }));
    EXPECT_EQ(requests_for(path), 0u);
    EXPECT_EQ(vm_pid("alpha"), pid);
    ASSERT_TRUE(pump_until([] { return power_menu() != nullptr; }));
  }

  // Confirmed, the relaunch runs: a new QEMU process for the same machine.
  gtk_widget_activate_action(GTK_WIDGET(power_menu()->gobj()), "power.relaunch", nullptr);
  GtkWidget* dialog = wait_message_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(pump_until([&] { return vm_state("alpha") == "running" && vm_pid("alpha") != pid && vm_pid("alpha") > 0; },
                         60s))
      << vm_state("alpha");
  // Its reply (and log line) comes once QEMU is up again, which the events may show first.
  EXPECT_TRUE(pump_until([] { return requests_for("api/vms/alpha/actions/relaunch") > 0; }));
  EXPECT_EQ(requests_for("api/vms/alpha/actions/relaunch"), 1u);
}

// "Edit" on the Overview's Forwarded ports opens Hardware at Network, also on
// the first open of a running machine's page, when the tab is only built then
// and its sections take a while to be laid out.
TEST_F(MachineViews, EditingForwardedPortsOpensHardwareAtNetwork) {
  if (vm_state("alpha") != "running") {
    cv::spawn_power_action(*cv::app(), "alpha", "start");
    ASSERT_TRUE(pump_until([] { return vm_state("alpha") == "running"; }, 60s));
  }
  cv::open_vm_tab(*cv::app(), "alpha", "overview");
  Gtk::Widget& content = *cv::app()->content_box;
  Gtk::Button* edit = nullptr;
  ASSERT_TRUE(pump_until([&] { return (edit = find_button(content, "Edit")) != nullptr; }));
  edit->grab_focus();  // as a pointer press does before the click
  click(edit);
  // Where the Hardware tab's Network section is in the tab's scrolled view, or
  // none before both are built. The sections are built again when the
  // capabilities arrive, so each look finds them afresh.
  auto network_top = [&content]() -> std::optional<float> {
    for (Gtk::Widget* view :
         find_all(content, [](Gtk::Widget& w) { return dynamic_cast<Gtk::ScrolledWindow*>(&w) && w.get_mapped(); })) {
      if (!shows_label(*view, "Devices")) continue;
      Gtk::Widget* network = find_first(*view, [](Gtk::Widget& w) {
        return G_TYPE_CHECK_INSTANCE_TYPE(w.gobj(), g_type_from_name("AdwPreferencesGroup")) && w.get_mapped() &&
               cv::adw::group_title(w) == "Network";
      });
      graphene_rect_t r;
      if (network && gtk_widget_compute_bounds(network->gobj(), view->gobj(), &r)) return r.origin.y;
    }
    return std::nullopt;
  };
  // Once the view has come to rest, the section is at its top.
  std::optional<float> last;
  int still = 0;
  ASSERT_TRUE(pump_until([&] {
    wait_frames(*cv::app()->window, 1);
    const std::optional<float> now = network_top();
    still = now && now == last ? still + 1 : 0;
    last = now;
    return still >= 10;
  }, 60s));
  EXPECT_EQ(cv::current_route(*cv::app()).tab, "hardware");
  EXPECT_GE(*last, 0) << "the section starts above the view";
  EXPECT_LE(*last, 40) << "the section is " << *last << " px down the view";
  EXPECT_FALSE(save_screenshot(harness().window(), "machine-edit-forwards-network").empty());
}

TEST_F(MachineViews, FailingStartShowsTheEnginesMessageAndItsProblemCanBeDismissed) {
  Gtk::Window& window = harness().window();
  cv::open_vm_tab(*cv::app(), "gamma", "logs");
  ASSERT_TRUE(pump_until([] { return find_button(*cv::app()->header_end, "Start") != nullptr; }));
  click(find_button(*cv::app()->header_end, "Start"));
  GtkWidget* dialog = wait_message_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_text(dialog, "text"), "Corrivan couldn't do that");
  EXPECT_NE(dialog_text(dialog, "secondary-text").find("is missing"), std::string::npos)
      << dialog_text(dialog, "secondary-text");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));

  // The engine reports the missing file as a problem: an error notice with a close button.
  Gtk::Widget& content = *cv::app()->content_box;
  ASSERT_TRUE(pump_until([&] { return shows_label(content, "A file is missing"); }));
  Gtk::Widget* notice = find_first(content, [](Gtk::Widget& w) { return w.has_css_class("cv-notice"); });
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->has_css_class("error"));
  auto* close = dynamic_cast<Gtk::Button*>(find_first(*notice, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Button*>(&w) && std::string(w.get_tooltip_text()) == "Close";
  }));
  ASSERT_NE(close, nullptr);
  click(close);
  EXPECT_TRUE(pump_until([&] { return !shows_label(content, "A file is missing"); }));
  EXPECT_TRUE(pump_until([] {
    auto state = cv::app();
    const auto& vms = state->model->machines();
    const auto& p = vms.at("gamma").problems;
    return !p || p->empty();
  }));
  (void)window;
}

}  // namespace
}  // namespace cvtest

namespace cvtest {
namespace {

// Where `widget` starts on the left, in the window's coordinates.
float left_edge(Gtk::Widget& widget) {
  graphene_rect_t b;
  if (!gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(harness().window().gobj()), &b)) return -1;
  return b.origin.x;
}

// In a wide window the page's header, its tab switcher and the tab's content start at
// one left edge: the content is clamped and centred, and so are they.
TEST_F(MachineViews, HeaderTabsAndContentShareTheirLeftEdgeInAWideWindow) {
  Gtk::Window& window = harness().window();
  // Wide enough for the tabs' content to be clamped (the screen itself is 1600 wide).
  ASSERT_TRUE(resize_window(window, 1500, 950)) << window.get_width() << " x " << window.get_height() << ", maximized "
                                                << window.is_maximized();
  cv::open_vm_tab(*cv::app(), "alpha", "overview");
  Gtk::Widget* facts = nullptr;
  ASSERT_TRUE(pump_until([&] {
    facts = find_first(*cv::app()->content_box, [](Gtk::Widget& w) {
      return w.has_css_class("card") && w.get_mapped() && shows_label(w, "Accelerator");
    });
    return facts != nullptr;
  }));
  ASSERT_TRUE(wait_frames(window, 4));
  EXPECT_FALSE(save_screenshot(window, "machine-page-1500").empty());
  auto* switcher = find_first(*cv::app()->content_box, [](Gtk::Widget& w) { return dynamic_cast<Gtk::StackSwitcher*>(&w); });
  ASSERT_NE(switcher, nullptr);
  Gtk::Widget* summary = header_caption(*cv::app()->content_box, "1 vCPU \u00b7 64 MiB");
  ASSERT_NE(summary, nullptr);
  const float content = left_edge(*facts);
  EXPECT_NEAR(left_edge(*switcher), content, 1.0);
  // The header's logo comes first on its line, so its box starts at the content's edge.
  Gtk::Widget* title_row = summary->get_parent()->get_parent();
  EXPECT_NEAR(left_edge(*title_row), content, 1.0);
  EXPECT_TRUE(resize_window(window, 1180, 780));
}

}  // namespace
}  // namespace cvtest
