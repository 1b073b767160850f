#pragma once
// The Home view the router shows while no library page is registered in the
// builders table, and for routes whose pages are not registered yet.

#include "shell/page.hpp"

namespace cv {

PagePtr build_fallback_home_page();

}  // namespace cv
