/*
 * Finds the machine a request names, refuses work that would clash, and starts jobs. A job passes
 * from the request to the machine's strand, where it is refused or created and answered, then to a
 * job thread. The reply goes out before the work runs, so later failures show in the job table
 * alone.
 */
#include "storage/storage_context.hpp"

#include "core/engine_context.hpp"
#include "http/route.hpp"
#include "jobs/job_table.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <cstdlib>

namespace cvd {

StorageContext::StorageContext(EngineContext& c, VmRegistry& m)
    : ctx(c), machines(m), caps(c.paths.caps_dir()), bases(c.paths.bases_dir()) {}

StorageContext::~StorageContext() {
  // Destroying a joinable std::thread ends the process; joining here also keeps `caps` alive until
  // the thread is done with it.
  if (caps_warmer.joinable()) caps_warmer.join();
}

Handler for_machine(StorageContext& s, MachineHandler handler) {
  return [&s, handler](Request& req, Respond respond) {
    auto m = s.machines.find(req.param("id"));
    if (!m) return respond(no_such_vm(req.param("id")));
    handler(s, m, req, std::move(respond));
  };
}

std::optional<Reply> busy_refusal(EngineContext& ctx, const std::string& vm_id) {
  std::string title;
  if (!ctx.jobs.any_active_for_vm(vm_id, &title)) return std::nullopt;
  return Reply::error(409, "Wait until \xE2\x80\x9C" + title + "\xE2\x80\x9D is done.");
}

std::optional<std::size_t> drive_index(const std::string& text, std::size_t size) {
  // Six digits at most keep stoul from overflowing; "007" is read as 7.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::size_t n = std::stoul(text);
  if (n >= size) return std::nullopt;
  return n;
}

}  // namespace cvd

#include "core/log.hpp"
#include "vm/vm_machine.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace cvd {

void start_machine_job(StorageContext& s, const std::shared_ptr<VmMachine>& m, JobSpec job_spec, std::string live_refusal,
                       std::function<void(const std::string&)> work, std::function<void(Reply)> respond) {
  m->on_strand([&s, m, job_spec = std::move(job_spec), live_refusal = std::move(live_refusal), work = std::move(work),
                respond = std::move(respond)]() mutable {
    if (m->state().is_live()) return respond(Reply::error(409, live_refusal));
    if (auto busy = busy_refusal(s.ctx, m->id())) return respond(*busy);
    // Checks and creation share one strand task, so two requests for a machine can't both pass
    // before either job exists.
    nlohmann::json job = s.ctx.jobs.create(std::move(job_spec));
    std::string id = cv::json_text_or_empty(job, "id");
    respond(Reply::json(job));
    boost::asio::post(s.ctx.job_threads, [&s, id, work = std::move(work)] {
      if (!s.ctx.jobs.set_running(id)) return;  // cancelled while queued
      work(id);
    });
  });
}

void fail_job(StorageContext& s, const std::string& job_id, const std::string& message) {
  log_warn("job:" + job_id, message);
  s.ctx.jobs.finish_failed(job_id, message);
}

}  // namespace cvd
