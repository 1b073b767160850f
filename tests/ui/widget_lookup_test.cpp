// The window tests' own tools, under Xvfb: a lookup that finds nothing ends the test
// with what it looked for (it used to crash the program on a null pointer, leaving
// its engine running), and a wait whose condition is slow to evaluate still lets the
// toolkit draw, so a revealed row maps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "support/main_loop.hpp"
#include "support/widget_lookup.hpp"
#include "ui/adw.hpp"

namespace cvtest {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

class WidgetLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init();
    Gtk::init_gtkmm_internals();
    cv::adw::init();
  }
};

// A box that holds one button "Save", and a lookup of a scope that is not there.
struct Scene {
  Gtk::Window window;
  Gtk::Box box{Gtk::Orientation::VERTICAL, 0};
  Gtk::Button save{"Save"};
  Scene() {
    box.append(save);
    window.set_child(box);
    window.present();
  }
  ~Scene() { window.destroy(); }
  Found<Gtk::Widget> missing_section() const { return {nullptr, "section \"Disks\""}; }
};

TEST_F(WidgetLookup, UsingWhatWasNotFoundEndsTheTestWithWhatWasSought) {
  Scene scene;
  ASSERT_TRUE(pump_until([&] { return scene.save.get_mapped(); }));
  int saves = 0;
  scene.save.signal_clicked().connect([&] { ++saves; });
  const struct {
    const char* name;
    std::function<void()> use;
    const char* reason;
  } cases[] = {
      {"a click on a button not there", [&] { click(find_button(scene.box, "Delete")); },
       "found no button \"Delete\""},
      {"a click in a scope not there", [&] { click(find_button(scene.missing_section(), "Add disk")); },
       "found no button \"Add disk\" in section \"Disks\" (itself not found)"},
      {"a member of a widget not there",
       [&] { find_button(find_button(scene.box, "Close"), "Save")->set_sensitive(false); },
       "found no button \"Save\" in button \"Close\" (itself not found)"},
      {"the test's own null pointer", [] { click(static_cast<Gtk::Widget*>(nullptr)); }, "found no widget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.use, ThrowsMessage<MissingWidget>(StrEq(c.reason)));
  }
  // What is there is found and used as before; a wait on a lookup in a missing
  // scope only finds nothing.
  click(find_button(scene.box, "Save"));
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(pump_until([&] { return find_button(scene.missing_section(), "Save") != nullptr; }, 50ms));
}

TEST_F(WidgetLookup, AWaitWhoseConditionIsSlowStillLetsTheToolkitWork) {
  // A condition that walks a big widget tree takes longer than the wait's own wake-up
  // tick on a loaded machine: here one that takes 5 ms every time it is asked.
  auto slow = [](const std::function<bool()>& condition) {
    return [condition] {
      const auto until = std::chrono::steady_clock::now() + 5ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      return condition();
    };
  };
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);

  // An idle callback runs.
  bool idled = false;
  Glib::signal_idle().connect_once([&] { idled = true; });
  EXPECT_TRUE(pump_until(slow([&] { return idled; }), 20s));

  // An expander row's revealer maps its rows only on the frame clock's ticks.
  Scene scene;
  Gtk::ListBox list;
  Gtk::ListBoxRow* form = cv::adw::expander_row_new();
  Gtk::Button create("Create disk");
  cv::adw::expander_row_add_row(*form, create);
  list.append(*form);
  scene.box.append(list);
  ASSERT_TRUE(pump_until([&] { return form->get_mapped(); }));
  cv::adw::expander_row_set_expanded(*form, true);
  EXPECT_TRUE(pump_until(slow([&] { return find_button(*form, "Create disk") != nullptr; }), 20s));
}

}  // namespace
}  // namespace cvtest
