/*
 * Runs image downloads as jobs: a request is checked and queued, and a small pool of threads
 * fetches, verifies and places the file. An accepted request ends in start(), which creates the
 * job, hooks up its cancel and wakes a thread; work() passes each task to run(), and an Attempt
 * takes it from resolving the address to the final rename. mu_ guards the queue and the maps by
 * name and catalogue id, which keep two active jobs off one file or entry. Partials keep their
 * source and validator in ImageMeta, so a later request can resume them.
 */
#include "images/downloads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "engine/records/job.hpp"
#include "format/sizes.hpp"
#include "images/catalog.hpp"
#include "images/checksums.hpp"
#include "images/file_names.hpp"
#include "images/http_transfer.hpp"
#include "images/image_kinds.hpp"
#include "images/image_meta.hpp"
#include "images/release_listing.hpp"
#include "jobs/job_table.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 2;
constexpr int kRetries = 3;
constexpr std::size_t kListingMax = 4 * 1024 * 1024;
constexpr std::size_t kSumsMax = 4 * 1024 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr std::int64_t kWritebackChunk = 16 * 1024 * 1024;

std::string already_there(const std::string& name) {
  return "There's already a file called " + name + " in the images folder.";
}

// Doesn't follow links, so a dangling symlink counts as taken.
bool exists_in(int dir_fd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the folder has room for `need` more bytes; the refusal when it hasn't.
std::optional<std::string> space_refusal(const std::string& dir, std::int64_t need) {
  struct statvfs fs{};
  // Nothing to need, or a folder that can't be measured, is no refusal; a write that runs out of
  // space is still caught in on_data().
  if (need <= 0 || ::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  const auto avail = static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
  if (avail >= static_cast<long double>(need)) return std::nullopt;
  return "There isn't enough free space in " + dir + ": it needs " + cv::format_bytes(need) + ".";
}

}  // namespace

// Average transfer rate over the last five seconds. Outside the unnamed namespace:
// DownloadService::Attempt holds one, and a batched build treats this file as an
// included one.
class RateMeter {
 public:
  // Keeps one sample from at or before the window's start, so the average spans the full five
  // seconds once that much time has passed. With samples at 0, 1 and 6 seconds, the one at 0 goes,
  // as 6 - 1 reaches 5, and the rate is the bytes gained since second 1 divided by 5.
  std::int64_t add(std::int64_t bytes_done) {
    const auto now = Clock::now();
    samples_.emplace_back(now, bytes_done);
    while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
    const auto& [t0, b0] = samples_.front();
    const double secs = std::chrono::duration<double>(now - t0).count();
    // Too short a span would give wild figures, and the first sample after reset() has a span of
    // zero.
    if (secs < 0.2) return 0;
    return static_cast<std::int64_t>(static_cast<double>(bytes_done - b0) / secs);
  }
  void reset() { samples_.clear(); }

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

namespace {

// Writes all of it, through short writes and interruptions.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}
}  // namespace

struct DownloadService::Task {
  std::string job_id;
  std::string title;
  const CatalogItem* item = nullptr;  // none for a URL download
  std::string url;                    // the file, or (with a pattern) the folder listing
  std::string file_name;              // "" until a listing names it

  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::condition_variable cancelled;

  // True when cancelled, at once if the flag is already set; false when the time has run out. The
  // predicate also absorbs spurious wake-ups.
  bool wait_or_cancel(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cancelled.wait_for(lock, d, [&] { return cancel.load(); });
  }
};

DownloadService::DownloadService(EngineContext& ctx, const Catalog& catalog, ImageMeta& meta)
    : ctx_(ctx), catalog_(catalog), meta_(meta) {
  for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { work(); });
}

DownloadService::~DownloadService() { stop(); }

void DownloadService::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread between testing its predicate and going to sleep can't miss
    // the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

Reply DownloadService::request(const json& body) {
  for (const char* key : {"catalog_id", "url", "filename"}) {
    // A member set to null counts as present and is refused, so the get<std::string>() calls below
    // can't meet another type.
    if (auto bad = check_member_type(body, key, json::value_t::string, "text")) return *bad;
  }
  if (auto made = make_private_dirs(meta_.images_dir()); !made.ok()) {
    log_error("images", made.error());
    return internal_error_reply();
  }
  if (body.contains("catalog_id")) return request_catalogue(body["catalog_id"].get<std::string>());
  if (!body.contains("url")) return Reply::error(400, "Choose a catalogue entry or give an address.", std::string("url"));
  return request_url(body["url"].get<std::string>(), cv::json_text_or_empty(body, "filename"));
}

// Tells a live claim from a leftover one: a map entry can outlive its job until forget() runs, and
// an unknown or ended job gives none.
std::optional<json> DownloadService::active_job(const std::shared_ptr<Task>& task) const {
  auto job = ctx_.jobs.get(task->job_id);
  if (!job) return std::nullopt;
  if (!cv::job_state_is_active(cv::json_text_or_empty(*job, "state"))) return std::nullopt;
  return job;
}

Reply DownloadService::request_catalogue(const std::string& id) {
  const CatalogItem* item = catalog_.find(id);
  if (!item) return Reply::error(404, "There's no catalogue entry " + id + ".", std::string("catalog_id"));
  const cv::CatalogEntry& e = item->entry;
  if (e.kind == "manual") return Reply::error(409, "That one is a guide, not a download.");
  // Held through start(), so two requests for one entry can't both pass the checks and make a job.
  std::lock_guard lock(mu_);
  if (auto it = by_catalog_.find(id); it != by_catalog_.end()) {
    if (auto job = active_job(it->second)) return Reply::json(std::move(*job));  // one job per entry
  }
  const json meta = meta_.read();
  for (const auto& [file, value] : meta.items()) {
    if (cv::json_text_or_empty(value, "catalog_id") == id && !file.ends_with(".partial"))
      return Reply::error(409, e.label + " is already in the library.");
  }
  if (!e.url || !is_http_url(*e.url)) return Reply::error(409, "The catalogue has no address for " + e.label + ".");
  auto task = std::make_shared<Task>();
  task->title = "Downloading " + e.label;
  task->item = item;
  task->url = *e.url;
  // With a pattern the name is known only after the listing is fetched, so resolve() claims it
  // later on the download thread. Otherwise it is claimed here, and a clash refuses the request
  // itself.
  if (!item->pattern) {
    auto name = url_file_name(task->url);
    if (!name || !valid_download_name(*name))
      return Reply::error(409, "The catalogue's address for " + e.label + " doesn't end in a file name.");
    std::string refusal;
    if (!claim_name(task, *name, &refusal)) return Reply::error(409, refusal);
  }
  by_catalog_[id] = task;
  return start(std::move(task));
}

Reply DownloadService::request_url(const std::string& url, std::string file_name) {
  if (!is_http_url(url))
    return Reply::error(400, "Give an address that starts with http:// or https://.", std::string("url"));
  if (file_name.empty()) file_name = url_file_name(url).value_or("");
  // A download of a.iso writes to a.iso.partial, so a file finished under that name would be in
  // its way.
  if (file_name.ends_with(".partial")) {
    return Reply::error(400, "Use a name that doesn't end in .partial: Corrivan keeps downloads in progress under that.",
                        std::string("filename"));
  }
  // The 247 bytes leave room for the eight of ".partial" within Linux's usual limit of 255 for a
  // file name.
  if (!valid_download_name(file_name)) {
    return Reply::error(400,
                        "Use a file name of 1 to 247 bytes without slashes or control characters, not starting with a dot.",
                        std::string("filename"));
  }
  std::lock_guard lock(mu_);
  if (auto it = by_name_.find(file_name); it != by_name_.end()) {
    if (auto job = active_job(it->second)) {
      // Repeating the same request gives back the running job. A catalogue download isn't matched,
      // and item is tested first because resolve() may change such a task's url without mu_.
      if (it->second->item == nullptr && it->second->url == url) return Reply::json(std::move(*job));
      return Reply::error(409, "Another download is saving to " + file_name + "; wait until it's done.",
                          std::string("filename"));
    }
  }
  auto task = std::make_shared<Task>();
  task->title = "Downloading " + file_name;
  task->url = url;
  std::string refusal;
  if (!claim_name(task, file_name, &refusal)) return Reply::error(400, refusal, std::string("filename"));
  return start(std::move(task));
}

// Called with mu_ held.
bool DownloadService::claim_name(const std::shared_ptr<Task>& task, const std::string& name, std::string* refusal) {
  // A claim by an ended job is no obstacle and is overwritten below.
  if (auto it = by_name_.find(name); it != by_name_.end() && it->second != task && active_job(it->second)) {
    *refusal = "Another download is saving to " + name + "; wait until it's done.";
    return false;
  }
  const int dir = ::open(meta_.images_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool taken = dir < 0 || exists_in(dir, name);
  if (dir >= 0) ::close(dir);
  if (taken) {
    *refusal = already_there(name);
    return false;
  }
  task->file_name = name;
  by_name_[name] = task;
  return true;
}

// Called with mu_ held.
Reply DownloadService::start(std::shared_ptr<Task> task) {
  JobSpec job_spec;
  job_spec.kind = "download";
  job_spec.title = task->title;
  json job = ctx_.jobs.create(job_spec);
  // Until here the task may sit in the maps without an id; mu_ keeps other requests from seeing it
  // like that.
  task->job_id = cv::json_text_or_empty(job, "id");
  // Weak, so the job table's callback doesn't keep a finished task alive.
  std::weak_ptr<Task> weak = task;
  ctx_.jobs.on_cancel(task->job_id, [weak] {
    if (auto t = weak.lock()) {
      {
        std::lock_guard lock(t->mu);
        // Set under the task's own mutex, so wait_or_cancel() can't miss it between its test and
        // its sleep.
        t->cancel = true;
      }
      t->cancelled.notify_all();
    }
  });
  log_info("job:" + task->job_id, task->title);
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return Reply::json(std::move(job));
}

void DownloadService::work() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Returns only once the queue is empty, even when stopping, so run() gets to end each
      // waiting job instead of leaving it queued.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run(task);
    forget(task);
  }
}

// Goes by task rather than by key: once the job has ended, a new request may already have put its
// own task under the same name, and that claim must stay.
void DownloadService::forget(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mu_);
  for (auto* map : {&by_name_, &by_catalog_}) {
    for (auto it = map->begin(); it != map->end();) {
      it = it->second == task ? map->erase(it) : std::next(it);
    }
  }
}

void DownloadService::run(const std::shared_ptr<Task>& task) {
  if (ctx_.jobs.stopping()) {
    ctx_.jobs.finish_failed(task->job_id, kJobStoppedMessage);
    return;
  }
  if (!ctx_.jobs.set_running(task->job_id)) return;  // cancelled while it waited
  // An exception leaving a thread's function would end the whole process. Attempt's destructor
  // closes the files as it unwinds.
  try {
    transfer(task);
  } catch (const std::exception& e) {
    log_error("job:" + task->job_id, e.what());
    ctx_.jobs.finish_failed(task->job_id, "Corrivan's engine hit an internal error; engine.log has the details.");
  }
}

// One job's whole transfer, on a download thread. Ends the job one way or another.
struct DownloadService::Attempt {
  DownloadService& svc;
  // Declared before task and id, which are initialised from it in this order; it also keeps both
  // references valid.
  std::shared_ptr<Task> self;
  Task& task;
  const std::string& id;
  std::string dir;
  int dir_fd = -1;
  int fd = -1;
  std::string partial;
  std::optional<RunningDigest> digest;
  std::optional<ExpectedDigest> expected;
  // The length of the partial as far as it was written in full, and so the offset to resume from.
  std::int64_t done = 0;
  std::optional<std::int64_t> total;
  RateMeter rate;
  Clock::time_point last_progress{};
  json partial_meta = json::object();  // url and validator, as stored

  Attempt(DownloadService& s, std::shared_ptr<Task> t)
      : svc(s), self(std::move(t)), task(*self), id(task.job_id), dir(s.meta_.images_dir().string()) {}
  ~Attempt() {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
  }

  JobTable& jobs() { return svc.ctx_.jobs; }
  bool cancelled() const { return task.cancel.load(); }

  // A failure keeps what arrived, for a later request to resume; an empty partial goes.
  void fail(const std::string& message) {
    if (done == 0) drop_partial();
    log_warn("job:" + id, message);
    jobs().finish_failed(id, message);
  }

  // A user's cancel deletes what was fetched; an engine stop keeps it for the next engine.
  void end_cancelled() {
    if (jobs().stopping()) {
      jobs().finish_failed(id, kJobStoppedMessage);
      return;
    }
    drop_partial();
    jobs().finish_cancelled(id);
  }

  // Only a partial this job opened is ours to delete.
  void drop_partial() {
    if (fd < 0) return;
    ::unlinkat(dir_fd, partial.c_str(), 0);
    svc.meta_.set(partial, nullptr);
  }

  void publish(bool force, const std::optional<std::string>& stage = std::nullopt) {
    const auto now = Clock::now();
    if (!force && now - last_progress < kProgressInterval) return;
    last_progress = now;
    JobProgress p;
    p.stage = stage;
    p.bytes_done = done;
    if (total && *total > 0) {
      p.bytes_total = *total;
      p.progress = static_cast<double>(done) / static_cast<double>(*total);
    }
    p.rate_bps = rate.add(done);
    jobs().progress(id, p);
  }

  // The file's address and name: a pattern is looked up in the publisher's listing.
  bool resolve() {
    const CatalogItem* item = task.item;
    if (!item || !item->pattern) return true;
    auto listing = fetch_text(task.url, kListingMax, [this] { return cancelled(); });
    // The comma ends the job first and then returns false, the sign to transfer() to stop; the
    // steps below do the same.
    if (listing.outcome.end == TransferEnd::Cancelled) return end_cancelled(), false;
    if (!listing.text) return fail(listing.outcome.message), false;
    auto match = pick_listing_match(task.url, listing_links(*listing.text), *item->pattern);
    if (!match) return fail("The publisher's folder has no file named like " + *item->pattern + "."), false;
    std::string refusal;
    {
      std::lock_guard lock(svc.mu_);
      if (!svc.claim_name(self, match->file_name, &refusal)) return fail(refusal), false;
    }
    task.url = match->url;
    return true;
  }

  bool find_checksum() {
    const CatalogItem* item = task.item;
    if (!item) return true;  // URL downloads come with none
    // The entry's own digest spares the fetch of a SUMS file. With neither, no digest is set up
    // and check() passes.
    if (item->digest) {
      expected = item->digest;
    } else if (item->sums_url) {
      auto sums = fetch_text(*item->sums_url, kSumsMax, [this] { return cancelled(); });
      if (sums.outcome.end == TransferEnd::Cancelled) return end_cancelled(), false;
      if (!sums.text) return fail("Corrivan couldn't read the publisher's checksums: " + sums.outcome.message), false;
      expected = digest_from_sums(*sums.text, task.file_name);
      if (!expected) return fail("The publisher's checksums don't list " + task.file_name + "."), false;
    }
    if (expected) digest.emplace(expected->kind);
    return true;
  }

  // Opens the partial file: the one left by an earlier try of the same address is
  // reopened to resume; anything else starts from nothing.
  bool open_partial() {
    dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return fail("Corrivan couldn't open its images folder " + dir + ": " + std::strerror(errno) + "."), false;
    partial = task.file_name + ".partial";
    auto stored = svc.meta_.entry(partial);
    struct stat st{};
    const bool present = ::fstatat(dir_fd, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Refused before opening: a named pipe, for one, could block the thread.
    if (present && !S_ISREG(st.st_mode)) return fail(partial + " in the images folder isn't a regular file."), false;
    // Resumed only with the validator that lets the server say whether it is the same file.
    const bool same = present && stored && cv::json_text_or_empty(*stored, "source") == source_key() &&
                      (cv::json_text(*stored, "etag") || cv::json_text(*stored, "last_modified"));
    if (present) {
      // An old partial that can't be resumed is emptied on opening, so no stale bytes stay behind
      // the new ones.
      fd = ::openat(dir_fd, partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (same ? 0 : O_TRUNC));
    } else {
      fd = ::openat(dir_fd, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return fail("Corrivan couldn't write " + partial + ": " + std::strerror(errno) + "."), false;
    if (same) {
      partial_meta = *stored;
      done = static_cast<std::int64_t>(st.st_size);
      written_back = done;
      if (!hash_existing()) return false;
    } else {
      // Stored without a validator until the response headers bring one; a partial left before
      // then is started over.
      partial_meta = json{{"source", source_key()}};
      svc.meta_.set(partial, partial_meta);
    }
    return true;
  }

  // A resumed download's digest starts with the bytes already there.
  bool hash_existing() {
    // The file was opened at offset 0, so without the seek new data would overwrite the start.
    if (::lseek(fd, 0, SEEK_END) < 0) return fail(std::string("Corrivan couldn't resume: ") + std::strerror(errno) + "."), false;
    if (!digest || done == 0) return true;
    // fd is write-only, so reading back needs a second descriptor.
    const int in = ::openat(dir_fd, partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return fail(std::string("Corrivan couldn't read ") + partial + "."), false;
    std::vector<char> buf(1 << 20);
    std::int64_t left = done;
    while (left > 0 && !cancelled()) {
      const ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
      if (n <= 0) break;
      digest->update(buf.data(), static_cast<std::size_t>(n));
      left -= n;
    }
    ::close(in);
    if (cancelled()) return end_cancelled(), false;
    // A short read would leave the digest without some bytes, and the mismatch would show only
    // after the whole download.
    if (left != 0) return fail(std::string("Corrivan couldn't read ") + partial + "."), false;
    return true;
  }

  bool restart_from_zero() {
    // Truncating doesn't move the write offset; without the seek the next write would leave a hole
    // of zeros at the start.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return false;
    done = 0;
    written_back = 0;
    if (digest) digest->reset();
    rate.reset();
    return true;
  }

  // Which address a partial came from, without keeping the address itself: URLs
  // may carry access tokens, and a digest is all the comparison needs.
  std::string source_key() const {
    RunningDigest d(DigestKind::Sha256);
    d.update(task.url.data(), task.url.size());
    return d.hex_final();
  }

  std::optional<std::string> validator() const {
    if (auto etag = cv::json_text(partial_meta, "etag")) return etag;
    return cv::json_text(partial_meta, "last_modified");
  }

  enum class HeadVerdict { Go, Restart };

  // Decides what a response means for the bytes already there.
  std::optional<std::string> on_head(const ResponseHead& head, std::int64_t asked_from, HeadVerdict& verdict) {
    verdict = HeadVerdict::Go;
    if (asked_from > 0) {
      if (head.status == 206 && head.range_start != asked_from) {
        verdict = HeadVerdict::Restart;  // a range we didn't ask for: start over, cleanly
        return std::string("restart");
      }
      // A status other than 206 means the body isn't the range asked for, as when If-Range finds
      // the file changed; the partial is emptied before data arrives.
      if (head.status != 206 && !restart_from_zero())
        return std::string("Corrivan couldn't start ") + partial + " again.";
    }
    // A 206's content length is only the remainder: resuming at 300 of 1000 gives a length of 700
    // but a range total of 1000, and the space check below then asks for 1000 - 300 = 700.
    if (head.status == 206 && head.range_total) {
      total = *head.range_total;
    } else if (head.status != 206 && head.content_length) {
      total = *head.content_length;
    }
    // Stored before any data arrives, so even a transfer cut short can be resumed. Unchanged
    // values aren't written again.
    json stored = json{{"source", source_key()}};
    if (head.etag) {
      stored["etag"] = *head.etag;
    } else if (head.last_modified) {
      stored["last_modified"] = *head.last_modified;
    }
    if (stored != partial_meta) {
      partial_meta = stored;
      svc.meta_.set(partial, partial_meta);
    }
    if (total) {
      if (auto refusal = space_refusal(dir, *total - done)) return refusal;
    }
    publish(true, std::string("downloading"));
    return std::nullopt;
  }

  std::optional<std::string> on_data(const char* data, std::size_t size) {
    if (const int err = write_all(fd, data, size); err != 0) {
      // A full quota is treated like a full disk; fetch() then deletes the partial to give the
      // space back.
      if (err == ENOSPC || err == EDQUOT) {
        nospace = true;
        return "There isn't enough free space in " + dir +
               (total ? ": it needs " + cv::format_bytes(*total) + "." : std::string("."));
      }
      return "Corrivan couldn't write " + partial + ": " + std::strerror(err) + ".";
    }
    // Digest and count follow only after a full write, so done never runs ahead of the file.
    if (digest) digest->update(data, size);
    done += static_cast<std::int64_t>(size);
    start_writeback();
    publish(false);
    return std::nullopt;
  }

  // The file is fsync'd before it is renamed into place; starting the disk writes as
  // the bytes arrive keeps that last fsync short instead of flushing the whole image.
  void start_writeback() {
    // Goes in steps of at least 16 MiB, and SYNC_FILE_RANGE_WRITE only starts the writes, without
    // waiting for them to finish.
    if (done - written_back < kWritebackChunk) return;
    ::sync_file_range(fd, written_back, done - written_back, SYNC_FILE_RANGE_WRITE);
    written_back = done;
  }
  std::int64_t written_back = 0;

  bool nospace = false;

  // Transfers until the whole file is in the partial, resuming after drops.
  bool fetch() {
    int retries = 0;
    bool restarted = false;
    // With a size in the catalogue, a lack of space is found before connecting; bytes already held
    // aren't counted again.
    if (task.item && task.item->entry.bytes) {
      if (auto refusal = space_refusal(dir, *task.item->entry.bytes - done)) return fail(*refusal), false;
    }
    publish(true, std::string("downloading"));
    for (;;) {
      TransferRequest req;
      req.url = task.url;
      const auto check = validator();
      // Resuming takes both bytes and a validator; after a drop without one, the next line empties
      // the partial.
      const std::int64_t from = (done > 0 && check) ? done : 0;
      if (done > 0 && !check && !restart_from_zero()) return fail("Corrivan couldn't start " + partial + " again."), false;
      if (from > 0) {
        req.resume_from = from;
        req.if_range = check;
      }
      HeadVerdict verdict = HeadVerdict::Go;
      req.cancelled = [this] { return cancelled(); };
      req.on_head = [&](const ResponseHead& h) { return on_head(h, from, verdict); };
      req.on_data = [this](const char* d, std::size_t n) { return on_data(d, n); };
      req.on_tick = [this] { publish(false); };
      const TransferOutcome out = run_transfer(req);
      switch (out.end) {
        case TransferEnd::Done:
          return true;
        case TransferEnd::Cancelled:
          return end_cancelled(), false;
        case TransferEnd::Aborted:
          // restarted allows one fresh start per fetch(), shared by this case and a 416, so a
          // server that keeps answering wrongly can't make it loop.
          if (verdict == HeadVerdict::Restart && !restarted) {
            restarted = true;
            if (!restart_from_zero()) return fail("Corrivan couldn't start " + partial + " again."), false;
            continue;
          }
          if (nospace) drop_partial();
          return fail(out.message), false;
        case TransferEnd::HttpStatus:
          if (out.status == 416 && from > 0 && !restarted) {  // what we hold doesn't fit the file any more
            restarted = true;
            if (!restart_from_zero()) return fail("Corrivan couldn't start " + partial + " again."), false;
            continue;
          }
          return fail(out.message), false;
        case TransferEnd::Dropped:
          // Counts drops over the whole fetch, with waits of 1, 2 and 4 seconds (1 << 0, 1, 2);
          // the fourth drop fails the job, leaving the partial for a later request.
          if (retries++ < kRetries) {
            log_info("job:" + id, "the transfer broke off; resuming");
            if (task.wait_or_cancel(std::chrono::seconds(1 << (retries - 1)))) return end_cancelled(), false;
            continue;
          }
          return fail(out.message), false;
        case TransferEnd::Failed:
          return fail(out.message), false;
      }
    }
  }

  bool check() {
    if (!digest) return true;
    publish(true, std::string("checking"));
    if (digest->hex_final() == expected->hex) return true;
    // Dropped explicitly because fail() keeps a partial that has bytes, and a later request would
    // resume from the bad ones.
    drop_partial();
    fail("Checksum mismatch");
    return false;
  }

  void place() {
    // The data has to be on disk before the name appears, or a crash could leave a
    // finished-looking file with bytes missing.
    if (::fsync(fd) != 0) return fail(std::string("Corrivan couldn't save ") + task.file_name + ": " + std::strerror(errno) + ".");
    json entry = json::object();
    // A URL download has no catalogue entry, so kind and arch are read from its file name, and
    // left out if it tells nothing.
    std::optional<std::string> kind = task.item ? std::optional<std::string>(task.item->entry.kind)
                                                : image_kind_from_name(task.file_name);
    std::optional<std::string> arch = task.item ? task.item->entry.arch : image_arch_from_name(task.file_name);
    if (task.item) entry["catalog_id"] = task.item->entry.id;
    if (kind) entry["kind"] = *kind;
    if (arch) entry["arch"] = *arch;
    int err = 0;
    // The rename runs inside add_finished(); err stays 0 when the failure wasn't the rename's, and
    // the message then gives no system error.
    const bool placed = svc.meta_.add_finished(task.file_name, entry, [&] {
      // Refuses to replace a file that has appeared since claim_name() looked.
      if (::renameat2(dir_fd, partial.c_str(), dir_fd, task.file_name.c_str(), RENAME_NOREPLACE) == 0) return true;
      err = errno;
      return false;
    });
    if (!placed) {
      if (err == EEXIST) return fail(already_there(task.file_name));
      return fail("Corrivan couldn't save " + task.file_name + (err ? std::string(": ") + std::strerror(err) : "") + ".");
    }
    ::fsync(dir_fd);
    svc.meta_.set(partial, nullptr);
    json result{{"path", dir + "/" + task.file_name}};
    if (task.item) result["catalog_id"] = task.item->entry.id;
    log_info("job:" + id, "saved " + task.file_name);
    publish(true);  // the bytes that came since the last throttled report
    jobs().finish_done(id, result);
  }
};

void DownloadService::transfer(const std::shared_ptr<Task>& task) {
  Attempt a(*this, task);
  // Each step needs what the ones before it set up, and one that returns false has already ended
  // the job, so nothing is left to do here.
  if (!a.resolve() || !a.find_checksum() || !a.open_partial() || !a.fetch() || !a.check()) return;
  a.place();
}

}  // namespace cvd
