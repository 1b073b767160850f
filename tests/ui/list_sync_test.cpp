// SlicedListSync under Xvfb: a list that arrives before its window's first frame
// enters whole, so that frame shows it; one that arrives later enters over turns of the
// main loop, in the wanted order.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <string>
#include <vector>

#include "support/main_loop.hpp"
#include "ui/list_sync.hpp"

namespace cv {
namespace {

class Entry : public Glib::Object {
 public:
  static Glib::RefPtr<Entry> make(std::string name) { return Glib::make_refptr_for_instance(new Entry(std::move(name))); }
  const std::string& name() const { return name_; }

 private:
  explicit Entry(std::string name) : Glib::ObjectBase(typeid(Entry)), name_(std::move(name)) {}
  std::string name_;
};

std::vector<Glib::RefPtr<Entry>> entries(const std::string& prefix, int n) {
  std::vector<Glib::RefPtr<Entry>> out;
  for (int i = 0; i < n; ++i) out.push_back(Entry::make(prefix + std::to_string(i)));
  return out;
}

std::vector<std::string> names(Gio::ListStore<Entry>& store) {
  std::vector<std::string> out;
  for (guint i = 0; i < store.get_n_items(); ++i) out.push_back(store.get_item(i)->name());
  return out;
}

std::vector<std::string> names(const std::vector<Glib::RefPtr<Entry>>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e->name());
  return out;
}

// A list view whose rows cost what a sidebar row costs to build, in a window of its own.
struct ListWindow {
  Glib::RefPtr<Gio::ListStore<Entry>> store = Gio::ListStore<Entry>::create();
  Gtk::Window* window = new Gtk::Window();
  Gtk::ListView* view = nullptr;
  ListWindow() {
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      row->append(*Gtk::make_managed<Gtk::Image>());
      row->append(*Gtk::make_managed<Gtk::Label>());
      item->set_child(*row);
    });
    factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
      auto entry = std::dynamic_pointer_cast<Entry>(item->get_item());
      auto* label = dynamic_cast<Gtk::Label*>(item->get_child()->get_last_child());
      if (entry && label) label->set_text(entry->name());
    });
    view = Gtk::make_managed<Gtk::ListView>(Gtk::NoSelection::create(store), factory);
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_child(*view);
    window->set_default_size(300, 400);
    window->set_child(*scroll);
  }
  ~ListWindow() { window->destroy(); }
  // Realized and mapped, its first frame not begun: as a window is while the library
  // arrives during its first layout.
  void present() { window->present(); }
  bool wait_first_frame() {
    return cvtest::pump_until([&] { return window_has_drawn(*view); });
  }
};

class ListSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init();
    Gtk::init_gtkmm_internals();
  }
};

TEST_F(ListSync, AListBeforeTheFirstFrameEntersWhole) {
  ListWindow w;
  EXPECT_FALSE(window_has_drawn(*w.view));  // in no window shown yet
  int steps = 0;
  SlicedListSync<Entry> fill(w.store, *w.view, [&] { ++steps; });
  w.present();
  ASSERT_FALSE(window_has_drawn(*w.view));
  const auto wanted = entries("vm-", 1000);
  fill.set(wanted);
  EXPECT_EQ(names(*w.store), names(wanted));  // before set returns, in one change
  EXPECT_EQ(steps, 1);
  ASSERT_TRUE(w.wait_first_frame());
}

TEST_F(ListSync, AListAfterTheFirstFrameEntersOverTurnsInOrder) {
  ListWindow w;
  SlicedListSync<Entry> fill(w.store, *w.view);
  w.present();
  ASSERT_TRUE(w.wait_first_frame());
  const auto first = entries("a-", 3);
  fill.set(first);
  ASSERT_TRUE(cvtest::pump_until([&] { return names(*w.store) == names(first); }));

  // A large list arriving now enters on this turn and later ones (a share each, as
  // the time allows); the store holds the entries kept and those that came, in wanted
  // order, at every turn.
  auto wanted = entries("b-", 2000);
  wanted.insert(wanted.begin() + 1000, first[1]);  // kept, and moved by the order
  const std::vector<std::string> order = names(wanted);
  const auto in_order = [&order](const std::vector<std::string>& held) {
    std::size_t matched = 0;
    for (const std::string& name : order)
      if (matched < held.size() && held[matched] == name) ++matched;
    return matched == held.size();
  };
  fill.set(wanted);
  EXPECT_GT(w.store->get_n_items(), 0u);
  bool ordered = true;
  ASSERT_TRUE(cvtest::pump_until([&] {
    const auto held = names(*w.store);
    ordered = ordered && in_order(held);
    return held == order;
  }));
  EXPECT_TRUE(ordered) << "the store held entries out of order";
}

}  // namespace
}  // namespace cv
