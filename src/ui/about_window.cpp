/*
 * Builds a fresh modal window from top to bottom each time it is called: a flat header bar, then a
 * centred column of icon, name, version, sentence and a row of links. The widgets are managed, so
 * their containers own them. The dark flag is read once at the start and picks both the window's
 * CSS class and the separator colour, so a later style change does not reach a window already
 * open.
 */
#include "ui/about_window.hpp"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "engine/version.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"

namespace cv {

namespace {

struct AboutLink {
  const char* label;
  const char* url;
};

constexpr AboutLink kLinks[] = {
    {"Help", "https://corrivan.app/help"},
    {"Support", "https://corrivan.app/support"},
    {"Privacy", "https://corrivan.app/privacy"},
    {"Licences", "https://corrivan.app/licences"},
};

// Joins the links into one Pango markup string with a separator before each entry but the first:
// four links give three separators. Labels and addresses go in unescaped, so an entry in kLinks
// must already be valid markup; a bare "&" would break the whole label.
std::string links_markup(bool dark) {
  const std::string separator =
      std::string("<span foreground=\"#") + (dark ? "B7B7B7" : "555555") + "\"> \u00B7 </span>";
  std::string markup;
  for (std::size_t i = 0; i < std::size(kLinks); ++i) {
    if (i > 0) markup += separator;
    markup += std::string("<a href=\"") + kLinks[i].url + "\">" + kLinks[i].label + "</a>";
  }
  return markup;
}

Gtk::Label* about_label(const std::string& text, std::initializer_list<const char*> classes, int margin_top) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  for (const char* css : classes) label->add_css_class(css);
  label->set_margin_top(margin_top);
  return label;
}

}  // namespace

void show_about_window(Gtk::Window& parent) {
  const bool dark = adw::style_is_dark();
  Gtk::Window* window = adw::window_new();
  window->set_transient_for(parent);
  window->set_modal(true);
  window->set_resizable(false);
  window->set_default_size(360, -1);
  window->set_title("About Corrivan");
  window->add_css_class("cv-about");
  if (dark) window->add_css_class("cv-dark");

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Widget* header = adw::header_bar_new();
  header->add_css_class("flat");
  // No title in the bar: the window's own title names it for screen readers.
  auto* no_title = Gtk::make_managed<Gtk::Label>("");
  hide_from_screen_readers(*no_title);
  adw::header_bar_set_title_widget(*header, no_title);
  adw::header_bar_set_show_start_title_buttons(*header, false);
  content->append(*header);

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  body->set_margin_start(24);
  body->set_margin_end(24);
  body->set_margin_bottom(24);
  // 312 is the default window width of 360 less the two side margins of 24.
  body->set_size_request(312, -1);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("app.corrivan.Corrivan");
  icon->set_pixel_size(64);
  hide_from_screen_readers(*icon);
  body->append(*icon);
  body->append(*about_label("Corrivan", {"cv-about-name"}, 12));
  body->append(*about_label(std::string("Version ") + kVersion, {"cv-about-secondary", "cv-about-version"}, 2));
  auto* sentence = about_label("Create and run Windows, Linux and macOS virtual machines on your computer.",
                               {"cv-about-secondary", "cv-about-sentence"}, 12);
  sentence->set_wrap(true);
  sentence->set_justify(Gtk::Justification::CENTER);
  sentence->set_max_width_chars(40);
  body->append(*sentence);
  // Starts empty because about_label sets plain text, which would show the tags literally.
  auto* links = about_label("", {"cv-about-links"}, 16);
  links->set_markup(links_markup(dark));
  body->append(*links);
  content->append(*body);
  adw::window_set_content(*window, content);

  close_on_escape(*window);
  window->present();
  // Works because the label holds links by now; a plain label does not take keyboard focus.
  links->grab_focus();
}

}  // namespace cv
