#pragma once
// The page scaffold and text areas.

#include <cstdint>
#include <string>

namespace Gtk {
class ScrolledWindow;
class TextView;
class Widget;
}  // namespace Gtk

namespace cv {

// The content in a clamp (1080) inside a vertically scrolling window.
Gtk::ScrolledWindow* scrolled_clamp(Gtk::Widget& content);

struct TextArea {
  Gtk::ScrolledWindow* scrolled;
  Gtk::TextView* view;
};
TextArea text_area(const std::string& text, bool monospace, std::int32_t min_height);

// The whole text of the view's buffer, hidden text excluded.
std::string text_view_text(Gtk::TextView& view);

}  // namespace cv
