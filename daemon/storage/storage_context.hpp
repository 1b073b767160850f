#pragma once
// What the configuration, drive, snapshot, clone and export calls share.

#include "config/caps_cache.hpp"
#include "http/route.hpp"
#include "storage/base_index.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace cvd {

struct EngineContext;
struct Reply;
class VmRegistry;
class VmMachine;

struct StorageContext {
  StorageContext(EngineContext& c, VmRegistry& m);
  ~StorageContext();
  EngineContext& ctx;
  VmRegistry& machines;
  CapsCache caps;
  BaseIndex bases;
  // Asks the default build for its capabilities once at start, so that the first
  // Hardware tab doesn't wait for QEMU's listings. Joined when this ends.
  std::thread caps_warmer;
};

void register_config_routes(StorageContext& s);
void register_drive_routes(StorageContext& s);
void register_snapshot_routes(StorageContext& s);
void register_transfer_routes(StorageContext& s);

// A handler for api/vms/{id}/...: 404 "There's no virtual machine {id}." unless it exists.
using MachineHandler = void (*)(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond);
Handler for_machine(StorageContext& s, MachineHandler handler);

// Refusals shared by the machine calls.
// 409 "Wait until “{title}” is done." when a job of the machine runs.
std::optional<Reply> busy_refusal(EngineContext& ctx, const std::string& vm_id);
// A drive index from the path: decimal and below the list's size.
std::optional<std::size_t> drive_index(const std::string& text, std::size_t size);

}  // namespace cvd

#include <functional>

namespace cvd {

struct JobSpec;

// Starts a job on a stopped machine. On the machine's strand, so no start slips
// in between: 409 `live_refusal` while it's live, 409 while another of its jobs
// runs; else the job is created and answered, and `work` runs on a job thread
// with the job's id. `work` must end the job.
void start_machine_job(StorageContext& s, const std::shared_ptr<VmMachine>& m, JobSpec job_spec, std::string live_refusal,
                       std::function<void(const std::string& job_id)> work, std::function<void(Reply)> respond);

// A job's failure, logged with the machine and the job.
void fail_job(StorageContext& s, const std::string& job_id, const std::string& message);

}  // namespace cvd
