#pragma once
// Brings a list store to a wanted sequence of item objects with one splice over the
// part between the common start and the common end, so that a list view rebinds only
// what moved; item objects kept across the splice keep their widgets.

#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <giomm/liststore.h>
#include <glibmm/main.h>

namespace Gtk {
class Widget;
}

namespace cv {

// Whether the window holding `view` has begun a frame; false for a view in no window.
bool window_has_drawn(const Gtk::Widget& view);

template <class T>
void sync_list_store(Gio::ListStore<T>& store, const std::vector<Glib::RefPtr<T>>& wanted) {
  const guint n = store.get_n_items();
  const guint m = static_cast<guint>(wanted.size());
  auto same = [&](guint at, guint want) {
    GObject* item = static_cast<GObject*>(g_list_model_get_item(G_LIST_MODEL(store.gobj()), at));
    const bool equal = item == G_OBJECT(wanted[want]->gobj());
    g_object_unref(item);
    return equal;
  };
  guint prefix = 0;
  while (prefix < n && prefix < m && same(prefix, prefix)) ++prefix;
  guint suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix && same(n - 1 - suffix, m - 1 - suffix)) ++suffix;
  if (prefix == n && prefix == m) return;
  std::vector<Glib::RefPtr<T>> middle(wanted.begin() + prefix, wanted.end() - suffix);
  store.splice(prefix, n - prefix - suffix, middle);
}

// sync_list_store for a store whose view builds a widget per item it shows: a view
// builds the widgets of new items while the store changes, so a whole library arriving
// at once would hold the main loop for as long as all of them take. Here new items
// enter a few at a time, in wanted order, within a small budget of main-loop time per
// idle turn; items already in the store stay where the wanted order puts them, and
// items no longer wanted leave at once. `after_step` runs after each change (to put a
// selection back on a row that just arrived, say).
// Until `view`'s window begins its first frame, nothing on screen waits on the main
// loop: the wanted order enters whole, so that first frame shows it all and no frame
// after it is needed to finish the list (the toolkit builds widgets only for the rows
// near the view, whatever the list's length).
template <class T>
class SlicedListSync {
 public:
  SlicedListSync(Glib::RefPtr<Gio::ListStore<T>> store, const Gtk::Widget& view, std::function<void()> after_step = {})
      : store_(std::move(store)), view_(view), after_step_(std::move(after_step)) {}
  ~SlicedListSync() { idle_.disconnect(); }
  SlicedListSync(const SlicedListSync&) = delete;
  SlicedListSync& operator=(const SlicedListSync&) = delete;

  // The first turn's share is applied before this returns.
  void set(std::vector<Glib::RefPtr<T>> wanted) {
    wanted_ = std::move(wanted);
    if (!window_has_drawn(view_)) {
      idle_.disconnect();
      sync_list_store(*store_, wanted_);
      if (after_step_) after_step_();
    } else if (!step()) {
      idle_.disconnect();
    } else if (!idle_.connected()) {
      // Below redraw, so that frames go out between the turns.
      idle_ = Glib::signal_idle().connect([this] { return step(); }, Glib::PRIORITY_DEFAULT_IDLE);
    }
  }

 private:
  static constexpr gint64 kBudgetUs = 8000;
  static constexpr std::size_t kFirstBatch = 4;

  // One turn; true while new items still wait.
  bool step() {
    const gint64 start = g_get_monotonic_time();
    std::unordered_set<const void*> present;
    const guint n = store_->get_n_items();
    for (guint i = 0; i < n; ++i) {
      GObject* item = static_cast<GObject*>(g_list_model_get_item(G_LIST_MODEL(store_->gobj()), i));
      present.insert(item);
      g_object_unref(item);
    }
    std::size_t batch = kFirstBatch;
    bool done = false;
    while (!done) {
      std::vector<Glib::RefPtr<T>> next;
      next.reserve(wanted_.size());
      std::size_t admitted = 0;
      done = true;
      for (const auto& item : wanted_) {
        if (present.count(item->gobj())) {
          next.push_back(item);
        } else if (admitted < batch) {
          ++admitted;
          present.insert(item->gobj());
          next.push_back(item);
        } else {
          done = false;
        }
      }
      sync_list_store(*store_, next);
      // Present now means in the store: what left it may come back as new.
      present.clear();
      for (const auto& item : next) present.insert(item->gobj());
      if (g_get_monotonic_time() - start >= kBudgetUs) break;
      batch *= 2;
    }
    if (after_step_) after_step_();
    return !done;
  }

  Glib::RefPtr<Gio::ListStore<T>> store_;
  const Gtk::Widget& view_;
  std::function<void()> after_step_;
  std::vector<Glib::RefPtr<T>> wanted_;
  sigc::connection idle_;
};

}  // namespace cv
