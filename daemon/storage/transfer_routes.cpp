// Clones (full, or linked over a shared read-only base), the export formats and
// exports. Both are jobs that leave nothing half-made when they fail or are
// cancelled.

#include "core/atomic_file.hpp"
#include "core/body_path.hpp"
#include "core/control_chars.hpp"

#include "engine/records/json_members.hpp"
#include "core/engine_context.hpp"
#include "core/job_steps.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "core/utc_time.hpp"
#include "format/text_transforms.hpp"
#include "http/route.hpp"
#include "jobs/job_folder.hpp"
#include "jobs/job_table.hpp"
#include "storage/file_copy.hpp"
#include "storage/linked_clone.hpp"
#include "storage/qcow2_header.hpp"
#include "storage/qemu_img.hpp"
#include "storage/storage_context.hpp"
#include "storage/vm_disks.hpp"
#include "vm/seed_identity.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

// `id` goes to qemu-img as the output format, `ext` names the file, and `about` is what the
// transfer call shows.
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

// Null for a name that isn't in the table. The pointer leads into a static array, so it stays
// valid.
const ExportFormat* find_format(const std::string& id) {
  for (const auto& f : kFormats)
    if (id == f.id) return &f;
  return nullptr;
}

// A source disk may have a format outside the export table; its name then serves as the extension.
// "raw" gives "img", while "qcow" stays "qcow".
std::string ext_for(const std::string& format) {
  const ExportFormat* f = find_format(format);
  return f ? f->ext : format;
}

// Follows links, so a link to a folder counts as one; a path that can't be read counts as no
// folder.
bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the name itself: a link whose target is gone still exists here, and the copy is then
// attempted instead of skipped.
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
  // In the order of the disks given, so that sizes[k] belongs to disks[k].
  std::vector<std::int64_t> sizes;
  std::int64_t total = 0;
  std::int64_t before = 0;  // bytes of the disks finished
  // `current` is the size of the disk in work and `fraction` its share done. With 300 bytes
  // before, a disk of 100 at 0.5 and a total of 400, this reports 350 bytes and 0.875. The caller
  // adds a finished disk to `before`.
  void at(std::int64_t current, double fraction) {
    JobProgress p;
    std::int64_t done = before + static_cast<std::int64_t>(static_cast<double>(current) * fraction);
    p.bytes_done = done;
    p.bytes_total = total;
    // With a total of 0 there is nothing to divide by, so the disk's own fraction is shown.
    p.progress = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : fraction;
    s.ctx.jobs.progress(job, p);
  }
};

// The machine folder for a clone: the name's id, else "vm", with -2, -3… when
// taken; made here (mkdir is the reservation), recorded with the job and marked
// until the clone is complete.
std::optional<std::pair<std::string, std::string>> make_clone_folder(StorageContext& s, const std::string& job,
                                                                     const std::string& name) {
  std::string base = cv::slugify(name);
  if (base.empty()) base = "vm";
  const std::string vms = s.ctx.paths.machines_dir().string();
  for (int n = 1; n < 10000; ++n) {
    // Shortens the base so that a numbered id stays within 64 characters: "-2" leaves room for 62
    // of them, "-10" for 61.
    std::string id = n == 1 ? base : base.substr(0, 64 - std::to_string(n).size() - 1) + "-" + std::to_string(n);
    // An id the registry knows is passed over before its folder is tried.
    if (s.machines.find(id)) continue;
    std::string dir = vms + "/" + id;
    const int err = make_job_folder(s.ctx.jobs, job, dir);
    if (err == 0) return std::make_pair(id, dir);
    // A taken name leads to the next number; another error, such as a full disk, wouldn't go away
    // with a different name.
    if (err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The copy's disk `index` is `file` in `format` (no probe needed: the engine made it).
void point_disk(json& config, std::size_t index, const std::string& file, const std::string& format) {
  // `index` is the disk's place in the configuration's "disks", which callers take from
  // VmDisk::index and not from their loop counter. On a JSON array, an index past the end would
  // add entries.
  json& disk = config["disks"][index];
  disk["file"] = file;
  disk["format"] = format;
  // The earlier detection was about the source's file and may not fit the new one.
  disk.erase("detected_format");
}

// NVRAM, TPM state and the cloud-init files go with a copy of the machine.
bool copy_machine_files(const std::string& from_dir, const std::string& to_dir, std::string* error) {
  // A machine without NVRAM is fine: what isn't there is skipped, and only a failed copy returns
  // false. The caller then removes the partly filled folder.
  if (exists_no_follow(from_dir + "/nvram.fd") &&
      !copy_file_new(from_dir + "/nvram.fd", to_dir + "/nvram.fd", 0600, error))
    return false;
  for (const char* sub : {"tpm", "cloud-init"}) {
    if (is_dir(from_dir + "/" + sub) && !copy_tree_new(from_dir + "/" + sub, to_dir + "/" + sub, error)) return false;
  }
  return true;
}

// What qemu-img calls actual-size, over each disk's backing chain: a copy
// reads the overlay of a linked clone and the base under it.
std::int64_t sum_actual(const std::vector<VmDisk>& disks, std::vector<std::int64_t>* each) {
  std::int64_t total = 0;
  for (const auto& d : disks) {
    // Counts the backing files too. A base shared by two disks of the machine is counted once for
    // each, as each copy reads it.
    const std::int64_t n = image_chain_bytes(d.path);
    // `each` may be null, for callers that want just the sum.
    if (each) each->push_back(n);
    total += n;
  }
  return total;
}

ByteProgress::ByteProgress(StorageContext& ctx, std::string id, const std::vector<VmDisk>& disks,
                           const std::string& stage, std::optional<std::string> message)
    : s(ctx), job(std::move(id)) {
  // Measured before the first report, so the total stands from the start and doesn't move while
  // the job runs.
  total = sum_actual(disks, &sizes);
  JobProgress p;
  p.stage = stage;
  p.bytes_total = total;
  p.bytes_done = 0;
  p.message = std::move(message);
  s.ctx.jobs.progress(job, p);
}

// The clone's configuration: the new name and uuid, new derived MACs (the seed
// is renewed from it: to the guest, a clone is another machine).
json clone_config(json config, const std::string& name) {
  config["name"] = name;
  config["uuid"] = random_uuid();
  config["created"] = iso8601_utc_now();
  if (config.contains("nics") && config["nics"].is_array())
    for (auto& nic : config["nics"])
      if (nic.is_object()) nic["mac"] = "";
  return config;
}

// Waits for the machine's strand to store the change; false when it couldn't.
bool change_config_now(VmMachine& m, std::function<cv::Result<json, Reply>(const json&)> change) {
  // std::promise can't be copied but std::function needs a copyable callable, so the promise is
  // held through a shared pointer.
  auto stored = std::make_shared<std::promise<bool>>();
  auto future = stored->get_future();
  m.change_config(std::move(change), [stored](cv::Result<json, Reply> r) { stored->set_value(r.ok()); });
  // Blocks until the strand has run the change. Calling this on the machine's own strand would
  // wait for itself forever.
  return future.get();
}

// Copies the disks into a new folder, then the machine's other files, then writes the
// configuration, and registers the clone last. The source is only read, so giving up means no more
// than removing the folder.
void run_full_clone(StorageContext& s, const std::shared_ptr<VmMachine>& src, const std::string& job,
                    const std::string& name) {
  auto cancelled = [&s, job] { return s.ctx.jobs.cancel_requested(job); };
  // While this object lives, a helper's pid is recorded with the job, so that the next engine can
  // end a helper left running by a killed one.
  ChildWatch watch([&s, job](int pid) { s.ctx.jobs.set_child(job, pid); });
  auto folder = make_clone_folder(s, job, name);
  if (!folder) return fail_job(s, job, "Couldn't make a folder for the clone.");
  const std::string new_id = folder->first;
  const std::string dir = folder->second;
  // Ends the job after a problem. A cancel request decides over the message: qemu-img stopped by a
  // cancel also returns an error, and the job should end as cancelled, not failed. That is why the
  // calls made after a cancel check can pass an empty text.
  auto give_up = [&](const std::string& message) {
    remove_made_tree(dir);
    if (cancelled()) return s.ctx.jobs.finish_cancelled(job);
    fail_job(s, job, message);
  };

  json config = src->config();
  auto disks = machine_disks(*src);
  ByteProgress progress(s, job, disks, "copying");
  const auto& sizes = progress.sizes;
  for (std::size_t k = 0; k < disks.size(); ++k) {
    const VmDisk& d = disks[k];
    // The format is needed for -f, for -O and for the file's extension, so the job can't go on
    // without it.
    if (d.format.empty()) return give_up("Disk " + std::to_string(d.index + 1) + "'s format isn't known.");
    std::string target = dir + "/disk" + std::to_string(d.index) + "." + ext_for(d.format);
    // Converting without a backing option writes a standalone image: the overlay of a linked clone
    // and its base come out as one file. Snapshots inside the source disk aren't carried over.
    ChildResult r = run_qemu_img({"convert", "-p", "-f", d.format, "-O", d.format, d.path, target},
                                 [&](double f) {
                                   job_step("clone:copying", cancelled);
                                   progress.at(sizes[k], f);
                                 },
                                 cancelled);
    if (!r.ok()) return give_up(qemu_img_failure(r));
    // A cancel may come just after qemu-img ended well, when the run itself no longer notices it.
    if (cancelled()) return give_up("");
    // Added once the disk is finished, so the next disk's share starts where this one ended.
    progress.before += sizes[k];
    point_disk(config, d.index, target, d.format);
  }
  std::string error;
  // Runs before the seed is renewed: the cloud-init files copied here are still the source's.
  if (!copy_machine_files(src->folder(), dir, &error)) return give_up(error);
  if (cancelled()) return give_up("");
  // Must come before renew_seed_identity, which works from the new name and uuid.
  config = clone_config(std::move(config), name);
  if (auto seed = renew_seed_identity(dir, new_id, config); !seed.ok()) return give_up(seed.error());
  // With `replace`, bytes that aren't valid UTF-8 become replacement characters; the default
  // handler would throw in the middle of the job.
  if (auto w = write_file_atomically(dir + "/config.json", config.dump(2, ' ', false, json::error_handler_t::replace));
      !w.ok())
    return give_up("Couldn't write the clone's configuration: " + w.error());
  // The folder carries its mark until the configuration is in place, so a clone cut off earlier is
  // recognised as half-made at the next start.
  if (!complete_job_folder(dir)) return give_up("Couldn't complete the clone's folder.");
  // Registered after the folder is complete, so no request can reach a machine that is still being
  // put together.
  s.machines.add(new_id, dir, config);
  log_info("job:" + job, "cloned " + src->id() + " into " + new_id);
  s.ctx.jobs.finish_done(job, json{{"id", new_id}});
}

// Every step is one the next engine can finish or undo from the intent record
// (storage/linked_clone.hpp); the named steps are where tests kill the engine.
void run_linked_clone(StorageContext& s, const std::shared_ptr<VmMachine>& src, const std::string& job,
                      const std::string& name) {
  auto& jobs = s.ctx.jobs;
  auto cancelled = [&jobs, job] { return jobs.cancel_requested(job); };
  ChildWatch watch([&jobs, job](int pid) { jobs.set_child(job, pid); });
  auto folder = make_clone_folder(s, job, name);
  if (!folder) return fail_job(s, job, "Couldn't make a folder for the clone.");
  job_step("clone:folder-made", cancelled);
  const std::filesystem::path bases_dir = s.bases.dir();

  // Holds the paths of the whole operation, settled before a disk is touched. The intent file
  // stores it, and undo_linked_clone works from the same data.
  LinkedClone plan;
  plan.job = job;
  plan.source_id = src->id();
  plan.source_folder = src->folder();
  plan.clone_id = folder->first;
  plan.clone_folder = folder->second;
  bool intent_written = false;
  auto give_up = [&](const std::string& message) {
    // Before the intent is written, the new folder is all there is to remove. After it, source
    // disks may already have moved to the bases folder, and deleting the clone alone would leave
    // the source without them.
    if (intent_written) undo_linked_clone(bases_dir, plan);
    else remove_made_tree(plan.clone_folder);
    src->files_changed();
    if (cancelled()) return jobs.finish_cancelled(job);
    fail_job(s, job, message);
  };

  json config = src->config();
  auto disks = machine_disks(*src);
  ByteProgress progress(s, job, disks, "copying");
  const auto& sizes = progress.sizes;
  for (const VmDisk& d : disks) {
    if (d.format.empty()) return give_up("Disk " + std::to_string(d.index + 1) + "'s format isn't known.");
    LinkedDisk disk;
    disk.index = d.index;
    disk.path = d.path;
    disk.format = d.format;
    struct stat st{};
    // Noted before the move, which gives the file mode 0444; afterwards the original permission
    // bits couldn't be read from it.
    if (::stat(d.path.c_str(), &st) == 0) disk.mode = st.st_mode & 07777;
    // A random name keeps this base apart from those of other clones in the shared folder.
    disk.base = (bases_dir / (random_uuid() + ".qcow2")).string();
    disk.target = plan.clone_folder + "/disk" + std::to_string(d.index) + ".qcow2";
    plan.disks.push_back(std::move(disk));
  }
  // The record must be on disk before the first move, as it is what tells the next engine where a
  // moved disk belongs. An empty text means success.
  if (auto error = write_linked_clone_intent(bases_dir, plan); !error.empty()) return give_up(error);
  intent_written = true;
  job_step("clone:intent-written", cancelled);

  for (std::size_t k = 0; k < plan.disks.size(); ++k) {
    const LinkedDisk& d = plan.disks[k];
    // The source disk becomes a read-only base; both machines get an overlay
    // at their disk path, so neither ever writes the file the other reads.
    std::string error;
    // From here until the rename below, the source has no file at its disk path; the intent record
    // covers a stop in between.
    if (!move_file(d.path, d.base, 0444, &error, cancelled)) return give_up(error);
    job_step("clone:base-moved", cancelled);
    const std::string temp = source_overlay_temp(d, job);
    // -F names the base's format, so qemu-img needn't guess it from the content. No size is given:
    // the overlay takes that of its base.
    ChildResult over = run_qemu_img({"create", "-q", "-f", "qcow2", "-F", d.format, "-b", d.base, temp});
    if (!over.ok()) return give_up(qemu_img_failure(over));
    job_step("clone:source-overlay-made", cancelled);
    // The overlay is made under a temporary name and renamed when finished, so the source's disk
    // path never shows a partly written file.
    if (::rename(temp.c_str(), d.path.c_str()) != 0)
      return give_up("Couldn't put the overlay at " + d.path + ": " + std::strerror(errno) + ".");
    job_step("clone:source-overlay-placed", cancelled);
    ChildResult mine = run_qemu_img({"create", "-q", "-f", "qcow2", "-F", d.format, "-b", d.base, d.target});
    if (!mine.ok()) return give_up(qemu_img_failure(mine));
    job_step("clone:clone-overlay-made", cancelled);
    // Counts the disk as one step: two disks of 100 bytes each report 0.5, then 1.0.
    progress.at(sizes[k], 1.0);
    if (cancelled()) return give_up("");
    progress.before += sizes[k];
    // The clone's disk is a qcow2 overlay whatever the format of its base: a raw source disk gives
    // a raw base under two qcow2 files.
    point_disk(config, d.index, d.target, "qcow2");
  }
  std::string error;
  if (!copy_machine_files(src->folder(), plan.clone_folder, &error)) return give_up(error);
  if (cancelled()) return give_up("");
  config = clone_config(std::move(config), name);
  if (auto seed = renew_seed_identity(plan.clone_folder, plan.clone_id, config); !seed.ok())
    return give_up(seed.error());
  if (auto w = write_file_atomically(plan.clone_folder + "/config.json",
                                     config.dump(2, ' ', false, json::error_handler_t::replace));
      !w.ok())
    return give_up("Couldn't write the clone's configuration: " + w.error());
  job_step("clone:config-written", cancelled);
  // The commit: from here on the clone is finished, by this engine or the next.
  if (!complete_job_folder(plan.clone_folder)) return give_up("Couldn't complete the clone's folder.");
  // No path calls give_up after the commit: undoing now would tear down a clone that counts as
  // finished.
  job_step("clone:committed");
  index_linked_clone(s.bases, plan);
  job_step("clone:indexed");
  // The source's disks are overlays now: its configuration says so.
  const bool source_stored = change_config_now(*src, [plan](const json& current) -> cv::Result<json, Reply> {
    // Starts from what the machine has stored at this moment. `config` won't do: it has become the
    // clone's, with another name, uuid and disks.
    json next = current;
    point_source_at_overlays(next, plan);
    return next;
  });
  job_step("clone:source-config-written");
  // Kept when the source's configuration couldn't be stored: the next engine stores it.
  if (source_stored) ::unlink(linked_clone_intent_file(bases_dir, job).c_str());
  s.machines.add(plan.clone_id, plan.clone_folder, config);
  log_info("job:" + job, "cloned " + src->id() + " into " + plan.clone_id + " (linked)");
  jobs.finish_done(job, json{{"id", plan.clone_id}});
}

void run_export(StorageContext& s, const std::shared_ptr<VmMachine>& m, const std::string& job, const std::string& dir,
                const std::string& format, bool compress) {
  auto cancelled = [&s, job] { return s.ctx.jobs.cancel_requested(job); };
  ChildWatch watch([&s, job](int pid) { s.ctx.jobs.set_child(job, pid); });
  // A new sub-folder, never an existing one; marked until corrivan-export.json is in it.
  std::string out;
  // Tries "web-export", "web-export-2" and so on for a machine "web". A name already taken moves
  // on to the next number, so earlier exports in the same folder stay untouched.
  for (int n = 1; n < 10000 && out.empty(); ++n) {
    std::string candidate = dir + "/" + m->id() + "-export" + (n == 1 ? "" : "-" + std::to_string(n));
    const int err = make_job_folder(s.ctx.jobs, job, candidate);
    if (err == 0) out = candidate;
    else if (err != EEXIST) return fail_job(s, job, "Couldn't make a folder in " + dir + ": " + std::strerror(err) + ".");
  }
  if (out.empty()) return fail_job(s, job, "Couldn't make a folder in " + dir + ".");
  auto give_up = [&](const std::string& message) {
    // `out` was made by this job, so removing it can't take files that were in the chosen folder
    // before.
    remove_made_tree(out);
    if (cancelled()) return s.ctx.jobs.finish_cancelled(job);
    fail_job(s, job, message);
  };

  json config = m->config();
  auto disks = machine_disks(*m);
  // Asking for compression with another format isn't refused: the export runs uncompressed, and
  // the job carries this note.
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
    // Options must stand before the two file names, which are added last.
    if (compress && format == "qcow2") args.push_back("-c");
    args.push_back(d.path);
    args.push_back(out + "/" + file);
    ChildResult r = run_qemu_img(args,
                                 [&](double f) {
                                   job_step("export:converting", cancelled);
                                   progress.at(sizes[k], f);
                                 },
                                 cancelled);
    if (!r.ok()) return give_up(qemu_img_failure(r));
    progress.before += sizes[k];
    // Read back from the new file for the manifest. If that fails, the size is listed as 0 and the
    // export goes on.
    auto info = image_info(out + "/" + file);
    listed.push_back({{"file", file}, {"format", format}, {"virtual_size", info.ok() ? info.value().virtual_size : 0}});
    // A bare file name, unlike in a clone: the manifest's configuration then still fits after the
    // export folder is moved elsewhere.
    point_disk(config, d.index, file, format);
  }
  std::string error;
  if (!copy_machine_files(m->folder(), out, &error)) return give_up(error);
  if (cancelled()) return give_up("");
  // Written last: a folder with it is a complete export.
  json manifest = {{"format_version", 1},
                   {"name", cv::json_text_or_empty(config, "name")},
                   {"exported", iso8601_utc_now()},
                   {"config", config},
                   {"disks", listed}};
  // Mode 0600: the manifest holds the machine's whole configuration, so only its owner may read
  // it.
  if (auto w = write_file_atomically(out + "/corrivan-export.json",
                                     manifest.dump(2, ' ', false, json::error_handler_t::replace), 0600);
      !w.ok())
    return give_up("Couldn't write corrivan-export.json: " + w.error());
  job_step("export:manifest-written", cancelled);
  if (!complete_job_folder(out)) return give_up("Couldn't complete the export's folder.");
  s.ctx.jobs.finish_done(job, json{{"dir", out}});
}

// POST api/vms/{id}/clone: a full or linked copy, as a job.
void clone_machine(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  if (auto bad = check_member_type(req.body, "name", json::value_t::string, "name")) return respond(*bad);
  // "link" is the member's name; "linked" is read too, as the application once sent it.
  for (const char* member : {"link", "linked"})
    if (auto bad = check_member_type(req.body, member, json::value_t::boolean, member)) return respond(*bad);
  // The name is cleaned before it is tested, so one that cleaning leaves empty is refused like a
  // missing one.
  const std::string name = cleaned_name(cv::json_text_or_empty(req.body, "name"));
  if (name.empty()) return respond(Reply::error(400, "Give the clone a name.", std::string("name")));
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return respond(Reply::error(400, "A name can't hold control characters.", std::string("name")));
  // When both members are sent, "link" decides: link false with linked true makes a full copy.
  const bool link = cv::json_true(req.body, req.body.contains("link") ? "link" : "linked");
  // This check and the next give a quick answer; start_machine_job repeats both on the strand,
  // where the result holds.
  if (m->state().is_live()) return respond(Reply::error(409, "Stop the virtual machine first."));
  if (auto busy = busy_refusal(s.ctx, m->id())) return respond(*busy);
  boost::asio::post(s.ctx.blocking, [&s, m, name, link, respond = std::move(respond)] {
    if (link) {
      for (const auto& d : machine_disks(*m)) {
        auto snapshots = disk_snapshots(d.path);
        // A linked clone turns the source's disk into the base, and its snapshot table would go
        // with it. The fresh overlay at the disk path would list no snapshots, and reverting to
        // one would no longer work.
        if (snapshots.ok() && !snapshots.value().empty())
          return respond(Reply::error(
              409, "A linked clone needs a machine without snapshots; delete them or make a full copy."));
      }
    }
    JobSpec job_spec{"clone", "Cloning " + cv::json_text_or_empty(m->config(), "name"), m->id(), true};
    start_machine_job(s, m, std::move(job_spec), "Stop the virtual machine first.",
                      [&s, m, name, link](const std::string& job) {
                        // Both run on a job thread and end the job themselves, by finishing,
                        // failing or cancelling it.
                        if (link) run_linked_clone(s, m, job, name);
                        else run_full_clone(s, m, job, name);
                      },
                      respond);
  });
}

// GET api/vms/{id}/transfer: the export formats and what the disks hold.
void transfer_facts(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request&, Respond respond) {
  // Walking the backing chains reads from the disk, so it is done on the blocking pool rather than
  // on the caller's thread.
  boost::asio::post(s.ctx.blocking, [m, respond = std::move(respond)] {
    json formats = json::array();
    for (const auto& f : kFormats) formats.push_back({{"id", f.id}, {"about", f.about}});
    // `disk_bytes` is the same sum that a clone or export job reports as its total.
    respond(Reply::json({{"formats", formats}, {"disk_bytes", sum_actual(machine_disks(*m), nullptr)}}));
  });
}

// POST api/vms/{id}/export: the machine's disks and configuration into a folder, as a job.
void export_machine(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  if (auto bad = check_member_type(req.body, "dir", json::value_t::string, "dir")) return respond(*bad);
  if (auto bad = check_member_type(req.body, "format", json::value_t::string, "format")) return respond(*bad);
  if (auto bad = check_member_type(req.body, "compress", json::value_t::boolean, "compress")) return respond(*bad);
  if (m->state().is_live()) return respond(Reply::error(409, "Stop the virtual machine first."));
  if (auto busy = busy_refusal(s.ctx, m->id())) return respond(*busy);
  auto folder = body_folder(cv::json_text_or_empty(req.body, "dir"));
  // Making an entry in a folder needs both write and search permission. This is for an early
  // answer; the folder made in run_export is the real test.
  if (!folder || ::access(folder->c_str(), W_OK | X_OK) != 0)
    return respond(Reply::error(400, "Choose a folder you can write to.", std::string("dir")));
  const std::string dir = *folder;
  std::string format = cv::json_text_or_empty(req.body, "format");
  // The format ends up as an argument and in a file name, so nothing outside the table gets past
  // this point.
  if (!find_format(format)) return respond(Reply::error(400, "Choose a disk format.", std::string("format")));
  bool compress = cv::json_true(req.body, "compress");
  JobSpec job_spec{"export", "Exporting " + cv::json_text_or_empty(m->config(), "name"), m->id(), true};
  start_machine_job(s, m, std::move(job_spec), "Stop the virtual machine first.",
                    [&s, m, dir, format, compress](const std::string& job) {
                      run_export(s, m, job, dir, format, compress);
                    },
                    std::move(respond));
}

}  // namespace

// The handlers hold `s` by reference, so it has to outlive them.
void register_transfer_routes(StorageContext& s) {
  Router& r = s.ctx.router;
  r.add("POST", "api/vms/{id}/clone", for_machine(s, clone_machine));
  r.add("GET", "api/vms/{id}/transfer", for_machine(s, transfer_facts));
  r.add("POST", "api/vms/{id}/export", for_machine(s, export_machine));
}

}  // namespace cvd
