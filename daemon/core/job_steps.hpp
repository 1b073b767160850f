#pragma once
// Named steps of the jobs that change files, where a test stops the engine as a
// power cut or the OOM killer would, to see what the next engine makes of it:
//   CORRIVAN_TEST_KILL_AT=<step>  the engine kills itself (SIGKILL) at that step;
//   CORRIVAN_TEST_HOLD_AT=<step>  the job waits there until it is cancelled, after
//                                 logging "job held at <step>", or, with
//   CORRIVAN_TEST_RELEASE=<file>  set, until that file exists (it is removed, so the
//                                 next job held waits for it again).
// Either may name "<step>/<subject>" (a create's machine id, say), to stop only the
// job about that one thing while others of the same kind run through, and
// CORRIVAN_TEST_HOLD_AT may name several, separated by commas.
// Neither is set outside tests; then a step costs one comparison.

#include <functional>
#include <string_view>

namespace cvd {

void job_step(std::string_view step, const std::function<bool()>& cancelled = nullptr,
              std::string_view subject = {});

}  // namespace cvd
