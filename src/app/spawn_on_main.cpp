/*
 * Hands a callable to the calling thread's default main context as a one-shot idle source.
 */
#include "app/spawn_on_main.hpp"

#include <glibmm/main.h>

namespace cv {

void spawn_on_main(std::function<void()> future) {
  Glib::MainContext::get_thread_default()->signal_idle().connect_once(std::move(future), Glib::PRIORITY_DEFAULT);
}

}  // namespace cv
