// POST api/vms/{id}/disks, .../disks/{n}/resize, .../cdroms/{n}/media.

#include "config/config_update.hpp"

#include "core/machine_path.hpp"
#include "engine/records/json_members.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "http/route.hpp"
#include "jobs/job_table.hpp"
#include "storage/qemu_img.hpp"
#include "storage/storage_context.hpp"
#include "core/text_tail.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;

namespace {

// Held in 64 bits so that the largest size accepted, 65536 GiB or 2^46 bytes, multiplies without
// overflow.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

std::size_t list_size(const json& config, const char* key) { return cv::json_array_member(config, key).size(); }

// size_gib: a whole number 1-65536 (a fraction is refused, not rounded).
std::optional<std::int64_t> size_gib(const json& body) {
  // The JSON library keeps 20.0 as a float, so it is refused along with 20.5, text and a missing
  // member.
  if (!body.contains("size_gib") || !body["size_gib"].is_number_integer()) return std::nullopt;
  // Compared while still unsigned: 18446744073709551615 would turn into -1 once read as a signed
  // number.
  if (body["size_gib"].is_number_unsigned() && body["size_gib"].get<std::uint64_t>() > 65536) return std::nullopt;
  std::int64_t n = body["size_gib"].get<std::int64_t>();
  if (n < 1 || n > 65536) return std::nullopt;
  return n;
}

// Exact multiples print without decimals and the rest with one: 21474836480 bytes give "20",
// 1610612736 give "1.5".
std::string gib_text(std::int64_t bytes) {
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buf;
}

// POST api/vms/{id}/disks: a new empty disk in the machine folder, attached last.
void add_disk(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // Everything needed from the request is read before the post below. The posted work runs later
  // and captures copies, never `req`.
  auto n = size_gib(req.body);
  if (!n) return respond(Reply::error(400, "Choose a size of 1 to 65536 GiB.", std::string("size_gib")));
  // There is no default: a request must name its format and its bus, or it gets a 400 that names
  // the field.
  std::string format = cv::json_text_or_empty(req.body, "format");
  if (format != "qcow2" && format != "raw")
    return respond(Reply::error(400, "Choose qcow2 or raw for a new disk.", std::string("format")));
  std::string bus = cv::json_text_or_empty(req.body, "bus");
  static const std::set<std::string> buses{"virtio", "sata", "nvme", "scsi", "usb"};
  if (!buses.count(bus))
    return respond(Reply::error(400, "Connect it as virtio, sata, nvme, scsi or usb.", std::string("bus")));
  // Creating the image waits for a child process, so it runs on the blocking pool. The captured
  // `m` keeps the machine alive until the work is done, while `s` is only a reference and must
  // outlive the pool's work.
  boost::asio::post(s.ctx.blocking, [&s, m, size = *n, format, bus, respond = std::move(respond)] {
    // The first free name, taken with O_EXCL: a detached disk left in the
    // folder is never overwritten.
    const std::string ext = format == "qcow2" ? ".qcow2" : ".img";
    std::string file;
    // With disk0.qcow2 and disk1.qcow2 in the folder, the third try makes disk2.qcow2. The
    // extension is part of the name, so disk0.img doesn't stop disk0.qcow2 from being taken.
    for (int k = 0; k < 10000 && file.empty(); ++k) {
      std::string candidate = m->folder() + "/disk" + std::to_string(k) + ext;
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        // The empty file stays as the reservation of the name, and qemu-img then writes the image
        // into it. From here on, each failure path has to unlink it.
        file = candidate;
      } else if (errno != EEXIST) {
        // Only a taken name is worth another try. Other errors, such as a full or read-only
        // filesystem, would meet the next candidate as well.
        log_error("vm:" + m->id(), "can't make " + candidate + ": " + std::strerror(errno));
        return respond(internal_error_reply());
      }
    }
    // Reached with an empty name only when all 10000 candidates were taken.
    if (file.empty()) return respond(internal_error_reply());
    // qemu-img reads the suffix G as GiB, which matches the unit of size_gib.
    ChildResult made = run_qemu_img({"create", "-q", "-f", format, file, std::to_string(size) + "G"});
    if (!made.ok()) {
      ::unlink(file.c_str());
      return respond(Reply::error(409, "The disk wasn't made: " + qemu_img_failure(made)));
    }
    json disk = {{"id", new_drive_id("disk")}, {"file", file},        {"format", format},   {"bus", bus},
                 {"cache", nullptr},           {"discard", true},     {"readonly", false}, {"boot_index", nullptr}};
    // The new disk's position is known only once the edit runs on the configuration of that
    // moment. The edit stores it here and the completion callback reads it, so both hold the same
    // shared value.
    auto index = std::make_shared<std::size_t>(0);
    m->change_config(
        [disk, index](const json& current) -> cv::Result<json, Reply> {
          json next = current;
          // A missing or malformed list becomes an empty one, since push_back on another kind of
          // value would throw.
          if (!next.contains("disks") || !next["disks"].is_array()) next["disks"] = json::array();
          next["disks"].push_back(disk);
          *index = next["disks"].size() - 1;
          return next;
        },
        [respond, index, file](cv::Result<json, Reply> done) {
          // Without an entry in the configuration nothing would refer to the new image, so it is
          // removed again.
          if (!done.ok()) {
            ::unlink(file.c_str());
            return respond(done.error());
          }
          // The index counts from zero: a machine that had two disks gets 2.
          respond(Reply::json({{"index", *index}, {"file", file}}));
        });
  });
}

// POST api/vms/{id}/disks/{n}/resize: a disk made larger, as a job.
void resize_disk(StorageContext& s, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  // One copy of the configuration serves the range check and the lookup below, so the index can't
  // go stale between them.
  json config = m->config();
  auto i = drive_index(req.param("n"), list_size(config, "disks"));
  if (!i) return respond(Reply::error(404, "There's no drive " + req.param("n") + "."));
  auto n = size_gib(req.body);
  if (!n) return respond(Reply::error(400, "Choose a size of 1 to 65536 GiB.", std::string("size_gib")));
  // An early answer that saves the work on the pool. The machine may still start before the job
  // does, which is why the same refusal text is handed to start_machine_job.
  if (m->state().is_live()) return respond(Reply::error(409, "Stop the virtual machine first: its disk is in use."));
  // The entry is copied for the posted work, so the index serves only the messages after this.
  // They count from one: index 0 is "disk 1".
  const json disk = config["disks"][*i];
  std::string file = cv::json_text_or_empty(disk, "file");
  if (file.empty()) return respond(Reply::error(409, "Disk " + std::to_string(*i + 1) + " has no file."));
  file = path_in(file, m->folder());
  boost::asio::post(s.ctx.blocking, [&s, m, i = *i, size = *n, disk, file, respond = std::move(respond)] {
    auto info = image_info(file);
    if (!info.ok()) return respond(Reply::error(409, info.error()));
    // The stored format decides, never what the file claims to be.
    std::string format = cv::json_text_or_empty(disk, "format");
    // The first value that isn't empty wins: `format`, then `detected_format`, then what
    // image_info found.
    if (format.empty()) format = cv::json_text_or_empty(disk, "detected_format");
    if (format.empty()) format = info.value().format;
    if (format != "qcow2" && format != "raw")
      return respond(Reply::error(409, "Only qcow2 and raw disks can be made larger; disk " + std::to_string(i + 1) +
                                           " is " + format + "."));
    // An equal size is refused too: 20 for a disk of exactly 20 GiB gets a 400. A disk of 20.5 GiB
    // takes 21 but not 20. The product is compared in bytes so that such fractions count.
    if (size * kGiB <= info.value().virtual_size)
      return respond(Reply::error(400, "Disks only grow: this one is already " + gib_text(info.value().virtual_size) +
                                           " GiB.", std::string("size_gib")));
    JobSpec job_spec;
    job_spec.kind = "disk";
    job_spec.title = "Making disk " + std::to_string(i + 1) + " of " + cv::json_text_or_empty(m->config(), "name") + " larger";
    job_spec.vm_id = m->id();
    // The job is a single qemu-img run with no point at which it looks for a cancel request.
    job_spec.cancellable = false;
    start_machine_job(
        s, m, std::move(job_spec), "Stop the virtual machine first: its disk is in use.",
        [&s, m, file, format, size](const std::string& job) {
          // The format is passed explicitly so that qemu-img doesn't probe the file's content for
          // it.
          ChildResult r = run_qemu_img({"resize", "-q", "-f", format, file, std::to_string(size) + "G"});
          // Called before the result is looked at, because a resize that failed may have changed
          // the file as well.
          m->files_changed();
          // Each path must end the job exactly once, here as failed or below as done.
          if (!r.ok()) return fail_job(s, job, qemu_img_failure(r));
          s.ctx.jobs.finish_done(job, json{{"size_gib", size}});
        },
        respond);
  });
}

// POST api/vms/{id}/cdroms/{n}/media: a disc inserted or ejected, in the running QEMU too.
void change_media(StorageContext&, const std::shared_ptr<VmMachine>& m, Request& req, Respond respond) {
  json config = m->config();
  auto i = drive_index(req.param("n"), list_size(config, "cdroms"));
  if (!i) return respond(Reply::error(404, "There's no drive " + req.param("n") + "."));
  // Left empty, this means eject. A request without `file` and one with a null `file` are treated
  // alike.
  std::optional<std::string> file;
  if (req.body.contains("file") && !req.body["file"].is_null()) {
    if (!req.body["file"].is_string())
      return respond(Reply::error(400, "Choose a disc image file.", std::string("file")));
    std::string error;
    auto p = checked_body_path(req.body["file"].get<std::string>(), "The disc image", &error);
    if (!p) return respond(Reply::error(400, error, std::string("file")));
    // stat follows links, so a link to an image is accepted, while a folder or a device is refused
    // with the same message as a missing file.
    struct stat st{};
    if (::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return respond(Reply::error(400, "There's no file at " + *p + ".", std::string("file")));
    file = *p;
  }
  // This id ties the steps together: the query below looks for "drv-" plus it, and both QEMU
  // commands address the drive by it.
  const std::string cid = qemu_drive_id(config["cdroms"][*i], "cd", *i);
  const std::string stored_id = cv::json_text_or_empty(config["cdroms"][*i], "id");
  const std::size_t index = *i;
  // Stores the medium on the drive (found by its id: the list may have
  // changed meanwhile), then answers.
  auto store = [m, file, stored_id, index, respond](bool live, json warnings) {
    // `live` tells the client whether the running QEMU has already changed its medium. The paths
    // that only store the medium for later pass false.
    m->change_config(
        [file, stored_id, index](const json& current) -> cv::Result<json, Reply> {
          json next = current;
          json* drive = nullptr;
          if (next.contains("cdroms") && next["cdroms"].is_array()) {
            for (std::size_t k = 0; k < next["cdroms"].size(); ++k) {
              json& d = next["cdroms"][k];
              // A drive that was at index 1 is still found at 0 after the one before it was
              // removed. The index decides only for an entry stored without an id.
              if (stored_id.empty() ? k == index : cv::json_text_or_empty(d, "id") == stored_id) drive = &d;
            }
          }
          // The drive was removed while QEMU was being asked, so there is nothing to store the
          // medium on.
          if (!drive || !drive->is_object()) return cv::make_error(Reply::error(404, "There's no drive " + std::to_string(index) + "."));
          (*drive)["file"] = file ? json(*file) : json(nullptr);
          return next;
        },
        [respond, live, warnings](cv::Result<json, Reply> done) {
          if (!done.ok()) return respond(done.error());
          respond(Reply::json({{"live", live}, {"warnings", warnings}}));
        });
  };
  // Does the running QEMU have this drive? Its block devices say so.
  m->qmp_command("query-block", json::object(), [m, cid, file, store, respond](auto blocks) {
    if (!blocks) return store(false, json::array());  // not running: applies at the next start
    bool has = false;
    // A failed or malformed answer counts as the drive not being there: the medium is still
    // stored, with the warning below.
    if (blocks->ok() && blocks->value().is_array())
      for (const auto& b : blocks->value())
        if (cv::json_text_or_empty(b, "device") == "drv-" + cid) has = true;
    if (!has) return store(false, json::array({"The guest sees this drive after a restart."}));
    std::string command = file ? "blockdev-change-medium" : "eject";
    // `force` ejects even when the guest has locked the tray. The raw format keeps QEMU from
    // probing the content of the disc image.
    json args = file ? json{{"id", cid}, {"filename", *file}, {"format", "raw"}} : json{{"id", cid}, {"force", true}};
    m->qmp_command(command, args, [store, respond](auto changed) {
      // QEMU went away meanwhile: the next start reads the stored medium.
      if (!changed) return store(false, json::array());
      // QEMU is asked before anything is stored, so after a refusal the configuration still names
      // the medium that is in the drive.
      if (!changed->ok()) return respond(Reply::error(409, sanitize_line(changed->error())));
      store(true, json::array());
    });
  });
}

}  // namespace

// The handlers read `n` through req.param, so the placeholder names in these patterns must stay in
// step with them.
void register_drive_routes(StorageContext& s) {
  Router& r = s.ctx.router;
  r.add("POST", "api/vms/{id}/disks", for_machine(s, add_disk));
  r.add("POST", "api/vms/{id}/disks/{n}/resize", for_machine(s, resize_disk));
  r.add("POST", "api/vms/{id}/cdroms/{n}/media", for_machine(s, change_media));
}

}  // namespace cvd
