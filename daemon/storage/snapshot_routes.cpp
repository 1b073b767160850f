// Internal qcow2 snapshots on every writable disk, taken, reverted and deleted
// only while the machine is stopped or crashed; the list comes from the first
// qcow2 disk.

#include "core/engine_context.hpp"
#include "http/route.hpp"
#include "jobs/job_table.hpp"
#include "storage/qemu_img.hpp"
#include "storage/storage_context.hpp"
#include "storage/vm_disks.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <glib.h>

#include <algorithm>

namespace cvd {

using nlohmann::json;

namespace {

// Used twice per call: for the early refusal, and again by start_machine_job on the machine's
// strand.
const char* const kStopFirst = "Stop the virtual machine first: snapshots live inside its disks.";

json sorted_list(std::vector<ImageSnapshot> snaps) {
  // Newest first; the stable sort leaves snapshots of the same second in the order the image lists
  // them.
  std::stable_sort(snaps.begin(), snaps.end(),
                   [](const ImageSnapshot& a, const ImageSnapshot& b) { return a.date_sec > b.date_sec; });
  json out = json::array();
  for (const auto& s : snaps) out.push_back(snapshot_json(s));
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool has_tag(const std::vector<ImageSnapshot>& snapshots, const std::string& tag) {
  return std::any_of(snapshots.begin(), snapshots.end(), [&](const ImageSnapshot& s) { return s.tag == tag; });
}

// The tag rules; nothing when it is fine.
std::optional<Reply> tag_refusal(const json& body) {
  // Ties the refusal to the "tag" member of the request.
  auto bad = [](const char* text) { return Reply::error(400, text, std::string("tag")); };
  if (!body.contains("tag") || !body["tag"].is_string()) return bad("Give the snapshot a name.");
  const std::string& tag = body["tag"].get_ref<const std::string&>();
  if (tag.find_first_not_of(" \t") == std::string::npos) return bad("Give the snapshot a name.");
  // Must come before the length check, since g_utf8_strlen expects valid UTF-8.
  if (!g_utf8_validate(tag.data(), static_cast<gssize>(tag.size()), nullptr))
    return bad("A snapshot name must be text.");
  // Counts characters, not bytes: 100 characters of three bytes each pass here, but are 300 bytes
  // and fail the next check.
  if (g_utf8_strlen(tag.data(), static_cast<gssize>(tag.size())) > 128) return bad("Use at most 128 characters.");
  // qcow2 keeps 255 bytes of a name and drops the rest without a word.
  if (tag.size() > 255) return bad("That name is too long for a disk snapshot; use fewer or simpler characters.");
  // The cast matters where char is signed: bytes of 0x80 and up would be negative there, and
  // letters outside ASCII would be refused as control characters.
  if (std::any_of(tag.begin(), tag.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return bad("A snapshot name can't hold control characters.");
  // qemu-img reads a number as a snapshot's id and would act on another one.
  if (all_digits(tag)) return bad("Use a name with at least one letter.");
  return std::nullopt;
}

// GET api/vms/{id}/snapshots: those of the first qcow2 disk, newest first.
void list_snapshots(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request&, Respond respond) {
  // `m` is captured as a shared pointer, so the machine object lives until the answer is sent,
  // even if it is removed meanwhile.
  boost::asio::post(s.ctx.blocking, [&s, m, respond = std::move(respond)] {
    auto disks = machine_disks(*m);
    auto first = std::find_if(disks.begin(), disks.end(), [](const VmDisk& d) { return d.format == "qcow2"; });
    if (first == disks.end()) return respond(Reply::json(json::array()));
    // The name under which query-block lists this drive; it is compared with "device" below.
    const std::string device = "drv-" + first->qemu_id;
    const std::string file = first->path;
    // While QEMU runs, the image is its to read.
    m->qmp_command("query-block", json::object(), [&s, device, file, respond](auto blocks) {
      // Without a usable answer, or with one that doesn't list the drive, control falls through to
      // qemu-img below.
      if (blocks && blocks->ok() && blocks->value().is_array()) {
        for (const auto& b : blocks->value()) {
          if (cv::json_text_or_empty(b, "device") != device) continue;
          // QEMU describes an image here with the same members as `qemu-img info`, so one reader
          // serves both sources.
          const json& image = cv::json_object_member(cv::json_object_member(b, "inserted"), "image");
          return respond(Reply::json(sorted_list(image_info_from_json(image).snapshots)));
        }
      }
      // Posted again so that the thread delivering the QMP answer isn't held up by a qemu-img run,
      // which may take up to 30 seconds.
      boost::asio::post(s.ctx.blocking, [file, respond] {
        auto info = image_info(file);
        if (!info.ok()) return respond(Reply::error(409, info.error()));
        respond(Reply::json(sorted_list(info.value().snapshots)));
      });
    });
  });
}

// POST api/vms/{id}/snapshots: one snapshot of the tag on every writable disk, as a job.
void take_snapshot(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // An early answer only: the state may change before the job starts, so start_machine_job checks
  // it again.
  if (m->state().is_live()) return respond(Reply::error(409, kStopFirst));
  if (auto bad = tag_refusal(req.body)) return respond(*bad);
  std::string tag = req.body["tag"].get<std::string>();
  boost::asio::post(s.ctx.blocking, [&s, m, tag, respond = std::move(respond)] {
    auto disks = writable_disks(machine_disks(*m));
    if (disks.empty()) return respond(Reply::error(409, "Snapshots need a disk; this virtual machine has none."));
    // The disks are checked before the job is created, so a refusal here leaves them untouched.
    for (const auto& d : disks) {
      if (d.format != "qcow2")
        return respond(Reply::error(409, "Snapshots need qcow2 disks; disk " + std::to_string(d.index + 1) + " is " +
                                             (d.format.empty() ? std::string("of an unknown format") : d.format) + "."));
      auto snapshots = disk_snapshots(d.path);
      if (!snapshots.ok()) return respond(Reply::error(409, snapshots.error()));
      // One disk with the tag is enough to refuse. The undo below relies on this: as no disk had
      // the tag before, deleting it by name removes what this job made.
      if (has_tag(snapshots.value(), tag))
        return respond(Reply::error(409, "There's already a snapshot called " + tag + "."));
    }
    JobSpec job_spec{"snapshot", "Taking snapshot " + tag, m->id(), false};
    start_machine_job(
        s, m, std::move(job_spec), kStopFirst,
        [&s, m, tag, disks](const std::string& job) {
          std::vector<std::string> made;
          for (const auto& d : disks) {
            // The tag is one argv element after -c: never parsed as an option.
            ChildResult r = run_qemu_img({"snapshot", "-c", tag, d.path});
            if (!r.ok()) {
              // Takes the tag off the disks already done: if the third disk fails, the first two
              // lose it again. The results are ignored, so the job reports the failure that
              // started the undo.
              for (const auto& undo : made) run_qemu_img({"snapshot", "-d", tag, undo});
              m->files_changed();
              return fail_job(s, job, qemu_img_failure(r));
            }
            // Added after success, so the undo doesn't touch the disk that failed.
            made.push_back(d.path);
          }
          m->files_changed();
          s.ctx.jobs.finish_done(job, json{{"tag", tag}});
        },
        respond);
  });
}

// Revert and delete: every disk that has the snapshot.
void change_snapshot(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond, bool revert) {
  if (m->state().is_live()) return respond(Reply::error(409, kStopFirst));
  std::string tag = req.param("tag");
  // A tag made of digits, say "2", may come from another program; qemu-img would take it as the id
  // of some other snapshot.
  if (all_digits(tag))
    return respond(Reply::error(409, "qemu-img reads " + tag +
                                         " as a snapshot number, so Corrivan can't tell which snapshot it is."));
  boost::asio::post(s.ctx.blocking, [&s, m, tag, revert, respond = std::move(respond)] {
    auto disks = machine_disks(*m);
    // Picks the disk the same way list_snapshots does, so that both calls agree on which snapshots
    // exist.
    auto first = std::find_if(disks.begin(), disks.end(), [](const VmDisk& d) { return d.format == "qcow2"; });
    std::vector<std::string> with_tag;
    bool on_first = false;
    for (const auto& d : writable_disks(disks)) {
      if (d.format != "qcow2") continue;
      auto snapshots = disk_snapshots(d.path);
      // A disk whose snapshots can't be read is treated as one without the tag and is left alone.
      if (snapshots.ok() && has_tag(snapshots.value(), tag)) {
        with_tag.push_back(d.path);
        if (first != disks.end() && d.path == first->path) on_first = true;
      }
    }
    // The first qcow2 disk decides: a tag found just on a later disk isn't in the list either, and
    // is answered with 404.
    if (!on_first) return respond(Reply::error(404, "There's no snapshot " + tag + "."));
    JobSpec job_spec{"snapshot", (revert ? "Going back to " : "Deleting snapshot ") + tag, m->id(), false};
    start_machine_job(
        s, m, std::move(job_spec), kStopFirst,
        [&s, m, tag, revert, with_tag](const std::string& job) {
          // Works through the disks in order and stops at the first failure; there is no undo
          // here, so the disks before it keep the change.
          for (const auto& path : with_tag) {
            // -a applies the snapshot to the disk, -d deletes it.
            ChildResult r = run_qemu_img({"snapshot", revert ? "-a" : "-d", tag, path});
            if (!r.ok()) {
              m->files_changed();
              return fail_job(s, job, qemu_img_failure(r));
            }
          }
          m->files_changed();
          s.ctx.jobs.finish_done(job, json{{"tag", tag}});
        },
        respond);
  });
}

// A MachineHandler is a plain function pointer and can't carry the `revert` flag, hence this
// function and the next.
void revert_snapshot(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  change_snapshot(s, m, req, std::move(respond), true);
}

void delete_snapshot(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  change_snapshot(s, m, req, std::move(respond), false);
}

}  // namespace

// The handlers keep a reference to `s`, so it must outlive the router's use of them. The names in
// braces are those read with req.param.
void register_snapshot_routes(StorageContext& s) {
  Router& r = s.ctx.router;
  r.add("GET", "api/vms/{id}/snapshots", for_machine(s, list_snapshots));
  r.add("POST", "api/vms/{id}/snapshots", for_machine(s, take_snapshot));
  r.add("POST", "api/vms/{id}/snapshots/{tag}/revert", for_machine(s, revert_snapshot));
  r.add("DELETE", "api/vms/{id}/snapshots/{tag}", for_machine(s, delete_snapshot));
}

}  // namespace cvd
