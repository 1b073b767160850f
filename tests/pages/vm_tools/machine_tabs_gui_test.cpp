// The machine page's Overview, Logs and Monitor tabs in the real window, against a
// real engine running a tiny machine under QEMU (TCG): a multiboot kernel writes
// to its serial port, and its network card forwards SSH and Remote Desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "format/sizes.hpp"
#include "history/usage_history.hpp"
#include "pages/app_harness.hpp"
#include "pages/vm_tools/logs_tab.hpp"
#include "pages/vm_tools/ports_card.hpp"
#include "shell/launchers.hpp"
#include "shell/machine_lookup.hpp"
#include "shell/router.hpp"
#include "tab_test_support.hpp"
#include "ui/page_scaffold.hpp"

namespace cvtest {
namespace {

// The live summary's forward to `guest_port`, once QEMU reported its port.
std::optional<cv::RuntimeForward> live_forward(std::int64_t guest_port) {
  auto vm = cv::find_machine(*cv::app()->model, kRunner);
  if (!vm || !vm->forwards) return std::nullopt;
  for (const auto& f : *vm->forwards)
    if (f.guest_port == guest_port && f.host_port > 0) return f;
  return std::nullopt;
}

class MachineTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness().ready()) << harness_report();
    ASSERT_TRUE(ensure_state(kRunner, "running")) << harness().engine().log();
  }
  void TearDown() override { show_dark(false); }
};

TEST_F(MachineTabs, OverviewFactsAndChartsFillFromUsageEvents) {
  cv::open_vm_tab(*cv::app(), kRunner, "overview");
  const std::int64_t pid = cv::find_machine(*cv::app()->model, kRunner)->pid.value_or(0);
  ASSERT_GT(pid, 0);
  // The facts follow the engine's summaries: the chip, the process id, a reading.
  ASSERT_TRUE(pump_until([&] {
    return shows_label(content(), "TCG") && shows_label(content(), std::to_string(pid)) &&
           fact_value("CPU") != "\u2014" && fact_value("Resident memory") != "\u2014";
  }, 60s)) << fact_value("CPU") << " / " << fact_value("Resident memory");
  EXPECT_TRUE(std::regex_match(fact_value("CPU"), std::regex("[0-9]+ %"))) << fact_value("CPU");
  EXPECT_EQ(fact_value("Memory"), "64 MiB");
  EXPECT_EQ(fact_value("vCPUs"), "1");
  // Later summaries change the facts' texts in place: the cells stay, so a keyboard
  // user's focus and a screen reader's place outlast the once-a-second readings.
  Gtk::Widget* uptime_cell = fact_box("Uptime");
  Gtk::Widget* uptime_value = uptime_cell ? uptime_cell->get_first_child()->get_next_sibling() : nullptr;
  ASSERT_NE(uptime_value, nullptr);
  const std::string uptime = fact_value("Uptime");
  ASSERT_TRUE(pump_until([&] { return fact_value("Uptime") != uptime; }, 30s)) << uptime;
  ASSERT_EQ(fact_box("Uptime"), uptime_cell) << uptime << " -> " << fact_value("Uptime");
  EXPECT_EQ(uptime_cell->get_first_child()->get_next_sibling(), uptime_value);
  // The notes come with the configuration, which may land after the summary's facts.
  EXPECT_TRUE(pump_until([] { return shows_label(content(), "Test box for the machine tabs."); }, 30s));

  // Both charts are shown, with the memory scale of a 64 MiB machine; once two
  // samples are in the history the line is drawn.
  auto charts = chart_areas(content());
  ASSERT_EQ(charts.size(), 2u);
  for (const char* scale : {"100 %", "50 %", "64 MiB", "32 MiB", "0 MiB"})
    EXPECT_TRUE(shows_label(content(), scale)) << scale;
  ASSERT_TRUE(pump_until([&] {
    return cv::history_samples(kRunner).size() >= 3 && accent_pixels(*charts[0]) > 20 &&
           accent_pixels(*charts[1]) > 20;
  }, 60s)) << "samples " << cv::history_samples(kRunner).size() << ", cpu pixels " << accent_pixels(*charts[0]);

  // The ports card lists the forwards QEMU bound, with ready-made commands.
  std::optional<cv::RuntimeForward> ssh, rdp;
  ASSERT_TRUE(pump_until([&] { return (ssh = live_forward(22)) && (rdp = live_forward(3389)); }, 30s));
  const std::string ssh_address = "127.0.0.1:" + std::to_string(ssh->host_port);
  const std::string rdp_address = "127.0.0.1:" + std::to_string(rdp->host_port);
  ASSERT_TRUE(pump_until([&] { return shows_label(content(), ssh_address + " \u2192 22 (SSH)"); }));
  EXPECT_TRUE(shows_label(content(), rdp_address + " \u2192 3389 (RDP)"));
  EXPECT_TRUE(shows_label(content(), "ssh -p " + std::to_string(ssh->host_port) + " ada@127.0.0.1"));
  EXPECT_TRUE(shows_label(content(), "xfreerdp /v:" + rdp_address));

  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "tab-overview-dark" : "tab-overview-light").empty());
  }

  // Behind another tab the Overview lets the summaries pass; shown again, it
  // shows the latest at once, not the one it had when it was left.
  const auto uptime_now = [] { return cv::find_machine(*cv::app()->model, kRunner)->uptime_s.value_or(0); };
  cv::open_vm_tab(*cv::app(), kRunner, "logs");
  ASSERT_TRUE(pump_until([] { return cv::current_route(*cv::app()).tab == "logs"; }));
  const std::int64_t left_at = uptime_now();
  ASSERT_TRUE(pump_until([&] { return uptime_now() >= left_at + 2; }, 30s));
  cv::open_vm_tab(*cv::app(), kRunner, "overview");
  ASSERT_TRUE(pump_until([] { return cv::current_route(*cv::app()).tab == "overview" && fact_box("Uptime"); }));
  EXPECT_EQ(fact_value("Uptime"), cv::format_duration(uptime_now()));
}

TEST_F(MachineTabs, StoppedOverviewShowsPlaceholdersAndTheConfiguredForwards) {
  cv::open_vm_tab(*cv::app(), kRunner, "overview");
  ASSERT_TRUE(pump_until([] { return shows_label(content(), "TCG"); }, 30s));
  cv::spawn_power_action(*cv::app(), kRunner, "stop");
  ASSERT_TRUE(pump_until([] { return vm_state(kRunner) == "stopped"; }, 60s));
  // The same tab follows: dashes, the placeholders, and the forwards set up.
  ASSERT_TRUE(pump_until([] {
    return shows_label(content(), "Start the virtual machine to see live use.") &&
           fact_value("PID") == "\u2014" && fact_value("Uptime") == "\u2014";
  }, 30s));
  EXPECT_TRUE(shows_label(content(), "CPU"));
  EXPECT_TRUE(shows_label(content(), "Memory"));
  EXPECT_TRUE(shows_label(content(),
                          "2 forwards set up (SSH \u2192 22, RDP \u2192 3389). Ports on this computer are picked when "
                          "it starts."));
  EXPECT_EQ(fact_value("Accelerator"), "TCG");  // from the configuration's explicit list
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_FALSE(save_screenshot(harness().window(), "tab-overview-stopped").empty());
}

TEST_F(MachineTabs, EditOnThePortsCardOpensHardware) {
  cv::open_vm_tab(*cv::app(), kRunner, "overview");
  Gtk::Button* edit = nullptr;
  ASSERT_TRUE(pump_until([&] { return (edit = find_button(content(), "Edit")) != nullptr; }));
  click(edit);
  EXPECT_TRUE(pump_until([] { return cv::current_route(*cv::app()).tab == "hardware"; }));
}

TEST_F(MachineTabs, RemoteDesktopOpensWithTheClientOrTheDesktopsHandler) {
  const fs::path bin = harness().root().path / "fake-bin";
  const fs::path records = harness().root().path / "records";
  fs::create_directories(bin);
  fs::create_directories(records);
  std::optional<PathPrefix> fakes(std::in_place, bin);
  ASSERT_EQ(g_app_info_get_default_for_uri_scheme("rdp"), nullptr) << "this computer has an rdp handler";

  std::optional<cv::RuntimeForward> rdp;
  ASSERT_TRUE(pump_until([&] { return (rdp = live_forward(3389)).has_value(); }, 30s));
  const std::string address = "127.0.0.1:" + std::to_string(rdp->host_port);
  // Each launch is checked on a fresh page, whose card looks for launchers anew.
  auto open_and_click = [&] {
    cv::open_vm_tab(*cv::app(), kRunner, "overview");
    Gtk::Button* open = nullptr;
    if (!pump_until([&] { return (open = find_button(content(), "Open Remote Desktop")) != nullptr; })) return false;
    if (!open->get_sensitive()) return false;
    click(open);
    return true;
  };

  // Only xfreerdp: it gets the address in /v:.
  write_recorder(bin / "xfreerdp", records / "xfreerdp");
  ASSERT_TRUE(open_and_click());
  ASSERT_TRUE(pump_until([&] { return fs::exists(records / "xfreerdp"); })) << "xfreerdp was not started";
  EXPECT_EQ(read_text_file(records / "xfreerdp"), "/v:" + address + "\n");

  // remmina is looked for first.
  write_recorder(bin / "remmina", records / "remmina");
  ASSERT_TRUE(open_and_click());
  ASSERT_TRUE(pump_until([&] { return fs::exists(records / "remmina"); })) << "remmina was not started";
  EXPECT_EQ(read_text_file(records / "remmina"), "-c\nrdp://" + address + "\n");

  // A default handler for rdp:// addresses wins over both.
  write_recorder(bin / "rdp-handler", records / "handler");
  const fs::path desktop = harness().root().data_home() / "applications" / "cv-rdp-recorder.desktop";
  std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nName=RDP recorder\nExec=" << (bin / "rdp-handler").string()
                         << " %u\nMimeType=x-scheme-handler/rdp;\nNoDisplay=true\n";
  const fs::path mimeapps = harness().root().config_home() / "mimeapps.list";
  std::ofstream(mimeapps) << "[Default Applications]\nx-scheme-handler/rdp=cv-rdp-recorder.desktop\n";
  ASSERT_TRUE(pump_until([] { return has_rdp_handler(); }, 30s)) << "the handler was not picked up";
  ASSERT_TRUE(open_and_click());
  ASSERT_TRUE(pump_until([&] { return fs::exists(records / "handler"); })) << "the handler was not started";
  EXPECT_EQ(read_text_file(records / "handler"), "rdp://" + address + "\n");
  EXPECT_TRUE(message_dialogs().empty());
  EXPECT_TRUE(fs::exists(records / "remmina"));

  // Without either there is no button, but the command stays.
  fs::remove(desktop);
  fs::remove(mimeapps);
  ASSERT_TRUE(pump_until([] { return !has_rdp_handler(); }, 30s));
  fakes.reset();
  cv::open_vm_tab(*cv::app(), kRunner, "overview");
  ASSERT_TRUE(pump_until([&] { return shows_label(content(), "xfreerdp /v:" + address); }));
  EXPECT_EQ(find_button(content(), "Open Remote Desktop"), nullptr);
}

TEST_F(MachineTabs, RemoteDesktopWaitsForARunningMachine) {
  const fs::path bin = harness().root().path / "fake-bin-2";
  fs::create_directories(bin);
  write_recorder(bin / "xfreerdp", harness().root().path / "unused");
  const PathPrefix fakes(bin);  // every rebuild of the card looks for the client again
  cv::open_vm_tab(*cv::app(), kRunner, "overview");
  Gtk::Button* open = nullptr;
  ASSERT_TRUE(pump_until([&] { return (open = find_button(content(), "Open Remote Desktop")) != nullptr; }, 30s));
  EXPECT_TRUE(open->get_sensitive());
  cv::spawn_power_action(*cv::app(), kRunner, "pause");
  // Pausing rebuilds the card: the new button waits for the machine.
  ASSERT_TRUE(pump_until([&] {
    open = find_button(content(), "Open Remote Desktop");
    return open && !open->get_sensitive();
  }, 30s));
  EXPECT_EQ(std::string(open->get_tooltip_text()), "Start the virtual machine first");
  cv::spawn_power_action(*cv::app(), kRunner, "resume");
  EXPECT_TRUE(pump_until([&] {
    open = find_button(content(), "Open Remote Desktop");
    return open && open->get_sensitive();
  }, 30s));
}

TEST_F(MachineTabs, LogsShowQemusLogAndTheSerialOutputAndFollowNewLines) {
  cv::open_vm_tab(*cv::app(), kRunner, "logs");
  Gtk::TextView* view = nullptr;
  ASSERT_TRUE(pump_until([&] {
    view = log_view(content());
    return view && cv::text_view_text(*view).find("corrivan: starting ") != std::string::npos;
  }, 30s)) << (view ? cv::text_view_text(*view) : "no view");

  click_toggle(content(), "Serial console");
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*view) == "hello from the guest\nsecond line"; }, 30s))
      << cv::text_view_text(*view);
  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "tab-logs-dark" : "tab-logs-light").empty());
  }

  // Back on the QEMU log, stopping the machine adds the engine's line about it.
  // The tab is kept across the stop, and only the new line is added: a mark at the
  // end of the first line stays where it was.
  click_toggle(content(), "QEMU log");
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*view).find("corrivan: starting ") == 0 ||
                                      cv::text_view_text(*view).find(" corrivan: starting ") != std::string::npos; },
                         30s));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view->gobj());
  GtkTextIter first_end;
  gtk_text_buffer_get_iter_at_line(buffer, &first_end, 0);
  gtk_text_iter_forward_to_line_end(&first_end);
  const int first_end_offset = gtk_text_iter_get_offset(&first_end);
  GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &first_end, TRUE);
  cv::spawn_power_action(*cv::app(), kRunner, "stop");
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*view).find("QEMU ended") != std::string::npos; }, 60s))
      << cv::text_view_text(*view);
  EXPECT_EQ(log_view(content()), view) << "the Logs tab was rebuilt";
  GtkTextIter at_mark;
  gtk_text_buffer_get_iter_at_mark(buffer, &at_mark, mark);
  EXPECT_EQ(gtk_text_iter_get_offset(&at_mark), first_end_offset);
  gtk_text_buffer_delete_mark(buffer, mark);
}

// The view shows the start of its lines and the newest line in full, the
// vertical position at its end: what the tab is opened on, each time its text changes.
std::string scroll_report(Gtk::TextView& view) {
  GtkAdjustment* h = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view.gobj()));
  GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view.gobj()));
  if (!h || !v) return "no adjustments";
  GdkRectangle visible;
  gtk_text_view_get_visible_rect(view.gobj(), &visible);
  GtkTextIter last;
  gtk_text_buffer_get_end_iter(gtk_text_view_get_buffer(view.gobj()), &last);
  int line_y = 0, line_height = 0;
  gtk_text_view_get_line_yrange(view.gobj(), &last, &line_y, &line_height);
  const double v_end = gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v);
  std::string report;
  if (gtk_adjustment_get_value(h) != gtk_adjustment_get_lower(h))
    report += "scrolled sideways by " + std::to_string(gtk_adjustment_get_value(h)) + "; ";
  if (gtk_adjustment_get_value(v) != v_end)
    report += "vertically at " + std::to_string(gtk_adjustment_get_value(v)) + " of " + std::to_string(v_end) + "; ";
  if (line_y < visible.y || line_y + line_height > visible.y + visible.height)
    report += "newest line at " + std::to_string(line_y) + "+" + std::to_string(line_height) + " outside " +
              std::to_string(visible.y) + "+" + std::to_string(visible.height) + "; ";
  return report;
}

bool settles_at_newest_line(Gtk::TextView& view) {
  if (!pump_until([&] { return scroll_report(view).empty(); }, 10s)) return false;
  // Held there once the layout has caught up with the whole text.
  return wait_frames(view, 5) && scroll_report(view).empty();
}

TEST_F(MachineTabs, LogsOpenOnTheNewestLineAndTheSerialConsoleReadsAsText) {
  ASSERT_TRUE(ensure_state(kChatty, "running")) << harness().engine().log();
  cv::open_vm_tab(*cv::app(), kChatty, "logs");
  Gtk::TextView* view = nullptr;
  // The QEMU log's first line is QEMU's whole command line, wider than the view.
  ASSERT_TRUE(pump_until([&] {
    view = log_view(content());
    return view && cv::text_view_text(*view).find("corrivan: starting ") != std::string::npos;
  }, 30s)) << (view ? cv::text_view_text(*view) : "no view");
  EXPECT_TRUE(settles_at_newest_line(*view)) << scroll_report(*view);

  // The guest's screen control sequences are gone from its serial console.
  const std::vector<std::string> lines = chatty_serial_lines();
  std::string want;
  for (const auto& line : lines) want += (want.empty() ? "" : "\n") + line;
  click_toggle(content(), "Serial console");
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*view) == want; }, 30s)) << cv::text_view_text(*view);
  EXPECT_TRUE(settles_at_newest_line(*view)) << scroll_report(*view);
  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "tab-logs-serial-dark" : "tab-logs-serial-light").empty());
  }
  EXPECT_TRUE(ensure_state(kChatty, "stopped"));
}

TEST_F(MachineTabs, LogsFetchOnlyWhileShown) {
  cv::open_vm_tab(*cv::app(), kRunner, "logs");
  ASSERT_TRUE(pump_until([] { return log_view(content()) != nullptr; }));
  const std::string request = "GET /api/vms/runner/log";
  ASSERT_TRUE(pump_until([&] { return count_in(harness().engine().log(), request) >= 2; }, 30s));  // first + a tick
  // On another tab no tick asks for anything.
  click_tab(content(), "Monitor");
  pump_until([] { return false; }, 2s);  // a request sent before the switch ends meanwhile
  const std::size_t before = count_in(harness().engine().log(), request);
  pump_until([] { return false; }, 4500ms);  // two ticks' time
  EXPECT_EQ(count_in(harness().engine().log(), request), before);
  // Shown again, the next tick refreshes it.
  click_tab(content(), "Logs");
  EXPECT_TRUE(pump_until([&] { return count_in(harness().engine().log(), request) > before; }, 10s));
}

TEST_F(MachineTabs, ALogRefreshNeverOverlapsAnotherAndAChangedChoiceWins) {
  const std::string log_request = "GET /api/vms/runner/log", serial_request = "GET /api/vms/runner/serial";
  ASSERT_TRUE(pump_until([] { return harness().engine().get("api/vms/runner/serial").json()["lines"].size() >= 2; },
                         30s));  // the guest has written its lines
  auto tab = std::make_shared<cv::LogsTab>(
      cv::LogsTab{kRunner, "log", cv::LineText(cv::readonly_text_view()), false, cv::app()->model});
  Gtk::Window window;
  window.set_child(*tab->text.area().scrolled);
  window.present();
  const std::size_t logs_before = count_in(harness().engine().log(), log_request);
  const std::size_t serial_before = count_in(harness().engine().log(), serial_request);
  // Ticks and toggles while a request runs start nothing of their own...
  cv::fetch_log_tail(tab);
  EXPECT_TRUE(tab->fetching);
  cv::fetch_log_tail(tab);
  tab->kind = "serial";  // ...but the choice changed: the log's reply is dropped for the serial text.
  cv::fetch_log_tail(tab);
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*tab->text.area().view) == "hello from the guest\nsecond line"; },
                         30s))
      << cv::text_view_text(*tab->text.area().view);
  EXPECT_FALSE(tab->fetching);
  EXPECT_EQ(count_in(harness().engine().log(), log_request), logs_before + 1);
  EXPECT_EQ(count_in(harness().engine().log(), serial_request), serial_before + 1);
  window.destroy();
}

TEST_F(MachineTabs, MonitorAnswersAndRemembersCommands) {
  cv::open_vm_tab(*cv::app(), kRunner, "monitor");
  Gtk::Entry* entry = nullptr;
  ASSERT_TRUE(pump_until([&] { return (entry = monitor_entry(content())) != nullptr; }, 30s));
  Gtk::TextView* view = log_view(content());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(cv::text_view_text(*view), "Type a command below, for example: info status");
  EXPECT_TRUE(view->has_css_class("dim-label"));

  send_command(*entry, "  info status  ");
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*view) == "(qemu) info status\nVM status: running\n"; }, 30s))
      << cv::text_view_text(*view);
  EXPECT_FALSE(view->has_css_class("dim-label"));
  EXPECT_EQ(std::string(entry->get_text()), "");

  // A word the engine refuses: its message takes the output's place.
  send_command(*entry, "migrate tcp:1.2.3.4:5");
  ASSERT_TRUE(pump_until([&] { return cv::text_view_text(*view).find("(qemu) migrate tcp:1.2.3.4:5\nCorrivan doesn't pass") !=
                                      std::string::npos; }, 30s))
      << cv::text_view_text(*view);
  // Blank input sends nothing and stays.
  entry->set_text("   ");
  g_signal_emit_by_name(entry->gobj(), "activate");
  EXPECT_EQ(std::string(entry->get_text()), "   ");

  // Up brings the commands back, newest first, stopping at the oldest; other keys pass.
  entry->set_text("");
  EXPECT_TRUE(press_key(*entry, GDK_KEY_Up));
  EXPECT_EQ(std::string(entry->get_text()), "migrate tcp:1.2.3.4:5");
  EXPECT_TRUE(press_key(*entry, GDK_KEY_Up));
  EXPECT_EQ(std::string(entry->get_text()), "info status");
  EXPECT_TRUE(press_key(*entry, GDK_KEY_Up));
  EXPECT_EQ(std::string(entry->get_text()), "info status");
  EXPECT_FALSE(press_key(*entry, GDK_KEY_Down));

  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "tab-monitor-dark" : "tab-monitor-light").empty());
  }

  // Stopped, the tab explains instead.
  cv::spawn_power_action(*cv::app(), kRunner, "stop");
  ASSERT_TRUE(pump_until([] { return vm_state(kRunner) == "stopped"; }, 60s));
  EXPECT_TRUE(pump_until([] {
    return find_first(content(), [](Gtk::Widget& w) {
             auto* l = dynamic_cast<Gtk::Label*>(&w);
             return l && l->get_mapped() && std::string(l->get_text()).find("Start the virtual machine to use the monitor.") == 0;
           }) != nullptr;
  }, 30s));
}

}  // namespace
}  // namespace cvtest
