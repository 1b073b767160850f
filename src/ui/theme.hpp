#pragma once

#include <string>

namespace cv {

// "dark" forces the dark colour scheme, "light" the light one, anything else
// follows the system; with skip (an automation mode sets its own) nothing changes.
void apply_theme(bool skip, const std::string& theme);

}  // namespace cv
