#pragma once
// Where a test build of the engine steps in. The engine as shipped leaves every seam
// empty and reads no variable for them: only the test engine (corrivan-engine-test,
// which also links tests/support/engine_test_seams.cpp) fills them, from its own
// environment, before main runs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvd {

struct TestSeams {
  // At each named step of a change on disk (core/job_steps.hpp): may stop the engine
  // there, or hold the job until it is cancelled or let go.
  std::function<void(std::string_view step, const std::function<bool()>& cancelled, std::string_view subject)> step;
  std::string catalog_file;  // the download catalogue, for the built-in one
  std::string ca_file;       // the certificates downloads trust, for the system's
  std::string ufw_conf;      // ufw's configuration, for /etc/ufw/ufw.conf
  std::string kvm;           // "absent" or "limited": KVM answering as on such a host
  // Shorter (or longer) times than the engine's own, to see them run out.
  std::optional<std::chrono::milliseconds> lan_unproven_idle;
  std::optional<std::chrono::milliseconds> events_ping, events_silence;
};

const TestSeams& test_seams();

// Once, before main and before any thread (the test engine's seams do it).
void install_test_seams(TestSeams seams);

}  // namespace cvd
