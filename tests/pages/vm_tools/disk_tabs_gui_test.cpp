// The Snapshots and Clone and export tabs in the real window, against a real
// engine: a stopped machine with a qcow2 disk, and a running one without.
#include <gtest/gtest.h>

#include <regex>

#include "shell/router.hpp"
#include "support/keyboard.hpp"
#include "tab_test_support.hpp"
#include "ui/adw.hpp"

namespace cvtest {
namespace {

// The visible toplevel window titled `title` (the dialogs of these tabs).
Gtk::Window* dialog_window(const std::string& title) {
  // Walks all toplevels without stopping at a match, so with two visible windows of the same title
  // the later one in the list is returned. The title is tested for null before the comparison,
  // because comparing a std::string with a null pointer is undefined.
  Gtk::Window* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && t && title == t) found = Glib::wrap(w);
  }
  // Frees just the list's nodes; the windows belong to GTK and stay valid.
  g_list_free(tops);
  return found;
}

// The predicate stores the window it finds, so the result is null exactly when the last look
// before the wait ended found none. Callers must check for null before using it.
Gtk::Window* wait_dialog_window(const std::string& title) {
  Gtk::Window* found = nullptr;
  pump_until([&] { return (found = dialog_window(title)) != nullptr; });
  return found;
}

// The titles of the snapshot rows on screen, in order.
std::vector<std::string> snapshot_titles() {
  // A snapshot row is recognised by its Revert button, and the mapped test leaves out rows that
  // are not on screen. The result keeps the order of the widgets, so comparing it with a
  // one-element vector also proves that no other snapshot is listed.
  std::vector<std::string> titles;
  for (Gtk::Widget* w : find_all(content(), [](Gtk::Widget& w) {
         return dynamic_cast<Gtk::ListBoxRow*>(&w) && w.get_mapped() && find_button(w, "Revert");
       }))
    titles.push_back(cv::adw::row_title(*dynamic_cast<Gtk::ListBoxRow*>(w)));
  return titles;
}

// Returns the first row with this exact title, or null. Unlike snapshot_titles, it does not ask
// whether the row is mapped. The pointer is good only while the list keeps that row, so look it up
// again after the list is rebuilt.
Gtk::ListBoxRow* row_titled(Gtk::Widget& root, const std::string& title) {
  return dynamic_cast<Gtk::ListBoxRow*>(find_first(root, [&](Gtk::Widget& w) {
    auto* row = dynamic_cast<Gtk::ListBoxRow*>(&w);
    return row && cv::adw::row_title(*row) == title;
  }));
}

// Looks inside the first notice alone: a title shown by a second notice would not be found. With
// no notice at all the answer is false, which lets the tests wait for a notice to go away with the
// negated call.
bool shows_notice(const std::string& title) {
  Gtk::Widget* notice = find_first(content(), [](Gtk::Widget& w) { return w.has_css_class("cv-notice"); });
  return notice && shows_label(*notice, title);
}

Gtk::Entry* first_entry(Gtk::Widget& root) {
  return dynamic_cast<Gtk::Entry*>(find_first(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Entry*>(&w); }));
}

Gtk::Switch* first_switch(Gtk::Widget& root) {
  return dynamic_cast<Gtk::Switch*>(find_first(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Switch*>(&w); }));
}

// `qemu-img info` of the machine's first disk, as the engine stored its path.
nlohmann::json first_disk_info(const std::string& id) {
  // Gives JSON null when the engine's reply has no config or no disks, so callers check
  // is_object() before they read fields.
  const nlohmann::json reply = harness().engine().get("api/vms/" + id).json();
  if (!reply.is_object() || !reply.contains("config")) return nullptr;
  const nlohmann::json& config = reply["config"];
  if (!config.contains("disks") || config["disks"].empty()) return nullptr;
  fs::path file = config["disks"][0].value("file", "");
  // A relative path is taken from the machine's own folder under the data home; an absolute one is
  // used as it stands.
  if (file.is_relative()) file = harness().root().data_home() / "corrivan" / "vms" / id / file;
  // -U lets qemu-img open an image that another process has locked, and the JSON output avoids
  // parsing text meant for people.
  const char* argv[] = {"qemu-img", "info", "-U", "--output=json", file.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = -1;
  g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
               &status, nullptr);
  // `out` stays null when the program could not be started. The empty text then fails to parse
  // like any other bad output.
  const std::string text = out ? out : "";
  g_free(out);
  // With exceptions turned off, a failed parse gives a discarded value, for which is_object() is
  // false, so the calling test fails with a message instead of an exception.
  return nlohmann::json::parse(text, nullptr, false);
}

// Opens the Clone dialog from the tab, sets the name and the switch, and presses Clone.
void clone_through_dialog(const std::string& name, bool linked) {
  // Tabs are opened by key, here "transfer", while the tab's label on screen is "Clone and
  // export". A failed ASSERT leaves just this helper, which must return void for that, and the
  // calling test goes on to its own checks.
  cv::open_vm_tab(*cv::app(), kDisky, "transfer");
  Gtk::Button* clone = nullptr;
  ASSERT_TRUE(pump_until([&] { return (clone = find_button(content(), "Clone\u2026")) != nullptr; }));
  ASSERT_TRUE(clone->get_sensitive());
  click(clone);
  Gtk::Window* dialog = wait_dialog_window("Clone this virtual machine");
  ASSERT_NE(dialog, nullptr);
  Gtk::Entry* entry = first_entry(*dialog);
  EXPECT_EQ(std::string(entry->get_text()), "Disky (copy)");
  // The switch starts off, so the text for a full copy must show before anything is changed; with
  // `linked` false it is left that way.
  ASSERT_TRUE(shows_label(*dialog, "Full copy of the disks"));
  if (linked) {
    first_switch(*dialog)->set_active(true);
    EXPECT_TRUE(shows_label(*dialog, "Shares the original's disks (fast, small; keep the original)"));
  }
  // The spaces around the name must be trimmed by the dialog: callers later compare the machine's
  // name with `name` itself.
  entry->set_text(" " + name + " ");
  click(find_button(*dialog, "Clone"));
  // Returns once the dialog is gone, not once the clone is made. Success or refusal shows
  // afterwards as a notice in the tab, which the caller waits for.
  EXPECT_TRUE(pump_until([] { return dialog_window("Clone this virtual machine") == nullptr; }));
}

// Runs each test against the shared harness, so machines, snapshots and the window carry over from
// one test to the next. A test therefore first puts its machine in the state it needs, and removes
// the snapshots it took.
class DiskTabs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness().ready()) << harness_report(); }
  void TearDown() override {
    // The tests switch themes for screenshots and may stop at a failed ASSERT halfway, so the
    // light theme is restored and open message dialogs are destroyed here, where it happens on
    // failure too.
    show_dark(false);
    for (GtkWidget* d : message_dialogs()) gtk_window_destroy(GTK_WINDOW(d));
  }
};

TEST_F(DiskTabs, ARunningMachineOffersNeitherSnapshotsNorClonesNorExports) {
  ASSERT_TRUE(ensure_state(kRunner, "running"));
  cv::open_vm_tab(*cv::app(), kRunner, "snapshots");
  ASSERT_TRUE(pump_until([] {
    return shows_label(content(), "Snapshots are stored inside the disks, so they can be taken, reverted or deleted "
                                  "only while the virtual machine is stopped.");
  }));
  // The button must exist but be insensitive: on a running machine the action is shown as
  // unavailable, not hidden. The null check comes first because the next line dereferences the
  // result.
  ASSERT_NE(find_button(content(), "Take snapshot\u2026"), nullptr);
  EXPECT_FALSE(find_button(content(), "Take snapshot\u2026")->get_sensitive());

  // Switches tabs by clicking the visible label, so this also covers a tab reached from within the
  // page and not through open_vm_tab.
  click_tab(content(), "Clone and export");
  ASSERT_TRUE(pump_until([] {
    return shows_label(content(), "Stop the virtual machine first: its disks are in use while it runs.");
  }));
  for (const char* button : {"Clone\u2026", "Export\u2026"}) {
    ASSERT_NE(find_button(content(), button), nullptr) << button;
    EXPECT_FALSE(find_button(content(), button)->get_sensitive()) << button;
  }
}

TEST_F(DiskTabs, TheTakeDialogNeedsANameAndCancelSendsNothing) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  cv::open_vm_tab(*cv::app(), kDisky, "snapshots");
  Gtk::Button* take = nullptr;
  ASSERT_TRUE(pump_until([&] { return (take = find_button(content(), "Take snapshot\u2026")) != nullptr; }));
  EXPECT_TRUE(shows_label(content(), "A snapshot saves the disks as they are now, so you can go back to this point "
                                     "later."));
  click(take);
  Gtk::Window* dialog = wait_dialog_window("Take a snapshot");
  ASSERT_NE(dialog, nullptr);
  Gtk::Entry* name = first_entry(*dialog);
  ASSERT_NE(name, nullptr);
  // The proposed name has eight digits and then four, as in "snapshot-12345678-1234". The value
  // changes between runs, so only its shape is compared.
  EXPECT_TRUE(std::regex_match(std::string(name->get_text()), std::regex("snapshot-[0-9]{8}-[0-9]{4}")))
      << name->get_text();
  EXPECT_EQ(std::string(name->get_placeholder_text()), "e.g. before-update");
  Gtk::Button* confirm = find_button(*dialog, "Take snapshot");
  ASSERT_NE(confirm, nullptr);
  // Three spaces count as no name, so the confirm button goes insensitive.
  name->set_text("   ");
  EXPECT_FALSE(confirm->get_sensitive());
  // Enter in the field is a second way to confirm that does not pass through the button, so an
  // insensitive button alone would not prove that a blank name is refused.
  g_signal_emit_by_name(name->gobj(), "activate");  // Enter
  // The predicate is never true, so this runs the main loop for the full 200 ms. A dialog that
  // closed wrongly would have time to do so before the next check.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(dialog_window("Take a snapshot"), dialog) << "a blank name closed the dialog";
  name->set_text("x");
  EXPECT_TRUE(confirm->get_sensitive());
  // Frames must be drawn after the last change before the picture is taken, or it could show the
  // old content.
  ASSERT_TRUE(wait_frames(*dialog));
  EXPECT_FALSE(save_screenshot(*dialog, "dialog-take-snapshot").empty());
  click(find_button(*dialog, "Cancel"));
  EXPECT_TRUE(pump_until([] { return dialog_window("Take a snapshot") == nullptr; }));
}

// Covers the dialog without making a clone: the proposed name, the explanation in both switch
// positions and the refusal of a blank name. It is closed at the end, so the machine stays as it
// was for later tests.
TEST_F(DiskTabs, TheCloneDialogProposesACopyAndExplainsLinkedClones) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  cv::open_vm_tab(*cv::app(), kDisky, "transfer");
  Gtk::Button* clone = nullptr;
  ASSERT_TRUE(pump_until([&] { return (clone = find_button(content(), "Clone\u2026")) != nullptr; }));
  EXPECT_TRUE(clone->get_sensitive());
  EXPECT_TRUE(find_button(content(), "Export\u2026")->get_sensitive());
  EXPECT_FALSE(shows_label(content(), "Stop the virtual machine first: its disks are in use while it runs."));
  // Takes the tab in both themes while no dialog is open, then goes back to light, so the dialog's
  // own screenshot below is a light one.
  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "tab-transfer-dark" : "tab-transfer-light").empty());
  }
  show_dark(false);

  click(clone);
  Gtk::Window* dialog = wait_dialog_window("Clone this virtual machine");
  ASSERT_NE(dialog, nullptr);
  Gtk::Entry* name = first_entry(*dialog);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name->get_text()), "Disky (copy)");
  EXPECT_TRUE(shows_label(*dialog, "Full copy of the disks"));
  first_switch(*dialog)->set_active(true);
  EXPECT_TRUE(shows_label(*dialog, "Shares the original's disks (fast, small; keep the original)"));
  ASSERT_TRUE(wait_frames(*dialog));
  EXPECT_FALSE(save_screenshot(*dialog, "dialog-clone").empty());
  // Turning the switch back must restore the first text, which shows that the explanation follows
  // the switch in both directions.
  first_switch(*dialog)->set_active(false);
  EXPECT_TRUE(shows_label(*dialog, "Full copy of the disks"));
  // A blank name keeps the dialog open; Escape closes it.
  name->set_text(" \t ");
  click(find_button(*dialog, "Clone"));
  // Gives a wrong close time to happen; comparing the pointer afterwards shows that the same
  // dialog is still open, not a new one.
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(dialog_window("Clone this virtual machine"), dialog);
  dialog->close();
  EXPECT_TRUE(pump_until([] { return dialog_window("Clone this virtual machine") == nullptr; }));
}

TEST_F(DiskTabs, ASnapshotIsTakenListedRevertedAndDeleted) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  cv::open_vm_tab(*cv::app(), kDisky, "snapshots");
  // Needs a machine without snapshots, because the list is later expected to hold exactly one. A
  // snapshot left by another test would fail here, and the engine's own list is then printed.
  ASSERT_TRUE(pump_until([] { return shows_label(content(), "No snapshots yet."); }, 30s))
      << harness().engine().get("api/vms/disky/snapshots").body;

  click(find_button(content(), "Take snapshot\u2026"));
  Gtk::Window* dialog = wait_dialog_window("Take a snapshot");
  ASSERT_NE(dialog, nullptr);
  first_entry(*dialog)->set_text("  before-update  ");
  click(find_button(*dialog, "Take snapshot"));
  EXPECT_TRUE(pump_until([] { return dialog_window("Take a snapshot") == nullptr; }));
  // The job ends and the list is read again; the name went without its spaces.
  ASSERT_TRUE(pump_until([] { return snapshot_titles() == std::vector<std::string>{"before-update"}; }, 60s))
      << ::testing::PrintToString(snapshot_titles());
  // Kept across the revert below as the mark of the old list: a different row with the same title
  // means that the list was rebuilt.
  Gtk::ListBoxRow* row = row_titled(content(), "before-update");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(std::regex_match(cv::adw::row_subtitle(*row), std::regex("[0-9]{1,2} [A-Z][a-z]{2} [0-9]{4}, [0-9]{2}:[0-9]{2}")))
      << cv::adw::row_subtitle(*row);
  for (bool dark : {false, true}) {
    show_dark(dark);
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "tab-snapshots-dark" : "tab-snapshots-light").empty());
  }

  // Revert asks first; the snapshot stays.
  click(find_button(*row, "Revert"));
  GtkWidget* ask = wait_message_dialog();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(dialog_text(ask, "text"), "Revert to before-update?");
  // Answers the question through its response, the same result as pressing the accepting button,
  // without having to find that button.
  gtk_dialog_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([] { return message_dialogs().empty(); }));
  // The list is rebuilt once the revert's job ends.
  ASSERT_TRUE(pump_until([&] {
    // The title is the same before and after the revert, so waiting for it alone would succeed at
    // once. The old pointer is compared but not dereferenced, since its row may be gone by now.
    Gtk::ListBoxRow* now = row_titled(content(), "before-update");
    return now && now != row;
  }, 60s)) << ::testing::PrintToString(snapshot_titles());
  EXPECT_EQ(snapshot_titles(), std::vector<std::string>{"before-update"});
  // A message dialog open at this point would mean that the revert brought up another question or
  // an error.
  EXPECT_TRUE(message_dialogs().empty());

  // Looks the row up anew, since `row` belonged to the list from before the revert.
  click(find_button(*row_titled(content(), "before-update"), "Delete"));
  ask = wait_message_dialog();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(dialog_text(ask, "text"), "Delete before-update?");
  gtk_dialog_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(pump_until([] { return shows_label(content(), "No snapshots yet."); }, 60s));
  // The tab's text alone could be out of date, so the engine is asked as well; it must report an
  // empty array.
  EXPECT_EQ(harness().engine().get("api/vms/disky/snapshots").json(), nlohmann::json::array());
}

TEST_F(DiskTabs, FullAndLinkedClonesAppearInTheLibraryAndStart) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  struct Case {
    const char* name;
    const char* id;
    bool linked;
  };
  // Both kinds of clone go through the same steps, and `linked` decides what the disk must look
  // like. The expected ids are the names in lower case with a hyphen for the space: "Disky full"
  // becomes "disky-full".
  for (const Case c : {Case{"Disky full", "disky-full", false}, Case{"Disky linked", "disky-linked", true}}) {
    SCOPED_TRACE(c.name);
    // Opens the tab afresh on the original machine and comes back before the job has ended, so the
    // waits below follow the job from its first notice.
    clone_through_dialog(c.name, c.linked);
    ASSERT_TRUE(pump_until([] { return shows_notice("Cloning"); }, 30s));
    EXPECT_TRUE(shows_label(content(), "It's in Jobs; the copy appears in Virtual machines when it's done."));
    // The engine's events bring the new machine; once its job is done it starts.
    ASSERT_TRUE(pump_until([&] { return vm_state(c.id) == "stopped"; }, 60s));
    // The machine can be listed as stopped while its clone job still runs, so the job's end is
    // awaited separately. The id in the result tells the jobs apart: in the second pass a finished
    // job for "disky-full" does not match "disky-linked". `result` is tested before it is read
    // because a job may have none.
    ASSERT_TRUE(pump_until([&] {
      const auto& jobs = cv::app()->model->jobs();
      for (const auto& [id, job] : jobs)
        if (job.kind == "clone" && job.state == "done" && job.result && job.result->value("id", "") == c.id)
          return true;
      return false;
    }, 120s));
    EXPECT_EQ(cv::find_machine(*cv::app()->model, c.id)->name, c.name);
    EXPECT_TRUE(pump_until([] { return !shows_notice("Cloning"); }, 30s));
    // The switch reached the engine: a linked clone's disk is an overlay on a
    // shared base, a full copy's stands alone.
    const nlohmann::json info = first_disk_info(c.id);
    ASSERT_TRUE(info.is_object()) << info.dump();
    EXPECT_EQ(info.contains("backing-filename"), c.linked) << info.dump();
    if (c.linked) {
      // After a linked clone the original is an overlay too, on the same base as the clone. The
      // two defaults differ, "" and "-", so the comparison also fails when neither disk names a
      // base.
      EXPECT_EQ(first_disk_info(kDisky).value("backing-filename", ""), info.value("backing-filename", "-"));
    }
    // Starting the clone shows that its disk can really be used. It is stopped again so that no
    // clone is left running when the next pass or test begins.
    ASSERT_TRUE(ensure_state(c.id, "running")) << harness().engine().log();
    EXPECT_TRUE(ensure_state(c.id, "stopped"));
  }
  // A linked clone shares the original's disks: the original still starts too.
  ASSERT_TRUE(ensure_state(kDisky, "running")) << harness().engine().log();
  EXPECT_TRUE(ensure_state(kDisky, "stopped"));
}

TEST_F(DiskTabs, ALinkedCloneOfAMachineWithSnapshotsSaysWhyNot) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  // The snapshot is only a precondition here, so it is made through the engine's API and not the
  // dialog. The request merely starts a job; its end must be awaited, or the clone could be asked
  // for before the snapshot exists.
  auto taken = harness().engine().post("api/vms/disky/snapshots", R"({"tag":"kept"})");
  ASSERT_EQ(taken.status, 200u) << taken.body;
  ASSERT_TRUE(wait_job_finished(harness().engine(), taken.json().value("id", "")).has_value());
  clone_through_dialog("Disky refused", true);
  ASSERT_TRUE(pump_until([] { return shows_notice("Corrivan couldn't clone it"); }, 30s));
  EXPECT_TRUE(shows_label(content(), "A linked clone needs a machine without snapshots; delete them or make a full copy."));
  // The refusal must leave nothing behind: no machine with the id this name would have had,
  // "disky-refused".
  EXPECT_FALSE(cv::find_machine(*cv::app()->model, "disky-refused").has_value());
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_FALSE(save_screenshot(harness().window(), "tab-transfer-linked-refused").empty());
  // Other tests wait for "No snapshots yet." or for a list with one entry, so this snapshot has to
  // go, and its job must end before the next test starts.
  auto gone = harness().engine().del("api/vms/disky/snapshots/kept");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  ASSERT_TRUE(wait_job_finished(harness().engine(), gone.json().value("id", "")).has_value());
}

TEST_F(DiskTabs, AnExportWritesItsFolder) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  // The name contains '&', '<' and '>', which have a meaning in Pango markup, so a row that did
  // not escape its subtitle could not show this path correctly.
  const fs::path target = harness().root().path / "exports & <more>";
  fs::create_directories(target);
  cv::open_vm_tab(*cv::app(), kDisky, "transfer");
  Gtk::Button* exp = nullptr;
  ASSERT_TRUE(pump_until([&] { return (exp = find_button(content(), "Export\u2026")) != nullptr; }));
  click(exp);
  Gtk::Window* dialog = wait_dialog_window("Export this virtual machine");
  ASSERT_NE(dialog, nullptr);
  // Waits for the size line, as it need not be there when the dialog opens. The pattern leaves the
  // amount open because it depends on the disk.
  EXPECT_TRUE(pump_until([&] {
    return find_first(*dialog, [](Gtk::Widget& w) {
             auto* l = dynamic_cast<Gtk::Label*>(&w);
             return l && std::regex_match(std::string(l->get_text()), std::regex("About .+ of disks to write\\."));
           }) != nullptr;
  }));
  ASSERT_TRUE(wait_frames(*dialog));
  EXPECT_FALSE(save_screenshot(*dialog, "dialog-export").empty());
  // The format's row reads on one line, and the chosen format is shown whole.
  auto* format_title = dynamic_cast<Gtk::Label*>(find_first(*dialog, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Label*>(&w) && w.get_mapped() && label_text(w) == "Disk format";
  }));
  ASSERT_NE(format_title, nullptr);
  EXPECT_EQ(pango_layout_get_line_count(format_title->get_layout()->gobj()), 1);
  auto* format_value = dynamic_cast<Gtk::Label*>(find_first(*dialog, [](Gtk::Widget& w) {
    // rfind with position 0 is a prefix test: it accepts a label that starts with "qcow2: ",
    // whatever description follows.
    return dynamic_cast<Gtk::Label*>(&w) && w.get_mapped() && label_text(w).rfind("qcow2: ", 0) == 0;
  }));
  ASSERT_NE(format_value, nullptr);
  EXPECT_FALSE(pango_layout_is_ellipsized(format_value->get_layout()->gobj())) << label_text(*format_value);
  // Without a folder, Export does nothing.
  click(find_button(*dialog, "Export"));
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(dialog_window("Export this virtual machine"), dialog);

  // The folder chooser: pick the folder as a user would.
  click(find_button(*dialog, "Choose\u2026"));
  GtkWidget* chooser = wait_file_chooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(pick_folder(chooser, target));
  Gtk::ListBoxRow* folder_row = nullptr;
  // Looks the row up on each try, so `folder_row` points to the current row when the wait ends.
  // The pick has arrived once the subtitle is no longer the "Choose a folder" prompt.
  ASSERT_TRUE(pump_until([&] {
    folder_row = row_titled(*dialog, "Folder");
    return folder_row && cv::adw::row_subtitle(*folder_row) != "Choose a folder";
  }));
  // The row shows the path as it is: its markup characters were escaped.
  EXPECT_TRUE(shows_label(*folder_row, target.string()));
  first_switch(*dialog)->set_active(true);  // compress
  click(find_button(*dialog, "Export"));
  EXPECT_TRUE(pump_until([] { return dialog_window("Export this virtual machine") == nullptr; }));
  ASSERT_TRUE(pump_until([] { return shows_notice("Exporting"); }, 30s));
  // The export goes into its own subfolder, named after the machine's id, and not straight into
  // the chosen folder.
  EXPECT_TRUE(pump_until([&] { return fs::exists(target / "disky-export" / "corrivan-export.json"); }, 120s))
      << harness().engine().log();
  const auto manifest = nlohmann::json::parse(read_text_file(target / "disky-export" / "corrivan-export.json"), nullptr, false);
  EXPECT_EQ(manifest.value("name", ""), "Disky");
  // The notice said the job had started; it goes once the job has ended.
  EXPECT_TRUE(pump_until([] { return !shows_notice("Exporting"); }, 30s));
  EXPECT_TRUE(find_button(content(), "Export\u2026")->get_sensitive());
}

}  // namespace
}  // namespace cvtest

namespace cvtest {
namespace {

// The dialog opened by `button` on the machine's tab, once it holds the keyboard focus.
Gtk::Window* open_dialog_by_button(const char* tab, const char* button, const char* title) {
  // Null means that the button never appeared, the dialog never opened, or it opened but did not
  // become active. Waiting for it to be active matters because simulated key presses go to the
  // window that holds the keyboard, which could otherwise still be the main one.
  cv::open_vm_tab(*cv::app(), kDisky, tab);
  Gtk::Button* opener = nullptr;
  if (!pump_until([&] { return (opener = find_button(content(), button)) != nullptr; })) return nullptr;
  click(opener);
  Gtk::Window* dialog = wait_dialog_window(title);
  if (dialog && !wait_active(dialog->gobj())) return nullptr;
  return dialog;
}

// For failure messages: names the type of the focused widget, such as "GtkButton", or says
// "nothing" when there is no focus.
std::string focused_type(Gtk::Window& dialog) {
  GtkWidget* focus = focused_widget(dialog.gobj());
  return focus ? G_OBJECT_TYPE_NAME(focus) : "nothing";
}

// A keyboard user opens the dialog and presses Enter: the name proposed is taken
// (the focus is in the name field, not on Cancel), and the dialog's action is done.
TEST_F(DiskTabs, EnterRightAfterTheSnapshotAndCloneDialogsOpenDoesTheirAction) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  {
    SCOPED_TRACE("Take a snapshot");
    Gtk::Window* dialog = open_dialog_by_button("snapshots", "Take snapshot\u2026", "Take a snapshot");
    ASSERT_NE(dialog, nullptr);
    Gtk::Entry* name = first_entry(*dialog);
    ASSERT_EQ(focused_widget(dialog->gobj()), GTK_WIDGET(name->gobj())) << focused_type(*dialog);
    // Read before Enter is pressed, because the entry goes away with its dialog. The name is
    // needed afterwards to recognise the snapshot and to delete it.
    const std::string tag = name->get_text();
    ASSERT_TRUE(press_keys({GDK_KEY_Return}));
    EXPECT_TRUE(pump_until([] { return dialog_window("Take a snapshot") == nullptr; }));
    ASSERT_TRUE(pump_until([&] { return snapshot_titles() == std::vector<std::string>{tag}; }, 60s))
        << ::testing::PrintToString(snapshot_titles());
    // The proposed tag holds just letters, digits and hyphens, so it can go into the path without
    // escaping.
    auto gone = harness().engine().del("api/vms/disky/snapshots/" + tag);
    ASSERT_EQ(gone.status, 200u) << gone.body;
    ASSERT_TRUE(wait_job_finished(harness().engine(), gone.json().value("id", "")).has_value());
  }
  {
    SCOPED_TRACE("Clone this virtual machine");
    Gtk::Window* dialog = open_dialog_by_button("transfer", "Clone\u2026", "Clone this virtual machine");
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(focused_widget(dialog->gobj()), GTK_WIDGET(first_entry(*dialog)->gobj())) << focused_type(*dialog);
    ASSERT_TRUE(press_keys({GDK_KEY_Return}));
    EXPECT_TRUE(pump_until([] { return dialog_window("Clone this virtual machine") == nullptr; }));
    ASSERT_TRUE(pump_until([] { return shows_notice("Cloning"); }, 30s));
    std::string copy;
    ASSERT_TRUE(pump_until([&] {
      const auto& vms = cv::app()->model->machines();
      // The copy is found by its name, so the test need not know which id the engine gave it.
      // Requiring the stopped state keeps the wait going while the machine is listed in another
      // state.
      for (const auto& [id, vm] : vms)
        if (vm.name == "Disky (copy)" && vm.state == cv::MachineState::Stopped) copy = id;
      return !copy.empty();
    }, 120s));
    // Removes the copy with its files, so that it does not stay in the library for later tests.
    auto gone = harness().engine().del("api/vms/" + copy + "?files=delete");
    EXPECT_EQ(gone.status, 200u) << gone.body;
  }
}

// Export needs a folder first: the focus starts on "Choose…", Enter opens the
// chooser, and once a folder is picked the focus is on Export, so Enter exports.
TEST_F(DiskTabs, AnExportIsMadeWithEnterAlone) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  const fs::path target = harness().root().path / "exports by keyboard";
  fs::create_directories(target);
  Gtk::Window* dialog = open_dialog_by_button("transfer", "Export\u2026", "Export this virtual machine");
  ASSERT_NE(dialog, nullptr);
  Gtk::Button* choose = find_button(*dialog, "Choose\u2026");
  ASSERT_EQ(focused_widget(dialog->gobj()), GTK_WIDGET(choose->gobj())) << focused_type(*dialog);
  ASSERT_TRUE(press_keys({GDK_KEY_Return}));
  GtkWidget* chooser = wait_file_chooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(pick_folder(chooser, target));
  // With 0 ms the helper looks without waiting, and pump_until does the repeating. The chooser
  // must be gone first, or it could still take the keyboard.
  ASSERT_TRUE(pump_until([] { return wait_file_chooser(0ms) == nullptr; }));
  // Closing the chooser need not hand the keyboard back to the dialog by itself, and the next
  // Enter has to reach the dialog. Which widget inside it then has the focus is checked separately
  // below.
  ASSERT_TRUE(give_keyboard_to(dialog->gobj()));
  // The focus may move a little after the dialog is active again, so it is awaited. Pressing Enter
  // too early would act on "Choose…" and open the chooser again.
  ASSERT_TRUE(pump_until([&] { return focused_widget(dialog->gobj()) == GTK_WIDGET(find_button(*dialog, "Export")->gobj()); }))
      << focused_type(*dialog);
  ASSERT_TRUE(press_keys({GDK_KEY_Return}));
  EXPECT_TRUE(pump_until([] { return dialog_window("Export this virtual machine") == nullptr; }));
  // The dialog closes when the export starts, so the manifest on disk is the proof that Enter
  // really made one.
  EXPECT_TRUE(pump_until([&] { return fs::exists(target / "disky-export" / "corrivan-export.json"); }, 120s))
      << harness().engine().log();
}

}  // namespace
}  // namespace cvtest
