#pragma once
// What a page's builder hands it: the model it shows and follows, and the shell
// it asks for another view, its content header and the parent of its dialogs.
// Pages reach nothing else of the application, so a test builds one against a
// model and a shell of its own. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "shell/app_model.hpp"
#include "shell/route.hpp"
#include "ui/notice.hpp"

namespace Gtk {
class Window;
}

namespace cv {

class Page;

// What led to a view the user didn't ask for by name (a deletion, an import):
// shown above the new page until the view changes again or it is closed.
struct ViewNotice {
  NoticeKind kind = NoticeKind::Info;
  std::string title;
  std::string body;
  std::optional<NoticeAction> action;
};

class PageShell {
 public:
  virtual ~PageShell() = default;
  // Builds the route's page in place of the current one. Asked for while a page's
  // update, job handler or back runs, it happens from an idle callback instead.
  virtual void show(Route route) = 0;
  // show, then the notice above the new page.
  virtual void show_with_notice(Route route, ViewNotice notice) = 0;
  // Rewrites the content header (title, subtitle, header widgets) from the page on screen.
  virtual void refresh_header() = 0;
  // The machine page's visible tab: when the route is that machine's, it names the tab.
  virtual void follow_tab(const std::string& id, const std::string& tab) = 0;
  // The main window, the parent of a page's dialogs; null when there is none.
  virtual Gtk::Window* window() const = 0;
  // Whether `page` is the one on screen (a late reply may land on a page left behind).
  virtual bool on_screen(const Page& page) const = 0;

  void open_vm_tab(const std::string& id, const std::string& tab) { show(Route::vm(id, tab)); }
};

using PageShellPtr = std::shared_ptr<PageShell>;

// The window a page's dialogs belong to: the shell's, or none without one.
inline Gtk::Window* shell_window(const PageShellPtr& shell) { return shell ? shell->window() : nullptr; }

struct PageContext {
  AppModelPtr model;
  PageShellPtr shell;
};

}  // namespace cv
