/*
 * Runs a machine's requests one after another. An op waits in `waiting_`, moves to `running_` at
 * its turn, and its done callback clears that place and starts the next. Waiting saves may still
 * be merged or dropped; the running one is out of reach of both. An op that never calls done holds
 * up everything behind it.
 */
#include "pages/hardware/request_queue.hpp"

#include <map>

namespace cv {

namespace {

std::map<std::string, std::weak_ptr<RequestQueue>>& registry() {
  // Never destroyed: queues may still be released during static destruction.
  static auto* queues = new std::map<std::string, std::weak_ptr<RequestQueue>>();
  return *queues;
}

}  // namespace

std::shared_ptr<RequestQueue> RequestQueue::for_machine(const std::string& vm_id) {
  auto& queues = registry();
  // Entries of released queues are swept on each lookup, as the map holds only weak references and
  // would otherwise keep every machine id it has seen.
  for (auto it = queues.begin(); it != queues.end();) {
    it = it->second.expired() ? queues.erase(it) : std::next(it);
  }
  if (auto alive = queues[vm_id].lock()) return alive;
  auto queue = std::make_shared<RequestQueue>();
  queues[vm_id] = queue;
  return queue;
}

void RequestQueue::push(OpPtr op) {
  waiting_.push_back(std::move(op));
  if (!running_) start_next();
}

void RequestQueue::push_edit(OpPtr op) {
  if (op->edit) {
    // Searches from the newest waiting op back. With A writing x, then B writing x and y, a new
    // save of x stops at B and is appended: merged into A it would run before B and be overwritten
    // by B's older x.
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      Op& earlier = **it;
      if (!earlier.edit) continue;
      if (earlier.owner == op->owner && same_members(*earlier.edit, *op->edit)) {
        // The older op's rebuild and reveal must be carried over first, because the assignment
        // below replaces its whole contents.
        op->rebuild = op->rebuild || earlier.rebuild;
        if (!op->reveal) op->reveal = std::move(earlier.reveal);
        // Assigns into the waiting op itself, so it keeps its position in the queue.
        earlier = std::move(*op);
        return;
      }
      if (edits_overlap(*earlier.edit, *op->edit)) break;
    }
  }
  push(std::move(op));
}

void RequestQueue::drop_stale(const void* owner, const ConfigEdit& removal) {
  std::erase_if(waiting_, [&](const OpPtr& op) {
    return op->owner == owner && op->edit && stale_after_removal(removal, *op->edit);
  });
}

std::vector<const ConfigEdit*> RequestQueue::waiting_edits(const void* owner) const {
  std::vector<const ConfigEdit*> out;
  for (const auto& op : waiting_) {
    if (op->owner == owner && op->edit) out.push_back(&*op->edit);
  }
  return out;
}

void RequestQueue::start_next() {
  if (running_ || waiting_.empty()) return;
  running_ = std::move(waiting_.front());
  waiting_.pop_front();
  // `run` may call done before it returns, which clears `running_`; this copy keeps the op alive
  // meanwhile, and `self` does the same for the queue until the callback is released.
  OpPtr op = running_;
  auto self = shared_from_this();
  auto finished = std::make_shared<bool>(false);
  op->run(*op, [self, op, finished] {
    if (*finished) return;
    *finished = true;
    if (self->running_ == op) self->running_.reset();
    self->start_next();
  });
}

}  // namespace cv
