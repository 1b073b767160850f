#pragma once
// The operating-system logo catalogue, its lookup and the logo tiles.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cairo.h>

#include "engine/result.hpp"

namespace Gtk {
class DrawingArea;
class Widget;
}  // namespace Gtk

namespace cv {

struct TemplateDef;

struct OsLogo {
  double view_x = 0, view_y = 0, view_width = 24, view_height = 24;
  // "windows", "macos", "linux", "disc" or "custom"; empty for path-drawn entries.
  std::optional<std::string_view> glyph;
  std::string_view logo_key;
  std::string_view display_name;
  std::string_view path_data;
  std::string_view tile_colour;
  std::string_view logo_colour;
  // Each pattern is a list of words, all of which must occur in the key.
  std::vector<std::vector<std::string_view>> match_patterns;
  double stroke_width = 0;
  bool light_tile = false;
  bool dark_tile = false;
};

inline constexpr std::size_t kOsLogoCount = 75;
extern const std::array<OsLogo, kOsLogoCount> OS_LOGOS;

// The catalogue entry for a free-form operating-system hint and a template id.
const OsLogo& find_os_logo(std::string_view key, std::string_view template_id);
// The entry the hint names or matches by its words; null when only a fallback
// for the template would be drawn.
const OsLogo* match_os_logo(std::string_view key);
// The hint a file name gives, as the Images page draws its logo: lower-cased,
// without architecture words, "win…" read as Windows.
std::string logo_key_for_file_name(std::string_view name);

// A drawing area `size` pixels square showing the looked-up logo.
Gtk::DrawingArea* os_logo(std::string_view key, std::string_view template_id, int size);

// One tile of side `size` at the origin of the current user space.
void paint_logo_tile(cairo_t* cr, const OsLogo& logo, bool dark, double size);

// Draw function of an os_logo area.
void paint_logo_widget(Gtk::DrawingArea& area, cairo_t* cr, int width, int height, const OsLogo& logo);

// The logo key for a template, passed to os_logo with the template's id.
std::string logo_key_for_family(const TemplateDef& template_def);

// The activatable tile of one template in the template choosers.
Gtk::Widget* os_tile_row(const TemplateDef& template_def, bool selected);

// Paints every catalogue tile at 64 and 36 px onto "os-tiles-linux-light.png" and
// "os-tiles-linux-dark.png" in `dir` (created when missing). Returns the paths that
// were saved; an error names what could not be created ("surface", "context", "text").
Result<std::vector<std::string>, std::string> render_os_logo_sheets(const std::string& dir);

}  // namespace cv
