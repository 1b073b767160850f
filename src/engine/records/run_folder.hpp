#pragma once
// The run folder, where the two programs meet: the engine writes engine.json,
// engine.lock and its machines' runtime folders there, and the application looks
// there for them. Both choose it with this one rule. Reads the environment only.

#include <string>

namespace cv {

// CORRIVAN_RUN_DIR; else $XDG_RUNTIME_DIR/app/$FLATPAK_ID or $XDG_RUNTIME_DIR/corrivan;
// else $HOME/.local/state/corrivan; else ${TMPDIR:-/tmp}/corrivan. Empty variables
// don't count. Creates nothing.
std::string run_folder_path();

}  // namespace cv
