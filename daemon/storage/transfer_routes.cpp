// Clones (full, or linked over a shared read-only base), the export formats and
// exports. Both are jobs that leave nothing half-made when they fail or are
// cancelled.

#include "core/atomic_file.hpp"
#include "core/body_path.hpp"

#include "core/json_members.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "format/text_transforms.hpp"
#include "http/route.hpp"
#include "jobs/job_table.hpp"
#include "storage/file_copy.hpp"
#include "storage/qemu_img.hpp"
#include "storage/storage_context.hpp"
#include "storage/vm_disks.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

struct ExportFormat {
  const char* id;
  const char* about;
  const char* ext;
};
const ExportFormat kFormats[] = {
    {"qcow2", "QEMU's own format: compact, can be compressed", "qcow2"},
    {"raw", "Every byte as the guest sees it: the largest, read by everything", "img"},
    {"vmdk", "VMware's format", "vmdk"},
    {"vdi", "VirtualBox's format", "vdi"},
    {"vhdx", "Hyper-V's format", "vhdx"},
};

const ExportFormat* find_format(const std::string& id) {
  for (const auto& f : kFormats)
    if (id == f.id) return &f;
  return nullptr;
}

std::string ext_for(const std::string& format) {
  const ExportFormat* f = find_format(format);
  return f ? f->ext : format;
}

std::string iso_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Progress over several disks: the bytes of those done plus the share of the current one.
struct ByteProgress {
  // Announces the stage with the bytes to go (the disks' allocated sizes, in `sizes`).
  ByteProgress(StorageContext& ctx, std::string id, const std::vector<VmDisk>& disks, const std::string& stage,
               std::optional<std::string> message = std::nullopt);
  StorageContext& s;
  std::string job;
  std::vector<std::int64_t> sizes;
  std::int64_t total = 0;
  std::int64_t before = 0;  // bytes of the disks finished
  void at(std::int64_t current, double fraction) {
    JobProgress p;
    std::int64_t done = before + static_cast<std::int64_t>(static_cast<double>(current) * fraction);
    p.bytes_done = done;
    p.bytes_total = total;
    p.progress = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : fraction;
    s.ctx.jobs.progress(job, p);
  }
};

// The machine folder for a clone: the name's id, else "vm", with -2, -3… when
// taken; made here (mkdir is the reservation).
std::optional<std::pair<std::string, std::string>> make_clone_folder(StorageContext& s, const std::string& name) {
  std::string base = cv::slugify(name);
  if (base.empty()) base = "vm";
  const std::string vms = (s.ctx.paths.data_dir / "vms").string();
  for (int n = 1; n < 10000; ++n) {
    std::string id = n == 1 ? base : base.substr(0, 64 - std::to_string(n).size() - 1) + "-" + std::to_string(n);
    if (s.machines.find(id)) continue;
    std::string dir = vms + "/" + id;
    if (::mkdir(dir.c_str(), 0700) == 0) return std::make_pair(id, dir);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The copy's disk `index` is `file` in `format` (no probe needed: the engine made it).
void point_disk(json& config, std::size_t index, const std::string& file, const std::string& format) {
  json& disk = config["disks"][index];
  disk["file"] = file;
  disk["format"] = format;
  disk.erase("detected_format");
}

// NVRAM, TPM state and the cloud-init files go with a copy of the machine.
bool copy_machine_files(const std::string& from_dir, const std::string& to_dir, std::string* error) {
  if (exists_no_follow(from_dir + "/nvram.fd") &&
      !copy_file_new(from_dir + "/nvram.fd", to_dir + "/nvram.fd", 0600, error))
    return false;
  for (const char* sub : {"tpm", "cloud-init"}) {
    if (is_dir(from_dir + "/" + sub) && !copy_tree_new(from_dir + "/" + sub, to_dir + "/" + sub, error)) return false;
  }
  return true;
}

// What qemu-img calls actual-size: the bytes the file takes on the host.
std::int64_t sum_actual(const std::vector<VmDisk>& disks, std::vector<std::int64_t>* each) {
  std::int64_t total = 0;
  for (const auto& d : disks) {
    struct stat st{};
    std::int64_t n = ::stat(d.path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : 0;
    if (each) each->push_back(n);
    total += n;
  }
  return total;
}

ByteProgress::ByteProgress(StorageContext& ctx, std::string id, const std::vector<VmDisk>& disks,
                           const std::string& stage, std::optional<std::string> message)
    : s(ctx), job(std::move(id)) {
  total = sum_actual(disks, &sizes);
  JobProgress p;
  p.stage = stage;
  p.bytes_total = total;
  p.bytes_done = 0;
  p.message = std::move(message);
  s.ctx.jobs.progress(job, p);
}

// A linked disk half-way: what to put back when the clone fails.
struct LinkedStep {
  std::string source;   // the source machine's disk path
  unsigned mode = 0600; // its mode before
  std::string base;     // where it went
  bool moved = false;
  bool source_overlay = false;
};

void undo_linked(const std::vector<LinkedStep>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!it->moved) continue;
    if (it->source_overlay) ::unlink(it->source.c_str());
    std::string ignored;
    ::chmod(it->base.c_str(), it->mode);
    if (!move_file(it->base, it->source, it->mode, &ignored)) log_error("clone", "couldn't put back " + it->source);
  }
}

void run_clone(StorageContext& s, const std::shared_ptr<VmMachine>& src, const std::string& job, const std::string& name,
               bool link) {
  auto cancelled = [&s, job] { return s.ctx.jobs.cancel_requested(job); };
  auto folder = make_clone_folder(s, name);
  if (!folder) return fail_job(s, job, "Couldn't make a folder for the clone.");
  const auto& [new_id, dir] = *folder;
  std::vector<LinkedStep> linked;
  std::vector<std::string> bases_made;
  auto give_up = [&](const std::string& message) {
    undo_linked(linked);
    for (const auto& b : bases_made) s.bases.drop(b);
    remove_made_tree(dir);
    src->files_changed();
    if (cancelled()) return s.ctx.jobs.finish_cancelled(job);
    fail_job(s, job, message);
  };

  json config = src->config();
  auto disks = machine_disks(*src);
  ByteProgress progress(s, job, disks, "copying");
  const auto& sizes = progress.sizes;

  json source_formats = json::object();  // disk index → the source's new format (linked)
  for (std::size_t k = 0; k < disks.size(); ++k) {
    const VmDisk& d = disks[k];
    if (d.format.empty()) return give_up("Disk " + std::to_string(d.index + 1) + "'s format isn't known.");
    std::string target_format = link ? "qcow2" : d.format;
    std::string target = dir + "/disk" + std::to_string(d.index) + "." + ext_for(target_format);
    if (!link) {
      ChildResult r = run_qemu_img({"convert", "-p", "-f", d.format, "-O", d.format, d.path, target},
                                   [&](double f) { progress.at(sizes[k], f); }, cancelled);
      if (!r.ok()) return give_up(qemu_img_failure(r));
    } else {
      // The source disk becomes a read-only base; both machines get an overlay
      // at their disk path, so neither ever writes the file the other reads.
      LinkedStep step;
      step.source = d.path;
      struct stat st{};
      if (::stat(d.path.c_str(), &st) == 0) step.mode = st.st_mode & 07777;
      std::string base_name = random_uuid() + ".qcow2";
      step.base = (s.bases.dir() / base_name).string();
      if (auto made = make_private_dirs(s.bases.dir()); !made.ok()) return give_up(made.error());
      std::string error;
      if (!move_file(d.path, step.base, 0444, &error, cancelled)) return give_up(error);
      step.moved = true;
      linked.push_back(step);
      s.bases.add_users(base_name, {src->id(), new_id}, src->id());
      bases_made.push_back(base_name);
      ChildResult over = run_qemu_img({"create", "-q", "-f", "qcow2", "-F", d.format, "-b", step.base, d.path});
      if (!over.ok()) return give_up(qemu_img_failure(over));
      linked.back().source_overlay = true;
      ChildResult mine = run_qemu_img({"create", "-q", "-f", "qcow2", "-F", d.format, "-b", step.base, target});
      if (!mine.ok()) return give_up(qemu_img_failure(mine));
      source_formats[std::to_string(d.index)] = "qcow2";
      progress.at(sizes[k], 1.0);
    }
    if (cancelled()) return give_up("");
    progress.before += sizes[k];
    point_disk(config, d.index, target, target_format);
  }
  std::string error;
  if (!copy_machine_files(src->folder(), dir, &error)) return give_up(error);
  if (cancelled()) return give_up("");

  config["name"] = name;
  config["uuid"] = random_uuid();
  config["created"] = iso_now();
  if (config.contains("nics") && config["nics"].is_array())
    for (auto& nic : config["nics"])
      if (nic.is_object()) nic["mac"] = "";  // new derived addresses
  if (auto w = write_file_atomically(dir + "/config.json", config.dump(2, ' ', false, json::error_handler_t::replace));
      !w.ok())
    return give_up("Couldn't write the clone's configuration: " + w.error());

  if (link) {
    // The source's disks are overlays now: its configuration says so.
    src->change_config(
        [source_formats](const json& current) -> cv::Result<json, Reply> {
          json next = current;
          for (const auto& [index, format] : source_formats.items()) {
            std::size_t i = std::stoul(index);
            if (next.contains("disks") && next["disks"].is_array() && i < next["disks"].size()) {
              next["disks"][i]["format"] = format;
              next["disks"][i].erase("detected_format");
            }
          }
          return next;
        },
        [](cv::Result<json, Reply>) {});
  }
  s.machines.add(new_id, dir, config);
  log_info("job:" + job, "cloned " + src->id() + " into " + new_id + (link ? " (linked)" : ""));
  s.ctx.jobs.finish_done(job, json{{"id", new_id}});
}

void run_export(StorageContext& s, const std::shared_ptr<VmMachine>& m, const std::string& job, const std::string& dir,
                const std::string& format, bool compress) {
  auto cancelled = [&s, job] { return s.ctx.jobs.cancel_requested(job); };
  // A new sub-folder, never an existing one.
  std::string out;
  for (int n = 1; n < 10000 && out.empty(); ++n) {
    std::string candidate = dir + "/" + m->id() + "-export" + (n == 1 ? "" : "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0700) == 0) out = candidate;
    else if (errno != EEXIST) return fail_job(s, job, "Couldn't make a folder in " + dir + ": " + std::strerror(errno) + ".");
  }
  if (out.empty()) return fail_job(s, job, "Couldn't make a folder in " + dir + ".");
  auto give_up = [&](const std::string& message) {
    remove_made_tree(out);
    if (cancelled()) return s.ctx.jobs.finish_cancelled(job);
    fail_job(s, job, message);
  };

  json config = m->config();
  auto disks = machine_disks(*m);
  ByteProgress progress(s, job, disks, "converting",
                        compress && format != "qcow2"
                            ? std::optional<std::string>("Only qcow2 disks can be compressed, so these aren't.")
                            : std::nullopt);
  const auto& sizes = progress.sizes;

  json listed = json::array();
  for (std::size_t k = 0; k < disks.size(); ++k) {
    const VmDisk& d = disks[k];
    if (d.format.empty()) return give_up("Disk " + std::to_string(d.index + 1) + "'s format isn't known.");
    std::string file = "disk" + std::to_string(d.index) + "." + ext_for(format);
    std::vector<std::string> args{"convert", "-p", "-f", d.format, "-O", format};
    if (compress && format == "qcow2") args.push_back("-c");
    args.push_back(d.path);
    args.push_back(out + "/" + file);
    ChildResult r = run_qemu_img(args, [&](double f) { progress.at(sizes[k], f); }, cancelled);
    if (!r.ok()) return give_up(qemu_img_failure(r));
    progress.before += sizes[k];
    auto info = image_info(out + "/" + file);
    listed.push_back({{"file", file}, {"format", format}, {"virtual_size", info.ok() ? info.value().virtual_size : 0}});
    point_disk(config, d.index, file, format);
  }
  std::string error;
  if (!copy_machine_files(m->folder(), out, &error)) return give_up(error);
  if (cancelled()) return give_up("");
  // Written last: a folder with it is a complete export.
  json manifest = {{"format_version", 1},
                   {"name", member_text(config, "name")},
                   {"exported", iso_now()},
                   {"config", config},
                   {"disks", listed}};
  if (auto w = write_file_atomically(out + "/corrivan-export.json",
                                     manifest.dump(2, ' ', false, json::error_handler_t::replace), 0600);
      !w.ok())
    return give_up("Couldn't write corrivan-export.json: " + w.error());
  s.ctx.jobs.finish_done(job, json{{"dir", out}});
}

}  // namespace

void register_transfer_routes(StorageContext& s) {
  Router& r = s.ctx.router;

  r.add("POST", "api/vms/{id}/clone", for_machine(s, [&s](const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
    if (auto bad = check_member_type(req.body, "name", json::value_t::string, "name")) return respond(*bad);
    // "link" is the member's name; "linked" is read too, as the application once sent it.
    for (const char* member : {"link", "linked"})
      if (auto bad = check_member_type(req.body, member, json::value_t::boolean, member)) return respond(*bad);
    std::string name = member_text(req.body, "name");
    auto first = name.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
      return respond(Reply::error(400, "Give the clone a name.", std::string("name")));
    name = name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      return respond(Reply::error(400, "A name can't hold control characters.", std::string("name")));
    const bool link = req.body.contains("link") ? req.body.value("link", false) : req.body.value("linked", false);
    if (is_live_state(m->state())) return respond(Reply::error(409, "Stop the virtual machine first."));
    if (auto busy = busy_refusal(s.ctx, m->id())) return respond(*busy);
    boost::asio::post(s.ctx.blocking, [&s, m, name, link, respond = std::move(respond)] {
      if (link) {
        for (const auto& d : machine_disks(*m)) {
          auto snapshots = disk_snapshots(d.path);
          if (snapshots.ok() && !snapshots.value().empty())
            return respond(Reply::error(
                409, "A linked clone needs a machine without snapshots; delete them or make a full copy."));
        }
      }
      JobSpec job_spec{"clone", "Cloning " + member_text(m->config(), "name"), m->id(), true};
      start_machine_job(s, m, std::move(job_spec), "Stop the virtual machine first.",
                        [&s, m, name, link](const std::string& job) { run_clone(s, m, job, name, link); }, respond);
    });
  }));

  r.add("GET", "api/vms/{id}/transfer", for_machine(s, [&s](const std::shared_ptr<VmMachine>& m, Request&, Respond respond) {
    boost::asio::post(s.ctx.blocking, [m, respond = std::move(respond)] {
      json formats = json::array();
      for (const auto& f : kFormats) formats.push_back({{"id", f.id}, {"about", f.about}});
      respond(Reply::json({{"formats", formats}, {"disk_bytes", sum_actual(machine_disks(*m), nullptr)}}));
    });
  }));

  r.add("POST", "api/vms/{id}/export", for_machine(s, [&s](const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
    if (auto bad = check_member_type(req.body, "dir", json::value_t::string, "dir")) return respond(*bad);
    if (auto bad = check_member_type(req.body, "format", json::value_t::string, "format")) return respond(*bad);
    if (auto bad = check_member_type(req.body, "compress", json::value_t::boolean, "compress")) return respond(*bad);
    if (is_live_state(m->state())) return respond(Reply::error(409, "Stop the virtual machine first."));
    if (auto busy = busy_refusal(s.ctx, m->id())) return respond(*busy);
    auto folder = body_folder(member_text(req.body, "dir"));
    if (!folder || ::access(folder->c_str(), W_OK | X_OK) != 0)
      return respond(Reply::error(400, "Choose a folder you can write to.", std::string("dir")));
    const std::string dir = *folder;
    std::string format = member_text(req.body, "format");
    if (!find_format(format)) return respond(Reply::error(400, "Choose a disk format.", std::string("format")));
    bool compress = req.body.value("compress", false);
    JobSpec job_spec{"export", "Exporting " + member_text(m->config(), "name"), m->id(), true};
    start_machine_job(s, m, std::move(job_spec), "Stop the virtual machine first.",
                      [&s, m, dir, format, compress](const std::string& job) {
                        run_export(s, m, job, dir, format, compress);
                      },
                      std::move(respond));
  }));
}

}  // namespace cvd
