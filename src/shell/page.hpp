#pragma once
// The interface of a main-window page. The router builds a page when the view
// changes to it and drops it when another view replaces it; nothing else keeps
// a page alive, so closures connected to its widgets hold it weakly.

#include <memory>
#include <string>
#include <vector>

namespace Gtk {
class Widget;
}

namespace cv {

struct Job;

class Page {
 public:
  virtual ~Page() = default;

  // The page's root widget. The page keeps it alive for its own lifetime (a
  // member, or a widget it holds a reference on); the router appends it to the
  // content box and removes it again before it drops the page.
  virtual Gtk::Widget& widget() = 0;
  // The content header's title.
  virtual std::string title() const = 0;
  // The content header's subtitle; empty for none.
  virtual std::string subtitle() const { return {}; }
  // Widgets for the end of the content header, in order. They stay owned by the
  // page (the header removes and appends them again on each refresh, and takes
  // them out before the page is dropped).
  virtual std::vector<Gtk::Widget*> header_widgets() { return {}; }
  // Refresh from the application state; runs after every change of the machine
  // map. Runs with the current page borrowed: navigation asked for from here is
  // deferred to an idle callback by show_view.
  virtual void update() {}
  // The engine connection came after the page was built (a page shown at
  // start-up): start the loads it skipped for want of a client.
  virtual void on_engine_ready() {}
  // True when the page went back one step inside itself.
  virtual bool back() { return false; }
};

using PagePtr = std::shared_ptr<Page>;

}  // namespace cv
