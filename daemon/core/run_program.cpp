/*
 * Hands the program to run_child with only the deadline set, then joins its two outputs, so stderr
 * isn't interleaved where it was written.
 */
#include "core/run_program.hpp"

#include "core/child_process.hpp"

namespace cvd {

ProgramOutcome run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.timeout = timeout;
  ChildResult r = run_child(argv, options);
  ProgramOutcome out;
  out.started = r.started;
  out.timed_out = r.timed_out;
  out.exit_code = r.exit_code;
  out.output = r.out + r.err;
  out.error = r.error;
  return out;
}

}  // namespace cvd
