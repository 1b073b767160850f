/*
 * Wraps GLib's weak reference; copies of a WeakWidget share one Ref, and set gives only the copy
 * it is called on a new one.
 */
#include "ui/weak_widget.hpp"

#include <gtkmm/widget.h>

namespace cv {

struct WeakWidget::Ref {
  explicit Ref(GObject* object) { g_weak_ref_init(&ref, object); }
  ~Ref() { g_weak_ref_clear(&ref); }
  // GLib records the address of a GWeakRef, so it must stay where it was initialised.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  GWeakRef ref;
};

WeakWidget::WeakWidget(Gtk::Widget& widget) : ref_(std::make_shared<Ref>(G_OBJECT(widget.gobj()))) {}

void WeakWidget::set(Gtk::Widget& widget) { ref_ = std::make_shared<Ref>(G_OBJECT(widget.gobj())); }

Glib::RefPtr<Gtk::Widget> WeakWidget::get() const {
  if (!ref_) return {};
  auto* object = static_cast<GtkWidget*>(g_weak_ref_get(&ref_->ref));
  if (!object) return {};
  // g_weak_ref_get gave a reference of our own; the RefPtr releases it.
  return Glib::make_refptr_for_instance<Gtk::Widget>(Glib::wrap(object));
}

}  // namespace cv
