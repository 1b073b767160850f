#pragma once
// The router's builders table: one builder per route variant. A variant
// without a builder shows the Home view until its page exists.

#include <functional>
#include <vector>

#include "app/page.hpp"
#include "app/route.hpp"

namespace cv {

// Builds the route's page, already filled as far as it can be without waiting.
using PageBuilder = std::function<PagePtr(const Route& route)>;

struct PageBuilderEntry {
  Route::Kind kind;
  PageBuilder build;
};

// The table itself, in page_builders.cpp (one line per page).
const std::vector<PageBuilderEntry>& page_builder_table();

// The builder for a route kind, or null when none is registered.
const PageBuilder* find_page_builder(Route::Kind kind);

}  // namespace cv
