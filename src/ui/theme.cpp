/*
 * Turns a theme word into a colour scheme; the match is exact, so "Dark" with a capital gets the
 * default.
 */
#include "ui/theme.hpp"

#include "ui/adw.hpp"

namespace cv {

void apply_theme(bool skip, const std::string& theme) {
  if (skip) return;
  if (theme == "dark")
    adw::set_color_scheme(adw::ColorScheme::ForceDark);
  else if (theme == "light")
    adw::set_color_scheme(adw::ColorScheme::ForceLight);
  else
    adw::set_color_scheme(adw::ColorScheme::Default);
}

}  // namespace cv
