// The image library: api/images (list, folders, scan, download) and api/catalog.
#include <climits>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/body_path.hpp"
#include "core/engine_context.hpp"
#include "core/job_steps.hpp"
#include "core/log.hpp"
#include "engine/records/job.hpp"
#include "images/images_module.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "images/catalog.hpp"
#include "images/downloads.hpp"
#include "images/http_transfer.hpp"
#include "images/image_library.hpp"
#include "images/image_meta.hpp"
#include "images/image_scan.hpp"
#include "jobs/job_table.hpp"
#include "settings/settings_store.hpp"
#include "core/text_tail.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;

constexpr int kDefaultScanSeconds = 20;
constexpr int kMaxScanSeconds = 120;

}  // namespace

// Ties the image routes to the catalogue, the metadata store, the downloads and the scan job. The
// handlers and the scan job capture `this`, so the module must stay at one address until they are
// done. folders_mu_ and scan_mu_ are never held together; each guards its own check-then-change.
class ImagesModule {
 public:
  // Members are built in declaration order, so catalog_ and meta_ exist before downloads_ receives
  // them; keep that order below.
  ImagesModule(EngineContext& ctx, VmRegistry& machines)
      : ctx_(ctx),
        machines_(machines),
        catalog_(Catalog::load(ctx.host.facts().arch)),
        meta_(ctx.paths.images_dir()),
        downloads_(ctx, catalog_, meta_) {}

  void register_routes() {
    Router& r = ctx_.router;
    r.add("GET", "api/images", [this](Request&, Respond respond) {
      boost::asio::post(ctx_.blocking, [this, respond = std::move(respond)] { respond(Reply::json(list())); });
    });
    // The body is copied because the posted work can run after this handler has returned, and req
    // is only a reference.
    r.add("POST", "api/images/folders", [this](Request& req, Respond respond) {
      boost::asio::post(ctx_.blocking,
                        [this, body = req.body, respond = std::move(respond)] { respond(add_folder(body)); });
    });
    r.add("POST", "api/images/scan", [this](Request& req, Respond respond) {
      boost::asio::post(ctx_.blocking,
                        [this, body = req.body, respond = std::move(respond)] { respond(start_scan(body)); });
    });
    r.add_sync("GET", "api/catalog", [this](const Request&) { return Reply::json(catalog_.public_json()); });
    r.add("POST", "api/images/download", [this](Request& req, Respond respond) {
      boost::asio::post(ctx_.blocking,
                        [this, body = req.body, respond = std::move(respond)] { respond(downloads_.request(body)); });
    });
    ctx_.on_stop([this] { downloads_.stop(); });
  }

 private:
  std::string images_dir() const { return ctx_.paths.images_dir().string(); }
  std::vector<std::string> image_folders() const { return cv::json_text_items(ctx_.settings.snapshot(), "image_folders"); }

  // Settings, metadata and machine configs are read one after another, so a change made meanwhile
  // may show in one and not in another.
  json list() const {
    LibrarySources src;
    src.images_dir = images_dir();
    src.folders = image_folders();
    src.meta = meta_.read();
    for (const auto& m : machines_.all()) {
      MachineDrives drives = machine_drives(m->folder(), m->config());
      if (!drives.name.empty()) src.machines.push_back(std::move(drives));
    }
    json out = json::array();
    for (const auto& e : list_images(src)) out.push_back(json(e));
    return out;
  }

  // Adding a folder that is already listed writes nothing and still returns the list.
  Reply add_folder(const json& body) {
    if (auto bad = check_member_type(body, "path", json::value_t::string, "text")) return *bad;
    auto path = body_folder(cv::json_text_or_empty(body, "path"));
    if (!path) return Reply::error(400, "Choose a folder by its full path.", std::string("path"));
    // Held from the snapshot to set_member; otherwise two requests could each read the old list,
    // and the later write would drop the other's folder.
    std::lock_guard lock(folders_mu_);
    json folders = ctx_.settings.snapshot()["image_folders"];
    if (!folders.is_array()) folders = json::array();
    const std::string real = real_path(*path);
    bool known = false;
    // The same text or the same real path counts as known, so a symlink to a listed folder isn't
    // added beside it. Entries that aren't text are passed over but stay in the list.
    for (const auto& f : folders)
      if (f.is_string() && (f.get<std::string>() == *path || real_path(f.get<std::string>()) == real)) known = true;
    if (!known) {
      // The resolved path serves only the comparison; what is stored is the path body_folder gave.
      folders.push_back(*path);
      if (auto stored = ctx_.settings.set_member("image_folders", folders); !stored.ok())
        return Reply::error(500, stored.error().message);
    }
    return Reply::json({{"image_folders", folders}});
  }

  // Checks the request, queues the walk as a job and returns that job without waiting for it; scan
  // does the work on job_threads. A new scan is refused while the last one's job is still active.
  Reply start_scan(const json& body) {
    if (auto bad = check_member_type(body, "limit_s", json::value_t::number_integer, "a whole number of seconds"))
      return *bad;
    // A missing limit_s means 20 seconds. 0 passes the check below and makes the walk stop before
    // its first root.
    const std::int64_t limit = cv::json_member(body, "limit_s") ? cv::json_integer_member(body, "limit_s") : kDefaultScanSeconds;
    if (limit < 0 || limit > kMaxScanSeconds)
      return Reply::error(400, "Give limit_s as 0 to 120 seconds.", std::string("limit_s"));

    ScanOptions options;
    options.limit = std::chrono::seconds(limit);
    const std::string data_dir = ctx_.paths.data_dir.string();
    // This holds even when a root contains the folder or names it directly.
    options.skip = {ctx_.paths.machines_dir().string()};
    // Known folders are still walked; they are only flagged as known in the result.
    options.known = image_folders();
    options.known.push_back(images_dir());
    // Both spellings are read: a list of folders, or one.
    const auto given_as = [&](const char* key) { return body.contains(key) && !body[key].is_null(); };
    // "roots" wins when both are given, and a null counts as absent. field also tells the error
    // replies which input to name.
    const char* field = given_as("roots") ? "roots" : given_as("root") ? "root" : nullptr;
    if (field) {
      json given = body[field];
      if (given.is_string()) given = json::array({given});
      if (!given.is_array() || given.empty())
        return Reply::error(400, "Give the folders to scan as a list.", std::string(field));
      // One bad folder refuses the whole request, before any job is created.
      for (const auto& g : given) {
        auto folder = g.is_string() ? body_folder(g.get<std::string>()) : std::nullopt;
        if (!folder) {
          const std::string shown = g.is_string() ? sanitize_line(g.get<std::string>()) : g.dump();
          return Reply::error(400, "There's no folder at " + shown + ".", std::string(field));
        }
        options.roots.push_back(*folder);
      }
    } else {
      const char* home = std::getenv("HOME");
      if (home && *home == '/') {
        const std::string h = home;
        // Desktop and Downloads are listed although they lie in home: a root is opened even if it
        // is a symlink, which the walk of home would pass by. A folder that walk has already read
        // isn't read again.
        options.roots = {h, h + "/Desktop", h + "/Downloads"};
      }
      options.roots.push_back(data_dir);
      for (const auto& f : image_folders()) options.roots.push_back(f);
    }

    // Held from the check until scan_job_ is set, so two requests can't both start a scan.
    std::lock_guard lock(scan_mu_);
    if (!scan_job_.empty()) {
      // A job the table doesn't return counts as over.
      auto running = ctx_.jobs.get(scan_job_);
      if (running && cv::job_state_is_active(cv::json_text_or_empty(*running, "state")))
        return Reply::error(409, "A scan is already running.");
    }
    JobSpec job_spec;
    job_spec.kind = "scan";
    job_spec.title = "Scanning for images";
    json job = ctx_.jobs.create(job_spec);
    const std::string id = cv::json_text_or_empty(job, "id");
    scan_job_ = id;
    // Shared by the cancel hook and the worker. The worker's lambda keeps its copy for as long as
    // scan runs, because scan itself only holds a reference.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ctx_.jobs.on_cancel(id, [cancel] { *cancel = true; });
    boost::asio::post(ctx_.job_threads, [this, id, cancel, options = std::move(options)] { scan(id, *cancel, options); });
    return Reply::json(std::move(job));
  }

  // Runs on job_threads and ends the job as done, failed or cancelled, unless set_running turns it
  // down.
  void scan(const std::string& id, const std::atomic<bool>& cancel, const ScanOptions& options) {
    if (!ctx_.jobs.set_running(id)) return;  // cancelled before it began
    ScanHooks hooks;
    hooks.cancelled = [&cancel] { return cancel.load(); };
    job_step("scan:walking", hooks.cancelled, options.roots.empty() ? std::string() : options.roots.front());
    hooks.looking_in = [this, &id](const std::string& folder) {
      JobProgress p;
      p.message = "Looking in " + sanitize_line(folder) + "\xE2\x80\xA6";
      ctx_.jobs.progress(id, p);
    };
    ScanOutcome outcome = scan_for_images(options, hooks);
    if (outcome.cancelled) {
      // Nothing found is kept; an engine stop says so for the next engine.
      if (ctx_.jobs.stopping()) {
        ctx_.jobs.finish_failed(id, kJobStoppedMessage);
      } else {
        ctx_.jobs.finish_cancelled(id);
      }
      return;
    }
    log_info("job:" + id, "scan looked through " + std::to_string(outcome.result.scanned_dirs) + " folders");
    // A walk cut short by its time limit also ends here as done, with stopped_early set and
    // whatever it had found by then.
    ctx_.jobs.finish_done(id, json(outcome.result));
  }

  EngineContext& ctx_;
  VmRegistry& machines_;
  Catalog catalog_;
  ImageMeta meta_;
  DownloadService downloads_;
  std::mutex folders_mu_;
  std::mutex scan_mu_;
  // The latest scan's job id, empty before the first scan; guarded by scan_mu_.
  std::string scan_job_;
};

std::shared_ptr<ImagesModule> register_images_module(EngineContext& ctx, VmRegistry& machines) {
  init_http_transfers();
  // Its threads end in the stop hook.
  auto module = std::make_shared<ImagesModule>(ctx, machines);
  // Registered on the finished object, because the routes keep its address and not a share in its
  // ownership.
  module->register_routes();
  return module;
}

}  // namespace cvd
