#include "create/outside_image.hpp"

#include "core/child_process.hpp"
#include "storage/qemu_img.hpp"

namespace cvd {

using nlohmann::json;

OutsideImage outside_image_from_json(const json& info) {
  OutsideImage out;
  auto num = [&](const char* k) -> std::int64_t {
    return info.contains(k) && info[k].is_number_integer() ? info[k].get<std::int64_t>() : 0;
  };
  out.format = info.value("format", "");
  out.virtual_size = num("virtual-size");
  out.actual_size = num("actual-size");
  if (info.contains("backing-filename") && info["backing-filename"].is_string())
    out.depends_on = info.value("full-backing-filename", info["backing-filename"].get<std::string>());
  const json* data = nullptr;
  if (info.contains("format-specific") && info["format-specific"].is_object() &&
      info["format-specific"].contains("data") && info["format-specific"]["data"].is_object())
    data = &info["format-specific"]["data"];
  if (out.depends_on.empty() && data && data->contains("data-file") && (*data)["data-file"].is_string())
    out.depends_on = (*data)["data-file"].get<std::string>();
  // A VMDK descriptor names its extents, which may be any file.
  if (out.depends_on.empty() && data && data->contains("extents") && (*data)["extents"].is_array()) {
    const std::string self = info.value("filename", "");
    for (const auto& e : (*data)["extents"]) {
      std::string file = e.is_object() ? e.value("filename", "") : "";
      if (!file.empty() && file != self) {
        out.depends_on = file;
        break;
      }
    }
  }
  return out;
}

cv::Result<OutsideImage, std::string> read_outside_image(const std::string& path) {
  ChildOptions options;
  options.timeout = std::chrono::seconds(30);
  ChildResult r = run_child({qemu_img_program(), "info", "--output=json", "-U", path}, options);
  if (!r.ok()) return cv::make_error(qemu_img_failure(r));
  json info = json::parse(r.out, nullptr, false);
  if (!info.is_object()) return cv::make_error(std::string("qemu-img gave no answer."));
  OutsideImage out = outside_image_from_json(info);
  if (out.format.empty()) return cv::make_error(std::string("qemu-img doesn't know its format."));
  return out;
}

}  // namespace cvd
