#pragma once
// Images from outside the library, read with `qemu-img info --output=json` (or, for a
// plain qcow2 file, from its header) before anything opens them with a format of its
// own choosing.

#include "create/create_plan.hpp"

namespace cvd {

cv::Result<OutsideImage, std::string> read_outside_image(const std::string& path);
// The same from the header of a plain qcow2 file (no encryption, no external data
// file, no feature it doesn't know), read directly; none for any other file, which
// qemu-img then describes.
std::optional<OutsideImage> read_plain_qcow2(const std::string& path);
// From qemu-img's JSON: the format, sizes, and a backing or data file if any.
OutsideImage outside_image_from_json(const nlohmann::json& info);

}  // namespace cvd
