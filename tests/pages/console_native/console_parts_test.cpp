// The console view's parts that need no window: where a point on the screen
// lands, what keys do while connected or not, the key diagnostics, the
// screenshot name and the Send keys table.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pages/console_native/console_screenshot.hpp"
#include "pages/console_native/console_view.hpp"
#include "pages/console_native/key_log.hpp"
#include "pages/console_native/screen_bands.hpp"
#include "pages/console_native/screen_mapping.hpp"
#include "pages/console_native/send_keys.hpp"

namespace cvtest {
namespace {

using Point = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

// The picture is scaled by the smaller of the two ratios and centred: for 1280 x 800 in 640 x 480
// that is 0.5, so y 240 gives (240 - 40) / 0.5 = 400. Fractions are cut, so x 639.9 gives 1279,
// and points in the bands clamp to the nearest edge pixel. A coordinate that is not a number
// becomes 0, while an empty frame or widget gives no point at all.
TEST(ScreenMapping, PointsLandOnTheLetterboxedPicture) {
  struct Case {
    const char* name;
    double x, y, fw, fh, ww, wh;
    Point at;
  } cases[] = {
      // 1280 x 800 in 640 x 480: half size, 40 pixels above and below.
      {"the middle", 320, 240, 1280, 800, 640, 480, Point({640, 400})},
      {"the band above", 10, 10, 1280, 800, 640, 480, Point({20, 0})},
      {"the band below", 10, 470, 1280, 800, 640, 480, Point({20, 799})},
      {"the right edge", 639.9, 100, 1280, 800, 640, 480, Point({1279, 120})},
      // Unscaled, the widget is the picture's own size.
      {"natural size", 719, 0, 720, 400, 720, 400, Point({719, 0})},
      {"beside a narrow picture", 5, 100, 100, 100, 300, 100, Point({0, 100 - 1})},
      {"not a number", std::nan(""), 5, 100, 100, 100, 100, Point({0, 5})},
      {"no frame", 1, 1, 0, 800, 640, 480, std::nullopt},
      {"no allocation", 1, 1, 1280, 800, 0, 480, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::map_to_framebuffer(c.x, c.y, c.fw, c.fh, c.ww, c.wh), c.at) << c.name;
}

// The count is the rounded size of the scroll, capped at 10. It carries no sign, so -2.5 gives 3
// and the direction can't be read from it.
TEST(ScreenMapping, WheelClicksPerScroll) {
  EXPECT_EQ(cv::wheel_clicks(2.4), 2);
  EXPECT_EQ(cv::wheel_clicks(-2.5), 3);
  EXPECT_EQ(cv::wheel_clicks(0.4), 0);
  EXPECT_EQ(cv::wheel_clicks(25), 10);
  EXPECT_EQ(cv::wheel_clicks(std::numeric_limits<double>::quiet_NaN()), 0);
}

// Band i starts at row 32 * i and draws up to 48 rows, so its last 16 are also the next band's
// first. Both the rows and the resulting bands are half-open ranges: rows 50 to 69 touch band 1
// (32..79) and band 2 (from 64), giving {1, 3}. Rows past the height are cut off first, and an
// empty range comes back as {0, 0}.
TEST(ScreenBands, TheRowsOfAnUpdateReplaceTheBandsThatDrawThem) {
  // The expected spans below are worked out by hand from these two sizes, so a change to either
  // stops the build until the table is recalculated.
  static_assert(cv::kScreenBandRows == 32 && cv::kScreenBandOverlapRows == 16);
  struct Case {
    const char* name;
    std::size_t top, bottom, height;
    cv::BandSpan bands;
  } cases[] = {
      {"one row in the first band", 5, 6, 100, {0, 1}},
      {"the row before the second band", 31, 32, 100, {0, 1}},
      {"the second band's first row, also the first band's", 32, 33, 100, {0, 2}},
      {"the last row the first band overlaps", 47, 48, 100, {0, 2}},
      {"past the overlap", 48, 49, 100, {1, 2}},
      {"rows across a band's end", 50, 70, 100, {1, 3}},
      {"the whole screen", 0, 100, 100, {0, 4}},
      {"rows past the bottom", 90, 500, 100, {2, 4}},
      {"no rows", 10, 10, 100, {0, 0}},
      {"wholly below the screen", 120, 130, 100, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::bands_for_rows(c.top, c.bottom, c.height), c.bands) << c.name;
}

TEST(ScreenBands, AFrameCopiesOnlyTheChangedRowsAndTheWholeFrameComesBackTogether) {
  // 3 x 70: bands of rows 0..47, 32..69 and 64..69.
  cv::SharedFramebuffer fb;
  fb.width = 3;
  fb.height = 70;
  fb.pixels.resize(3 * 70 * 4);
  // Writes one row without marking it dirty, which lets the test change pixels behind the frame's
  // back. Green holds the row number, so a row shown at the wrong height would fail the
  // comparison.
  auto paint = [&fb](std::size_t row, std::uint8_t blue) {
    for (std::size_t i = 0; i < 3; ++i) {
      std::uint8_t* p = fb.pixels.data() + (row * 3 + i) * 4;
      p[0] = blue, p[1] = static_cast<std::uint8_t>(row), p[2] = 0, p[3] = 255;
    }
  };
  for (std::size_t row = 0; row < 70; ++row) paint(row, 1);
  fb.mark_dirty(0, 70);
  cv::GObjectPtr<GdkPaintable> bands(cv::screen_bands_new());
  // Joins the bands into one texture and reads it back with no padding between rows, so the bytes
  // compare directly with the framebuffer's. The caller owns the returned texture and must release
  // it.
  auto shown = [&bands] {
    GdkTexture* whole = cv::screen_bands_texture(bands.get());
    std::vector<std::uint8_t> px(gdk_texture_get_width(whole) * gdk_texture_get_height(whole) * 4);
    gdk_texture_download(whole, px.data(), gdk_texture_get_width(whole) * 4);
    g_object_unref(whole);
    return px;
  };
  // Asked directly rather than through shown(), which would pass the null texture on to GDK.
  EXPECT_EQ(cv::screen_bands_texture(bands.get()), nullptr) << "a frame before the first";
  ASSERT_TRUE(cv::screen_bands_take(bands.get(), fb));
  EXPECT_EQ(cv::screen_bands_width(bands.get()), 3);
  EXPECT_EQ(cv::screen_bands_height(bands.get()), 70);
  EXPECT_EQ(shown(), fb.pixels);
  EXPECT_EQ(fb.dirty_bottom, fb.dirty_top) << "the frame took the changed rows";

  // Row 60 changes and says so; row 2 changes without saying so (as if its
  // update were still coming): the frame copies row 60's band only.
  paint(60, 7);
  paint(2, 9);
  {
    // The lock ends with this block, so the take below does not run while this thread still holds
    // the mutex.
    std::lock_guard lock(fb.mutex);
    fb.mark_dirty(60, 61);
  }
  ASSERT_TRUE(cv::screen_bands_take(bands.get(), fb));
  const std::vector<std::uint8_t> px = shown();
  // Row 60 lies only in band 1 (32..69), as band 2 starts at 64. Row 2 belongs to band 0, which
  // keeps its old blue of 1.
  EXPECT_EQ(px[(60 * 3) * 4], 7);
  EXPECT_EQ(px[(2 * 3) * 4], 1) << "an untouched band was copied again";
  // Puts the framebuffer's row 2 back to what the frame still shows, so the whole picture can be
  // compared with the copy read before this.
  paint(2, 1);
  EXPECT_EQ(px, fb.pixels);

  // A new size takes every band, whatever the rows say.
  fb.width = 2;
  // The buffer shrinks from 840 to 560 bytes and the remaining old bytes now read as rows of two
  // pixels. No row is marked dirty, so only the changed width can cause the copy.
  fb.pixels.resize(2 * 70 * 4, 255);
  ASSERT_TRUE(cv::screen_bands_take(bands.get(), fb));
  EXPECT_EQ(cv::screen_bands_width(bands.get()), 2);
  EXPECT_EQ(shown(), fb.pixels);
}

// The nodes a paint of the bands at width x height gives, top to bottom; `root`
// holds them.
std::vector<GskRenderNode*> band_nodes(GdkPaintable* bands, double width, double height, GskRenderNode*& root) {
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(bands, GDK_SNAPSHOT(snapshot), width, height);
  // This uses up the snapshot and hands the caller a reference to the root, or null if nothing was
  // drawn.
  root = gtk_snapshot_free_to_node(snapshot);
  std::vector<GskRenderNode*> nodes;
  if (root && gsk_render_node_get_node_type(root) == GSK_CONTAINER_NODE) {
    // The children are borrowed from the root, so they are valid only until the caller releases
    // it.
    for (guint i = 0; i < gsk_container_node_get_n_children(root); ++i)
      nodes.push_back(gsk_container_node_get_child(root, i));
  } else if (root) {
    // A single drawn node may come back without a container around it, and then counts as the one
    // band.
    nodes.push_back(root);
  }
  return nodes;
}

// Node identity stands for reuse: the same pointer in two paints means the band was kept. This
// holds for both ways of drawing, with textures and with cairo.
TEST(ScreenBands, AFrameKeepsTheNodesOfTheBandsItDidNotChangeSoTheyAreNotDrawnAgain) {
  gtk_init();  // the toolkit's node types
  for (const bool cairo : {false, true}) {
    cv::SharedFramebuffer fb;
    fb.width = 3;
    fb.height = 70;
    fb.pixels.assign(3 * 70 * 4, 255);
    fb.mark_dirty(0, 70);
    cv::GObjectPtr<GdkPaintable> bands(cv::screen_bands_new());
    cv::screen_bands_draw_with_cairo(bands.get(), cairo);
    ASSERT_TRUE(cv::screen_bands_take(bands.get(), fb));
    GskRenderNode *first_root = nullptr, *second_root = nullptr, *third_root = nullptr;
    const auto first = band_nodes(bands.get(), 30, 700, first_root);
    ASSERT_EQ(first.size(), 3u) << cairo;
    for (GskRenderNode* n : first)
      EXPECT_EQ(gsk_render_node_get_node_type(n), cairo ? GSK_CAIRO_NODE : GSK_TEXTURE_NODE) << cairo;
    fb.mark_dirty(60, 61);  // the second band's alone
    ASSERT_TRUE(cv::screen_bands_take(bands.get(), fb));
    const auto second = band_nodes(bands.get(), 30, 700, second_root);
    ASSERT_EQ(second.size(), 3u) << cairo;
    // Comparing pointers is sound only because the earlier roots are still held; a freed node's
    // address could be reused by a new one. That is why they are all released together at the end.
    EXPECT_EQ(second[0], first[0]) << cairo;
    EXPECT_NE(second[1], first[1]) << cairo;
    EXPECT_EQ(second[2], first[2]) << cairo;
    // Drawn at another size, every band is drawn anew.
    const auto third = band_nodes(bands.get(), 15, 350, third_root);
    ASSERT_EQ(third.size(), 3u) << cairo;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(third[i], second[i]) << cairo << " band " << i;
    for (GskRenderNode* root : {first_root, second_root, third_root}) gsk_render_node_unref(root);
  }
}

// A console view with a connection whose input the test reads back.
struct ConnectedView {
  // The sending end moves into the view's session while the receiving end stays in the queue, so
  // whatever the view sends can be read back here.
  ConnectedView() : queue(cv::make_input_queue()) {
    view.session.set(cv::ConsoleSession{std::make_shared<cv::SharedFramebuffer>(), std::move(queue.sender)});
    view.status = cv::ConsoleStatus::Connected;
  }
  // Draining empties the queue, so each call returns only the events sent since the previous one.
  std::vector<cv::InputEvent> taken() {
    std::vector<cv::InputEvent> out;
    queue.receiver.drain(out);
    return out;
  }
  // Declared before the view, so it is built first and outlives the view that holds its sender.
  cv::InputQueue queue;
  cv::ConsoleView view;
};

cv::InputEvent key(bool down, std::uint32_t keysym, std::uint32_t evdev) { return cv::KeyInput{down, keysym, evdev}; }

// The evdev number is the keycode less 8, so 38 gives 30, and a code too small for that gives 0.
// The keysym of the press is remembered by key, which is why releasing 'a' goes out as 'A',
// matching what was pressed.
TEST(ConsoleKeys, AKeyIsReleasedWithTheKeysymItWasPressedWith) {
  ConnectedView c;
  cv::on_console_key(c.view, true, 0xffe1, 50);   // Shift
  cv::on_console_key(c.view, true, 'A', 38);      // A
  cv::on_console_key(c.view, false, 0xffe1, 50);  // Shift up
  cv::on_console_key(c.view, false, 'a', 38);     // the toolkit now says a
  cv::on_console_key(c.view, true, 'q', 4);       // a code below 8 has no evdev number
  const std::vector<cv::InputEvent> expected = {key(true, 0xffe1, 42), key(true, 'A', 30), key(false, 0xffe1, 42),
                                                key(false, 'A', 30), key(true, 'q', 0)};
  EXPECT_EQ(c.taken(), expected);
}

// A press while not connected sends nothing but is still remembered, so the later release carries
// 'x' and not the 'X' passed with it.
TEST(ConsoleKeys, NothingIsKeptForLaterButReleasesStillGoOut) {
  ConnectedView c;
  c.view.status = cv::ConsoleStatus::WaitingForDisplay;
  cv::on_console_key(c.view, true, 'x', 53);
  c.view.status = cv::ConsoleStatus::Connected;
  EXPECT_TRUE(c.taken().empty());
  cv::on_console_key(c.view, false, 'X', 53);
  EXPECT_EQ(c.taken(), std::vector<cv::InputEvent>{key(false, 'x', 45)});
}

// Held keys are released in the order they were pressed, and letting go clears the record, so the
// second call adds no events.
TEST(ConsoleKeys, LettingGoReleasesWhatIsHeld) {
  ConnectedView c;
  cv::on_console_key(c.view, true, 0xffe3, 37);   // Ctrl
  cv::on_console_key(c.view, true, 0xffe9, 64);   // Alt
  cv::release_held_input(c.view);                 // focus leaves the screen
  cv::release_held_input(c.view);                 // nothing is held twice
  const std::vector<cv::InputEvent> expected = {key(true, 0xffe3, 29), key(true, 0xffe9, 56), key(false, 0xffe3, 29),
                                                key(false, 0xffe9, 56)};
  EXPECT_EQ(c.taken(), expected);
  EXPECT_TRUE(c.view.held_keys.read()->empty());
}

// A key that types text has both its numbers replaced by dashes, since the keycode alone would
// give it away; only the direction remains. Space and Return count as text too, although Return's
// keysym sits in the same 0xff range as Control's.
TEST(ConsoleKeyLog, NamesOnlyKeysThatCarryNoText) {
  struct Case {
    bool down;
    std::uint32_t keycode, keysym;
    std::string line;
  } cases[] = {
      {true, 37, 0xffe3, "console: key down keycode 37 keysym 0xffe3"},    // Control
      {false, 50, 0xffe1, "console: key up keycode 50 keysym 0xffe1"},     // Shift
      {true, 67, 0xffbe, "console: key down keycode 67 keysym 0xffbe"},    // F1
      {true, 113, 0xff51, "console: key down keycode 113 keysym 0xff51"},  // Left
      {true, 112, 0xff55, "console: key down keycode 112 keysym 0xff55"},  // Page Up
      {true, 38, 'a', "console: key down keycode - keysym -"},
      {true, 10, '1', "console: key down keycode - keysym -"},
      {false, 65, ' ', "console: key up keycode - keysym -"},
      {true, 36, 0xff0d, "console: key down keycode - keysym -"},  // Return
      {true, 38, 0xe9, "console: key down keycode - keysym -"},    // é
  };
  for (const auto& c : cases) EXPECT_EQ(cv::console_key_line(c.down, c.keycode, c.keysym), c.line) << c.keysym;
}

TEST(ConsoleScreenshot, TheNameIsTheMachinesAndTheLocalTime) {
  std::tm when{};
  // Years count from 1900 and months from 0, so month 11 is December.
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 14;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  EXPECT_EQ(cv::screenshot_file_name("web-01", when), "web-01 2026-12-14 09.05.03.png");
  // Without a time the stamp is left out, but the space before it stays.
  EXPECT_EQ(cv::screenshot_file_name("web-01", std::nullopt), "web-01 .png");
}

TEST(SendKeysTable, GroupsRunTogetherAndBodiesNameTheKeysInOrder) {
  std::vector<std::pair<std::string, int>> runs;
  for (const auto& entry : cv::kSendKeysTable) {
    // A new run opens whenever the group differs from the previous entry's, so a group split in
    // two would appear twice and fail the comparison.
    if (runs.empty() || runs.back().first != entry.group) runs.emplace_back(std::string(entry.group), 0);
    ++runs.back().second;
  }
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, int>>{{"Common", 6}, {"Linux consoles", 7}, {"macOS", 4}}));
  EXPECT_EQ(cv::send_keys_body(cv::kSendKeysTable[0]), nlohmann::json::parse(R"({"keys":["ctrl","alt","delete"]})"));
  EXPECT_EQ(cv::send_keys_body(cv::kSendKeysTable[4]), nlohmann::json::parse(R"({"keys":["meta_l"]})"));
  // The groups add up to 6 + 7 + 4 = 17 entries, so index 16 is the last one. JSON arrays compare
  // in order, so the order of the keys is checked as well.
  EXPECT_EQ(cv::send_keys_body(cv::kSendKeysTable[16]), nlohmann::json::parse(R"({"keys":["meta_l","alt","esc"]})"));
}

}  // namespace
}  // namespace cvtest
