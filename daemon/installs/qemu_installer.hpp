#pragma once
// Installing QEMU with the computer's package manager: apt through pkexec, so the
// desktop asks for the user's password. One install at a time, as an `install-qemu` job.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvd {

struct EngineContext;

struct InstallOffer {
  bool can_run = false;
  std::string tool = "apt";
  std::string command;                // the job's argv as a shell line
  std::optional<std::string> reason;  // why it can't run here
};

// The argv the job runs (pkexec clears the environment, hence `env`).
std::vector<std::string> qemu_install_argv();

class QemuInstaller {
 public:
  explicit QemuInstaller(EngineContext& ctx);
  ~QemuInstaller();

  InstallOffer offer() const;
  // The started Job, or the refusal's text (409).
  struct Refusal {
    std::string message;
  };
  std::optional<nlohmann::json> start(Refusal* refusal);
  // Engine stopping: stop following (an apt that already runs is left to finish).
  void stop();

 private:
  void run(std::string job_id, std::string pkexec);

  EngineContext& ctx_;
  std::mutex mu_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace cvd
