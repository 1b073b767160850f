// POST api/import/folder: a folder Corrivan exported, copied into the library
// as the import job.

#include "config/argv_setup.hpp"
#include "config/config_update.hpp"
#include "engine/records/json_members.hpp"
#include "core/atomic_file.hpp"
#include "core/body_path.hpp"
#include "core/engine_context.hpp"
#include "core/job_steps.hpp"
#include "core/log.hpp"
#include "core/outside_file.hpp"
#include "core/token.hpp"
#include "create/create_context.hpp"
#include "create/import_review.hpp"
#include "create/outside_image.hpp"
#include "format/sizes.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "jobs/job_folder.hpp"
#include "jobs/job_table.hpp"
#include "storage/file_copy.hpp"
#include "storage/qemu_img.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/seed_identity.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

struct ExportedDisk {
  std::string file;    // one name inside the export
  std::string format;
  std::int64_t actual_size = 0;
};

struct ExportedMachine {
  std::string folder;
  std::string name;
  json config;                    // kept to the export's own files (confine_export)
  std::vector<std::string> notes; // what confine_export left out
  ImportExtras extras;            // what the export asks for beyond that, to confirm
  std::vector<ExportedDisk> disks;
  std::int64_t bytes = 0;  // the disks' allocated sizes: the copy's progress
};

constexpr std::size_t kManifestLimit = 16u << 20;

bool regular_here(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads and checks the export before anything is copied.
cv::Result<ExportedMachine, Reply> read_export(const std::string& raw_path, const std::string& data_dir) {
  auto folder = body_folder(raw_path);
  const Reply not_export = field_error("That folder isn't one Corrivan exported: it has no corrivan-export.json.", "path");
  if (!folder) return cv::make_error(not_export);
  auto manifest_file = OutsideFile::open(*folder + "/corrivan-export.json", LastLink::Refuse);
  if (!manifest_file.ok()) return cv::make_error(not_export);
  auto text = manifest_file.value().read_all(kManifestLimit);
  auto manifest = read_export_manifest(text.ok() ? text.value() : std::string());
  if (!manifest.ok()) return cv::make_error(field_error(manifest.error(), "path"));
  ExportedMachine m;
  m.folder = *folder;
  m.name = manifest.value().name;
  std::vector<std::string> copied;
  for (const auto& d : manifest.value().disks) {
    ExportedDisk disk{d.file, d.format};
    // A link to a file elsewhere is not the export's own.
    if (!regular_here(m.folder + "/" + disk.file))
      return cv::make_error(field_error("The export names a disk Corrivan won't read: " + disk.file + ".", "path"));
    auto info = read_outside_image(m.folder + "/" + disk.file);
    if (!info.ok()) return cv::make_error(field_error("Corrivan can't read " + disk.file + ": " + info.error(), "path"));
    if (info.value().format != disk.format)
      return cv::make_error(field_error("The export's disk " + disk.file + " isn't " + disk.format + ".", "path"));
    if (!info.value().depends_on.empty())
      return cv::make_error(field_error("That image depends on another file, " + info.value().depends_on + ".", "path"));
    disk.actual_size = info.value().actual_size;
    m.bytes += disk.actual_size;
    m.disks.push_back(disk);
    copied.push_back(disk.file);
  }
  const json& config = manifest.value().config;
  m.extras = import_extras(config, m.folder, {});
  ConfinedExport confined = confine_export(config, copied, host_firmware_files(config));
  m.config = std::move(confined.config);
  m.notes = std::move(confined.notes);
  // The copies are as sparse as the disks: what they take is their allocated size.
  const std::int64_t needed = m.bytes;
  struct statvfs vfs{};
  if (::statvfs(data_dir.c_str(), &vfs) == 0) {
    auto free_bytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    if (needed > free_bytes)
      return cv::make_error(Reply::error(
          409, "There isn't enough free space in " + data_dir + " for " + cv::format_bytes(needed) + "."));
  }
  return m;
}

// A list of texts the user confirmed, from the body; absent is none.
std::optional<Reply> confirmed_texts(const json& body, const char* key, std::vector<std::string>* out) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  const json& list = body[key];
  if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json& e) { return e.is_string(); }))
    return field_error(std::string(key) + " must be a list of texts.", key);
  for (const auto& e : list) out->push_back(e.get<std::string>());
  return std::nullopt;
}

std::string extension_of(const std::string& format) { return format == "raw" ? "img" : format; }

void run_import(CreateContext& c, const std::string& job, const ExportedMachine& m, const std::string& id,
                const std::string& dir, const std::string& name) {
  auto& jobs = c.ctx.jobs;
  auto cancelled = [&jobs, job] { return jobs.cancel_requested(job); };
  ChildWatch watch([&jobs, job](int pid) { jobs.set_child(job, pid); });
  auto give_up = [&](const std::string& message) {
    remove_made_tree(dir);
    c.machines.release(id);
    if (cancelled()) return jobs.finish_cancelled(job);
    log_warn("job:" + job, message);
    jobs.finish_failed(job, message);
  };
  if (const int err = mark_job_folder(jobs, job, dir); err != 0)
    return give_up("Couldn't write in " + dir + ": " + std::strerror(err) + ".");
  JobProgress start;
  start.stage = "copying";
  start.bytes_total = m.bytes;
  start.bytes_done = 0;
  jobs.progress(job, start);

  json config = m.config;
  std::int64_t before = 0;
  for (std::size_t k = 0; k < m.disks.size(); ++k) {
    const ExportedDisk& d = m.disks[k];
    std::string target = dir + "/disk" + std::to_string(k) + "." + extension_of(d.format);
    ChildResult r = run_qemu_img({"convert", "-p", "-f", d.format, "-O", d.format, m.folder + "/" + d.file, target},
                                 [&](double f) {
                                   job_step("import:copying", cancelled);
                                   JobProgress p;
                                   p.bytes_done = before + static_cast<std::int64_t>(static_cast<double>(d.actual_size) * f);
                                   p.progress = m.bytes > 0 ? static_cast<double>(*p.bytes_done) / static_cast<double>(m.bytes) : f;
                                   jobs.progress(job, p);
                                 },
                                 cancelled);
    if (!r.ok()) return give_up(qemu_img_failure(r));
    before += d.actual_size;
    if (config.contains("disks") && config["disks"].is_array())
      for (auto& disk : config["disks"])
        if (cv::json_text_or_empty(disk, "file") == d.file) {
          disk["file"] = target;
          disk["format"] = d.format;
          disk.erase("detected_format");
        }
  }
  if (cancelled()) return give_up("");
  std::string error;
  if (regular_here(m.folder + "/nvram.fd") && !copy_file_new(m.folder + "/nvram.fd", dir + "/nvram.fd", 0600, &error))
    return give_up(error);
  for (const char* sub : {"tpm", "cloud-init"}) {
    struct stat st{};
    if (::lstat((m.folder + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !copy_tree_new(m.folder + "/" + sub, dir + "/" + sub, &error))
      return give_up(error);
  }
  if (cancelled()) return give_up("");
  // Under its own name it is the same machine moved; beside its original it is
  // another one, and cloud-init must see a new instance.
  if (name != m.name) {
    if (auto seed = renew_seed_identity(dir, id, config); !seed.ok()) return give_up(seed.error());
  }
  job_step("import:files-made", cancelled);
  if (auto r = register_new_machine(c, id, dir, config); !r.ok())
    return give_up("Couldn't write the configuration: " + r.error());
  log_info("job:" + job, "imported " + id + " from " + m.folder);
  jobs.finish_done(job, json{{"id", id}, {"name", name}});
}

}  // namespace

void register_folder_import_routes(CreateContext& c) {
  // What the import would leave out and what it asks for beyond that, before anything is copied.
  c.ctx.router.add("POST", "api/import/folder/review", [&c](Request& req, Respond respond) {
    if (auto bad = check_member_type(req.body, "path", json::value_t::string, "path")) return respond(*bad);
    boost::asio::post(c.ctx.blocking, [&c, path = cv::json_text_or_empty(req.body, "path"), respond = std::move(respond)] {
      auto read = read_export(path, c.ctx.paths.data_dir.string());
      if (!read.ok()) return respond(read.error());
      const ExportedMachine& m = read.value();
      json reply = {{"name", m.name}, {"notes", json_texts(m.notes)}};
      add_extras_members(reply, m.extras, false);
      reply.erase("outside_files");  // they are left out, and the notes say so
      respond(Reply::json(reply));
    });
  });

  c.ctx.router.add("POST", "api/import/folder", [&c](Request& req, Respond respond) {
    if (auto bad = check_member_type(req.body, "path", json::value_t::string, "path")) return respond(*bad);
    if (auto bad = check_member_type(req.body, "keep_open_forwards", json::value_t::boolean, "keep_open_forwards"))
      return respond(*bad);
    std::vector<std::string> extra_args, extra_devices;
    if (auto bad = confirmed_texts(req.body, "extra_args", &extra_args)) return respond(*bad);
    if (auto bad = confirmed_texts(req.body, "extra_devices", &extra_devices)) return respond(*bad);
    const bool keep_open = cv::json_true(req.body, "keep_open_forwards");
    boost::asio::post(c.ctx.blocking, [&c, path = cv::json_text_or_empty(req.body, "path"), extra_args, extra_devices, keep_open,
                                       respond = std::move(respond)] {
      auto read = read_export(path, c.ctx.paths.data_dir.string());
      if (!read.ok()) return respond(read.error());
      auto m = std::make_shared<ExportedMachine>(std::move(read.value()));
      json& config = m->config;
      config["name"] = m->name;
      // Only what the user saw in the review and chose to keep.
      if (!extra_args.empty()) config["extra_args"] = extra_args;
      if (!extra_devices.empty()) config["extra_devices"] = extra_devices;
      if (!keep_open) bind_forwards_to_loopback(config);
      for (const auto& n : m->notes) log_info("import", m->folder + ": " + n);
      // A new uuid every time: the same export may be imported twice, even at once.
      config["uuid"] = random_uuid();
      assign_drive_ids(config, json::object());

      auto folder = make_import_folder_free_name(c, m->name);
      if (!folder) return respond(Reply::error(500, "Corrivan couldn't make a folder for the machine."));
      const std::string id = folder->id, dir = folder->dir, name = folder->name;
      config["name"] = name;
      // Checked with the paths the copies will have.
      json planned = config;
      for (std::size_t k = 0; k < m->disks.size(); ++k)
        if (planned.contains("disks") && planned["disks"].is_array())
          for (auto& disk : planned["disks"])
            if (cv::json_text_or_empty(disk, "file") == m->disks[k].file)
              disk["file"] = dir + "/disk" + std::to_string(k) + "." + extension_of(m->disks[k].format);
      auto errors = check_config_paths(planned, dir);
      ArgvPlan plan = plan_argv(planned, c.ctx.host.facts(), {id, dir, runtime_paths(c.ctx.paths, id).dir},
                                [](const std::string&) { return true; });
      for (auto& e : config_errors(plan)) errors.push_back(std::move(e));
      if (!errors.empty()) {
        remove_made_tree(dir);
        c.machines.release(id);
        return respond(field_error("The exported configuration isn't usable: " + errors.front(), "path"));
      }
      JobSpec job_spec{"import", "Importing " + m->name, id, true};
      json job = c.ctx.jobs.create(std::move(job_spec));
      const std::string job_id = cv::json_text_or_empty(job, "id");
      respond(Reply::json(job));
      boost::asio::post(c.ctx.job_threads, [&c, job_id, m, id, dir, name] {
        if (!c.ctx.jobs.set_running(job_id)) {  // cancelled while queued
          remove_made_tree(dir);
          c.machines.release(id);
          return;
        }
        run_import(c, job_id, *m, id, dir, name);
      });
    });
  });
}

}  // namespace cvd
