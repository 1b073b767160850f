// What a screen reader is told, read back over AT-SPI from the running window as a
// screen reader reads it (tests/accessibility/atspi_walk.py): on every page, machine
// tab, wizard step and dialog, nothing it lands on or announces goes without a name,
// says its name twice, or is named after a toolkit class. Against the real engine.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtkmm.h>

#include "app/shell_fixture.hpp"
#include "app/window_tour.hpp"
#include "support/main_loop.hpp"

namespace cv {
namespace {

using cvtest::pump_for;
using cvtest::pump_until;

// GTK speaks AT-SPI only when asked to; the program runs on an accessibility bus of its own.
const bool kAtspiBackend = [] {
  ::setenv("GTK_A11Y", "atspi", 1);
  ::unsetenv("NO_AT_BRIDGE");
  return true;
}();

struct Walk {
  bool finished = false;
  int status = -1;
  std::string out;
};

// Runs the walker over this process and hands back what it found, one line each.
// The main loop keeps running meanwhile: it answers the walker's questions.
std::string atspi_faults() {
  const std::string script = std::string(CORRIVAN_SOURCE_DIR) + "/tests/accessibility/atspi_walk.py";
  const std::string pid = std::to_string(::getpid());
  const char* argv[] = {"/usr/bin/python3", script.c_str(), pid.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* walker = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                 G_SUBPROCESS_FLAGS_STDERR_MERGE), &error);
  if (!walker) {
    std::string message = error ? error->message : "the walker did not start";
    g_clear_error(&error);
    return message;
  }
  Walk walk;
  g_subprocess_communicate_utf8_async(
      walker, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Walk*>(data);
        char* out = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr);
        w->out = out ? out : "";
        g_free(out);
        w->status = g_subprocess_get_exit_status(G_SUBPROCESS(source));
        w->finished = true;
      },
      &walk);
  if (!pump_until([&] { return walk.finished; }, std::chrono::seconds(120))) {
    g_subprocess_force_exit(walker);
    pump_until([&] { return walk.finished; }, std::chrono::seconds(10));
    g_object_unref(walker);
    return "the walker did not finish";
  }
  g_object_unref(walker);
  if (walk.status != 0 && walk.out.empty()) return "the walker failed with status " + std::to_string(walk.status);
  return walk.out;
}

// The application as it stands now, all its windows; what `where` names is on screen.
void expect_well_named(GtkWidget*, const std::string& where) {
  pump_for(std::chrono::milliseconds(150));
  EXPECT_EQ(atspi_faults(), "") << "over AT-SPI, in " << where;
}

using AtspiNames = testing::ShellFixture;

TEST_F(AtspiNames, MachinePagesTabsAndTheirDialogs) {
  cvtest::write_tour_machine(root_);
  open_window();
  ASSERT_TRUE(wait_for_engine());
  cvtest::tour_machine_pages(expect_well_named);
}

TEST_F(AtspiNames, ImagesImportWizardAndSettings) {
  cvtest::write_tour_images(root_);
  open_window();
  ASSERT_TRUE(wait_for_engine());
  cvtest::tour_other_pages(expect_well_named);
}

// The walker itself: it hears what a screen reader hears, so the faults a reader
// met are found in a window made to have them.
TEST_F(AtspiNames, TheWalkerFindsClassNamesDoubledAndMissingNames) {
  open_window();
  ASSERT_TRUE(wait_for_engine());
  auto* window = new Gtk::Window();
  window->set_title("Faults");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* flow = Gtk::make_managed<Gtk::FlowBox>();
  flow->append(*Gtk::make_managed<Gtk::Label>("A tile"));  // a cell with no name of its own
  box->append(*flow);
  auto* list = Gtk::make_managed<Gtk::ListBox>();
  list->append(*Gtk::make_managed<Gtk::Label>("A row"));
  box->append(*list);  // a list without a name
  auto* row_title = Gtk::make_managed<Gtk::Label>("Linked clone");
  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  gtk_accessible_update_property(GTK_ACCESSIBLE(toggle->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Linked clone", -1);
  gtk_accessible_update_relation(GTK_ACCESSIBLE(toggle->gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                 row_title->gobj(), nullptr, -1);
  box->append(*row_title);
  box->append(*toggle);
  box->append(*Gtk::make_managed<Gtk::Button>());  // a button with nothing to say
  box->append(*Gtk::make_managed<Gtk::Label>(""));  // an empty label
  window->set_child(*box);
  window->present();
  ASSERT_TRUE(pump_until([&] { return window->get_mapped(); }));
  pump_for(std::chrono::milliseconds(300));
  const std::string found = atspi_faults();
  gtk_window_destroy(window->gobj());
  // What a screen reader hears where no name was given is the class name.
  for (const char* fault : {"class name: table cell \"GtkFlowBoxChild\"", "class name: list \"gtkmm__GtkListBox\"",
                            "doubled name: check box \"Linked clone Linked clone\"",
                            "class name: push button \"gtkmm__GtkButton\"", "class name: label \"gtkmm__GtkLabel\""})
    EXPECT_NE(found.find(fault), std::string::npos) << fault << " not found in:\n" << found;
}

}  // namespace
}  // namespace cv
