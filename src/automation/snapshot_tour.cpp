/*
 * Takes PNG pictures of the application's pages and windows, once in the light scheme and once in
 * the dark. run_snapshot_tour waits for the machine list, chooses machines and builds one list of
 * shots that both passes share. take_snapshot_shot works through the list by index, and
 * finish_pass goes on to the Jobs list, the settings window and the About window. Each stage
 * starts the next from a timer or a capture's callback, so the order lives in that chain, and a
 * stage that fails to call on would leave the run hanging. end_pass starts the dark pass or quits.
 */
#include "automation/snapshot_tour.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <gtkmm.h>

#include "automation/automation.hpp"
#include "automation/automation_output.hpp"
#include "automation/console_script.hpp"
#include "automation/save_widget_png.hpp"
#include "automation/timeout.hpp"
#include "engine/records/vm_summary.hpp"
#include "format/machine_state.hpp"
#include "shell/app_state.hpp"
#include "shell/router.hpp"
#include "ui/about_window.hpp"
#include "ui/adw.hpp"

namespace cv {

namespace {

// `wanted` must already be lower-cased, as wanted_machine_from_env returns it; only the name is
// lowered here. rfind with position 0 tests the start alone and does not search further.
bool name_starts_with(const VmSummary& vm, const std::string& wanted) {
  return lower_text(vm.name).rfind(wanted, 0) == 0;
}

// For example "vm-console" in the dark pass gives "{dir}/linux-native-vm-console-dark.png"; the
// theme in the name keeps the second pass from overwriting the first.
std::string shot_path(const std::string& dir, const std::string& name, const std::string& theme) {
  return (std::filesystem::path(dir) / ("linux-native-" + name + "-" + theme + ".png")).string();
}

SnapshotShot shot(std::string name, std::function<void()> navigate, unsigned delay_ms) {
  return {std::move(name), std::make_shared<std::function<void()>>(std::move(navigate)), delay_ms};
}

// A visible top-level window other than the main one that `is_it` accepts.
Gtk::Window* find_window(const std::function<bool(Gtk::Window&)>& is_it) {
  Gtk::Window* main_window = app()->window;
  Gtk::Window* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    Gtk::Window* w = Glib::wrap(GTK_WINDOW(l->data));
    if (w != main_window && w->get_visible() && is_it(*w)) found = w;
  }
  // Frees the list alone, not the windows. The returned pointer is borrowed, so callers look the
  // window up again after a wait instead of keeping it.
  g_list_free(windows);
  return found;
}

Gtk::Window* settings_window() {
  return find_window([](Gtk::Window& w) { return adw::is_preferences_window(w); });
}

Gtk::Window* about_window() {
  // The window is recognised by its title, so a changed title must be changed here too, or the
  // capture waits until its limit and fails the run.
  return find_window([](Gtk::Window& w) { return w.get_title() == "About Corrivan"; });
}


void end_pass(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  // The dark pass starts again at shot 0 with the same list; any theme but "light" ends the run,
  // so there are two passes.
  if (theme == "light") {
    take_snapshot_shot(dir, shots, 0, "dark");
    return;
  }
  automation_line("snapshots done");
  automation_quit();
}

// Each capture below waits, after its fixed delay, until the window it saves is on
// screen and drawn; one that never shows is reported and fails the run.
void capture_about(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  capture_when_shown(about_window, shot_path(dir, "about", theme), [dir, shots, theme] {
    // The callback also runs when the capture gave up, so there may be no window to close. Closing
    // comes before end_pass, so that the dark pass opens its own window.
    if (Gtk::Window* about = about_window()) about->close();
    end_pass(dir, shots, theme);
  });
}

void open_about(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  if (Gtk::Window* main_window = app()->window) show_about_window(*main_window);
  after_ms(1200, [dir, shots, theme] { capture_about(dir, shots, theme); });
}

void capture_settings_qemu(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  capture_when_shown(settings_window, shot_path(dir, "settings-qemu", theme), [dir, shots, theme] {
    if (Gtk::Window* settings = settings_window()) settings->close();
    open_about(dir, shots, theme);
  });
}

void capture_settings(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  capture_when_shown(settings_window, shot_path(dir, "settings", theme), [dir, shots, theme] {
    // The window is already on screen, so capture_when_shown cannot tell the old page from the new
    // one; the 1000 ms gives the switch time to finish before the next capture.
    if (Gtk::Window* settings = settings_window()) adw::preferences_window_set_visible_page_name(*settings, "qemu");
    after_ms(1000, [dir, shots, theme] { capture_settings_qemu(dir, shots, theme); });
  });
}

void open_settings(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  // Without a settings window in this build its two captures are left out.
  const std::function<void()>& open_settings_window = automation_run().open_settings_window;
  if (!open_settings_window) {
    open_about(dir, shots, theme);
    return;
  }
  open_settings_window();
  after_ms(2500, [dir, shots, theme] { capture_settings(dir, shots, theme); });
}

Gtk::Widget* jobs_popover() {
  AppStatePtr state = app();
  return state->jobs_button ? state->jobs_button->get_popover() : nullptr;
}

void capture_jobs_popover(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  capture_when_shown(jobs_popover, shot_path(dir, "jobs", theme), [dir, shots, theme] {
    // The popover is closed before the settings window opens, so it does not stay up over the main
    // window in the next pass.
    if (auto* popover = dynamic_cast<Gtk::Popover*>(jobs_popover())) popover->popdown();
    open_settings(dir, shots, theme);
  });
}

void finish_pass(const std::string& dir, const SnapshotShots& shots, const std::string& theme) {
  AppStatePtr state = app();
  show_view(*state, Route::home());
  // No jobs, or no Jobs button: no capture of its list.
  if (state->model->jobs().empty() || !state->jobs_button || !state->jobs_button->get_visible()) {
    after_ms(1500, [dir, shots, theme] { open_settings(dir, shots, theme); });
    return;
  }
  state->jobs_button->popup();
  after_ms(1500, [dir, shots, theme] { capture_jobs_popover(dir, shots, theme); });
}

}  // namespace

// Takes the list by value because it sorts it. The order is by name, and the stable sort leaves
// machines of equal name in the order given, which run_snapshot_tour fills by id.
SnapshotMachines choose_snapshot_machines(std::vector<VmSummary> vms, const std::optional<std::string>& wanted_vm,
                                          const std::optional<std::string>& wanted_stopped) {
  std::stable_sort(vms.begin(), vms.end(), [](const VmSummary& a, const VmSummary& b) { return a.name < b.name; });
  const auto live = [](const VmSummary& vm) { return vm.state.is_live(); };
  const auto first = [&vms](const std::function<bool(const VmSummary&)>& pred) -> std::optional<std::string> {
    const auto it = std::find_if(vms.begin(), vms.end(), pred);
    return it == vms.end() ? std::nullopt : std::optional<std::string>(it->id);
  };
  SnapshotMachines chosen;
  // A machine asked for by name is taken even when it is not live. Otherwise the first live one is
  // used, and with none live the first by name, so `running` is empty only for an empty list.
  if (wanted_vm) chosen.running = first([&](const VmSummary& vm) { return name_starts_with(vm, *wanted_vm); });
  if (!chosen.running) chosen.running = first(live);
  if (!chosen.running && !vms.empty()) chosen.running = vms.front().id;
  if (wanted_stopped)
    chosen.stopped = first([&](const VmSummary& vm) { return !live(vm) && name_starts_with(vm, *wanted_stopped); });
  // With a stopped, b live and c stopped and nothing asked for, running is b and stopped is a.
  // With a single stopped machine both are that machine.
  if (!chosen.stopped) chosen.stopped = first([&](const VmSummary& vm) { return !live(vm); });
  return chosen;
}

// Shots for a machine are left out when none was chosen: both machines give 18 shots, none gives
// 6.
std::vector<SnapshotShot> build_snapshot_shots(const SnapshotMachines& machines) {
  std::vector<SnapshotShot> shots;
  shots.push_back(shot("virtual-machines", [] { show_view(*app(), Route::home()); }, 1500));
  if (const auto& id = machines.running) {
    // The tab names are string literals, so the closures can keep the bare pointer. The console
    // gets 6000 ms instead of 2000 before its capture.
    for (const char* tab : {"overview", "console", "hardware", "logs", "monitor", "transfer"})
      shots.push_back(shot(std::string("vm-") + tab, [id = *id, tab] { open_vm_tab(*app(), id, tab); },
                           std::string(tab) == "console" ? 6000 : 2000));
  }
  if (const auto& id = machines.stopped) {
    shots.push_back(shot("vm-snapshots", [id = *id] { open_vm_tab(*app(), id, "snapshots"); }, 2000));
    for (const char* anchor : {"hardware", "hardware#disks", "hardware#network", "hardware#command"}) {
      std::string name = anchor;
      // The anchor goes to open_vm_tab unchanged; only the file name loses its '#', so
      // "hardware#disks" is saved as "vm-hardware-disks-stopped". The suffix keeps
      // "vm-hardware-stopped" apart from the running machine's "vm-hardware".
      std::replace(name.begin(), name.end(), '#', '-');
      shots.push_back(shot("vm-" + name + "-stopped", [id = *id, anchor] { open_vm_tab(*app(), id, anchor); }, 2500));
    }
    shots.push_back(shot("vm-overview-stopped", [id = *id] { open_vm_tab(*app(), id, "overview"); }, 2000));
  }
  shots.push_back(shot("new-templates", [] { show_view(*app(), Route::new_vm()); }, 2000));
  shots.push_back(shot("new-form", [] { show_view(*app(), Route::new_vm("linux-cloud")); }, 2000));
  shots.push_back(shot("new-review", [] { show_view(*app(), Route::new_vm("review:linux-cloud")); }, 3000));
  shots.push_back(shot("images", [] { show_view(*app(), Route::images()); }, 3000));
  shots.push_back(shot("import", [] { show_view(*app(), Route::import_page()); }, 2500));
  return shots;
}

// Accepts plain digits with at most one leading '+': "+30" gives 30, while "30s", "1.5" and "-3"
// give 0, meaning no warm-up.
std::uint64_t parse_warmup_seconds(const char* text) {
  if (!text) return 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. With value 1844674407370955161 a further
    // 5 still fits and gives the 64-bit maximum exactly; a further 6 does not, and the maximum is
    // returned.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + d;
  }
  return value;
}

std::uint32_t warmup_ms(std::uint64_t seconds) {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // max / 1000 is 4294967, so 4294967 s becomes 4294967000 ms, while 4294968 s would not fit in 32
  // bits and gives the maximum instead.
  return seconds > max / 1000 ? max : static_cast<std::uint32_t>(seconds * 1000);
}

void run_snapshot_tour(const std::string& dir, int attempt) {
  AppStatePtr state = app();
  // Waits up to 100 times 200 ms, about 20 s when started at 0. After that the tour goes on
  // without a loaded list; with no machines it still takes the general pages.
  if (attempt <= 99 && !state->model->machines_loaded()) {
    after_ms(200, [dir, attempt] { run_snapshot_tour(dir, attempt + 1); });
    return;
  }
  std::vector<VmSummary> vms;
  for (const auto& [id, vm] : state->model->machines()) vms.push_back(vm);
  const auto machines = choose_snapshot_machines(std::move(vms), wanted_machine_from_env("CORRIVAN_SNAPSHOT_VM"),
                                                 wanted_machine_from_env("CORRIVAN_SNAPSHOT_STOPPED"));
  SnapshotShots shots = std::make_shared<const std::vector<SnapshotShot>>(build_snapshot_shots(machines));
  after_ms(warmup_ms(parse_warmup_seconds(std::getenv("CORRIVAN_SNAPSHOT_WARMUP"))),
           [dir, shots] { take_snapshot_shot(dir, shots, 0, "light"); });
}

void take_snapshot_shot(const std::string& dir, const SnapshotShots& shots, std::size_t index,
                        const std::string& theme) {
  // Set on each call, before navigating, so the first dark shot is already laid out in the dark
  // scheme and finish_pass keeps the same one.
  adw::set_color_scheme(theme == "light" ? adw::ColorScheme::ForceLight : adw::ColorScheme::ForceDark);
  if (index >= shots->size()) {
    finish_pass(dir, shots, theme);
    return;
  }
  (*(*shots)[index].navigate)();
  // The delay lets the page load its content; the capture then waits for the window to be drawn.
  // The next shot starts from the capture's callback, which also runs after a failure, so one
  // missing picture does not stop the tour. The closures share the list, which keeps it alive
  // between timers.
  after_ms((*shots)[index].delay_ms, [dir, shots, index, theme] {
    capture_when_shown([]() -> Gtk::Widget* { return app()->window; }, shot_path(dir, (*shots)[index].name, theme),
                       [dir, shots, index, theme] { take_snapshot_shot(dir, shots, index + 1, theme); });
  });
}

}  // namespace cv
