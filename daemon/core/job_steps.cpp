/*
 * Passes each named step to the test hook if one is set, else returns at once.
 */
#include "core/job_steps.hpp"

#include "core/test_seams.hpp"

namespace cvd {

void job_step(std::string_view step, const std::function<bool()>& cancelled, std::string_view subject) {
  if (const auto& hook = test_seams().step) hook(step, cancelled, subject);
}

}  // namespace cvd
