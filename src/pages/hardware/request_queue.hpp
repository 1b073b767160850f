#pragma once
// The one queue of a machine's configuration requests: loads, saves, disk and
// disc requests and the deletion run one at a time, in order, so that no reply
// to an older body can undo a newer change. A save waits as an edit and is
// applied to the configuration stored when its turn comes. Views of the same
// machine share the queue: a Hardware tab built again while the old one's
// changes are still on their way loads only after they are done.
// Main thread only; nothing here touches widgets.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pages/hardware/config_edit.hpp"

namespace cv {

class RequestQueue : public std::enable_shared_from_this<RequestQueue> {
 public:
  // Called exactly once when a queued request has finished; starts the next.
  using Done = std::function<void()>;

  struct Op {
    const void* owner = nullptr;  // the view that queued it
    // Saves carry their edit, so waiting saves can be merged or dropped.
    std::optional<ConfigEdit> edit;
    bool rebuild = false;
    std::optional<std::string> reveal;
    // Runs at the op's turn. The op is passed so a save reads its edit as merged.
    std::function<void(Op& op, Done done)> run;
  };
  using OpPtr = std::shared_ptr<Op>;

  // The machine's queue, made when none is alive.
  static std::shared_ptr<RequestQueue> for_machine(const std::string& vm_id);

  // Appends the op; it starts at once when nothing is running.
  void push(OpPtr op);
  // A save: merged into a waiting save of the same owner that writes the same
  // members, unless a later waiting op touches them too; appended otherwise.
  // The merged save keeps its place, takes the newer values and hooks, and
  // rebuilds when either asked.
  void push_edit(OpPtr op);
  // After `removal` succeeded for `owner`: its waiting saves on items of the
  // shortened list are dropped, their positions being stale.
  void drop_stale(const void* owner, const ConfigEdit& removal);
  // The waiting (not running) saves of `owner`, in order.
  std::vector<const ConfigEdit*> waiting_edits(const void* owner) const;

  bool idle() const { return !running_ && waiting_.empty(); }
  std::size_t waiting_count() const { return waiting_.size(); }

 private:
  void start_next();

  std::deque<OpPtr> waiting_;
  OpPtr running_;
};

// Finishes a queued op when it goes out of scope, unless its `done` was taken
// over by a request that finishes it later: every path out of a step ends it.
class FinishGuard {
 public:
  explicit FinishGuard(RequestQueue::Done done) : done_(std::move(done)) {}
  ~FinishGuard() {
    if (done_) done_();
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  RequestQueue::Done release() { return std::exchange(done_, nullptr); }

 private:
  RequestQueue::Done done_;
};

}  // namespace cv
