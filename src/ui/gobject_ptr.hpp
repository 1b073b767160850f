#pragma once
// A reference to a C-only GObject held outside the widget tree, dropped with its holder.

#include <memory>

#include <glib-object.h>

namespace cv {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace cv
