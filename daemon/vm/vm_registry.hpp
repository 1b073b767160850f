#pragma once
// The machines of the library: each sub-folder of data_dir/vms whose name is a
// valid id and whose config.json is a JSON object. Requests find machines only here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cvd {

struct EngineContext;
class VmMachine;

bool valid_vm_id(const std::string& id);

// A name as machines are compared by: lower-cased (full Unicode mapping), as
// the application checks "name taken".
std::string machine_name_key(const std::string& name);

class VmRegistry {
 public:
  explicit VmRegistry(EngineContext& ctx);
  ~VmRegistry();

  void load();
  std::shared_ptr<VmMachine> find(const std::string& id) const;
  std::vector<std::shared_ptr<VmMachine>> all() const;  // by id
  std::vector<nlohmann::json> summaries() const;        // by id
  // The same as a JSON array's text; made again only when a machine's summary changed.
  std::shared_ptr<const std::string> summaries_text() const;
  void forget(const std::string& id);
  // A machine folder made by the engine (a clone): registered and announced.
  // Ends a reservation of the id.
  std::shared_ptr<VmMachine> add(const std::string& id, const std::string& folder, nlohmann::json config);

  // Whether a machine, or a machine being made, has this id or (when `name` is
  // not empty) this name compared lower-cased.
  bool taken(const std::string& id, const std::string& name) const;
  // Holds an id (and a name) for a machine being made, so two requests can't both
  // pass their checks: false when taken(). Held until add() or release().
  bool reserve(const std::string& id, const std::string& name);
  void release(const std::string& id);
  // Called after a machine was deleted (`files_deleted`: its folder went too).
  // Register before requests are served.
  void on_removed(std::function<void(const std::string& id, bool files_deleted)> hook);
  void notify_removed(const std::string& id, bool files_deleted);

  // Re-attach to machines left running, reap stale runtime folders, then
  // start the autostart machines one after another.
  void start_up();
  // The 1 s usage timer for all live machines.
  void start_usage_timer();
  // Engine stopping: let go of every QEMU, leaving it running.
  void detach_all();

 private:
  struct Timer;
  EngineContext& ctx_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<VmMachine>> machines_;
  std::map<std::string, std::string> reserved_;  // id -> name key ("" for none)
  std::mutex reserve_mu_;                        // a check and its hold are one step
  std::shared_ptr<Timer> timer_;
  // Changes of any machine's summary text, and machines coming and going.
  std::shared_ptr<std::atomic<std::uint64_t>> summary_changes_;
  mutable std::mutex list_mu_;  // guards the last list made, and what it was made of
  mutable std::vector<std::shared_ptr<const std::string>> list_parts_;
  mutable std::shared_ptr<const std::string> list_text_;
  mutable std::uint64_t list_changes_ = 0;  // summary_changes_ when the list was made
  mutable bool list_ages_ = true;  // a part of it was a live machine's, which ages
  std::vector<std::function<void(const std::string&, bool)>> removed_hooks_;
};

}  // namespace cvd
