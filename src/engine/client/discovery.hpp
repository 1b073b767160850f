#pragma once
// Finding, starting and stopping the engine; the run directory and engine.json.

#include <chrono>
#include <optional>
#include <string>

#include "engine/client/engine_client.hpp"
#include "engine/records/handoff.hpp"
#include "engine/records/run_folder.hpp"

namespace cv {

// The run directory when it is safe to use: a directory we own that group and
// others cannot write. Creates it 0700 first when `create` is set.
std::optional<std::string> private_run_dir(bool create);

// engine.json of the run directory, when it is ours, private, and names a
// loopback http engine.
std::optional<Handoff> read_handoff();

// engine.json when it also names a running engine: its pid is alive, is the engine
// program and holds the socket listening on the URL's port. A file left behind by an
// engine that died names a port anyone may have bound since: no token goes there.
std::optional<Handoff> read_live_handoff();

// The directory of the running executable, or empty.
std::string executable_dir();

// CORRIVAN_ENGINE, else corrivan-engine beside the executable, else the bare
// name found in PATH (never the working directory).
std::string engine_executable_path();

// How long a started engine is waited for: `polls` × `poll_interval`. engine.json is looked
// for at once, then whenever the run directory changes, at least every interval.
struct EngineStartSettings {
  int polls = 120;
  std::chrono::milliseconds poll_interval{500};
  ClientSettings client;
};

// An engine client that answered the probe, or the message for the banner.
Result<EngineClient, std::string> start_or_attach_engine(const EngineStartSettings& settings = {});

// Set once this process has launched the engine program.
bool engine_started_here();

// SIGTERM to the engine named in engine.json, when that process is still it.
void stop_engine_on_exit();

}  // namespace cv
