#pragma once
// Finding widgets in a window as a test does, and using what was found. A lookup
// gives what it found together with what it looked for, so that a test whose
// lookup found nothing ends with that reason instead of crashing on a null pointer.

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/main_loop.hpp"
#include "ui/shown_text.hpp"

namespace cvtest {

using namespace std::chrono_literals;

// Waits until the widget's frame clock has drawn `frames` more frames.
inline bool wait_frames(Gtk::Widget& widget, int frames = 3) {
  auto count = std::make_shared<int>(0);
  auto id = widget.add_tick_callback([count](const Glib::RefPtr<Gdk::FrameClock>&) {
    ++*count;
    return true;
  });
  const bool ok = pump_until([&] { return *count >= frames; }, 10s);
  widget.remove_tick_callback(id);
  return ok;
}

// What a lookup found, and what it looked for. A lookup that finds nothing gives a
// missing one; using that (`->`, `*`, a click) ends the test with what was looked
// for, where a null pointer would crash the program and leave its engine running.
// Comparing with nullptr and testing it as a condition work as for a pointer, so a
// wait can poll a lookup until it finds something.
class MissingWidget : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename W>
class Found {
 public:
  Found(W* widget, std::string sought) : widget_(widget), sought_(std::move(sought)) {}
  // A widget the test holds itself (null when its own lookup found nothing).
  Found(W* widget) : widget_(widget), sought_("widget") {}
  template <typename V, typename = std::enable_if_t<std::is_convertible_v<V*, W*>>>
  Found(const Found<V>& other) : widget_(other.get()), sought_(other.sought()) {}

  W* get() const { return widget_; }
  operator W*() const { return widget_; }
  W& operator*() const { return use(); }
  W* operator->() const { return &use(); }
  // The widget, or the end of the test saying what was not found.
  W& use() const {
    if (!widget_) throw MissingWidget("found no " + sought_);
    return *widget_;
  }
  const std::string& sought() const { return sought_; }

  friend bool operator==(const Found& found, std::nullptr_t) { return found.widget_ == nullptr; }
  friend bool operator==(const Found& found, const W* widget) { return found.widget_ == widget; }
  friend void PrintTo(const Found& found, std::ostream* out) {
    *out << (found.widget_ ? "the " : "no ") << found.sought_;
  }

 private:
  W* widget_;
  std::string sought_;
};

// Where a lookup looks: a widget, or what an earlier lookup found. A lookup in a
// scope that was not found finds nothing, and says which part was missing.
struct Scope {
  Scope(Gtk::Widget& w) : widget(&w) {}
  Scope(Gtk::Widget* w) : widget(w), sought(w ? "" : "widget") {}
  template <typename W>
  Scope(const Found<W>& found) : widget(found.get()), sought(found.sought()) {}

  // "what" looked for in this scope, as a lookup's description.
  std::string describe(const std::string& what) const {
    if (sought.empty()) return what;
    return what + " in " + sought + (widget ? "" : " (itself not found)");
  }

  Gtk::Widget* widget;
  std::string sought;  // empty for a widget the test gave
};

// The name of a widget class, as GTK knows it ("GtkSwitch").
template <typename W>
std::string widget_kind() {
  return g_type_name(W::get_base_type());
}

inline void collect(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& pred,
                    std::vector<Gtk::Widget*>& out) {
  if (pred(root)) out.push_back(&root);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) collect(*c, pred, out);
}

// Every widget under `root` (itself included) that `pred` holds of; none when the
// scope is missing.
inline std::vector<Gtk::Widget*> find_all(const Scope& root, const std::function<bool(Gtk::Widget&)>& pred) {
  std::vector<Gtk::Widget*> out;
  if (root.widget) collect(*root.widget, pred, out);
  return out;
}

inline Gtk::Widget* find_first(const Scope& root, const std::function<bool(Gtk::Widget&)>& pred) {
  auto all = find_all(root, pred);
  return all.empty() ? nullptr : all.front();
}

// Mapped labels (or figures) under `root` whose text is exactly `text`.
inline bool shows_label(const Scope& root, const std::string& text) {
  return find_first(root, [&](Gtk::Widget& w) {
           const auto shown = shown_text(w);
           return shown && w.get_mapped() && *shown == text;
         }) != nullptr;
}

// The mapped button whose own label or child label reads `text`.
inline Found<Gtk::Button> find_button(const Scope& root, const std::string& text) {
  return {dynamic_cast<Gtk::Button*>(find_first(root,
                                                [&](Gtk::Widget& w) {
                                                  auto* b = dynamic_cast<Gtk::Button*>(&w);
                                                  if (!b || !b->get_mapped() || dynamic_cast<Gtk::MenuButton*>(&w))
                                                    return false;
                                                  if (std::string(b->get_label()) == text) return true;
                                                  return shows_label(*b, text);
                                                })),
          root.describe("button \"" + text + "\"")};
}

// Clicks a button as the pointer does. Keyboard activation (`activate()`) waits a
// quarter second before "clicked" and is lost when the button is rebuilt meanwhile,
// which the header's power bar is after every event batch.
inline void click(const Found<Gtk::Widget>& button) { g_signal_emit_by_name(button->gobj(), "clicked"); }

}  // namespace cvtest
