// What jobs cut off by a killed engine left: ended here before anything is served.

#include "storage/storage_module.hpp"

#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "jobs/job_folder.hpp"
#include "jobs/job_table.hpp"
#include "storage/base_index.hpp"
#include "storage/file_copy.hpp"
#include "storage/linked_clone.hpp"

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cvd {

namespace {
// A recorded helper still running (the same process: same start in the same boot)
// is killed, and waited for, so it writes nothing into what is removed next.
void end_left_child(const InterruptedJob& job) {
  if (job.child_pid <= 0 || job.child_boot != boot_id()) return;
  if (job.child_start == 0 || process_start(job.child_pid) != job.child_start) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, job.child_pid, 0));
  if (pidfd < 0) return;
  // The pid can't be reused while the pidfd is open: check once more, then kill.
  if (process_start(job.child_pid) == job.child_start) {
    log_info("job:" + job.id, "ending its helper program (pid " + std::to_string(job.child_pid) + "), left running");
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 5000);
  }
  ::close(pidfd);
}
}  // namespace

void recover_interrupted_jobs(EngineContext& ctx) {
  const std::vector<InterruptedJob> interrupted = ctx.jobs.interrupted();
  for (const auto& job : interrupted) end_left_child(job);
  BaseIndex bases(ctx.paths.bases_dir());
  recover_linked_clones(bases.dir(), bases);
  for (const auto& job : interrupted) {
    if (job.work_folder.empty()) continue;
    if (marked_by_job(job.work_folder, job.id))
      log_info("job:" + job.id, "removing " + job.work_folder + ", which it left half-made");
    remove_job_folder_leftovers(job.work_folder, job.id);
  }
  ctx.jobs.forget_interrupted();
  // In the library, whatever job made it: no engine runs a job now.
  for (const auto& remnant : library_remnants(ctx.paths.machines_dir())) {
    log_info("engine", "removing " + remnant.path.string() + ", which an earlier engine left half-" +
                           (remnant.deleted.empty() ? "made" : "deleted"));
    remove_made_tree(remnant.path.string());
    // The machine was gone with its files: the bases it alone used go too.
    if (!remnant.deleted.empty()) bases.release(remnant.deleted);
  }
}

}  // namespace cvd
