#pragma once
// Escaping of plain text for Pango markup (libadwaita row titles read markup).

#include <string>
#include <string_view>

namespace cv {

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes are left as they are.
std::string escape_markup(std::string_view text);

}  // namespace cv
