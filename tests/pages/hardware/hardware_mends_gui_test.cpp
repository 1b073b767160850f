// The Hardware tab's safe forms: requests made without an engine say so, the
// capabilities follow a change of QEMU build, only the newest preview shows, a
// file name that is not UTF-8 is refused, a forward list that was not stored
// starts again from the configuration, replies to a tab that is gone touch
// none of its widgets, a tab opened before the library came is built once it
// comes, and capabilities fetched once serve the tabs that follow.
#include "pages/hardware/hardware_gui.hpp"

#include <gtkmm/entrycompletion.h>

#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "pages/hardware/hardware_view.hpp"
#include "ui/handlers.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// Runs `body` while the application holds no engine client; the client comes back
// however `body` ends, so a failed lookup in it fails only this test.
void without_engine(const std::function<void()>& body) {
  struct Restore {
    cv::AppStatePtr state = cv::app();
    std::optional<cv::EngineClient> client = state->model->engine();
    ~Restore() { state->model->set_engine(std::move(client)); }
  } restore;
  restore.state->model->set_engine(std::nullopt);
  body();
}

class HardwareMends : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hardware_harness().ready()) << hardware_harness().engine().log(); }
};

TEST_F(HardwareMends, RequestsWithoutAnEngineSayWhy) {
  ASSERT_TRUE(open_hardware("hw"));
  const json before = stored_config("hw");
  const struct {
    const char* name;
    std::function<void()> act;
    const char* heading;
  } cases[] = {
      {"a save", [] { control_in<Gtk::Switch>(row_in(section("Boot and clock"), "Boot menu"))->set_active(true); },
       "That change wasn't saved"},
      {"a disk", [] { click(open_add_disk_form()); }, "Corrivan couldn't do that"},
      {"a disc",
       [] { commit_entry(control_in<Gtk::Entry>(row_in(expander("CD-ROMs", "Installer"), "Disc")), "/isos/x.iso"); },
       "Corrivan couldn't do that"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hardware_root()->get_vadjustment()->set_value(300);
    without_engine(c.act);
    EXPECT_EQ(notice_texts(), (std::vector<std::string>{c.heading, cv::kNoEngineText}));
    EXPECT_EQ(hardware_root()->get_vadjustment()->get_value(), 0);
    close_notice();
  }
  // Deleting: the window closes and the tab says why.
  without_engine([] {
    click(find_button(hardware_root(), "Delete virtual machine…"));
    GtkWidget* dialog = nullptr;
    pump_until([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next)
        if (gtk_window_get_title(GTK_WINDOW(l->data)) == std::string("Delete Bob's box?")) dialog = GTK_WIDGET(l->data);
      g_list_free(tops);
      return dialog != nullptr;
    });
    ASSERT_NE(dialog, nullptr);
    click(find_button(*Glib::wrap(GTK_WINDOW(dialog)), "Delete"));
  });
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"Corrivan couldn't delete it", cv::kNoEngineText}));
  close_notice();
  EXPECT_TRUE(pump_until([] { return queue_idle("hw"); }));
  EXPECT_EQ(stored_config("hw"), before) << "nothing was sent";
}

TEST_F(HardwareMends, AChangeOfQemuBuildBringsThatBuildsCapabilities) {
  // A build this computer lacks: the machine runs on the default one, and the
  // tab offers that build's processor models.
  ASSERT_TRUE(open_hardware("hw-odd"));
  // Offered once the user types there (the section is built again when they arrive).
  EXPECT_TRUE(pump_until([] {
    auto entry = control_in<Gtk::Entry>(row_in(section("CPU"), "Model"));
    if (!entry) return false;
    entry->set_text(entry->get_text() == "m" ? "ma" : "m");
    return entry->get_completion() != nullptr;
  }, 120s)) << "the default build's processor models are offered";

  // An i386 machine runs on either build; the x86-64 one, the default, describes UEFI firmware.
  const std::string id = "hw-x86";
  ASSERT_TRUE(open_hardware(id));
  auto code_placeholder = [] {
    auto entry = control_in<Gtk::Entry>(row_in(section("Firmware and TPM"), "Code image"));
    return entry ? std::string(entry->get_placeholder_text()) : std::string();
  };
  EXPECT_TRUE(pump_until([&] { return code_placeholder().rfind("Auto: OVMF", 0) == 0; }, 120s)) << code_placeholder();
  // Choosing the i386 build brings its capabilities, which list no firmware.
  const json host = hardware_harness().engine().get("api/host").json();
  std::string i386_label;
  for (const auto& b : host.at("installs"))
    if (b.value("id", "") == "sys-i386") i386_label = b.value("label", "") + " \u00b7 " + b.value("version", "");
  ASSERT_FALSE(i386_label.empty()) << host.dump();
  ASSERT_TRUE(choose(row_in(section("General"), "QEMU"), i386_label));
  ASSERT_TRUE(wait_stored(id, [&](const json& c) { return c.value("qemu_install", "") == "sys-i386"; }));
  EXPECT_TRUE(pump_until([&] { return code_placeholder() == "Automatic"; }, 120s)) << code_placeholder();
}

TEST_F(HardwareMends, OnlyTheNewestPreviewIsShown) {
  auto summary = [] {
    const auto& vms = cv::app()->model->machines();
    return vms.at("hw");
  }();
  auto view = cv::build_hardware_page(cv::page_context(*cv::app()), summary, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return view->queue->idle() && view->sections.count("command"); }, 30s));
  // The first preview's outcome, whatever it was.
  ASSERT_TRUE(pump_until([&] {
    return !view->command_label->get_text().empty() || view->command_messages->get_first_child();
  }, 30s));
  const std::string shown = view->command_label->get_text();
  const std::uint64_t newest = view->preview_serial;
  // An older request's reply, arriving last, is dropped; so is its error.
  cv::show_command_preview(*view, newest - 1, json{{"program", "old"}, {"args", json::array()}});
  cv::show_command_preview(*view, newest - 1, cv::make_error(cv::EngineError{"old failure", {}, 400}));
  EXPECT_EQ(std::string(view->command_label->get_text()), shown);
  cv::show_command_preview(*view, newest, json{{"program", "qemu"}, {"args", {"-m", "64"}}});
  EXPECT_EQ(std::string(view->command_label->get_text()), "qemu\n  -m 64");
  EXPECT_EQ(view->command_text, "qemu -m 64");

  // Asks made while a preview is on its way become one request with the
  // configuration of its turn: the tab ends showing the last one.
  for (const std::int64_t memory : {96, 112, 80}) {
    view->config["memory_mib"] = memory;
    cv::spawn_command_preview(*view);
  }
  EXPECT_TRUE(view->preview_again);
  ASSERT_TRUE(pump_until([&] { return !view->preview_in_flight; }, 30s));
  EXPECT_NE(view->command_text.find(" -m 80 "), std::string::npos) << view->command_text;
  EXPECT_EQ(view->command_text.find(" -m 96 "), std::string::npos) << view->command_text;
  cv::HardwareTabHandle release{view};
}

TEST_F(HardwareMends, AFileNameThatIsNotUtf8IsRefused) {
  auto summary = [] {
    const auto& vms = cv::app()->model->machines();
    return vms.at("hw");
  }();
  auto view = cv::build_hardware_page(cv::page_context(*cv::app()), summary, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return view->queue->idle() && view->sections.count("disk0"); }, 30s));
  Gtk::Window window;
  window.set_child(*view->root);
  window.present();
  auto file = control_in<Gtk::Entry>(row_in(view->sections.at("disk0").get(), "File"));
  ASSERT_NE(file, nullptr);
  const std::string shown = file->get_text();
  auto committed = std::make_shared<std::string>(shown);
  std::optional<std::string> sent;
  const cv::FileTarget target = [&](cv::HardwareView&, std::optional<std::string> path) { sent = path.value_or(""); };

  cv::on_file_chosen(*file, view, committed, target, Gio::File::create_for_path("/tmp/disk-\xff\xfe.qcow2"));
  EXPECT_FALSE(sent);
  EXPECT_EQ(std::string(file->get_text()), shown);
  EXPECT_EQ(*committed, shown);
  EXPECT_TRUE(shows_label(*view->notice_box, cv::kNotUtf8FileName));

  cv::on_file_chosen(*file, view, committed, target, Gio::File::create_for_path("/tmp/good.qcow2"));
  EXPECT_EQ(sent, "/tmp/good.qcow2");
  EXPECT_EQ(file->get_text(), "/tmp/good.qcow2");
  window.unset_child();
  cv::HardwareTabHandle release{view};
}

TEST_F(HardwareMends, AForwardListThatWasNotStoredStartsAgainFromTheConfiguration) {
  ASSERT_TRUE(open_hardware("hw-odd"));
  auto card = expander("Network", "Network card");
  // A forward without an address shows the loopback one and counts it as
  // committed: leaving the entry untouched sends nothing.
  auto address = forward_cell<Gtk::Entry>(card, 2, 0);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->get_text(), "127.0.0.1");
  commit_entry(address, "127.0.0.1");
  EXPECT_TRUE(queue_idle("hw-odd"));
  without_engine([&] { click(find_button(*card, "+ SSH (22)")); });
  EXPECT_EQ(notice_texts(), (std::vector<std::string>{"That change wasn't saved", cv::kNoEngineText}));
  // The grid shows the one stored forward, and the next change edits that one.
  EXPECT_EQ(forward_cell<Gtk::Entry>(card, 0, 1), nullptr);
  commit_entry(forward_cell<Gtk::Entry>(card, 0, 0), "Shell");
  EXPECT_TRUE(wait_stored("hw-odd", [](const json& c) {
    const json& f = c.at("nics").at(0).at("forwards");
    return f.size() == 1 && f.at(0).value("label", "") == "Shell";
  })) << stored_config("hw-odd").dump();
}

TEST_F(HardwareMends, ASaveStillLandsAfterTheTabIsGone) {
  ASSERT_TRUE(open_hardware("hw-odd"));
  control_in<Gtk::Switch>(row_in(section("Boot and clock"), "Boot menu"))->set_active(true);
  // Gone before the reply: the library replaces the machine page at once.
  cv::show_view(*cv::app(), cv::Route::home());
  EXPECT_TRUE(wait_stored("hw-odd", [](const json& c) { return c.contains("boot") && c.at("boot").value("menu", false); }));
  EXPECT_EQ(hardware_root(), nullptr);
}

// As at a start-up that restores a machine's tab: the page is built while the
// library is on its way (not loaded at all, or only its first machines), and
// the tab fills in when the machine comes.
TEST_F(HardwareMends, ATabOpenedBeforeItsMachineCameIsBuiltWhenItComes) {
  auto state = cv::app();
  for (const bool partly_loaded : {false, true}) {
    SCOPED_TRACE(partly_loaded ? "partly loaded" : "not loaded");
    cv::show_view(*state, cv::Route::home());
    std::map<std::string, cv::VmSummary> held = state->model->machines();
    const bool loaded = state->model->machines_loaded();
    state->model->replace_machines({});
    state->model->set_machines_loaded(partly_loaded);
    cv::open_vm_tab(*state, "hw", "hardware");
    EXPECT_EQ(shows_label(*state->content_box, "This virtual machine isn't in the library any more."), partly_loaded);
    state->model->replace_machines(std::move(held));
    state->model->set_machines_loaded(loaded);
    cv::refresh_current_page(*state);
    EXPECT_TRUE(scroll_through_tab());
    EXPECT_FALSE(shows_label(*state->content_box, "This virtual machine isn't in the library any more."));
    gchar* title = nullptr;
    g_object_get(state->page_title->gobj(), "title", &title, nullptr);
    EXPECT_STREQ(title, "Bob's box");
    g_free(title);
  }
}

// The host facts come with the machine list, which may be later than the tab:
// the QEMU builds it offers follow them when they come.
TEST_F(HardwareMends, TheBuildsOfferedFollowHostFactsThatCameLater) {
  auto state = cv::app();
  const cv::JsonValuePtr host = state->model->host();
  ASSERT_TRUE(host && host->is_object());
  const auto qemu_labels = [] {
    auto row = row_in(section("General"), "QEMU");
    return row ? combo_labels(row) : std::vector<std::string>{};
  };
  cv::show_view(*state, cv::Route::home());
  state->model->set_host(cv::json_null_value());
  ASSERT_TRUE(open_hardware("hw-odd"));
  EXPECT_EQ(qemu_labels().size(), 1u) << "only the machine's own, missing build";
  state->model->set_host(host);
  cv::refresh_current_page(*state);
  EXPECT_TRUE(pump_until([&] { return qemu_labels().size() >= 2; }, 30s));
  EXPECT_TRUE(pump_until([] { return queue_idle("hw-odd"); }, 30s));
}

// Capabilities one tab fetched serve the next tab on the same engine and build,
// until the engine's host facts change.
TEST_F(HardwareMends, CapabilitiesFetchedOnceServeLaterTabsWhileTheHostFactsHold) {
  auto state = cv::app();
  const cv::JsonValuePtr host = state->model->host();
  const json caps = {{"machines", json::array({"q35"})}};
  // Each view reads the host facts from the model it was handed.
  const cv::PageContext context = cv::page_context(*state);
  cv::HardwareView first;
  first.context = context;
  cv::keep_caps(first, "http://engine-a", "build-1", caps);
  EXPECT_EQ(first.caps_by_install.at("build-1"), caps);
  const struct {
    const char* name;
    const char* engine;
    const char* install;
    bool known;
  } cases[] = {
      {"the same engine and build", "http://engine-a", "build-1", true},
      {"another build", "http://engine-a", "build-2", false},
      {"another engine", "http://engine-b", "build-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::HardwareView next;
    next.context = context;
    EXPECT_EQ(cv::known_caps(next, c.engine, c.install), c.known);
    EXPECT_EQ(next.caps_by_install.count(c.install), c.known ? 1u : 0u);
    if (c.known) {
      EXPECT_EQ(next.caps_by_install.at(c.install), caps);
    }
  }
  // Equal host facts in a new reply keep them; changed ones let them go.
  state->model->set_host(std::make_shared<const json>(host ? *host : json()));
  cv::HardwareView after_same;
  after_same.context = context;
  EXPECT_TRUE(cv::known_caps(after_same, "http://engine-a", "build-1"));
  state->model->set_host(std::make_shared<const json>(json{{"changed", true}}));
  cv::HardwareView after_change;
  after_change.context = context;
  EXPECT_FALSE(cv::known_caps(after_change, "http://engine-a", "build-1"));
  // What a view holds itself counts whatever the host facts.
  EXPECT_TRUE(cv::known_caps(first, "http://engine-a", "build-1"));
  state->model->set_host(host);
}

}  // namespace
}  // namespace cvtest
