#include "pages/vm_tools/display_text.hpp"

#include <glib.h>

namespace cv {

std::string display_text(std::string_view text) {
  const auto size = static_cast<gssize>(text.size());
  // With a length, validation also refuses NUL bytes, which GTK would cut the text at.
  if (g_utf8_validate_len(text.data(), static_cast<gsize>(size), nullptr)) return std::string(text);
  gchar* valid = g_utf8_make_valid(text.data(), size);
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace cv
