#pragma once
// Download jobs: a catalogue entry or a URL fetched into data_dir/images.
//
// Each job runs on one of two download threads of its own (a transfer may take hours,
// so never on the blocking pool); others wait `queued`. Bytes go to `<name>.partial`,
// hashed as they arrive when a checksum is known, and the finished file is renamed
// into place without replacing anything. A dropped transfer is resumed in the same
// job (up to 3 times) with Range/If-Range; a failure keeps the partial file so a new
// request resumes it; a cancel deletes it; an engine stop keeps it.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/route.hpp"

namespace cvd {

struct EngineContext;
class Catalog;
class ImageMeta;

class DownloadService {
 public:
  DownloadService(EngineContext& ctx, const Catalog& catalog, ImageMeta& meta);
  ~DownloadService();
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // POST api/images/download: {"catalog_id"} or {"url","filename"}. The job's first
  // event is out before this returns.
  Reply request(const nlohmann::json& body);

  // Engine stopping, after the job table cancelled the jobs: the threads end.
  void stop();

 private:
  struct Task;
  struct Attempt;

  Reply request_catalogue(const std::string& id);
  Reply request_url(const std::string& url, std::string file_name);
  // Active job of a task, when it still runs (a queued job may have been cancelled).
  std::optional<nlohmann::json> active_job(const std::shared_ptr<Task>& task) const;
  Reply start(std::shared_ptr<Task> task);
  void work();
  void run(const std::shared_ptr<Task>& task);
  void transfer(const std::shared_ptr<Task>& task);
  bool claim_name(const std::shared_ptr<Task>& task, const std::string& name, std::string* refusal);
  void forget(const std::shared_ptr<Task>& task);

  EngineContext& ctx_;
  const Catalog& catalog_;
  ImageMeta& meta_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Task>> queue_;
  std::map<std::string, std::shared_ptr<Task>> by_name_;     // file name -> queued or running
  std::map<std::string, std::shared_ptr<Task>> by_catalog_;  // catalogue id -> queued or running
  std::vector<std::thread> threads_;
};

}  // namespace cvd
