#pragma once
// Data files compiled into the engine (everything under daemon/data/, by its path
// below that folder: "catalog.json", "templates/custom.json"), so an installed
// engine never depends on files beside it.

#include <optional>
#include <string_view>

namespace cvd {

std::optional<std::string_view> embedded_data(std::string_view name);

}  // namespace cvd
