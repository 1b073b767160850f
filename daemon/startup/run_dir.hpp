#pragma once
// The run directory (the rule both programs share, engine/records/run_folder.hpp), made private.

#include <filesystem>
#include <string>

#include "engine/result.hpp"

namespace cvd {

// Creates missing components 0700, then checks the folder is ours and not a symlink and
// strips group/other bits. Error text: "run directory {path} is not private to this user".
cv::Result<std::filesystem::path, std::string> prepare_run_dir();

}  // namespace cvd
