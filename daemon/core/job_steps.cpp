#include "core/job_steps.hpp"

#include "core/log.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace cvd {

namespace {
struct StepHooks {
  std::string kill_at;
  std::vector<std::string> hold_at;
  std::string release;
  StepHooks() {
    if (const char* v = std::getenv("CORRIVAN_TEST_KILL_AT")) kill_at = v;
    if (const char* v = std::getenv("CORRIVAN_TEST_HOLD_AT")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        hold_at.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (const char* v = std::getenv("CORRIVAN_TEST_RELEASE")) release = v;
  }
};

const StepHooks& hooks() {
  static const StepHooks h;
  return h;
}

// Whether a hook's value names this step, alone or with this subject.
bool names(const std::string& hook, std::string_view step, std::string_view subject) {
  if (hook.empty() || hook.compare(0, step.size(), step) != 0) return false;
  const std::string_view rest = std::string_view(hook).substr(step.size());
  return rest.empty() || (!subject.empty() && rest.size() == subject.size() + 1 && rest[0] == '/' &&
                          rest.substr(1) == subject);
}
}  // namespace

void job_step(std::string_view step, const std::function<bool()>& cancelled, std::string_view subject) {
  const StepHooks& h = hooks();
  if (names(h.kill_at, step, subject)) {
    log_info("test", "killed at " + std::string(step));
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  for (const std::string& hold : h.hold_at) {
    if (!names(hold, step, subject)) continue;
    log_info("test", "job held at " + std::string(step));
    while (!(cancelled && cancelled())) {
      if (!h.release.empty() && ::unlink(h.release.c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    break;
  }
}

}  // namespace cvd
