// Tooltips set through set_tooltip, under Xvfb: they cost the display server nothing
// while their widget is off screen, and still show when the pointer rests on it.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <string>
#include <vector>

#include "support/main_loop.hpp"
#include "ui/tooltip.hpp"

// Xlib's headers would break gtkmm's names: the calls are declared as Xlib declares them.
extern "C" {
struct _XDisplay;
unsigned long XNextRequest(struct _XDisplay* display);
int XTestFakeMotionEvent(struct _XDisplay* display, int screen, int x, int y, unsigned long delay);
int XFlush(struct _XDisplay* display);
int XTranslateCoordinates(struct _XDisplay* display, unsigned long from, unsigned long to, int x, int y, int* to_x,
                          int* to_y, unsigned long* child);
unsigned long XDefaultRootWindow(struct _XDisplay* display);
struct _XDisplay* gdk_x11_display_get_xdisplay(GdkDisplay* display);
unsigned long gdk_x11_surface_get_xid(GdkSurface* surface);
}

namespace cv {
namespace {

class Tooltip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init();
    Gtk::init_gtkmm_internals();
  }
  static struct _XDisplay* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    const GType x11 = g_type_from_name("GdkX11Display");
    return display && x11 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11) ? gdk_x11_display_get_xdisplay(display) : nullptr;
  }
};

// The requests this process sends the display server while `work` runs.
unsigned long requests_during(struct _XDisplay* x, const std::function<void()>& work) {
  const unsigned long before = XNextRequest(x);
  work();
  return XNextRequest(x) - before;
}

// A label no window holds, as a list builds its rows before it places them.
struct LooseLabel {
  GtkWidget* raw = GTK_WIDGET(g_object_ref_sink(gtk_label_new("Machine")));
  Gtk::Label* label = Glib::wrap(GTK_LABEL(raw));
  LooseLabel() = default;
  LooseLabel(const LooseLabel&) = delete;
  LooseLabel& operator=(const LooseLabel&) = delete;
  ~LooseLabel() { g_object_unref(raw); }
};

TEST_F(Tooltip, OffScreenWidgetsAskTheDisplayServerNothing) {
  struct _XDisplay* x = x_display();
  ASSERT_NE(x, nullptr) << "the test needs an X display";
  std::vector<LooseLabel> labels(40);
  // The toolkit's own call asks where the pointer is, for each label: the cost this avoids.
  EXPECT_GE(requests_during(x, [&] { gtk_widget_set_tooltip_text(labels[0].raw, "Machine 0"); }), 1u);
  EXPECT_EQ(requests_during(x,
                            [&] {
                              for (std::size_t i = 1; i < labels.size(); ++i)
                                set_tooltip(*labels[i].label, "Machine " + std::to_string(i));
                            }),
            0u);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    EXPECT_TRUE(labels[i].label->get_has_tooltip());
    EXPECT_EQ(tooltip_of(*labels[i].label), "Machine " + std::to_string(i));
  }
  // None is none; the same text again changes nothing.
  set_tooltip(*labels[1].label, "");
  EXPECT_FALSE(labels[1].label->get_has_tooltip());
  EXPECT_EQ(tooltip_of(*labels[1].label), "");
  EXPECT_EQ(requests_during(x, [&] { set_tooltip(*labels[2].label, "Machine 2"); }), 0u);
}

// A label of `window` showing `text` inside one of the toolkit's tooltip windows.
bool tooltip_shows(Gtk::Widget& root, const std::string& text, bool in_tooltip = false) {
  const bool tooltip = in_tooltip || std::string(G_OBJECT_TYPE_NAME(root.gobj())) == "GtkTooltipWindow";
  if (auto* label = dynamic_cast<Gtk::Label*>(&root);
      label && tooltip && label->get_mapped() && label->get_text().raw() == text)
    return true;
  for (Gtk::Widget* child = root.get_first_child(); child; child = child->get_next_sibling())
    if (tooltip_shows(*child, text, tooltip)) return true;
  return false;
}

TEST_F(Tooltip, ShowsWhereThePointerRests) {
  struct _XDisplay* x = x_display();
  ASSERT_NE(x, nullptr) << "the test needs an X display";
  auto* window = new Gtk::Window();
  window->set_default_size(400, 300);
  auto* label = Gtk::make_managed<Gtk::Label>("A machine with a long name");
  label->set_size_request(300, 200);
  set_tooltip(*label, "A machine with a long name, in full");  // set before it is shown
  window->set_child(*label);
  window->present();
  ASSERT_TRUE(cvtest::pump_until([&] { return label->get_mapped() && label->get_width() > 0; }));
  // Where the label's middle lies on the screen.
  graphene_rect_t bounds;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(label->gobj()), GTK_WIDGET(window->gobj()), &bounds));
  int origin_x = 0, origin_y = 0;
  unsigned long child = 0;
  XTranslateCoordinates(x, gdk_x11_surface_get_xid(window->get_surface()->gobj()), XDefaultRootWindow(x), 0, 0,
                        &origin_x, &origin_y, &child);
  const int to_x = origin_x + static_cast<int>(bounds.origin.x + bounds.size.width / 2);
  const int to_y = origin_y + static_cast<int>(bounds.origin.y + bounds.size.height / 2);
  // Two moves: the toolkit starts its tooltip timer on motion within the widget.
  XTestFakeMotionEvent(x, -1, to_x, to_y, 0);
  XTestFakeMotionEvent(x, -1, to_x + 1, to_y + 1, 0);
  XFlush(x);
  EXPECT_TRUE(cvtest::pump_until([&] { return tooltip_shows(*window, "A machine with a long name, in full"); }));
  // A new text reaches the tooltip that is open.
  set_tooltip(*label, "Renamed");
  EXPECT_TRUE(cvtest::pump_until([&] { return tooltip_shows(*window, "Renamed"); }));
  window->destroy();
}

}  // namespace
}  // namespace cv
