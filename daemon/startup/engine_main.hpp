#pragma once
// The engine program: options, start-up, serving, and the clean stop on SIGTERM/SIGINT.

namespace cvd {

int engine_main(int argc, char** argv);

}  // namespace cvd
