#pragma once
// A main-thread signal: slots run in the order they were connected, each while its
// connection lives. A slot may connect or disconnect slots (its own too) while it
// runs: a slot cut during an emission is not called after that, one connected during
// it waits for the next emission.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cv {

namespace signal_detail {
struct SlotLife {
  bool connected = true;
};
}  // namespace signal_detail

// Cuts its slot when destroyed: keep it in the object the slot reaches.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::weak_ptr<signal_detail::SlotLife> life) : life_(std::move(life)) {}
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      disconnect();
      life_ = std::move(other.life_);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { disconnect(); }

  void disconnect() {
    if (auto life = life_.lock()) life->connected = false;
    life_.reset();
  }
  bool connected() const {
    auto life = life_.lock();
    return life && life->connected;
  }

 private:
  std::weak_ptr<signal_detail::SlotLife> life_;
};

template <typename... Args>
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Connection connect(std::function<void(Args...)> slot) {
    auto entry = std::make_shared<Slot>();
    entry->call = std::move(slot);
    slots_.push_back(entry);
    return Connection(std::weak_ptr<signal_detail::SlotLife>(entry));
  }

  void emit(Args... args) {
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& slot) { return !slot->connected; });
    const std::vector<std::shared_ptr<Slot>> now = slots_;  // a slot may connect others
    for (const auto& slot : now)
      if (slot->connected) slot->call(args...);
  }

  bool empty() const {
    for (const auto& slot : slots_)
      if (slot->connected) return false;
    return true;
  }

 private:
  struct Slot : signal_detail::SlotLife {
    std::function<void(Args...)> call;
  };
  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace cv
