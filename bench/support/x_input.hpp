#pragma once
// What a user's mouse and keyboard do, through the X server's test extension, on the
// display the benchmark runs under: the program sees real X events, as from a device.
// Also reads pixels off the screen, for benchmarks that watch windows change.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace cvbench {

class XInput {
 public:
  XInput() : display_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (display_) XCloseDisplay(display_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  void move_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  // Press and release of the first button at a point of the screen; returns once the
  // server has both.
  void click(int x, int y) {
    move_to(x, y);
    // A pointer that just arrived is a hover first, as under a hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    XTestFakeButtonEvent(display_, 1, True, 0);
    XSync(display_, False);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }
  // Press and release of the key with `keysym`; returns once the server has both.
  void key(unsigned long keysym) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code, True, 0);
    XSync(display_, False);
    XTestFakeKeyEvent(display_, code, False, 0);
    XSync(display_, False);
  }

  // The pixels of a screen rectangle, 4 bytes each as the server keeps them (empty when
  // the rectangle is not on the screen).
  std::vector<std::uint32_t> pixels(int x, int y, int width, int height) {
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j)));
    XDestroyImage(image);
    return out;
  }

 private:
  Display* display_;
};

}  // namespace cvbench
