#include "ui/notice.hpp"

#include <gtkmm.h>

#include "ui/accessible.hpp"
#include "ui/labels.hpp"

namespace cv {

const char* notice_kind_class(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Warning: return "warning";
    case NoticeKind::Error: return "error";
    case NoticeKind::Info: break;
  }
  return "info";
}

const char* notice_kind_icon(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Warning: return "dialog-warning-symbolic";
    case NoticeKind::Error: return "dialog-error-symbolic";
    case NoticeKind::Info: break;
  }
  return "help-about-symbolic";
}

void remove_all_children(Gtk::Box& box) {
  // GTK 4.8 has no remove_all.
  while (Gtk::Widget* child = box.get_first_child()) box.remove(*child);
}

namespace {

// A grid gives its width only to children that expand.
void notice_column_append(Gtk::Grid& column, Gtk::Widget& widget) {
  widget.set_hexpand(true);
  column.attach_next_to(widget, Gtk::PositionType::BOTTOM);
}

}  // namespace

Gtk::Box* notice_widget(NoticeKind kind, const std::string& title, const std::string& body,
                        std::optional<NoticeAction> action, NoticeCloseHandler close) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  box->add_css_class("cv-notice");
  box->add_css_class(notice_kind_class(kind));

  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(notice_kind_icon(kind));
  icon->set_valign(Gtk::Align::START);
  icon->add_css_class("cv-notice-icon");
  hide_from_screen_readers(*icon);  // the title says what kind of notice it is
  box->append(*icon);

  // A one-column grid, not a vertical box: GTK 4.8 sizes a vertical box of wrapping
  // text inside a horizontal one by searching heights and widths nested, which made a
  // long notice cost a tenth of a second at each layout of its page.
  auto* column = Gtk::make_managed<Gtk::Grid>();
  column->set_orientation(Gtk::Orientation::VERTICAL);
  column->set_row_spacing(2);
  column->set_hexpand(true);
  if (!title.empty()) notice_column_append(*column, *heading_label(title));
  if (!body.empty()) {
    auto* label = Gtk::make_managed<Gtk::Label>(body);
    label->set_xalign(0);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_max_width_chars(30);
    make_selectable(*label);
    notice_column_append(*column, *label);
  }
  box->append(*column);

  if (action) {
    auto* button = Gtk::make_managed<Gtk::Button>(action->label);
    auto callback = action->callback;
    button->signal_clicked().connect([callback] {
      if (callback && *callback) (*callback)();
    });
    button->set_valign(Gtk::Align::CENTER);
    box->append(*button);
  }

  if (close) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_icon_name("window-close-symbolic");
    button->add_css_class("flat");
    button->set_valign(Gtk::Align::START);
    set_tooltip_and_name(*button, "Close");
    button->signal_clicked().connect([close] {
      if (*close) (*close)();
    });
    box->append(*button);
  }
  return box;
}

void notice_append_below_text(Gtk::Box& notice, Gtk::Widget& widget) {
  Gtk::Widget* icon = notice.get_first_child();
  if (auto* column = dynamic_cast<Gtk::Grid*>(icon ? icon->get_next_sibling() : nullptr))
    notice_column_append(*column, widget);
  else
    notice.append(widget);
}

void set_single_notice(Gtk::Box& area, NoticeKind kind, const std::string& title, const std::string& body,
                       std::optional<NoticeAction> action) {
  remove_all_children(area);
  // The close button lives inside the area, so a strong reference would be a
  // cycle; a weak one lets a dropped page free its area.
  GWeakRef* ref = new GWeakRef;
  g_weak_ref_init(ref, area.gobj());
  std::shared_ptr<GWeakRef> holder(ref, [](GWeakRef* r) {
    g_weak_ref_clear(r);
    delete r;
  });
  auto close = std::make_shared<std::function<void()>>([holder] {
    auto* object = static_cast<GtkWidget*>(g_weak_ref_get(holder.get()));
    if (!object) return;
    if (auto* box = dynamic_cast<Gtk::Box*>(Glib::wrap(object))) remove_all_children(*box);
    g_object_unref(object);
  });
  Gtk::Box* notice = notice_widget(kind, title, body, std::move(action), close);
  notice->set_margin_bottom(8);
  area.append(*notice);
}

}  // namespace cv
