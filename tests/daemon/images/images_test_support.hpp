#pragma once
// Helpers shared by the image-library tests: files of a given size, settings
// written before an engine starts, and waiting on a job by polling it.

#include <gtest/gtest.h>

#include <functional>

#include "daemon/engine_fixture.hpp"

namespace cvtest {

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline void write_settings(const EngineRoot& root, const nlohmann::json& settings) {
  write_file(root.settings_file(), settings.dump());
}

inline fs::path images_dir(const EngineRoot& root) { return root.data_home() / "corrivan" / "images"; }

// Polls api/jobs/{id} until `pred` holds; the last job seen either way.
inline nlohmann::json wait_job(EngineProcess& engine, const std::string& id,
                               const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::milliseconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  nlohmann::json job;
  while (std::chrono::steady_clock::now() < end) {
    job = engine.get("api/jobs/" + id).json();
    if (pred(job)) return job;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "job " << id << " never got there; last seen: " << job.dump() << "\n" << engine.log();
  return job;
}

inline bool job_finished(const nlohmann::json& job) {
  const std::string state = job.value("state", "");
  return state == "done" || state == "failed" || state == "cancelled";
}

inline nlohmann::json wait_job_end(EngineProcess& engine, const std::string& id, std::chrono::milliseconds deadline = 60s) {
  return wait_job(engine, id, job_finished, deadline);
}

}  // namespace cvtest
