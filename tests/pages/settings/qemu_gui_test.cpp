// The QEMU page against the real engine and its real QEMU: the builds it lists,
// the default build, Look again, Add QEMU… and Remove, and the install flow with
// the fake pkexec from the settings and from the library's QEMU-missing card.
#include <gtest/gtest.h>

#include <tuple>

#include "engine/records/job.hpp"
#include "pages/machines/host_notices.hpp"
#include "pages/settings/qemu_operations.hpp"
#include "pages/settings/qemu_page.hpp"
#include "pages/settings/qemu_texts.hpp"
#include "pages/settings/settings_harness.hpp"
#include "ui/handlers.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// Compared as a whole row title, so a change of wording on the page has to be made here too.
const std::string kLooking = "Looking for QEMU\u2026 Corrivan checks each emulator it finds, which can take a minute.";

// Drives the settings window's QEMU page, and the library's card for a missing QEMU, against a
// running engine. Requests go through the page's buttons, or straight to its handlers where a
// dialog is already covered, and results are read both from the widgets and from the engine. The
// window's copy of the host facts can be altered to play a computer without QEMU; the engine's own
// facts stay true, so the next reload undoes it. Installations run through a fake pkexec whose
// mode decides how they end.
class QemuPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_harness().ready()) << settings_harness().engine().log();
    close_settings();
    // Back to success each time, since a test before this one may have left the fake failing or
    // dismissed.
    set_fake_mode("ok");
    state_ = open_settings();
    ASSERT_TRUE(state_);
    show_page(state_, "qemu");
  }
  void TearDown() override {
    // A dialog left by a failed test would otherwise be the first one the next test finds.
    for (GtkWidget* d : message_dialogs()) gtk_window_destroy(GTK_WINDOW(d));
    close_settings();
  }
  Gtk::Window& window() { return *state_->window; }
  cv::SettingsStatePtr state_;
};

// Asks the engine afresh instead of reading state_->host, which without_working_qemu changes.
json engine_host() { return settings_harness().engine().get("api/host").json(); }

// The page as a computer without a working QEMU shows it (this one has QEMU, and
// the engine always finds it): the host facts without their builds.
void without_working_qemu(const cv::SettingsStatePtr& state) {
  // Only this window's copy changes; the engine still knows its builds, and a reload brings them
  // back.
  state->host["installs"] = json::array();
  state->host["qemu_missing"] = true;
  // The pages are made from the host facts, so they are built again after the facts change.
  cv::build_settings_window(state);
}

// Keeps the order of the engine's list; the callers take back() as the newest job.
std::vector<json> install_jobs() {
  std::vector<json> out;
  for (const json& job : settings_harness().engine().get("api/jobs").json())
    if (job.value("kind", "") == "install-qemu") out.push_back(job);
  return out;
}

// Searches the whole window by label. Call it again after a rebuild, as the button found before
// belongs to the old page.
Gtk::Button* header_button(Gtk::Window& window, const std::string& label) { return find_button(window, label); }

// The text the combo row shows for its chosen item.
std::string combo_row_shown(Gtk::ListBoxRow& row) {
  // The row keeps ownership of the selected item, so it isn't unreferenced here, unlike the items
  // taken from the model below. It is null when nothing is selected, which gives an empty text.
  GObject* item = G_OBJECT(adw_combo_row_get_selected_item(ADW_COMBO_ROW(row.gobj())));
  return item && GTK_IS_STRING_OBJECT(item) ? gtk_string_object_get_string(GTK_STRING_OBJECT(item)) : "";
}

// The position of the item showing `text`; GTK_INVALID_LIST_POSITION when none does.
unsigned combo_row_position(Gtk::ListBoxRow& row, const std::string& text) {
  GListModel* model = adw_combo_row_get_model(ADW_COMBO_ROW(row.gobj()));
  // A row without a model goes straight to the "not found" answer.
  for (unsigned i = 0; model && i < g_list_model_get_n_items(model); ++i) {
    // This call hands over a reference that has to be dropped. The text belongs to the item, so
    // the comparison is done before the unref.
    GObject* item = G_OBJECT(g_list_model_get_item(model, i));
    const bool same = GTK_IS_STRING_OBJECT(item) && text == gtk_string_object_get_string(GTK_STRING_OBJECT(item));
    g_object_unref(item);
    if (same) return i;
  }
  return GTK_INVALID_LIST_POSITION;
}

// Takes the first build whose field equals the value and returns a copy, so the result doesn't
// depend on host. A build without the field reads as "", so an empty value would match it.
std::optional<json> install_with(const json& host, const std::string& key, const std::string& value) {
  for (const json& in : host.value("installs", json::array()))
    if (in.value(key, "") == value) return in;
  return std::nullopt;
}

TEST_F(QemuPage, ListsTheEnginesBuildsAndSavesTheDefault) {
  // A second working build: a program of the user's that runs this computer's QEMU.
  const fs::path builds = settings_harness().root().path / "builds-working";
  const fs::path wrapper = builds / "qemu-system-x86_64";
  // The script hands its arguments on to the system's QEMU, so both builds work and report the
  // same version; only their directories tell them apart.
  write_script(wrapper, "exec /usr/bin/qemu-system-x86_64 \"$@\"\n");
  const auto added = settings_harness().engine().post("api/installs", json{{"path", wrapper.string()}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  ASSERT_EQ(added.json()["ok"], true) << added.body;
  // The build was added past the window, so the window is opened again to load it.
  close_settings();
  state_ = open_settings();
  ASSERT_TRUE(state_);
  show_page(state_, "qemu");

  const json host = engine_host();
  const auto system = install_with(host, "id", "sys-x86_64");
  // Found by its path, because the engine chooses the id of an added build.
  const auto own = install_with(host, "path", wrapper.string());
  ASSERT_TRUE(system && own) << host.dump();
  const std::string version = (*system)["version"];
  ASSERT_FALSE(version.empty());
  EXPECT_EQ((*own)["version"], version);
  // The title shows the directory, not the program: /usr/bin/qemu-system-x86_64 in version 1.2.3
  // gives "QEMU x86-64 (/usr/bin) · 1.2.3".
  const std::string system_dir = fs::path((*system)["path"].get<std::string>()).parent_path().string();
  const std::string system_title = "QEMU x86-64 (" + system_dir + ") \u00B7 " + version;
  const std::string own_title = "QEMU x86-64 (" + builds.string() + ") \u00B7 " + version;

  // Each build is a row: its path, its accelerators (TCG at least), and Remove for the added one only.
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {system_title, (*system)["path"].get<std::string>(), false}, {own_title, wrapper.string(), true}};
  for (const auto& [title, path, removable] : rows) {
    SCOPED_TRACE(title);
    Gtk::ListBoxRow* row = row_titled(window(), title);
    ASSERT_TRUE(row);
    const std::string subtitle = row_subtitle_text(*row);
    EXPECT_EQ(subtitle.rfind(path + "\nAccelerators: ", 0), 0u) << subtitle;
    // Which other accelerators are listed depends on the computer. TCG is emulation in software
    // and needs no hardware support, so it can be required everywhere.
    EXPECT_NE(subtitle.find("TCG"), std::string::npos) << subtitle;
    // Checked in both directions: the added build must have the button and the system's must not.
    EXPECT_EQ(find_button(*row, "Remove") != nullptr, removable);
  }
  EXPECT_FALSE(shows_label(window(), "No working QEMU was found"));
  EXPECT_FALSE(row_titled(window(), "Install QEMU"));
  Gtk::Button* again = header_button(window(), "Look again");
  Gtk::Button* add = header_button(window(), "Add QEMU\u2026");
  ASSERT_TRUE(again && add);
  EXPECT_TRUE(again->get_sensitive());
  EXPECT_EQ(std::string(add->get_tooltip_text()), "Choose a qemu-system program, for example from a QEMU you built yourself");

  // Nothing chosen yet: the build the engine runs new machines on shows, this computer's own.
  Gtk::ListBoxRow* choice = row_titled(window(), "QEMU for new virtual machines");
  ASSERT_TRUE(choice);
  // The setting is empty as long as the user has chosen nothing, while the host facts name the
  // build that is used in that case.
  ASSERT_EQ(engine_settings().value("default_install", ""), "");
  ASSERT_EQ(host.value("default_install", ""), "sys-x86_64");
  // The choice puts the version in brackets, where the row titles set it off with a dot, so the
  // titles above can't be reused.
  EXPECT_EQ(combo_row_shown(*choice), "QEMU x86-64 (" + system_dir + ") (" + version + ")");
  screenshot_both(window(), "settings-qemu");

  // Choosing the other build saves it, without a rebuild.
  Gtk::Widget* first_page = state_->pages.front();
  // Looked up by text, so the test doesn't depend on the order in which the builds are listed.
  const unsigned other = combo_row_position(*choice, "QEMU x86-64 (" + builds.string() + ") (" + version + ")");
  ASSERT_NE(other, GTK_INVALID_LIST_POSITION);
  cv::adw::combo_row_set_selected(*choice, other);
  // With no rebuild to wait for, the engine's stored setting is what shows that the choice was
  // saved.
  ASSERT_TRUE(pump_until([&] { return engine_settings().value("default_install", "") == (*own)["id"]; }));
  EXPECT_EQ(state_->pages.front(), first_page);
}

TEST_F(QemuPage, AFailingProgramIsAddedWithItsErrorAndRemoved) {
  const fs::path program = settings_harness().root().path / "builds" / "qemu-system-riscv64";
  // Prints its reason to stderr and exits with 1; that line is expected back word for word in the
  // notice and in the row.
  write_script(program, "echo 'qemu-system-riscv64: missing libslirp.so.0' >&2\nexit 1\n");

  // The chooser opens over the main window. Cancel sends nothing.
  click(header_button(window(), "Add QEMU\u2026"));
  GtkWidget* chooser = wait_file_chooser();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(chooser))), "Choose a qemu-system program");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(chooser))), GTK_WIDGET(cv::app()->window->gobj()));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // The first chooser has to be gone, or the next wait could return it instead of the new one.
  ASSERT_TRUE(pump_until([] { return visible_toplevels(GTK_TYPE_FILE_CHOOSER_DIALOG).empty(); }));
  EXPECT_FALSE(state_->notice);

  // The program picked in the chooser is sent.
  click(header_button(window(), "Add QEMU\u2026"));
  chooser = wait_file_chooser();
  ASSERT_TRUE(chooser);
  GFile* file = g_file_new_for_path(program.c_str());
  gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), file, nullptr);
  // The chooser doesn't take over this reference, so it is released here.
  g_object_unref(file);
  // The chooser may take up the file only after the call has returned, so the answer waits until
  // it reports the path.
  ASSERT_TRUE(pump_until([&] { return chosen_path(chooser) == program.string(); }));
  Gtk::Widget* first_page = state_->pages.front();
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(wait_built(state_, first_page));
  ASSERT_TRUE(state_->notice);
  EXPECT_EQ(*state_->notice, (cv::SettingsNotice{"That QEMU didn't run", cv::NoticeKind::Warning,
                                                  "qemu-system-riscv64: missing libslirp.so.0"}));
  // The notice stands on the QEMU page, which stays in front.
  EXPECT_EQ(visible_page(state_), "qemu");
  EXPECT_TRUE(shows_label(window(), "That QEMU didn't run"));
  // Found in the engine's list by path: a build that fails to run is still listed. An id that
  // stays empty means it wasn't.
  cv::QemuInstall added;
  for (const cv::QemuInstall& b : cv::all_qemu_installs(engine_host()))
    if (b.path == program.string()) added = b;
  ASSERT_FALSE(added.id.empty());
  Gtk::ListBoxRow* row = row_titled(window(), cv::qemu_install_title(added));
  ASSERT_TRUE(row);
  // The error stands where a working build lists its accelerators.
  EXPECT_EQ(row_subtitle_text(*row), program.string() + "\nqemu-system-riscv64: missing libslirp.so.0");

  // Again: already listed. A name that isn't UTF-8 is refused over the main window.
  first_page = state_->pages.front();
  // Straight to the handler, with the same path as before; the chooser itself is covered above.
  cv::on_add_qemu_chosen(state_, program.string());
  ASSERT_TRUE(wait_built(state_, first_page));
  EXPECT_EQ(state_->notice->heading, "Already listed");
  EXPECT_TRUE(shows_label(window(), "Corrivan already uses that QEMU."));
  // An error in place of a path: its text comes up in a message dialog, not as a notice on the
  // page.
  cv::on_add_qemu_chosen(state_, cv::Result<std::string, std::string>(cv::make_error(std::string(cv::kNotUtf8FileName))));
  GtkWidget* refusal = wait_message_dialog();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(dialog_text(refusal, "text"), cv::kNotUtf8FileName);
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(refusal))), GTK_WIDGET(cv::app()->window->gobj()));
  gtk_dialog_response(GTK_DIALOG(refusal), GTK_RESPONSE_CLOSE);

  // Remove: the build goes, the earlier notice stays.
  first_page = state_->pages.front();
  click(find_button(*row_titled(window(), cv::qemu_install_title(added)), "Remove"));
  ASSERT_TRUE(wait_built(state_, first_page));
  EXPECT_FALSE(row_titled(window(), cv::qemu_install_title(added)));
  // Gone from the engine as well as from the page.
  for (const cv::QemuInstall& b : cv::all_qemu_installs(engine_host())) EXPECT_NE(b.path, program.string());
  EXPECT_EQ(state_->notice->heading, "Already listed");
  // A second Remove of the same build: the engine's refusal is the notice.
  first_page = state_->pages.front();
  // The row and its button are gone, so the request is made directly, with an id the engine has
  // just removed.
  cv::remove_qemu_install(added.id, state_);
  ASSERT_TRUE(wait_built(state_, first_page));
  EXPECT_EQ(state_->notice->heading, "That QEMU wasn't removed");
  EXPECT_TRUE(shows_label(window(), "That QEMU wasn't removed"));
}

// Follows one rescan from the click to the end: the activity is set and the page rebuilt, both
// buttons are off, then the row goes and the buttons come back.
TEST_F(QemuPage, LookAgainShowsItsActivityUntilTheRescanReturns) {
  Gtk::Widget* first_page = state_->pages.front();
  click(header_button(window(), "Look again"));
  // The page is rebuilt at once with the activity in front.
  ASSERT_TRUE(state_->qemu_activity);
  EXPECT_NE(state_->pages.front(), first_page);
  ASSERT_TRUE(pump_until([&] { return row_titled(window(), kLooking) != nullptr; }));
  Gtk::ListBoxRow* activity = row_titled(window(), kLooking);
  // A rescan has no known fraction, so its row has a spinner and no progress bar.
  EXPECT_TRUE(find_in<Gtk::Spinner>(*activity));
  EXPECT_FALSE(find_in<Gtk::ProgressBar>(*activity));
  EXPECT_FALSE(header_button(window(), "Look again")->get_sensitive());
  EXPECT_FALSE(header_button(window(), "Add QEMU\u2026")->get_sensitive());

  // Waits for the state and the page together, since the cleared state alone doesn't prove that
  // the row is gone.
  ASSERT_TRUE(pump_until([&] { return !state_->qemu_activity && !row_titled(window(), kLooking); }, 120s));
  ASSERT_TRUE(pump_until([&] {
    // Looked up on each pass, because the rebuild at the end replaces the button.
    Gtk::Button* again = header_button(window(), "Look again");
    return again && again->get_sensitive();
  }));
  EXPECT_FALSE(state_->notice);
  EXPECT_EQ(visible_page(state_), "qemu");
}

// No job runs here: the activities are set directly, so each state of the page can be checked
// without timing.
TEST_F(QemuPage, WithoutWorkingQemuTheWarningAndInstallRowGiveWayToAnActivity) {
  without_working_qemu(state_);
  EXPECT_TRUE(shows_label(window(), "No working QEMU was found"));
  EXPECT_TRUE(shows_label(window(), "Install QEMU, or install it yourself and choose Look again."));
  Gtk::ListBoxRow* install = row_titled(window(), "Install QEMU");
  ASSERT_TRUE(install);
  EXPECT_EQ(row_subtitle_text(*install), "With this computer's package manager. It asks for your password first.");
  EXPECT_TRUE(find_button(*install, "Install QEMU\u2026")->has_css_class("suggested-action"));
  EXPECT_FALSE(row_titled(window(), "QEMU for new virtual machines"));
  screenshot_both(window(), "settings-qemu-missing");

  // 1.7 and -0.2 lie outside a progress bar's range of 0 to 1, 0.4 within it. The expected value
  // comes from activity_fraction itself, so this checks that the bar shows its result, not what
  // that result should be.
  for (double fraction : {1.7, -0.2, 0.4}) {
    cv::set_qemu_activity(state_, cv::QemuActivity{"Installing QEMU: Unpacking", fraction});
    EXPECT_FALSE(shows_label(window(), "No working QEMU was found"));
    EXPECT_FALSE(row_titled(window(), "Install QEMU"));
    // Row and bar are looked up in each round, as setting an activity rebuilds the page.
    Gtk::ListBoxRow* row = row_titled(window(), "Installing QEMU: Unpacking");
    ASSERT_TRUE(row);
    auto bar = find_in<Gtk::ProgressBar>(*row);
    ASSERT_TRUE(bar);
    EXPECT_DOUBLE_EQ(bar->get_fraction(), cv::activity_fraction(fraction));
    EXPECT_FALSE(header_button(window(), "Look again")->get_sensitive());
  }
  // From another page, an activity brings the QEMU page to the front.
  show_page(state_, "network");
  // Clearing the activity rebuilds as well. The altered host facts still have no builds, so the
  // warning returns.
  cv::set_qemu_activity(state_, std::nullopt);
  EXPECT_EQ(visible_page(state_), "qemu");
  EXPECT_TRUE(shows_label(window(), "No working QEMU was found"));
}

// Pumps until the settings' install has ended, noting every activity text shown.
bool wait_install_end(const cv::SettingsStatePtr& state, std::vector<std::string>& seen) {
  return pump_until(
      [&] {
        // Notes a text only when it differs from the last one: "A", "A", "B" is kept as "A", "B".
        // The state is sampled, so a text that comes and goes between two samples isn't noted.
        if (state->qemu_activity && (seen.empty() || seen.back() != state->qemu_activity->text))
          seen.push_back(state->qemu_activity->text);
        // Before the job starts there is no activity either, so having seen one is what tells the
        // end from the beginning.
        return !seen.empty() && !state->qemu_activity;
      },
      120s);
}

TEST_F(QemuPage, InstallFromTheSettingsAsksThenFollowsTheJobToItsEnd) {
  without_working_qemu(state_);
  // Runs and jobs add up over the life of the engine, so they are counted before and compared by
  // difference.
  const int runs_before = fake_pkexec_runs();
  const std::size_t jobs_before = install_jobs().size();
  click(find_button(window(), "Install QEMU\u2026"));
  GtkWidget* offer = wait_message_dialog();
  ASSERT_TRUE(offer);
  // Built from the engine's setup answer with the function that words the offer, because the text
  // depends on the computer. The fixed opening checked below pins the part that must not vary.
  const cv::InstallOfferText expected =
      cv::install_offer_text(cv::read_install_setup(settings_harness().engine().get("api/installs/setup").json()));
  ASSERT_TRUE(expected.can_run) << expected.secondary;
  EXPECT_EQ(dialog_text(offer, "text"), "Install QEMU?");
  EXPECT_EQ(dialog_text(offer, "secondary-text"), expected.secondary);
  EXPECT_EQ(dialog_text(offer, "secondary-text").rfind("Corrivan installs QEMU with apt. Your computer asks", 0), 0u);
  // Offered over the settings window, where the library's card asks over the main one.
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(offer))), GTK_WIDGET(window().gobj()));
  EXPECT_TRUE(find_button(*Glib::wrap(offer), "Install")->has_css_class("suggested-action"));
  screenshot_both(*Glib::wrap(GTK_WINDOW(offer)), "install-offer");

  // Cancel sends nothing.
  gtk_dialog_response(GTK_DIALOG(offer), GTK_RESPONSE_CANCEL);
  // The cancelled offer must be gone before the button is pressed again, or the next wait could
  // return it.
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));

  // A notice of an earlier failure goes once an installation finishes.
  state_->notice = cv::SettingsNotice{"QEMU wasn't installed", cv::NoticeKind::Error, "earlier"};
  click(find_button(window(), "Install QEMU\u2026"));
  offer = wait_message_dialog();
  ASSERT_TRUE(offer);
  gtk_dialog_response(GTK_DIALOG(offer), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_install_end(state_, seen));
  // Shown before the job has named a step; later texts such as "Installing QEMU: Unpacking" share
  // its beginning.
  EXPECT_EQ(seen.front(), "Installing QEMU\u2026");
  for (const std::string& text : seen) EXPECT_EQ(text.rfind("Installing QEMU", 0), 0u) << text;
  ASSERT_TRUE(pump_until([&] { return !row_titled(window(), "Installing QEMU\u2026"); }));
  EXPECT_FALSE(state_->notice);
  EXPECT_EQ(visible_page(state_), "qemu");
  // One run of pkexec and one job: the cancelled offer started neither.
  EXPECT_EQ(fake_pkexec_runs(), runs_before + 1);
  const auto jobs = install_jobs();
  ASSERT_EQ(jobs.size(), jobs_before + 1);
  EXPECT_EQ(jobs.back().value("state", ""), "done");
  // The reload brought the real builds back.
  ASSERT_TRUE(pump_until([&] { return row_titled(window(), "QEMU for new virtual machines") != nullptr; }));
}

// A dismissed password prompt is reported as information, a failed package command as an error
// with the command's own message.
TEST_F(QemuPage, AnInstallThatIsDismissedOrFailsLeavesItsNotice) {
  struct Case {
    const char* mode;
    cv::SettingsNotice notice;
  } cases[] = {
      {"dismissed", {"QEMU wasn't installed", cv::NoticeKind::Info, "The installation was cancelled."}},
      {"fail", {"QEMU wasn't installed", cv::NoticeKind::Error, "E: Unable to locate package swtpm"}},
  };
  for (const auto& c : cases) {
    set_fake_mode(c.mode);
    // Repeated for each case, as a reload after the one before may have brought the real builds
    // and no Install button.
    without_working_qemu(state_);
    click(find_button(window(), "Install QEMU\u2026"));
    GtkWidget* offer = wait_message_dialog();
    ASSERT_TRUE(offer) << c.mode;
    gtk_dialog_response(GTK_DIALOG(offer), GTK_RESPONSE_ACCEPT);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_install_end(state_, seen)) << c.mode;
    ASSERT_TRUE(state_->notice) << c.mode;
    // The notice of the first case may still be there in the second. Both have the same heading,
    // so kind and body are what show that it was replaced.
    EXPECT_EQ(*state_->notice, c.notice) << c.mode;
    ASSERT_TRUE(pump_until([&] { return shows_label(window(), c.notice.body); })) << c.mode;
    // On this page a failure is a notice; only the card reports it in a dialog.
    EXPECT_TRUE(message_dialogs().empty()) << c.mode;
  }
}

// The library's QEMU-missing card, built as the library builds it, in a window of its own.
struct Card {
  Card() {
    window = std::make_unique<Gtk::Window>();
    box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    // Made-up facts: the engine does have QEMU, which is why the card's checks can end by finding
    // it.
    cv::fill_host_notices(*box, json{{"qemu_missing", true}});
    window->set_child(*box);
    window->set_transient_for(*cv::app()->window);
    window->present();
    // A constructor can't use the fatal assertions, so a button that doesn't appear is caught by
    // the test that asks for it.
    pump_until([&] { return find_button(*box, "Install QEMU") != nullptr; });
  }
  Gtk::Button* button(const std::string& label) { return find_button(*box, label); }
  std::unique_ptr<Gtk::Window> window;
  // Managed, so the window owns it once it is the child; it must not be used after window is gone.
  Gtk::Box* box;
};

// Label and sensitivity are compared together, because the card shows its state on the button:
// "Installing…" and off while it works, "Install QEMU" and on when it is ready.
bool button_reads(Gtk::Button* button, const std::string& label, bool sensitive) {
  return std::string(button->get_label()) == label && button->get_sensitive() == sensitive;
}

TEST_F(QemuPage, TheCardsInstallReportsOnItsButtonAndAFailureAtOnce) {
  // SetUp opened the settings window; without it the card is alone in reporting the installation.
  close_settings();
  Card card;
  Gtk::Button* install = card.button("Install QEMU");
  ASSERT_TRUE(install);
  ASSERT_TRUE(install->get_sensitive());

  // A failed job gives the button back at once with the job's message.
  set_fake_mode("fail");
  click(install);
  GtkWidget* offer = wait_message_dialog();
  ASSERT_TRUE(offer);
  EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(offer))), GTK_WIDGET(cv::app()->window->gobj()));
  gtk_dialog_response(GTK_DIALOG(offer), GTK_RESPONSE_ACCEPT);
  // The busy state is waited for first, since a button that has been given back looks just as it
  // did before the click.
  ASSERT_TRUE(pump_until([&] { return button_reads(install, "Installing\u2026", false); }));
  GtkWidget* failed = nullptr;
  ASSERT_TRUE(pump_until([&] {
    for (GtkWidget* d : message_dialogs())
      if (dialog_text(d, "text") == "Corrivan couldn't install QEMU") failed = d;
    return failed != nullptr;
  }, 60s));
  EXPECT_EQ(dialog_text(failed, "secondary-text"), "E: Unable to locate package swtpm");
  // Checked without waiting: the button has to be back by the time the message is up.
  EXPECT_TRUE(button_reads(install, "Install QEMU", true));
  gtk_dialog_response(GTK_DIALOG(failed), GTK_RESPONSE_CLOSE);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));

  // A finished one keeps "Installing…" until the presence check finds QEMU.
  set_fake_mode("ok");
  // The same button object as before, since the card changes its button in place.
  click(install);
  offer = wait_message_dialog();
  ASSERT_TRUE(offer);
  gtk_dialog_response(GTK_DIALOG(offer), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return button_reads(install, "Installing\u2026", false); }));
  // This test's first job failed, so a last job that reads "done" is the second one.
  ASSERT_TRUE(pump_until([] {
    auto jobs = install_jobs();
    return !jobs.empty() && jobs.back().value("state", "") == "done";
  }, 60s));
  // Waited for apart from the job, because the button comes back only after the presence check
  // that follows it.
  ASSERT_TRUE(pump_until([&] { return button_reads(install, "Install QEMU", true); }, 60s));
  EXPECT_TRUE(message_dialogs().empty());
}

TEST_F(QemuPage, TheCardsLookAgainChecksAndComesBack) {
  close_settings();
  Card card;
  Gtk::Button* again = card.button("Look again");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->get_sensitive());
  click(again);
  // Checked right after the click, before any wait, so the change must not depend on the engine's
  // answer.
  EXPECT_TRUE(button_reads(again, "Looking\u2026", false));
  // The engine has QEMU: the first look, 3 seconds on, ends the check.
  ASSERT_TRUE(pump_until([&] { return button_reads(again, "Look again", true); }, 60s));
}

}  // namespace
}  // namespace cvtest
