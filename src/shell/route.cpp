/*
 * Compares two routes by the fields their kind uses, so a stray id or tab on a home route makes no
 * difference; the sidebar's variant also ignores tabs.
 */
#include "shell/route.hpp"

namespace cv {

bool Route::operator==(const Route& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Vm:
      return id == other.id && tab == other.tab;
    case Kind::NewVm:
      return argument == other.argument;
    default:
      return true;
  }
}

bool same_sidebar_target(const Route& a, const Route& b) {
  if (a.kind == Route::Kind::Vm && b.kind == Route::Kind::Vm) return a.id == b.id;
  return a == b;
}

}  // namespace cv
