#pragma once
// A weak reference to a widget, for closures that must not keep what they act on
// alive (timers, replies that arrive after a page has gone, buttons inside the
// box they empty).

#include <memory>

#include <glibmm/refptr.h>

namespace Gtk {
class Widget;
}

namespace cv {

class WeakWidget {
 public:
  WeakWidget() = default;
  explicit WeakWidget(Gtk::Widget& widget);

  // Points the reference at another widget.
  void set(Gtk::Widget& widget);
  // A strong reference while the widget lives, else null.
  Glib::RefPtr<Gtk::Widget> get() const;

 private:
  struct Ref;
  std::shared_ptr<Ref> ref_;
};

}  // namespace cv
