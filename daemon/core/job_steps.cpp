#include "core/job_steps.hpp"

#include "core/log.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace cvd {

namespace {
struct StepHooks {
  std::string kill_at;
  std::string hold_at;
  StepHooks() {
    if (const char* v = std::getenv("CORRIVAN_TEST_KILL_AT")) kill_at = v;
    if (const char* v = std::getenv("CORRIVAN_TEST_HOLD_AT")) hold_at = v;
  }
};

const StepHooks& hooks() {
  static const StepHooks h;
  return h;
}
}  // namespace

void job_step(std::string_view step, const std::function<bool()>& cancelled) {
  const StepHooks& h = hooks();
  if (!h.kill_at.empty() && step == h.kill_at) {
    log_info("test", "killed at " + std::string(step));
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  if (!h.hold_at.empty() && step == h.hold_at) {
    log_info("test", "job held at " + std::string(step));
    while (!(cancelled && cancelled())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace cvd
