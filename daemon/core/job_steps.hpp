#pragma once
// Named steps of the changes on disk that take several steps (creating, importing,
// cloning, deleting a machine...), where the test engine stops the engine as a power cut
// or the OOM killer would, or holds a job, to see what the next engine makes of it
// (core/test_seams.hpp). `subject` (a create's machine id, say) lets a test stop only
// the one about that thing. In the engine as shipped a step does nothing.

#include <functional>
#include <string_view>

namespace cvd {

void job_step(std::string_view step, const std::function<bool()>& cancelled = nullptr,
              std::string_view subject = {});

}  // namespace cvd
