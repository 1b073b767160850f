#include "pages/vm_tools/text_areas.hpp"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "pages/vm_tools/log_lines.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/weak_widget.hpp"

namespace cv {

namespace {

// Once the new text is laid out, the view shows its newest line from the
// start of the lines. The text view measures its lines in idle steps of a
// higher priority (and the end of the text may lie far to the right of a long
// line), so the adjustments are set at a lower priority: when every line has
// its height and the vertical end is where the last line ends.
void scroll_to_end_later(Gtk::TextView& view) {
  auto* weak = new WeakWidget(view);
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        Glib::RefPtr<Gtk::Widget> held = static_cast<WeakWidget*>(data)->get();
        if (auto* view = dynamic_cast<Gtk::TextView*>(held.get())) {
          GtkScrollable* scrollable = GTK_SCROLLABLE(view->gobj());
          if (GtkAdjustment* h = gtk_scrollable_get_hadjustment(scrollable))
            gtk_adjustment_set_value(h, gtk_adjustment_get_lower(h));
          if (GtkAdjustment* v = gtk_scrollable_get_vadjustment(scrollable))
            gtk_adjustment_set_value(v, gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v));
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<WeakWidget*>(data); });
}

void insert_at_end(GtkTextBuffer* buffer, const std::string& text) {
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert(buffer, &end, text.data(), static_cast<int>(text.size()));
}

std::size_t char_count(const std::string& line) {
  return static_cast<std::size_t>(g_utf8_strlen(line.data(), static_cast<gssize>(line.size())));
}

}  // namespace

Gtk::Box* text_tab_column() {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  column->set_margin_top(20);
  column->set_margin_bottom(20);
  column->set_margin_start(24);
  column->set_margin_end(24);
  return column;
}

ReadonlyText readonly_text_view() {
  TextArea area = text_area("", true, 0);
  area.view->set_editable(false);
  area.view->set_cursor_visible(false);
  area.view->add_css_class("cv-log");
  area.scrolled->set_hexpand(true);
  area.scrolled->set_vexpand(true);
  return {area.scrolled, area.view};
}

void set_text_scroll_to_end(Gtk::TextView& view, Gtk::ScrolledWindow& scrolled, const std::string& text) {
  (void)scrolled;  // the view scrolls its own scrolled window
  if (text_view_text(view) == text) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view.gobj());
  gtk_text_buffer_set_text(buffer, text.data(), static_cast<int>(text.size()));
  scroll_to_end_later(view);
}

LineText::LineText(ReadonlyText area) : area_(area), alive_(*area.view) {}

void LineText::show(std::vector<std::string> next) {
  const Glib::RefPtr<Gtk::Widget> held = alive_.get();
  if (!held) return;
  const LinesEdit edit = plan_lines_edit(lines_, next);
  if (edit.changes_nothing(next.size())) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(area_.view->gobj());

  if (edit.replace_all) {
    std::string text;
    chars_.clear();
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (i > 0) text += '\n';
      text += next[i];
      chars_.push_back(char_count(next[i]));
    }
    gtk_text_buffer_set_text(buffer, text.data(), static_cast<int>(text.size()));
  } else {
    // Offsets, not buffer line numbers: a line may hold a character GTK also
    // breaks lines at (a lone "\r", U+2029).
    if (edit.drop_last) {
      const std::size_t last = lines_.size() - 1;
      std::size_t offset = 0;
      for (std::size_t i = 0; i < last; ++i) offset += chars_[i] + 1;
      GtkTextIter from, end;
      // The line's own text and the "\n" before it.
      gtk_text_buffer_get_iter_at_offset(buffer, &from, static_cast<int>(offset == 0 ? 0 : offset - 1));
      gtk_text_buffer_get_end_iter(buffer, &end);
      gtk_text_buffer_delete(buffer, &from, &end);
      lines_.pop_back();
      chars_.pop_back();
    }
    if (edit.drop_front > 0) {
      std::size_t offset = 0;
      for (std::size_t i = 0; i < edit.drop_front; ++i) offset += chars_[i] + 1;
      GtkTextIter begin, to;
      gtk_text_buffer_get_start_iter(buffer, &begin);
      gtk_text_buffer_get_iter_at_offset(buffer, &to, static_cast<int>(offset));
      gtk_text_buffer_delete(buffer, &begin, &to);
      chars_.erase(chars_.begin(), chars_.begin() + static_cast<std::ptrdiff_t>(edit.drop_front));
    }
    std::string tail;
    for (std::size_t i = edit.append_from; i < next.size(); ++i) {
      if (i > 0) tail += '\n';
      tail += next[i];
      chars_.push_back(char_count(next[i]));
    }
    if (!tail.empty()) insert_at_end(buffer, tail);
  }
  lines_ = std::move(next);
  scroll_to_end_later(*area_.view);
}

}  // namespace cv
