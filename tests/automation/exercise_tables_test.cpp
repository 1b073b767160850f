// The scripted exercise's and the screenshot tour's tables: machine choices,
// the configuration read, warm-up parsing, the shot list and the order in
// which buttons are found.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <gtkmm.h>
#include <gtkmm/init.h>
#include <nlohmann/json.hpp>

#include "automation/exercise.hpp"
#include "automation/machine_rows.hpp"
#include "automation/snapshot_tour.hpp"
#include "automation/widget_search.hpp"
#include "support/main_loop.hpp"

namespace cv {
namespace {

using cvtest::by_id;
using cvtest::pump_until;
using cvtest::vm;

// Checks the choices behind the exercise and the tour in two ways. The earlier tests hand made-up
// machine summaries, JSON replies or text to plain functions and compare the results with expected
// values. The last two build real gtkmm windows, so they need a display, initialise GTK before the
// first widget and turn the main loop with pump_until. Their widgets and flags live on the stack,
// so a callback that uses them must have run or been removed before the test returns.
TEST(ExerciseMachineChoice, FirstStoppedByIdNeverVz) {
  EXPECT_EQ(choose_exercise_machine(by_id({vm("b", "B", "stopped"), vm("a", "A", "stopped")})), "a");
  // "a" is stopped and has the smaller id, but its "vz" backend rules it out, so the choice moves
  // on to "b".
  EXPECT_EQ(choose_exercise_machine(by_id({vm("a", "A", "stopped", "vz"), vm("b", "B", "stopped", "qemu")})), "b");
  // A crashed machine does not count as stopped, so nothing is left to choose here.
  EXPECT_EQ(choose_exercise_machine(by_id({vm("a", "A", "running"), vm("b", "B", "crashed")})), std::nullopt);
  EXPECT_EQ(choose_exercise_machine({}), std::nullopt);
}

TEST(ExerciseConfigRead, TakesTheBooleanOrFalse) {
  const std::pair<std::string, std::string> key{"behaviour", "autostart"};
  const struct {
    const char* reply;
    bool value;
  } cases[] = {
      {R"({"config":{"behaviour":{"autostart":true}}})", true},
      {R"({"config":{"behaviour":{"autostart":false}}})", false},
      {R"({"config":{"behaviour":{}}})", false},
      {R"({"config":{}})", false},  // no "behaviour": reads false
      {R"({"config":{"behaviour":{"autostart":1}}})", false},
      {R"({"config":{"behaviour":[true]}})", false},
      {R"([])", false},
  };
  // A reply of the wrong shape reads as false instead of throwing: a missing key, an array where
  // an object belongs, or the number 1, which is not converted to true.
  for (const auto& c : cases) EXPECT_EQ(config_flag_value(nlohmann::json::parse(c.reply), key), c.value) << c.reply;
}

TEST(SnapshotMachineChoice, RunningAndStoppedPicks) {
  // The list is in neither name nor id order. By name it runs Alpha, Quiet, Run, Zeta, so the
  // first live machine is "q" and the first stopped one is "a".
  const std::vector<VmSummary> vms = {vm("z", "Zeta", "stopped"), vm("r", "Run", "running"),
                                      vm("a", "Alpha", "stopped"), vm("q", "Quiet", "paused")};
  using Pick = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const struct {
    std::optional<std::string> wanted_vm, wanted_stopped;
    Pick chosen;
  } cases[] = {
      {std::nullopt, std::nullopt, {"q", "a"}},  // by name: Quiet is the first live one
      {"zet", std::nullopt, {"z", "a"}},        // a matching name wins even when stopped
      {"nothing", std::nullopt, {"q", "a"}},
      {std::nullopt, "zet", {"q", "z"}},
      {std::nullopt, "run", {"q", "a"}},  // a running machine is never the stopped one
  };
  for (const auto& c : cases) {
    // The two picks are made independently, and a wanted text that matches no suitable machine
    // falls back to the default pick: "nothing" still gives "q", and "run" as the stopped machine
    // still gives "a".
    const auto chosen = choose_snapshot_machines(vms, c.wanted_vm, c.wanted_stopped);
    EXPECT_EQ(Pick(chosen.running, chosen.stopped), c.chosen) << c.wanted_vm.value_or("-") << c.wanted_stopped.value_or("-");
  }
  const auto none_live = choose_snapshot_machines({vm("b", "B", "stopped"), vm("a", "A", "crashed")}, {}, {});
  EXPECT_EQ(none_live.running, "a");  // the first by name, whatever its state
  const auto empty = choose_snapshot_machines({}, {}, {});
  EXPECT_FALSE(empty.running || empty.stopped);
}

TEST(SnapshotShotList, WithAndWithoutMachines) {
  // Joins each shot's name and delay into one text, so a single vector comparison covers the
  // names, the delays and the order.
  auto names = [](const std::vector<SnapshotShot>& shots) {
    std::vector<std::string> out;
    for (const auto& s : shots) out.push_back(s.name + ":" + std::to_string(s.delay_ms));
    return out;
  };
  using Names = std::vector<std::string>;
  // These shots need no machine, so they close both lists.
  const Names common = {"new-templates:2000", "new-form:2000", "new-review:3000", "images:3000", "import:2500"};
  Names bare = {"virtual-machines:1500"};
  bare.insert(bare.end(), common.begin(), common.end());
  EXPECT_EQ(names(build_snapshot_shots({})), bare);
  // The shots of the running machine come first, then those of the stopped one, whose names end in
  // "-stopped" so that both sets can hold an overview and a hardware shot.
  Names full = {"virtual-machines:1500", "vm-overview:2000", "vm-console:6000", "vm-hardware:2000", "vm-logs:2000",
                "vm-monitor:2000", "vm-transfer:2000", "vm-snapshots:2000", "vm-hardware-stopped:2500",
                "vm-hardware-disks-stopped:2500", "vm-hardware-network-stopped:2500",
                "vm-hardware-command-stopped:2500", "vm-overview-stopped:2000"};
  full.insert(full.end(), common.begin(), common.end());
  EXPECT_EQ(names(build_snapshot_shots({"r", "s"})), full);
}

TEST(SnapshotWarmup, ParsesWholeSecondsAndSaturates) {
  const struct {
    const char* text;
    std::uint64_t seconds;
  } cases[] = {{"+3", 3}, {"3", 3}, {"2.5", 0}, {"-1", 0}, {"", 0}, {"+", 0}, {" 3", 0}, {nullptr, 0}};
  // One leading plus sign is accepted. A fraction, a minus sign, a space or no digits at all makes
  // the whole text count as 0, so "2.5" does not become 2.
  for (const auto& c : cases) EXPECT_EQ(parse_warmup_seconds(c.text), c.seconds) << (c.text ? c.text : "unset");
  EXPECT_EQ(warmup_ms(3), 3000u);
  EXPECT_EQ(warmup_ms(4294967), 4294967000u);
  // 4294968 seconds would be 4294968000 ms, above the 32-bit maximum of 4294967295, so the result
  // stops there instead of wrapping to a short wait. One second less still fits.
  EXPECT_EQ(warmup_ms(4294968), 4294967295u);
  // A number too large for 64 bits must saturate in the parser too; if it were read as invalid,
  // the warm-up would be 0.
  EXPECT_EQ(warmup_ms(parse_warmup_seconds("99999999999999999999999")), 4294967295u);
}


TEST(FindButton, DialogButtonsFirstThenMainWindowInWalkOrder) {
  gtk_init();
  // No Gtk::Application runs here, so gtkmm's own set-up has to be called after gtk_init and
  // before the first C++ widget.
  Gtk::init_gtkmm_internals();
  Gtk::Window main_window, dialog;
  Gtk::Box box(Gtk::Orientation::VERTICAL);
  Gtk::Button labelled("Force stop"), insensitive("Force stop"), hidden("Force stop"), other("Start");
  Gtk::Button by_children;  // its text comes from the labels inside it
  Gtk::Box inner;
  Gtk::Label force("Force"), stop("stop");
  inner.append(force);
  inner.append(stop);
  by_children.set_child(inner);
  // This button and the hidden one carry the wanted text as well, so only their state can keep
  // them out of the result.
  insensitive.set_sensitive(false);
  hidden.set_visible(false);
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&labelled, &insensitive, &hidden, &other, &by_children})
    box.append(*w);
  main_window.set_child(box);
  Gtk::Button confirm("Force stop");
  dialog.set_child(confirm);
  main_window.present();
  dialog.set_transient_for(main_window);
  dialog.present();
  // Presenting a window only asks for it to be shown. The search depends on what is shown, so the
  // loop turns until a button in each window is mapped.
  ASSERT_TRUE(pump_until([&] { return confirm.get_mapped() && by_children.get_mapped(); }));

  const auto found = button_candidates(widget_shown(), "Force stop", &main_window);
  // The dialog's button leads although the main window was presented first. The two labels inside
  // by_children are joined with a space to match "Force stop".
  EXPECT_EQ(found, (std::vector<Gtk::Widget*>{&confirm, &labelled, &by_children}));
  // The text is compared with case, unlike the machine names in the choices above.
  EXPECT_TRUE(button_candidates(widget_shown(), "force stop", &main_window).empty());
  dialog.close();
  main_window.close();
}

TEST(ExerciseRunner, AnActionWaitsForTheControlItNeeds) {
  // A page that builds its controls late, as the Hardware tab does once the
  // configuration and the QEMU capabilities are in: the button comes after the
  // fixed pause an action is followed by.
  gtk_init();
  Gtk::init_gtkmm_internals();
  Gtk::Window window;
  Gtk::Box box(Gtk::Orientation::VERTICAL);
  window.set_child(box);
  window.present();
  Gtk::Button late("Late");
  bool pressed = false, ended = false;
  late.signal_clicked().connect([&] { pressed = true; });
  // Removed with the test should it end first.
  struct Arrival {
    Gtk::Box* box;
    Gtk::Button* button;
    guint source = 0;
    // A timeout still pending holds a pointer to this object and, through it, to the box and the
    // button. Declared after both, arrival is destroyed before them, so the source is gone while
    // they still exist.
    ~Arrival() {
      if (source) g_source_remove(source);
    }
  } arrival{&box, &late};
  arrival.source = g_timeout_add_seconds(
      3,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Arrival*>(data);
        a->box->append(*a->button);
        // GLib drops the source on G_SOURCE_REMOVE, so the id is cleared first; otherwise the
        // destructor would remove a source that no longer exists.
        a->source = 0;
        return G_SOURCE_REMOVE;
      },
      &arrival);

  // The test keeps its own share of the script, so the failure count can still be read after the
  // last step has run.
  auto script = std::make_shared<ExerciseScript>();
  script->steps = {
      {"press Late",
       [](bool last_try) {
         // Returning false asks for another try, which covers the seconds before the button
         // arrives. The last try returns true in any case, so the script goes on to the check that
         // follows.
         if (!last_try) return click_button("Late", false);
         find_button("Late");
         return true;
       },
       {}, 0},
      {"it was pressed", {}, [&] { return pressed; }, 10},
      {"the end",
       [&](bool) {
         // The closing step only raises the flag that the wait below watches, so it tells that the
         // script ended, not that it passed.
         ended = true;
         return true;
       },
       {}, 0},
  };
  run_exercise_step(script, 0, 0);
  // The script ends within its own limits (about 25 s), so none of its steps outlives the test.
  ASSERT_TRUE(pump_until([&] { return ended; }, std::chrono::seconds(120)));
  // The flag is set by the button's own clicked signal, which proves a real press. The zero count
  // below shows that the tries made before the button existed were not counted as failures.
  EXPECT_TRUE(pressed);
  EXPECT_EQ(script->failures, 0);
  window.close();
}

}  // namespace
}  // namespace cv
