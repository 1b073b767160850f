#pragma once
// The run directory, chosen exactly as the application chooses it, and made private.

#include <filesystem>
#include <string>

#include "engine/result.hpp"

namespace cvd {

// CORRIVAN_RUN_DIR; else $XDG_RUNTIME_DIR/app/$FLATPAK_ID or $XDG_RUNTIME_DIR/corrivan;
// else $HOME/.local/state/corrivan; else ${TMPDIR:-/tmp}/corrivan. Empty variables don't count.
std::filesystem::path choose_run_dir();

// Creates missing components 0700, then checks the folder is ours and not a symlink and
// strips group/other bits. Error text: "run directory {path} is not private to this user".
cv::Result<std::filesystem::path, std::string> prepare_run_dir();

}  // namespace cvd
