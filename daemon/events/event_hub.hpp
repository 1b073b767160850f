#pragma once
// The engine's event stream `api/events`: one hub, many listeners.
//
// Messages: {"type":"vm","vm":VmSummary}, {"type":"vm-removed","id":id},
// {"type":"job","job":Job}. Coalescing per machine: changes within 100 ms are merged,
// a state change goes out at once, usage alone at most once per second. Per job:
// state changes at once, progress at most 4 per second, the final state always.
// Thread-safe; publish from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace boost::asio {
class io_context;
}

namespace cvd {

enum class VmChange {
  State,  // state changed (or the machine appeared): sent at once
  Other,  // problems, forwards, name, memory, vCPUs, console: merged within 100 ms
  Usage,  // a usage sample alone: at most one message per second
};

enum class JobChange {
  State,     // created or changed state: sent at once
  Progress,  // progress, bytes, message: at most 4 per second
};

class EventListener;

class EventHub {
 public:
  explicit EventHub(boost::asio::io_context& io);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // `summary` is the VmSummary as written by the records code.
  void publish_vm(const std::string& id, const nlohmann::json& summary, VmChange change);
  // The same with the summary as compact JSON text already.
  void publish_vm_text(const std::string& id, const std::string& summary, VmChange change);
  void publish_vm_removed(const std::string& id);
  void publish_job(const std::string& id, const nlohmann::json& job, JobChange change);

  // The first burst after an upgrade: hello, then one "vm" per machine in id order
  // (from this provider; without one there are none), then the recent jobs.
  using SummariesProvider = std::function<std::vector<nlohmann::json>()>;  // sorted by id
  void set_machines_provider(SummariesProvider provider);
  void set_jobs_provider(SummariesProvider provider);  // jobs active or finished < 10 min ago

  // Used by the event stream sessions.
  std::vector<std::string> first_burst() const;  // serialised messages
  void add_listener(std::shared_ptr<EventListener> listener);
  void remove_listener(const EventListener* listener);
  void close_all(unsigned short code);  // engine stopping: close 1001

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener receives serialised messages (an event session's outbound queue).
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void deliver(std::shared_ptr<const std::string> message) = 0;
  virtual void close(unsigned short code) = 0;
};

}  // namespace cvd
