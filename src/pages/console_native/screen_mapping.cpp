/*
 * Undoes a fit-inside scale and its centring offset to turn a widget point into a frame pixel, and
 * bounds scroll deltas to a click count.
 */
#include "pages/console_native/screen_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace cv {

namespace {

std::uint16_t to_pixel(double point, double offset, double scale, double size) {
  double p = std::floor((point - offset) / scale);
  if (!std::isfinite(p)) p = 0;
  p = std::clamp(p, 0.0, size - 1);
  return static_cast<std::uint16_t>(std::clamp(p, 0.0, 65535.0));
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> map_to_framebuffer(double x, double y, double fw, double fh,
                                                                         double ww, double wh) {
  if (!(fw > 0) || !(fh > 0) || !(ww > 0) || !(wh > 0)) return std::nullopt;
  const double s = std::min(ww / fw, wh / fh);
  // An 800x600 frame in a 1000x600 widget gets scale 1 and ox 100, so x = 50 floors to -50 and
  // clamps to column 0.
  const double ox = (ww - fw * s) / 2;
  const double oy = (wh - fh * s) / 2;
  return std::make_pair(to_pixel(x, ox, s, fw), to_pixel(y, oy, s, fh));
}

int wheel_clicks(double delta) {
  if (std::isnan(delta)) return 0;
  return static_cast<int>(std::min(std::round(std::fabs(delta)), 10.0));
}

}  // namespace cv
