// The Network page against the real engine: remote access switched on through the
// password dialog (and not, when it is cancelled), the addresses and the
// certificate it then shows, the name on the network, a changed password, the
// firewall with a fake firewall-cmd, and a typed password kept out of everything
// but its one request.
#include <gtest/gtest.h>

#include "support/keyboard.hpp"
#include "daemon/lan/lan_client.hpp"
#include "pages/settings/settings_harness.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

// Eight characters, sixteen bytes.
const std::string kPassword = "\u00FCn\u00EFc\u00F6d\u00E9\u00DF\u00E7\u00E5\u00F1";

// Drives the settings window's Network page against a running engine and checks that what the page
// shows agrees with what the engine has stored. A test changes a widget or sends a request, waits
// until the pages are rebuilt, then looks its rows up again, because a rebuild replaces the
// widgets. The first page's pointer, taken before an action, is the marker that tells a rebuilt
// window from the old one. Stored settings outlive a test within one process, so the tests that
// need a fresh or an enabled engine check for that first.
class NetworkPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use state_
    // without checking it; the engine's log is printed as the reason.
    ASSERT_TRUE(settings_harness().ready()) << settings_harness().engine().log();
    close_settings();
    // Remote access listens on a port of its own, never a shared fixed one.
    if (engine_settings()["lan"].value("port", 0) == 8443) {
      // Sent only while the port is still 8443, so a port already moved off it is kept.
      const auto r = settings_harness().engine().put("api/settings", json{{"lan", {{"port", free_port()}}}}.dump());
      ASSERT_EQ(r.status, 200u) << r.body;
    }
    // Opened after the port is settled, so the window loads the settings the tests will compare
    // against.
    state_ = open_settings();
    ASSERT_TRUE(state_);
    show_page(state_, "network");
  }
  // GoogleTest runs this even when SetUp failed, so it must not dereference state_, which may
  // still be null.
  void TearDown() override { close_settings(); }
  Gtk::Window& window() { return *state_->window; }
  // Looks the switch up on each call instead of keeping it, since a rebuild puts a new one in its
  // place. Null when the row is absent.
  Gtk::Switch* remote_switch() {
    Gtk::ListBoxRow* row = row_titled(window(), "Use Corrivan from other devices");
    return row ? find_in<Gtk::Switch>(*row) : nullptr;
  }
  cv::SettingsStatePtr state_;
};

// Goes by the exact window title, and null means that no such dialog is visible, which the tests
// also use as the sign that it has closed. The title is tested for null before the comparison
// because a std::string can't be built from a null pointer.
Gtk::Window* password_dialog() {
  for (GtkWidget* w : visible_toplevels(GTK_TYPE_WINDOW))
    if (const char* t = gtk_window_get_title(GTK_WINDOW(w)); t && std::string(t) == "Password for other devices")
      return Glib::wrap(GTK_WINDOW(w));
  return nullptr;
}

// Null when the wait runs out, so callers assert on the result before using it.
Gtk::Window* wait_password_dialog() {
  Gtk::Window* found = nullptr;
  pump_until([&] { return (found = password_dialog()) != nullptr; });
  return found;
}

// Borrowed pointers into one open dialog, null for a part that wasn't found. They must not be used
// once that dialog has closed.
struct DialogParts {
  Gtk::PasswordEntry* first = nullptr;
  Gtk::PasswordEntry* second = nullptr;
  Gtk::Button* set = nullptr;
  Gtk::Label* mismatch = nullptr;
};

// Fills both entries or neither: with any count but two they stay null and the caller's assertion
// stops the test. The first entry found is taken as the password, the second as its repetition.
DialogParts parts_of(Gtk::Window& dialog) {
  DialogParts p;
  auto entries = find_all(dialog, [](Gtk::Widget& w) { return dynamic_cast<Gtk::PasswordEntry*>(&w) != nullptr; });
  if (entries.size() == 2) {
    p.first = dynamic_cast<Gtk::PasswordEntry*>(entries[0]);
    p.second = dynamic_cast<Gtk::PasswordEntry*>(entries[1]);
  }
  p.set = find_button(dialog, "Set password");
  // Found by its text even while hidden, so a test can check that it is invisible before anything
  // is typed.
  p.mismatch = dynamic_cast<Gtk::Label*>(find_first(dialog, [](Gtk::Widget& w) {
    auto* l = dynamic_cast<Gtk::Label*>(&w);
    return l && std::string(l->get_text()) == "The passwords don't match.";
  }));
  return p;
}

// Enter in the entry: its text emits "activate" for the entry.
void press_enter(Gtk::Entry& entry) { g_signal_emit_by_name(entry.gobj(), "activate"); }

// Fills the fields one after the other, so the dialog passes through a state with the new first
// text and the old second one. Expectations hold only after both are set.
void type_both(const DialogParts& p, const std::string& first, const std::string& second) {
  p.first->set_text(first);
  p.second->set_text(second);
}

// Needs an engine without a stored password: with one, switching on saves at once and no dialog
// comes up to wait for.
TEST_F(NetworkPage, OffItShowsTheSwitchAndThePasswordOnlyAndCancelTurnsItBack) {
  // Each test runs on an engine of its own (ctest starts one program per test), so none has a password yet.
  ASSERT_FALSE(engine_settings()["lan"].value("password_set", false)) << "a test before this one set a password";
  Gtk::Switch* toggle = remote_switch();
  ASSERT_TRUE(toggle);
  EXPECT_FALSE(toggle->get_active());
  Gtk::ListBoxRow* password = row_titled(window(), "Password");
  ASSERT_TRUE(password);
  EXPECT_EQ(row_subtitle_text(*password), "Not set yet.");
  EXPECT_TRUE(find_button(*password, "Set password\u2026"));
  // These rows belong to remote access being on; the next test finds them once it is enabled.
  EXPECT_FALSE(row_titled(window(), "How to reach it"));
  EXPECT_FALSE(row_titled(window(), "Name on the network"));
  EXPECT_FALSE(row_titled(window(), "Firewall"));

  // On without a password: the dialog, and nothing saved yet.
  Gtk::Widget* first_page = state_->pages.front();
  toggle->set_active(true);
  Gtk::Window* dialog = wait_password_dialog();
  ASSERT_TRUE(dialog);
  // The switch already reads on while the engine has saved nothing, which is why Cancel has to
  // turn it back.
  EXPECT_TRUE(toggle->get_active());
  EXPECT_EQ(dialog->get_transient_for(), &window());
  EXPECT_TRUE(dialog->get_modal());
  DialogParts parts = parts_of(*dialog);
  ASSERT_TRUE(parts.first && parts.second && parts.set && parts.mismatch);
  // Two empty fields are too short to set but are not a mismatch.
  EXPECT_FALSE(parts.set->get_sensitive());
  EXPECT_FALSE(parts.mismatch->get_visible());
  EXPECT_TRUE(parts.first->get_show_peek_icon());
  EXPECT_EQ(std::string(parts.first->property_placeholder_text().get_value()), "At least 8 characters");
  EXPECT_FALSE(parts.second->get_show_peek_icon());
  screenshot_both(*dialog, "password-dialog");
  // The same first page as before the switch was touched: opening the dialog rebuilt nothing.
  EXPECT_EQ(state_->pages.front(), first_page);

  // Cancel turns the switch back, which saves "enabled": false and reloads.
  click(find_button(*dialog, "Cancel"));
  ASSERT_TRUE(pump_until([] { return password_dialog() == nullptr; }));
  ASSERT_TRUE(wait_built(state_, first_page));
  // Looked up anew, since toggle belongs to the page that was just replaced.
  EXPECT_FALSE(remote_switch()->get_active());
  EXPECT_EQ(engine_settings()["lan"]["enabled"], false);
  EXPECT_EQ(visible_page(state_), "network");
}

// Runs from no password to a reachable computer in one pass. The search for the password comes
// last, when the request, the reloads and the engine's own writing have all had their chance to
// keep a copy.
TEST_F(NetworkPage, APasswordTurnsItOnAndThePageShowsHowToReachIt) {
  Gtk::Switch* toggle = remote_switch();
  ASSERT_TRUE(toggle);
  ASSERT_FALSE(engine_settings()["lan"].value("password_set", false)) << "a test before this one set a password";
  toggle->set_active(true);
  Gtk::Window* dialog = wait_password_dialog();
  ASSERT_TRUE(dialog);
  DialogParts p = parts_of(*dialog);
  ASSERT_TRUE(p.first && p.second && p.set && p.mismatch);
  // One types the password at once: the first field has the keyboard.
  ASSERT_TRUE(wait_active(dialog->gobj()));
  EXPECT_EQ(focused_widget(dialog->gobj()), GTK_WIDGET(p.first->gobj()));

  // The button needs a long enough password typed the same twice; the warning needs a second field
  // that is filled and different. "1234567" twice matches but is too short, so neither shows. A
  // second field holding only the start of the first already counts as a mismatch, while an
  // emptied one doesn't.
  struct Step {
    const char* name;
    std::string first, second;
    bool can_set, mismatch;
  } steps[] = {
      {"only the first", "1234567", "", false, false},
      {"7 characters twice", "1234567", "1234567", false, false},
      {"second differs", kPassword, "\u00FCn\u00EFc", false, true},
      {"second emptied", kPassword, "", false, false},
      {"8 non-ASCII characters twice", kPassword, kPassword, true, false},
  };
  // All steps type into the same open dialog. The last one leaves a valid pair in the fields,
  // which Enter submits below, so it has to stay last.
  for (const auto& s : steps) {
    type_both(p, s.first, s.second);
    EXPECT_EQ(p.set->get_sensitive(), s.can_set) << s.name;
    EXPECT_EQ(p.mismatch->get_visible(), s.mismatch) << s.name;
  }
  Gtk::Widget* first_page = state_->pages.front();
  // Enter in the second field sets it, as "Set password" does.
  p.second->grab_focus();
  // The key goes to whatever has the focus, so wait until that is the second field.
  ASSERT_TRUE(pump_until([&] { return focused_widget(dialog->gobj()) == GTK_WIDGET(p.second->gobj()); }));
  ASSERT_TRUE(press_keys({GDK_KEY_Return}));
  ASSERT_TRUE(pump_until([] { return password_dialog() == nullptr; }));
  ASSERT_TRUE(wait_built(state_, first_page));
  const json lan = engine_settings()["lan"];
  EXPECT_EQ(lan["enabled"], true);
  EXPECT_EQ(lan["password_set"], true);
  EXPECT_TRUE(remote_switch()->get_active());
  EXPECT_EQ(row_subtitle_text(*row_titled(window(), "Password")), "Set. Every device signs in with it.");
  EXPECT_TRUE(find_button(*row_titled(window(), "Password"), "Change password\u2026"));

  // The name is announced a moment later; the next load shows it and its address.
  ASSERT_TRUE(pump_until([] { return engine_settings()["lan"].contains("mdns_name"); }));
  // A new marker for this reload: the page from before the dialog is long gone and would make any
  // page look rebuilt.
  first_page = state_->pages.front();
  cv::reload_settings(state_);
  ASSERT_TRUE(wait_built(state_, first_page));
  // The expected texts are built from the engine's own answer, as the port and the announced name
  // differ from run to run.
  const json lan_now = engine_settings()["lan"];
  const std::string mdns = lan_now.value("mdns_name", "");
  ASSERT_FALSE(lan_now["urls"].empty());
  const std::string url = lan_now["urls"][0];
  // rfind with position 0 only matches at the start, so this is a prefix test. The colon ends the
  // name, so a longer name that merely begins with it fails.
  EXPECT_EQ(url.rfind("https://" + mdns + ":", 0), 0u) << url;
  auto reach = rows_titled(window(), "How to reach it");
  // One row for each address, all under the same title.
  ASSERT_EQ(reach.size(), lan_now["urls"].size());
  EXPECT_EQ(row_subtitle_text(*reach.front()), url);
  Gtk::ListBoxRow* name = row_titled(window(), "Name on the network");
  ASSERT_TRUE(name);
  EXPECT_EQ(row_subtitle_text(*name), "Others find this computer as " + mdns + ".");
  Gtk::ListBoxRow* certificate = row_titled(window(), "Certificate");
  ASSERT_TRUE(certificate);
  // The "?" stands in when the engine gives no fingerprint, so that case fails as a readable
  // difference.
  EXPECT_EQ(row_subtitle_text(*certificate),
            "Corrivan's own. The first visit warns that it's self-signed: check the browser shows this fingerprint, "
            "then continue.\n" + lan_now.value("tls_fingerprint", "?"));
  Gtk::ListBoxRow* firewall = row_titled(window(), "Firewall");
  ASSERT_TRUE(firewall);
  EXPECT_EQ(row_subtitle_text(*firewall), "Nothing on this computer is blocking other devices.");

  // Copy puts exactly the address on the clipboard.
  click(find_button(*reach.front(), "Copy"));
  EXPECT_EQ(clipboard_text(window()), url);

  screenshot_both(window(), "settings-network");

  // The password went into its one request and nowhere else.
  EXPECT_EQ(state_->settings.dump().find(kPassword), std::string::npos);
  // dump() writes non-ASCII characters as UTF-8 and not as escapes, so a kept password would be
  // found by this plain byte search.
  EXPECT_EQ(cv::app()->model->settings()->dump().find(kPassword), std::string::npos);
  EXPECT_EQ(settings_harness().engine().log().find(kPassword), std::string::npos);
  // Read from the disk, so it covers what was written there and not only what the engine's answers
  // show.
  EXPECT_EQ(read_text_file(settings_harness().root().settings_file()).find(kPassword), std::string::npos);
}

// The steps build on each other: "study-pc", saved first, is what a refused name falls back to and
// what a password change must leave alone.
TEST_F(NetworkPage, TheNameIsSavedOnEnterTrimmedAndAChangedPasswordGoesAlone) {
  if (!engine_settings()["lan"].value("enabled", false)) {
    ASSERT_EQ(settings_harness().engine().put("api/settings", json{{"lan", {{"enabled", true}, {"password", "correct horse"}}}}.dump()).status, 200u);
    Gtk::Widget* first_page = state_->pages.front();
    // The window was opened before this request, so without a reload it would still show remote
    // access off and have no name row.
    cv::reload_settings(state_);
    ASSERT_TRUE(wait_built(state_, first_page));
  }
  Gtk::ListBoxRow* name_row = row_titled(window(), "Name on the network");
  ASSERT_TRUE(name_row);
  Gtk::Entry* entry = find_in<Gtk::Entry>(*name_row);
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::string(entry->property_placeholder_text().get_value()), "corrivan");

  Gtk::Widget* first_page = state_->pages.front();
  // "  study-pc \t" has to arrive as "study-pc": spaces in front, a space and a tab behind.
  entry->set_text("  study-pc \t");
  press_enter(*entry);
  ASSERT_TRUE(wait_built(state_, first_page));
  EXPECT_EQ(engine_settings()["lan"]["hostname"], "study-pc");
  entry = find_in<Gtk::Entry>(*row_titled(window(), "Name on the network"));
  EXPECT_EQ(std::string(entry->get_text()), "study-pc");
  // The loaded name, blanks or not, sends nothing.
  first_page = state_->pages.front();
  entry->set_text(" study-pc ");
  press_enter(*entry);
  // No rebuild within 1.5 s is the evidence that nothing was sent. It also means that entry is
  // still on the page and can be used for the next name.
  EXPECT_FALSE(wait_built(state_, first_page, 1500ms));

  // A name the engine refuses: the notice waits on the General page, the entry returns.
  entry->set_text("not a name!");
  press_enter(*entry);
  ASSERT_TRUE(wait_built(state_, first_page));
  ASSERT_TRUE(state_->notice);
  EXPECT_EQ(state_->notice->heading, "That change wasn't saved");
  EXPECT_EQ(visible_page(state_), "network");
  EXPECT_EQ(std::string(find_in<Gtk::Entry>(*row_titled(window(), "Name on the network"))->get_text()), "study-pc");
  state_->notice.reset();

  // "Change password…": Cancel changes nothing; a new one leaves remote access on.
  click(find_button(*row_titled(window(), "Password"), "Change password\u2026"));
  Gtk::Window* dialog = wait_password_dialog();
  ASSERT_TRUE(dialog);
  // Cancel rebuilds nothing, so this one marker serves both the cancelled dialog and the real
  // change after it.
  first_page = state_->pages.front();
  click(find_button(*dialog, "Cancel"));
  ASSERT_TRUE(pump_until([] { return password_dialog() == nullptr; }));
  EXPECT_FALSE(wait_built(state_, first_page, 1500ms));
  EXPECT_TRUE(remote_switch()->get_active());

  click(find_button(*row_titled(window(), "Password"), "Change password\u2026"));
  dialog = wait_password_dialog();
  ASSERT_TRUE(dialog);
  DialogParts p = parts_of(*dialog);
  type_both(p, "a new pass phrase", "a new pass phrase");
  click(p.set);
  ASSERT_TRUE(wait_built(state_, first_page));
  const json lan = engine_settings()["lan"];
  EXPECT_EQ(lan["enabled"], true);
  // Name and switch are unchanged, so the password request left the other lan settings as they
  // were.
  EXPECT_EQ(lan["hostname"], "study-pc");
  EXPECT_TRUE(remote_switch()->get_active());

  // Off: the switch saves at once and the rows below it go.
  first_page = state_->pages.front();
  remote_switch()->set_active(false);
  ASSERT_TRUE(wait_built(state_, first_page));
  EXPECT_EQ(engine_settings()["lan"]["enabled"], false);
  EXPECT_FALSE(row_titled(window(), "Name on the network"));
  // On again: a password is stored, so no dialog.
  first_page = state_->pages.front();
  remote_switch()->set_active(true);
  EXPECT_EQ(password_dialog(), nullptr);
  ASSERT_TRUE(wait_built(state_, first_page));
  EXPECT_EQ(engine_settings()["lan"]["enabled"], true);
}

// The fake firewall-cmd is steered by marker files: here a firewall is running and the port isn't
// open yet.
TEST_F(NetworkPage, AllowCorrivanOpensTheFirewall) {
  if (!engine_settings()["lan"].value("enabled", false)) {
    // Needed for the page to have a firewall row at all. No reload here, as the one after the
    // marker files covers both.
    ASSERT_EQ(settings_harness().engine().put("api/settings", json{{"lan", {{"enabled", true}, {"password", "correct horse"}}}}.dump()).status, 200u);
  }
  const fs::path s = fakes_state(settings_harness().root());
  std::ofstream(s / "fw-running") << "";
  // A file that doesn't exist is no error for fs::remove, so this works on a first run too.
  fs::remove(s / "fw-open");
  Gtk::Widget* first_page = state_->pages.front();
  cv::reload_settings(state_);
  ASSERT_TRUE(wait_built(state_, first_page));
  Gtk::ListBoxRow* firewall = row_titled(window(), "Firewall");
  ASSERT_TRUE(firewall);
  EXPECT_EQ(row_subtitle_text(*firewall),
            "The firewall is blocking other devices. Allowing Corrivan asks for permission once.");
  Gtk::Button* allow = find_button(*firewall, "Allow Corrivan");
  ASSERT_TRUE(allow);
  EXPECT_TRUE(allow->has_css_class("suggested-action"));

  first_page = state_->pages.front();
  click(allow);
  ASSERT_TRUE(wait_built(state_, first_page));
  const int port = engine_settings()["lan"].value("port", 0);
  EXPECT_EQ(row_subtitle_text(*row_titled(window(), "Firewall")),
            "Other devices are allowed in on port " + std::to_string(port) + ".");
  // For a port 50123 this looks for "--permanent --add-port=50123/tcp" in the recorded calls; the
  // "/tcp" closes the number, so a longer port can't match.
  EXPECT_NE(read_text_file(s / "fw-calls").find("--permanent --add-port=" + std::to_string(port) + "/tcp"),
            std::string::npos);
  EXPECT_FALSE(state_->notice);
  // The engine outlives this test, and a later one in the same process expects that nothing is
  // blocked.
  fs::remove(s / "fw-running");
}

}  // namespace
}  // namespace cvtest
