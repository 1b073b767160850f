// The Snapshots and Clone and export tabs in the real window, against a real
// engine: a stopped machine with a qcow2 disk, and a running one without.
#include <gtest/gtest.h>

#include <regex>

#include "app/router.hpp"
#include "format/markup.hpp"
#include "ui/adw.hpp"
#include "tab_test_support.hpp"

namespace cvtest {
namespace {

Gtk::Widget& content() { return *cv::app()->content_box; }

// The visible toplevel window titled `title` (the dialogs of these tabs).
Gtk::Window* dialog_window(const std::string& title) {
  Gtk::Window* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && t && title == t) found = Glib::wrap(w);
  }
  g_list_free(tops);
  return found;
}

Gtk::Window* wait_dialog_window(const std::string& title) {
  Gtk::Window* found = nullptr;
  pump_until([&] { return (found = dialog_window(title)) != nullptr; });
  return found;
}

Gtk::Entry* first_entry(Gtk::Widget& root) {
  return dynamic_cast<Gtk::Entry*>(find_first(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Entry*>(&w); }));
}

Gtk::Switch* first_switch(Gtk::Widget& root) {
  return dynamic_cast<Gtk::Switch*>(find_first(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Switch*>(&w); }));
}

class DiskTabs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness().ready()) << harness().engine().log(); }
  void TearDown() override {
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
  ASSERT_NE(find_button(content(), "Take snapshot\u2026"), nullptr);
  EXPECT_FALSE(find_button(content(), "Take snapshot\u2026")->get_sensitive());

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
  EXPECT_TRUE(std::regex_match(std::string(name->get_text()), std::regex("snapshot-[0-9]{8}-[0-9]{4}")))
      << name->get_text();
  EXPECT_EQ(std::string(name->get_placeholder_text()), "e.g. before-update");
  Gtk::Button* confirm = find_button(*dialog, "Take snapshot");
  ASSERT_NE(confirm, nullptr);
  name->set_text("   ");
  EXPECT_FALSE(confirm->get_sensitive());
  g_signal_emit_by_name(name->gobj(), "activate");  // Enter
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(dialog_window("Take a snapshot"), dialog) << "a blank name closed the dialog";
  name->set_text("x");
  EXPECT_TRUE(confirm->get_sensitive());
  ASSERT_TRUE(wait_frames(*dialog));
  EXPECT_FALSE(save_screenshot(*dialog, "dialog-take-snapshot").empty());
  click(find_button(*dialog, "Cancel"));
  EXPECT_TRUE(pump_until([] { return dialog_window("Take a snapshot") == nullptr; }));
}

TEST_F(DiskTabs, TheCloneDialogProposesACopyAndExplainsLinkedClones) {
  ASSERT_TRUE(ensure_state(kDisky, "stopped"));
  cv::open_vm_tab(*cv::app(), kDisky, "transfer");
  Gtk::Button* clone = nullptr;
  ASSERT_TRUE(pump_until([&] { return (clone = find_button(content(), "Clone\u2026")) != nullptr; }));
  EXPECT_TRUE(clone->get_sensitive());
  EXPECT_TRUE(find_button(content(), "Export\u2026")->get_sensitive());
  EXPECT_FALSE(shows_label(content(), "Stop the virtual machine first: its disks are in use while it runs."));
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
  first_switch(*dialog)->set_active(false);
  EXPECT_TRUE(shows_label(*dialog, "Full copy of the disks"));
  // A blank name keeps the dialog open; Escape closes it.
  name->set_text(" \t ");
  click(find_button(*dialog, "Clone"));
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(dialog_window("Clone this virtual machine"), dialog);
  dialog->close();
  EXPECT_TRUE(pump_until([] { return dialog_window("Clone this virtual machine") == nullptr; }));
}

}  // namespace
}  // namespace cvtest
