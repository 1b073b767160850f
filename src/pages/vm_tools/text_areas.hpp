#pragma once
// The read-only monospace text area of the Logs and Monitor tabs and the ways
// text is put into it: whole (the Monitor's transcript) or line by line (a log
// tail, where only what changed is edited).

#include <cstddef>
#include <string>
#include <vector>

#include "ui/weak_widget.hpp"

namespace Gtk {
class Box;
class ScrolledWindow;
class TextView;
}  // namespace Gtk

namespace cv {

// The column of a tab built around a text area: vertical, spacing 8, margins 20 and 24.
Gtk::Box* text_tab_column();

struct ReadonlyText {
  Gtk::ScrolledWindow* scrolled = nullptr;
  Gtk::TextView* view = nullptr;
};
// Not editable, no cursor, monospace, no wrapping, margins 8, class "cv-log",
// in an expanding scrolled window with classes "card" and "cv-textarea".
ReadonlyText readonly_text_view();

// Shows `text` and moves to its end, unless the view already shows exactly it:
// then text, scroll position and selection stay.
void set_text_scroll_to_end(Gtk::TextView& view, Gtk::ScrolledWindow& scrolled, const std::string& text);

// A text area that shows a list of lines (joined by "\n") and remembers them,
// so the next list is reached by editing the buffer, not by replacing it.
class LineText {
 public:
  explicit LineText(ReadonlyText area);
  // Unchanged lines touch nothing; otherwise the buffer is edited to show them
  // and the view moves to the end. Does nothing once the view has gone.
  void show(std::vector<std::string> lines);
  const std::vector<std::string>& lines() const { return lines_; }
  const ReadonlyText& area() const { return area_; }

 private:
  ReadonlyText area_;
  WeakWidget alive_;  // the view: replies may outlive it
  std::vector<std::string> lines_;
  std::vector<std::size_t> chars_;  // characters of each line, for buffer offsets
};

}  // namespace cv
