#include "app/fallback_home_page.hpp"

#include <gtkmm/box.h>

namespace cv {

namespace {

// An empty content area under the "Virtual machines" header.
class FallbackHomePage final : public Page {
 public:
  FallbackHomePage() : root_(Gtk::Orientation::VERTICAL, 0) { root_.set_vexpand(true); }
  Gtk::Widget& widget() override { return root_; }
  std::string title() const override { return "Virtual machines"; }

 private:
  Gtk::Box root_;
};

}  // namespace

PagePtr build_fallback_home_page() { return std::make_shared<FallbackHomePage>(); }

}  // namespace cv
