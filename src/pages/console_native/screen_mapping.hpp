#pragma once
// From a point on the console's screen widget to a framebuffer pixel, for a
// picture drawn letterboxed and centred in the widget.

#include <cstdint>
#include <optional>
#include <utility>

namespace cv {

// `frame_*` is the frame's size in pixels, `widget_*` the widget's allocation.
// Points beside the picture map to the nearest edge pixel; none when a size is 0.
std::optional<std::pair<std::uint16_t, std::uint16_t>> map_to_framebuffer(double x, double y, double frame_width,
                                                                         double frame_height, double widget_width,
                                                                         double widget_height);

// Wheel clicks for a scroll delta: |delta| rounded (halves away from zero), at
// most 10; not a number gives none.
int wheel_clicks(double delta);

}  // namespace cv
