/*
 * Holds the look of the program's own widgets as one CSS text, which takes effect through the
 * style classes that widgets carry. Base classes give the shape, and a second class such as
 * "current", "warning" or "cv-bad" on the same widget recolours it; two classes in a selector
 * outweigh one, so the variant wins wherever it stands. Most tints are built from currentColor or
 * the named theme colours and so follow light and dark. The About window uses fixed colours
 * instead and depends on "cv-dark" being set. Renaming a class here means renaming it where
 * widgets add it.
 */
#include "app/stylesheet.hpp"

namespace cv {

// The raw string ends only at its "css" delimiter, so quotes need no escapes. Several numbers
// depend on each other: library cells have 6px padding, giving 12px between tiles, and their 18px
// radius is the 12px tile radius plus that padding. Their focus outline, 2px wide at offset -5px,
// lies 3px to 5px inside the cell, leaving 1px to the tile. The "more" button hides by opacity, so
// it keeps its space and the tile doesn't shift on hover. "tnum" gives digits equal widths, so
// changing figures don't jitter.
const char* const kStylesheet = R"css(
/* Tiles and grids: tiles pair cv-tile with libadwaita's card. */
.cv-tile { padding: 16px; }
flowbox.cv-grid > flowboxchild { padding: 0; border-radius: 12px; }
flowbox.cv-grid > flowboxchild:focus-visible { outline: 2px solid alpha(@accent_color, 0.6); outline-offset: 1px; }
flowbox.cv-grid > flowboxchild:hover .cv-activatable { background-image: image(alpha(currentColor, 0.03)); }
flowbox.cv-grid > flowboxchild.cv-inert:hover, flowbox.cv-grid > flowboxchild:hover { background: none; }
/* The library grid: each cell's padding makes half of the gap between two tiles. */
gridview.cv-library-grid { background: none; }
gridview.cv-library-grid > child { padding: 6px; border-radius: 18px; background: none; }
gridview.cv-library-grid > child:focus-visible { outline: 2px solid alpha(@accent_color, 0.6); outline-offset: -5px; }
gridview.cv-library-grid > child:hover .cv-activatable { background-image: image(alpha(currentColor, 0.03)); }
.cv-danger { background-image: image(alpha(@error_color, 0.07)); }
.cv-selected { box-shadow: inset 0 0 0 2px @accent_color; }
.cv-add-tile { padding: 16px; border-radius: 12px; border: 1px dashed alpha(currentColor, 0.25); color: alpha(currentColor, 0.7); }

/* Chips and pills. */
.cv-chip { padding: 2px 8px 3px 8px; border-radius: 10px; background: alpha(currentColor, 0.06); border: 1px solid alpha(currentColor, 0.1); }
flowbox.cv-chips > flowboxchild { padding: 0; min-height: 0; }
.cv-chip-accent { background: alpha(@accent_color, 0.12); border-color: alpha(@accent_color, 0.3); color: @accent_color; font-weight: 600; }
.cv-pill { padding: 2px 9px 3px 7px; border-radius: 10px; background: alpha(currentColor, 0.06); }

/* Library tiles: the "more" button shows on hover, focus or while its menu is open. */
.cv-tile-foot { border-top: 1px solid alpha(currentColor, 0.1); padding-top: 12px; }
.cv-tile-more { opacity: 0; min-width: 24px; min-height: 24px; padding: 2px; }
flowboxchild:hover .cv-tile-more, flowboxchild:focus-within .cv-tile-more,
gridview > child:hover .cv-tile-more, gridview > child:focus-within .cv-tile-more, .cv-tile-more:checked { opacity: 1; }
.cv-tile-id { font-size: 12px; }
.cv-tile-fact-value { font-feature-settings: "tnum"; }

/* Stat tiles, facts grid and charts. */
.cv-stat-value { font-size: 20px; font-weight: 600; font-feature-settings: "tnum"; }
.cv-facts > flowbox { margin: 0 -1px -1px 0; }
.cv-facts flowboxchild { padding: 0; }
.cv-fact { padding: 12px 16px; border-right: 1px solid alpha(currentColor, 0.1); border-bottom: 1px solid alpha(currentColor, 0.1); }
.cv-fact-value { font-weight: 600; font-feature-settings: "tnum"; }
.cv-axis { font-size: 11px; opacity: 0.55; font-feature-settings: "tnum"; }
.cv-off-plot { border: 1px dashed alpha(currentColor, 0.2); border-radius: 6px; }

/* Commands, port rows and card heads. */
.cv-command { padding: 2px 2px 2px 10px; border-radius: 6px; background: alpha(currentColor, 0.05); border: 1px solid alpha(currentColor, 0.1); }
.cv-command-line { padding: 10px 12px; border-radius: 6px; background: alpha(currentColor, 0.05); border: 1px solid alpha(currentColor, 0.1); }
.cv-command-line text { background: transparent; }
.cv-port-row { padding: 10px 16px 12px 16px; border-top: 1px solid alpha(currentColor, 0.1); }
.cv-card-head { padding: 12px 12px 8px 16px; }
.cv-danger-text { color: @error_color; }

/* Sidebar heading with the machine count. */
.cv-sidebar-heading { padding: 14px 12px 4px 12px; }
.cv-sidebar-heading label { font-size: 12px; font-weight: 700; }
.cv-sidebar-state.cv-bad { color: @error_color; opacity: 1; }

/* New-machine step line. */
.cv-step-dot { min-width: 22px; min-height: 22px; border-radius: 11px; border: 1px solid alpha(currentColor, 0.15); background: alpha(currentColor, 0.05); font-size: 12px; font-weight: 600; }
.cv-step-dot.current { background: @accent_bg_color; color: @accent_fg_color; border-color: @accent_bg_color; }
.cv-step-dot.done { border-color: @accent_color; color: @accent_color; }
.cv-step-label.current { color: @accent_color; font-weight: 600; }
.cv-step-join { min-width: 32px; min-height: 1px; background: alpha(currentColor, 0.15); }
.cv-step-join.on { background: @accent_color; }

/* Hardware memory presets. */
.cv-presets > button, .cv-presets > togglebutton { padding: 2px 8px; min-height: 26px; }

/* Notices, error rows, text areas and links. */
.cv-notice { padding: 12px; border-radius: 8px; border: 1px solid alpha(currentColor, 0.08); }
.cv-notice.info { background: alpha(@accent_color, 0.08); }
.cv-notice.info .cv-notice-icon { color: @accent_color; }
.cv-notice.warning { background: alpha(@warning_color, 0.10); }
.cv-notice.warning .cv-notice-icon { color: @warning_color; }
.cv-notice.error { background: alpha(@error_color, 0.08); }
.cv-notice.error .cv-notice-icon { color: @error_color; }
.cv-error .subtitle { color: @error_color; opacity: 1; }
row.cv-error { box-shadow: inset 3px 0 0 @error_color; }
.cv-textarea { padding: 0; }
.cv-textarea textview, .cv-textarea text { background: transparent; }
.cv-log text { font-size: 11px; }
.cv-link { padding: 0; min-height: 0; }

/* Console: the screen on a black stage. */
.cv-console { border-radius: 8px; }
.cv-console-stage, window.cv-console-full { background: #000; }
.cv-console-notice { padding: 10px 16px; border-radius: 10px; }
.cv-console-screen:focus-visible { outline: 2px solid alpha(@accent_color, 0.7); outline-offset: -2px; }

/* The Jobs row at the sidebar's foot looks like a sidebar row. */
.cv-jobs-row { min-height: 38px; border-radius: 6px; padding: 0 6px; }
.cv-jobs-row label { font-weight: normal; }
.cv-jobs-row > button { padding: 0 6px; }
.cv-job { padding: 12px; }

/* About window: its own surface and ink, light and dark. */
window.cv-about, window.cv-about headerbar { background: #FFFFFF; color: #222222; box-shadow: none; }
window.cv-about.cv-dark, window.cv-about.cv-dark headerbar { background: #1C1C1C; color: #E9E9E9; }
.cv-about-name { font-size: 20px; font-weight: 600; }
.cv-about .cv-about-secondary { color: #555555; }
.cv-about.cv-dark .cv-about-secondary { color: #B7B7B7; }
.cv-about-version, .cv-about-links { font-size: 13px; }
.cv-about-sentence { font-size: 14px; }
)css";

}  // namespace cv
