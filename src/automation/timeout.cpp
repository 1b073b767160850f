/*
 * Moves the step to the heap for GLib to hold; the destroy notify frees it when the source goes,
 * run or not.
 */
#include "automation/timeout.hpp"

#include <glib.h>

namespace cv {

void after_ms(unsigned ms, std::function<void()> step) {
  auto* held = new std::function<void()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One shot: removing the source here also triggers the delete below.
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace cv
