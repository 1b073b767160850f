#pragma once
// The unbounded input queue from the main thread to one console thread. The
// queue closes when its sending end goes (or when it is stopped at quit); the
// console thread ends at its next read once it sees that.

#include <functional>
#include <memory>
#include <vector>

#include "vnc/input_event.hpp"

namespace cv {

namespace detail {
struct InputQueueState;
}

class InputSender {
 public:
  explicit InputSender(std::shared_ptr<detail::InputQueueState> state);
  InputSender(InputSender&&) noexcept;
  InputSender& operator=(InputSender&&) noexcept;
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender();  // closes the queue

  // Never waits; an event put into a closed queue is dropped.
  void push(InputEvent event) const;

 private:
  std::shared_ptr<detail::InputQueueState> state_;
};

class InputReceiver {
 public:
  explicit InputReceiver(std::shared_ptr<detail::InputQueueState> state);

  // Moves every queued event to the end of `out` without waiting; false when the
  // queue is closed (what was taken then is not to be sent).
  bool drain(std::vector<InputEvent>& out);
  bool closed() const;
  // While set, `interrupt` runs (on the closing thread, once) when the queue is
  // stopped; it wakes a thread blocked on its socket.
  void set_interrupt(std::function<void()> interrupt);

 private:
  std::shared_ptr<detail::InputQueueState> state_;
};

// Closes a queue from outside, waking its thread: used to stop consoles at quit.
class InputQueueStop {
 public:
  explicit InputQueueStop(std::shared_ptr<detail::InputQueueState> state);
  void stop();

 private:
  std::shared_ptr<detail::InputQueueState> state_;
};

struct InputQueue {
  InputSender sender;
  InputReceiver receiver;
  InputQueueStop stopper;
};
InputQueue make_input_queue();

}  // namespace cv
