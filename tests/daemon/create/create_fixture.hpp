#pragma once
// The storage tests' engine, plus starting a new machine to see QEMU take it.

#include "daemon/storage/storage_fixture.hpp"

namespace cvtest {

class NewMachineTest : public StorageTest {
 protected:
  // Starts the machine, waits until it runs, stops it; its summary while running.
  nlohmann::json start_and_stop(const std::string& id) {
    auto started = call("POST", "api/vms/" + id + "/actions/start");
    EXPECT_EQ(started.status, 200u) << id << ": " << started.body;
    nlohmann::json vm;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      vm = engine->get("api/vms/" + id).json()["vm"];
      if (vm.value("state", "") == "running") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(vm.value("state", ""), "running") << id << ": " << vm.dump();
    ok("POST", "api/vms/" + id + "/actions/stop");
    return vm;
  }
};

}  // namespace cvtest
