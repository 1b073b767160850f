/*
 * Passes input events between threads through one state block that sender, receiver and stopper
 * share, with its mutex guarding every field. Closing is one-way: it happens when a sender is
 * destroyed or assigned over, or through stop(), which also runs the interrupt hook.
 */
#include "vnc/input_queue.hpp"

#include <deque>
#include <mutex>

namespace cv {
namespace detail {

struct InputQueueState {
  std::mutex mutex;
  std::deque<InputEvent> events;
  bool closed = false;
  bool stopped = false;
  std::function<void()> interrupt;

  // The hook runs under the lock, so that clearing it waits for a running one.
  void close(bool stop) {
    std::lock_guard lock(mutex);
    closed = true;
    // A sender going away only marks the queue closed. The hook belongs to stop(), and it must not
    // call back into this queue, because the mutex it runs under is not recursive.
    if (!stop) return;
    stopped = true;
    if (interrupt) interrupt();
  }
};

}  // namespace detail

InputSender::InputSender(std::shared_ptr<detail::InputQueueState> state) : state_(std::move(state)) {}
InputSender::InputSender(InputSender&&) noexcept = default;
InputSender& InputSender::operator=(InputSender&& o) noexcept {
  if (this != &o) {
    // The queue held until now is closed before its state is replaced, as the destructor would
    // have done.
    if (state_) state_->close(false);
    state_ = std::move(o.state_);
  }
  return *this;
}
InputSender::~InputSender() {
  // A moved-from sender has no state, so moving one does not close the queue.
  if (state_) state_->close(false);
}

void InputSender::push(InputEvent event) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Check and append share one lock, so no event slips in after a close.
  if (!state_->closed) state_->events.push_back(std::move(event));
}

InputReceiver::InputReceiver(std::shared_ptr<detail::InputQueueState> state) : state_(std::move(state)) {}

bool InputReceiver::drain(std::vector<InputEvent>& out) {
  std::lock_guard lock(state_->mutex);
  for (auto& e : state_->events) out.push_back(std::move(e));
  state_->events.clear();
  return !state_->closed;
}

bool InputReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void InputReceiver::set_interrupt(std::function<void()> interrupt) {
  std::lock_guard lock(state_->mutex);
  state_->interrupt = std::move(interrupt);
  // Stopped before the hook was in place: wake at once.
  if (state_->stopped && state_->interrupt) state_->interrupt();
}

InputQueueStop::InputQueueStop(std::shared_ptr<detail::InputQueueState> state) : state_(std::move(state)) {}

void InputQueueStop::stop() { state_->close(true); }

InputQueue make_input_queue() {
  auto state = std::make_shared<detail::InputQueueState>();
  return InputQueue{InputSender(state), InputReceiver(state), InputQueueStop(state)};
}

}  // namespace cv
