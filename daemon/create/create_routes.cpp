// GET api/templates, POST api/vms/preview and POST api/vms (the create-vm job).

#include "config/argv_setup.hpp"
#include "core/engine_context.hpp"
#include "core/job_steps.hpp"
#include "core/log.hpp"
#include "create/create_context.hpp"
#include "vm/seed_iso.hpp"
#include "create/template_store.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "jobs/job_folder.hpp"
#include "jobs/job_table.hpp"
#include "core/child_process.hpp"
#include "storage/file_copy.hpp"
#include "storage/qemu_img.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/vm_registry.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

ArgvPaths planned_paths(const CreateContext& c, const CreatePlan& plan) {
  return {plan.id, plan.folder, runtime_paths(c.ctx.paths, plan.id).dir};
}

// The files the job will make count as there: the preview shows what Create makes.
FileCheck planned_files(const CreatePlan& plan) {
  std::set<std::string> made{plan.folder + "/cloud-init"};
  if (!plan.disk.target.empty()) made.insert(plan.disk.target);
  return [made](const std::string& p) { return made.count(p) > 0 || path_exists(p); };
}

// A new file of the seed: O_EXCL|O_NOFOLLOW, 0600.
bool write_new_file(const std::string& path, const std::string& text, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "Couldn't make " + path + ": " + std::strerror(errno) + ".";
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) *error = "Couldn't write " + path + ".";
  return ok;
}

void run_create(CreateContext& c, const std::string& job, const CreatePlan& plan) {
  auto& jobs = c.ctx.jobs;
  auto cancelled = [&jobs, job] { return jobs.cancel_requested(job); };
  ChildWatch watch([&jobs, job](int pid) { jobs.set_child(job, pid); });
  bool made_folder = false;
  auto give_up = [&](const std::string& message) {
    if (made_folder) remove_made_tree(plan.folder);
    c.machines.release(plan.id);
    if (cancelled()) return jobs.finish_cancelled(job);
    log_warn("job:" + job, message);
    jobs.finish_failed(job, message);
  };
  if (const int err = make_job_folder(jobs, job, plan.folder); err != 0)
    return give_up("Couldn't make the folder " + plan.folder + ": " + std::strerror(err) + ".");
  made_folder = true;
  job_step("create:folder-made", cancelled, plan.id);

  const DiskPlan& disk = plan.disk;
  if (disk.kind == DiskPlan::Kind::Copy) {
    JobProgress start;
    start.stage = "copying";
    start.bytes_total = disk.source_bytes;
    start.bytes_done = 0;
    start.progress = 0.0;
    jobs.progress(job, start);
    ChildResult r = run_qemu_img({"convert", "-p", "-f", disk.source_format, "-O", "qcow2", disk.source, disk.target},
                                 [&](double f) {
                                   job_step("create:copying", cancelled, plan.id);
                                   JobProgress p;
                                   p.progress = f;
                                   p.bytes_done = static_cast<std::int64_t>(static_cast<double>(disk.source_bytes) * f);
                                   jobs.progress(job, p);
                                 },
                                 cancelled);
    if (!r.ok()) return give_up(qemu_img_failure(r));
  }
  if (cancelled()) return give_up("");
  JobProgress preparing;
  preparing.stage = "preparing";
  jobs.progress(job, preparing);
  if (disk.kind == DiskPlan::Kind::Copy && disk.size_gib * kGiB > disk.source_virtual) {
    ChildResult r = run_qemu_img({"resize", "-q", "-f", "qcow2", disk.target, std::to_string(disk.size_gib) + "G"});
    if (!r.ok()) return give_up(qemu_img_failure(r));
  }
  if (disk.kind == DiskPlan::Kind::New) {
    ChildResult r = run_qemu_img({"create", "-q", "-f", "qcow2", disk.target, std::to_string(disk.size_gib) + "G"});
    if (!r.ok()) return give_up(qemu_img_failure(r));
  }
  std::string error;
  if (plan.seed) {
    const std::string dir = plan.folder + "/cloud-init";
    if (::mkdir(dir.c_str(), 0700) != 0) return give_up("Couldn't make " + dir + ".");
    if (!write_new_file(dir + "/meta-data", plan.seed->meta_data, &error) ||
        !write_new_file(dir + "/user-data", plan.seed->user_data, &error) ||
        !write_new_file(dir + "/network-config", plan.seed->network_config, &error))
      return give_up(error);
    if (auto iso = write_seed_iso(dir); !iso.ok()) return give_up(iso.error());
  }
  // UEFI machines get their own NVRAM now, from the firmware's template.
  ArgvPlan argv = plan_argv(plan.config, c.ctx.host.facts(), planned_paths(c, plan), path_exists);
  if (!argv.nvram_path.empty() && !argv.nvram_template.empty() &&
      !copy_file_new(argv.nvram_template, argv.nvram_path, 0600, &error))
    return give_up(error);
  if (cancelled()) return give_up("");
  job_step("create:files-made", cancelled, plan.id);
  if (auto r = register_new_machine(c, plan.id, plan.folder, plan.config); !r.ok())
    return give_up("Couldn't write the configuration: " + r.error());
  log_info("job:" + job, "created " + plan.id + " from " + plan.template_id);
  jobs.finish_done(job, json{{"id", plan.id}});
}

Reply plan_refusal(const CreateError& e) { return field_error(e.message, e.field); }

// The creation makes its uuid and drive ids afresh, so the preview shows
// placeholders where those go rather than values the machine won't have.
void put_placeholders(const json& config, std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> stand_ins;
  if (auto uuid = cv::json_text(config, "uuid")) stand_ins.emplace_back(std::move(*uuid), "<uuid>");
  for (const char* list : {"disks", "cdroms"}) {
    int n = 0;
    for (const auto& drive : cv::json_array_member(config, list)) {
      ++n;
      auto id = cv::json_filled_text(drive, "id");
      if (!id) continue;
      stand_ins.emplace_back(std::move(*id), std::string(list[0] == 'd' ? "<disk-" : "<cd-") + std::to_string(n) + "-id>");
    }
  }
  for (auto& arg : args)
    for (const auto& [value, placeholder] : stand_ins)
      for (std::size_t at = arg.find(value); at != std::string::npos; at = arg.find(value, at + placeholder.size()))
        arg.replace(at, value.size(), placeholder);
}

}  // namespace

void register_create_routes(CreateContext& c) {
  Router& r = c.ctx.router;

  r.add_sync("GET", "api/templates", [](const Request&) { return Reply::json(templates_reply()); });

  r.add("POST", "api/vms/preview", [&c](Request& req, Respond respond) {
    // Reads image files and may ask QEMU for its caps: off the io threads.
    boost::asio::post(c.ctx.blocking, [&c, body = std::move(req.body), respond = std::move(respond)] {
      auto plan = plan_creation(body, c.host());
      if (!plan.ok()) return respond(plan_refusal(plan.error()));
      ArgvPlan argv = plan_argv(plan->config, c.ctx.host.facts(), planned_paths(c, plan.value()),
                                planned_files(plan.value()), &c.caps);
      auto errors = config_errors(argv);
      if (argv.program.empty() && !argv.host_errors.empty()) errors.insert(errors.begin(), argv.host_errors.front());
      if (!errors.empty()) return respond(Reply::error(400, errors.front()));
      std::vector<std::string> warnings = plan->warnings;
      warnings.insert(warnings.end(), argv.host_errors.begin(), argv.host_errors.end());
      warnings.insert(warnings.end(), argv.warnings.begin(), argv.warnings.end());
      put_placeholders(plan->config, argv.args);
      respond(Reply::json({{"program", argv.program},
                           {"args", json_texts(argv.args)},
                           {"command_line", command_line(argv.program, argv.args)},
                           {"warnings", json_texts(warnings)}}));
    });
  });

  r.add("POST", "api/vms", [&c](Request& req, Respond respond) {
    boost::asio::post(c.ctx.blocking, [&c, body = std::move(req.body), respond = std::move(respond)] {
      auto planned = plan_creation(body, c.host());
      if (!planned.ok()) return respond(plan_refusal(planned.error()));
      // The job owns its copy: the request (and its password) goes here.
      auto plan = std::make_shared<CreatePlan>(std::move(planned.value()));
      ArgvPlan argv = plan_argv(plan->config, c.ctx.host.facts(), planned_paths(c, *plan), planned_files(*plan), &c.caps);
      if (auto errors = config_errors(argv); !errors.empty()) return respond(Reply::error(400, errors.front()));
      const std::string name = cv::json_text_or_empty(plan->config, "name");
      if (!c.machines.reserve(plan->id, name))
        return respond(field_error("There's already a virtual machine called " + name + ".", "name"));
      struct stat st{};
      if (::lstat(plan->folder.c_str(), &st) == 0) {
        c.machines.release(plan->id);
        return respond(field_error("There's already a folder " + plan->folder + "; choose another name.", "name"));
      }
      JobSpec job_spec{"create-vm", "Creating " + name, plan->id, true};
      json job = c.ctx.jobs.create(std::move(job_spec));
      const std::string id = cv::json_text_or_empty(job, "id");
      respond(Reply::json(job));
      boost::asio::post(c.ctx.job_threads, [&c, id, plan] {
        if (!c.ctx.jobs.set_running(id)) {  // cancelled while queued
          c.machines.release(plan->id);
          return;
        }
        run_create(c, id, *plan);
      });
    });
  });
}

}  // namespace cvd
