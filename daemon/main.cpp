/*
 * Passes the arguments to engine_main and returns its exit status.
 */
#include "startup/engine_main.hpp"

int main(int argc, char** argv) { return cvd::engine_main(argc, argv); }
