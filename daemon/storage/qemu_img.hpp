#pragma once
// qemu-img, run without a shell. Paths given here are absolute (callers resolve
// relative disk paths against the machine folder first), so none can read as an
// option; snapshot tags are single argv elements.

#include "engine/result.hpp"
#include "core/child_process.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvd {

struct ImageSnapshot {
  std::string tag;
  std::int64_t vm_size = 0;
  std::int64_t date_sec = 0;
};

struct ImageInfo {
  std::string format;
  std::int64_t virtual_size = 0;
  std::int64_t actual_size = 0;
  std::optional<std::string> backing;  // full-backing-filename
  std::vector<ImageSnapshot> snapshots;
};

std::string qemu_img_program();

// `qemu-img info --output=json -U` (-U: the machine may be running) of a file from
// outside (core/outside_file.hpp): opened and checked here and named to qemu-img by its
// held name, so a FIFO put in its place after the check can't hold qemu-img, nor the
// thread waiting for it, until the deadline. The answer's paths name `path` and its
// folder again.
cv::Result<nlohmann::json, std::string> qemu_img_info(const std::string& path);
cv::Result<ImageInfo, std::string> image_info(const std::string& path);
ImageInfo image_info_from_json(const nlohmann::json& info);

// Runs `qemu-img <args>`; with `progress`, adds -p's percentages (0.0-1.0) as they come.
ChildResult run_qemu_img(const std::vector<std::string>& args, std::function<void(double)> progress = nullptr,
                         std::function<bool()> cancelled = nullptr);

// The last "(NN.NN/100%)" in a chunk of -p output, as 0.0-1.0.
std::optional<double> parse_progress(std::string_view chunk);

// A failed qemu-img run as a job's message.
std::string qemu_img_failure(const ChildResult& r);

// The VmSnapshot record: {tag, vm_size, date (ISO 8601 UTC)}.
nlohmann::json snapshot_json(const ImageSnapshot& s);

}  // namespace cvd
