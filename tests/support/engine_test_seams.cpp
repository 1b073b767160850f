// The test engine's seams (daemon/core/test_seams.hpp), read from its environment
// before main. Linked into corrivan-engine-test only, never into the engine as shipped:
//   CORRIVAN_TEST_KILL_AT=<step>  the engine kills itself (SIGKILL) at that step;
//   CORRIVAN_TEST_HOLD_AT=<step>  the job waits there until it is cancelled, after
//                                 logging "job held at <step>", or, with
//   CORRIVAN_TEST_RELEASE=<file>  set, until that file exists (it is removed, so the
//                                 next job held waits for it again).
// Either may name "<step>/<subject>", to stop only the job about that one thing while
// others of the same kind run through, and CORRIVAN_TEST_HOLD_AT may name several,
// separated by commas.
//   CORRIVAN_CATALOG, CORRIVAN_CA_FILE, CORRIVAN_UFW_CONF: files read in place of the
//     built-in catalogue, the system's trust store and ufw's configuration;
//   CORRIVAN_TEST_KVM ("absent" or "limited"): KVM answering as on such a host;
//   CORRIVAN_LAN_IDLE_MS: how long a connection from another device that isn't signed
//     in may stay idle (at most as long as a signed-in one);
//   CORRIVAN_EVENTS_PING_MS, CORRIVAN_EVENTS_SILENCE_MS: the event stream's ping
//     interval and how long a silent client is kept.

#include "core/log.hpp"
#include "core/test_seams.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::chrono::milliseconds> millis(const char* name) {
  const std::string text = variable(name);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// Whether a hook's value names this step, alone or with this subject.
bool names(const std::string& hook, std::string_view step, std::string_view subject) {
  if (hook.empty() || hook.compare(0, step.size(), step) != 0) return false;
  const std::string_view rest = std::string_view(hook).substr(step.size());
  return rest.empty() || (!subject.empty() && rest.size() == subject.size() + 1 && rest[0] == '/' &&
                          rest.substr(1) == subject);
}

struct Steps {
  std::string kill_at;
  std::vector<std::string> hold_at;
  std::string release;

  void operator()(std::string_view step, const std::function<bool()>& cancelled, std::string_view subject) const {
    if (names(kill_at, step, subject)) {
      cvd::log_info("test", "killed at " + std::string(step));
      ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    }
    for (const std::string& hold : hold_at) {
      if (!names(hold, step, subject)) continue;
      cvd::log_info("test", "job held at " + std::string(step));
      while (!(cancelled && cancelled())) {
        if (!release.empty() && ::unlink(release.c_str()) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    }
  }
};

[[maybe_unused]] const bool installed = [] {
  Steps steps;
  steps.kill_at = variable("CORRIVAN_TEST_KILL_AT");
  for (std::string_view rest = std::getenv("CORRIVAN_TEST_HOLD_AT") ? std::getenv("CORRIVAN_TEST_HOLD_AT") : "";
       !rest.empty();) {
    const auto comma = rest.find(',');
    steps.hold_at.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  steps.release = variable("CORRIVAN_TEST_RELEASE");
  cvd::TestSeams seams;
  if (!steps.kill_at.empty() || !steps.hold_at.empty()) seams.step = steps;
  seams.catalog_file = variable("CORRIVAN_CATALOG");
  seams.ca_file = variable("CORRIVAN_CA_FILE");
  seams.ufw_conf = variable("CORRIVAN_UFW_CONF");
  seams.kvm = variable("CORRIVAN_TEST_KVM");
  seams.lan_unproven_idle = millis("CORRIVAN_LAN_IDLE_MS");
  seams.events_ping = millis("CORRIVAN_EVENTS_PING_MS");
  seams.events_silence = millis("CORRIVAN_EVENTS_SILENCE_MS");
  cvd::install_test_seams(std::move(seams));
  return true;
}();

}  // namespace
