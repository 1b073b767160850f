#pragma once
// Images from outside the library, read with `qemu-img info --output=json`
// before anything opens them with a format of its own choosing.

#include "create/create_plan.hpp"

namespace cvd {

cv::Result<OutsideImage, std::string> read_outside_image(const std::string& path);
// From qemu-img's JSON: the format, sizes, and a backing or data file if any.
OutsideImage outside_image_from_json(const nlohmann::json& info);

}  // namespace cvd
