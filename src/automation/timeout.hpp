#pragma once
// The automation modes' one way of waiting: a one-shot GLib timeout on the
// default main context that owns what the step captured until it has run.

#include <functional>

namespace cv {

void after_ms(unsigned ms, std::function<void()> step);

}  // namespace cv
