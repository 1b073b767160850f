#pragma once
// The console's picture as bands of rows, each its own texture. A frame replaces
// only the bands its update touched, so it copies only those rows, and the toolkit
// repaints only those (an unchanged band is the same texture in the same place)
// instead of scaling the whole screen again for a changed line of text.

#include <cstddef>

typedef struct _GdkPaintable GdkPaintable;
typedef struct _GdkTexture GdkTexture;

namespace cv {

struct SharedFramebuffer;

inline constexpr std::size_t kScreenBandRows = 32;
// Each band also holds this many of the next band's rows, drawn over by the next
// band: where two scaled bands meet, the lower one's edge pixel then lies over
// pixels already painted, never over the background, so there is no seam (while
// the screen is shown at 1/16 of its size or more).
inline constexpr std::size_t kScreenBandOverlapRows = 16;

// Bands [first, end).
struct BandSpan {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const BandSpan&) const = default;
};

// The bands that hold any of rows [top, bottom) of a screen `height` rows high.
BandSpan bands_for_rows(std::size_t top, std::size_t bottom, std::size_t height);

// A paintable without a frame yet (0 x 0).
GdkPaintable* screen_bands_new();
// Takes the framebuffer's changed rows into new bands (all of them when its size
// changed); false while it has no screen.
bool screen_bands_take(GdkPaintable* bands, SharedFramebuffer& fb);
// Whether the window showing the bands draws with cairo (the software renderer),
// which takes the bands' pixels as they are rather than as textures.
void screen_bands_draw_with_cairo(GdkPaintable* bands, bool cairo);
int screen_bands_width(GdkPaintable* bands);
int screen_bands_height(GdkPaintable* bands);
// The whole frame as one texture, a new reference; null without a frame.
GdkTexture* screen_bands_texture(GdkPaintable* bands);

}  // namespace cv
