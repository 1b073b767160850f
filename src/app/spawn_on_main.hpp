#pragma once

#include <functional>

namespace cv {

// Attaches a future to the thread-default main context at default priority;
// it first runs on a later turn of the main loop, never inside the caller.
void spawn_on_main(std::function<void()> future);

}  // namespace cv
