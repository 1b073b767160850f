#pragma once
// One machine: its stored configuration and, while it runs, its QEMU process,
// QMP connection, state, usage and problems. Everything that changes runs on
// the machine's strand; summaries may be read from any thread.

#include "engine/records/machine_state.hpp"
#include "engine/records/vm_summary.hpp"
#include "http/route.hpp"
#include "config/qemu_argv.hpp"
#include "vm/runtime_dir.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace cvd {

struct EngineContext;
class QmpClient;
class ConsoleViewer;

// A machine's reply to a request: the status and body to send.
using MachineReply = std::function<void(Reply)>;

// The refusal of every call about a machine the registry doesn't have (404).
Reply no_such_vm(const std::string& id);

class VmMachine : public std::enable_shared_from_this<VmMachine> {
 public:
  // With `unreadable_why` set, a machine whose config.json can't be read but whose QEMU
  // still runs: it is listed with a problem, re-attached and can be stopped, never started.
  VmMachine(EngineContext& ctx, std::string id, std::string folder, nlohmann::json config,
            std::string unreadable_why = {});
  ~VmMachine();

  const std::string& id() const { return id_; }
  const std::string& folder() const { return folder_; }
  RuntimePaths runtime() const;
  bool config_unreadable() const { return !unreadable_why_.empty(); }

  cv::VmSummary summary() const;
  nlohmann::json summary_json() const;
  // The summary as compact JSON text, made once per change (each event renews it; a live
  // machine's is made again once it is a second old, as its uptime moves). `ages`, when
  // given, is set when the text may be made again without a change (the machine is live).
  std::shared_ptr<const std::string> summary_text(bool* ages = nullptr) const;
  // Every later change of the summary text adds one to `changes` (the registry's list of
  // summaries follows them). Set before the machine is shared.
  void count_summary_changes(std::shared_ptr<std::atomic<std::uint64_t>> changes) {
    summary_changes_ = std::move(changes);
  }
  // The stored configuration, shared and never changed in place: a new one replaces it.
  std::shared_ptr<const nlohmann::json> shared_config() const;
  nlohmann::json config() const;  // a copy of it
  // Whether its name, compared as names are (machine_name_key), is `key`: asked for
  // every machine at each name an import tries, so it is kept with the configuration.
  bool has_name_key(const std::string& key) const;
  cv::MachineState state() const;

  // POST .../actions/{action}; `action` is one of the known words.
  void action(const std::string& action, MachineReply reply);
  // POST .../monitor with a command that passed the refused-word check.
  void monitor(std::string command, MachineReply reply);
  // POST .../keys: one send-key of qcodes (validated by the caller).
  void send_keys(std::vector<std::string> qcodes, MachineReply reply);
  // POST .../keys with text: chords queued and typed one at a time on the strand, reply
  // at once. False (nothing queued) when that would queue more than a machine holds.
  bool type_text(std::vector<std::vector<std::string>> chords);
  void dismiss_problem(const std::string& code);
  // DELETE api/vms/{id}: refused while live or busy; `keep` renames the folder to
  // <id>.removed-<time>, otherwise it is removed. `removed` runs once it is gone.
  void remove(bool keep_files, std::function<void()> removed, MachineReply reply);

  // Console: a place for one more viewer, kept until the returned token goes (hand it
  // to the viewer); the refusal when it may not connect now.
  cv::Result<std::shared_ptr<void>, Reply> reserve_viewer();
  void add_viewer(const std::shared_ptr<ConsoleViewer>& v);

  // Runs `fn` on the machine's strand, serialised with starts, stops and
  // configuration writes (checks such as "stopped and no job" hold while it runs).
  void on_strand(std::function<void()> fn);
  // Replaces the stored configuration, on the strand: `change` gets the current
  // one and returns the next (or the refusal to send). config.json is replaced
  // atomically before the new one is taken, so a start reads the old or the new.
  using ConfigChange = std::function<cv::Result<nlohmann::json, Reply>(const nlohmann::json& current)>;
  void change_config(ConfigChange change, std::function<void(cv::Result<nlohmann::json, Reply>)> done);
  // One QMP command to the running QEMU, from the strand; `done` gets nothing when
  // no QEMU is live with QMP (stopped, crashed or still starting).
  void qmp_command(std::string command, nlohmann::json arguments,
                   std::function<void(std::optional<cv::Result<nlohmann::json, std::string>>)> done);
  // After a job changed its files (disk sizes for the summary).
  void files_changed();

  // Engine start, before the io threads run: take over a QEMU left running by an
  // earlier engine (found by its pid file or among the processes).
  void reattach();
  // Engine stop: let go of QEMU, leaving it running; ready once it has.
  std::future<void> detach();
  // Usage timer tick (all live machines, once a second).
  void sample_usage();

 private:
  struct Live;

  void start(MachineReply reply);
  void start_on_strand(MachineReply reply);
  void start_swtpm(ArgvPlan plan, MachineReply reply);
  void launch(ArgvPlan plan, MachineReply reply, int swtpm_pidfd);
  void qmp_ready(MachineReply reply);
  void finish_start(const std::string& status);
  void read_forwards(std::function<void()> then);
  void on_qmp_event(const std::string& event, const nlohmann::json& data);
  void on_exit();
  void ended_while_away();
  void watch_exit();
  void ping();
  void stop(MachineReply reply);
  void kill_now();
  void simple_command(const char* qmp, std::optional<cv::MachineState> want_state, MachineReply reply);
  // For a command the QEMU can't take any more because it is ending (a stop came
  // first): the refusal a state that doesn't fit the action gets, once it's known.
  void refuse_when_ended(MachineReply reply);
  void type_next();
  void set_state(cv::MachineState s);
  void publish(int change);
  // Something the summary shows changed without an event (yet).
  void summary_changed();
  std::shared_ptr<const std::string> make_summary_text(std::uint64_t version) const;
  void refresh_disk_bytes();
  void answer_start(Reply r);
  // QEMU's lines in logs/qemu.log since the last start, cleaned (at most its last 64 KiB).
  std::vector<std::string> log_lines_since_start() const;
  // A line of the engine's own about this machine, in logs/qemu.log and on stderr.
  void note(const std::string& text) const;

  struct ViewerPlace;

  EngineContext& ctx_;
  const std::string id_;
  const std::string folder_;
  const std::string unreadable_why_;  // empty when config.json was read
  boost::asio::any_io_executor strand_;

  mutable std::mutex mu_;  // guards what summary() reads, and the counts below
  std::shared_ptr<const nlohmann::json> config_;
  std::string name_key_;  // of config_'s name; "" without one
  cv::MachineState state_;
  std::vector<cv::Problem> problems_;
  std::int64_t disk_bytes_ = 0;
  std::size_t typing_queued_ = 0;  // chords waiting or in flight
  std::uint64_t summary_version_ = 0;  // counts changes the summary text must follow
  mutable std::shared_ptr<const std::string> summary_text_;  // for summary_version_, or none
  mutable std::chrono::steady_clock::time_point summary_made_;
  std::shared_ptr<std::atomic<std::uint64_t>> summary_changes_;  // set once, before sharing
  int viewer_places_ = 0;          // viewers connected or connecting
  std::unique_ptr<Live> live_;  // present from spawn to exit
};

}  // namespace cvd
