#include "events/event_hub.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "engine/version.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto kMergeWindow = std::chrono::milliseconds(100);
// The 1 s usage timer is what keeps usage to one message a second; this floor
// only stops a faster source. Below the timer's period, so it never delays a
// sample: machines sampled on one tick go out together.
constexpr auto kUsageInterval = std::chrono::milliseconds(900);
constexpr auto kJobProgressInterval = std::chrono::milliseconds(250);

std::string serialise(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}
}  // namespace

// One coalescing slot per machine or job: the newest message waits for its due time.
struct Slot {
  explicit Slot(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::optional<std::string> pending;
  Clock::time_point due{};
  Clock::time_point last_sent{};
  // Usage counts its gap from the last usage message only: a state or other
  // change must not move a machine's samples off the tick they were taken on.
  Clock::time_point last_usage{};
  bool pending_usage = false;
  bool armed = false;
};

struct EventHub::Impl {
  explicit Impl(boost::asio::io_context& io_) : io(io_) {}

  void broadcast(std::shared_ptr<const std::string> message) {
    std::vector<std::shared_ptr<EventListener>> targets;
    {
      std::lock_guard lock(mu);
      targets = listeners;
    }
    for (auto& l : targets) l->deliver(message);
  }

  // Sends now, or holds the newest message until `not_before`. Called with `mu` held.
  void schedule(const std::string& key, std::string message, bool urgent, Clock::duration min_gap,
                Clock::duration merge, bool usage = false) {
    auto& slot_ptr = slots[key];
    if (!slot_ptr) slot_ptr = std::make_shared<Slot>(io);
    auto slot = slot_ptr;
    const auto now = Clock::now();
    if (urgent) {
      slot->pending.reset();
      if (slot->armed) slot->timer.cancel();
      slot->armed = false;
      slot->last_sent = now;
      ready.push_back(std::make_shared<const std::string>(std::move(message)));
      return;
    }
    slot->pending = std::move(message);
    slot->pending_usage = usage;
    const auto due = std::max(now + merge, (usage ? slot->last_usage : slot->last_sent) + min_gap);
    if (slot->armed && slot->due <= due) return;
    slot->due = due;
    slot->armed = true;
    slot->timer.expires_at(due);
    slot->timer.async_wait([this, slot](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard order(order_mu);
      std::vector<std::shared_ptr<const std::string>> out;
      {
        std::lock_guard lock(mu);
        if (!slot->armed || slot->due > Clock::now() + std::chrono::milliseconds(1)) return;
        slot->armed = false;
        if (!slot->pending) return;
        out.swap(ready);  // queued before this one
        out.push_back(std::make_shared<const std::string>(std::move(*slot->pending)));
        slot->pending.reset();
        slot->last_sent = Clock::now();
        if (slot->pending_usage) slot->last_usage = slot->last_sent;
      }
      for (auto& m : out) broadcast(m);
    });
  }

  void flush_ready() {
    std::lock_guard order(order_mu);
    std::vector<std::shared_ptr<const std::string>> out;
    {
      std::lock_guard lock(mu);
      out.swap(ready);
    }
    for (auto& m : out) broadcast(m);
  }

  boost::asio::io_context& io;
  // Held from taking messages out until listeners have them, so that they arrive
  // in the order they were taken: a job's delayed progress never lands after the
  // final state that superseded it. Taken before `mu`, never while holding it.
  std::mutex order_mu;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<EventListener>> listeners;
  std::map<std::string, std::shared_ptr<Slot>> slots;
  std::vector<std::shared_ptr<const std::string>> ready;
  SummariesProvider machines;
  SummariesProvider jobs;
};

EventHub::EventHub(boost::asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

EventHub::~EventHub() {
  std::lock_guard lock(impl_->mu);
  for (auto& [key, slot] : impl_->slots) slot->timer.cancel();
}

void EventHub::publish_vm(const std::string& id, const json& summary, VmChange change) {
  publish_vm_text(id, serialise(summary), change);
}

void EventHub::publish_vm_text(const std::string& id, const std::string& summary, VmChange change) {
  // What serialise({"type":"vm","vm":summary}) writes: keys in order, no spaces.
  std::string message;
  message.reserve(summary.size() + 20);
  message.append(R"({"type":"vm","vm":)").append(summary).append("}");
  {
    std::lock_guard lock(impl_->mu);
    const bool urgent = change == VmChange::State;
    const auto gap = change == VmChange::Usage ? Clock::duration(kUsageInterval) : Clock::duration::zero();
    const auto merge = change == VmChange::Usage ? Clock::duration::zero() : Clock::duration(kMergeWindow);
    impl_->schedule("vm:" + id, std::move(message), urgent, gap, merge, change == VmChange::Usage);
  }
  impl_->flush_ready();
}

void EventHub::publish_vm_removed(const std::string& id) {
  std::string message = serialise({{"type", "vm-removed"}, {"id", id}});
  {
    std::lock_guard lock(impl_->mu);
    // Whatever was still waiting about this machine is stale now.
    if (auto it = impl_->slots.find("vm:" + id); it != impl_->slots.end()) {
      it->second->pending.reset();
      it->second->timer.cancel();
      impl_->slots.erase(it);
    }
    impl_->ready.push_back(std::make_shared<const std::string>(std::move(message)));
  }
  impl_->flush_ready();
}

void EventHub::publish_job(const std::string& id, const json& job, JobChange change) {
  std::string message = serialise({{"type", "job"}, {"job", job}});
  {
    std::lock_guard lock(impl_->mu);
    impl_->schedule("job:" + id, std::move(message), change == JobChange::State, kJobProgressInterval,
                    Clock::duration::zero());
  }
  impl_->flush_ready();
}

void EventHub::set_machines_provider(SummariesProvider provider) {
  std::lock_guard lock(impl_->mu);
  impl_->machines = std::move(provider);
}

void EventHub::set_jobs_provider(SummariesProvider provider) {
  std::lock_guard lock(impl_->mu);
  impl_->jobs = std::move(provider);
}

std::vector<std::string> EventHub::first_burst() const {
  SummariesProvider machines, jobs;
  {
    std::lock_guard lock(impl_->mu);
    machines = impl_->machines;
    jobs = impl_->jobs;
  }
  // Providers take their own locks; calling them outside ours keeps lock order simple.
  std::vector<std::string> out;
  out.push_back(serialise({{"type", "hello"}, {"version", cv::kVersion}}));
  if (machines) {
    for (const auto& vm : machines()) out.push_back(serialise({{"type", "vm"}, {"vm", vm}}));
  }
  if (jobs) {
    for (const auto& job : jobs()) out.push_back(serialise({{"type", "job"}, {"job", job}}));
  }
  return out;
}

void EventHub::add_listener(std::shared_ptr<EventListener> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->listeners.push_back(std::move(listener));
}

void EventHub::remove_listener(const EventListener* listener) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->listeners, [&](const auto& l) { return l.get() == listener; });
}

void EventHub::close_all(unsigned short code) {
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(impl_->mu);
    targets.swap(impl_->listeners);
  }
  for (auto& l : targets) l->close(code);
}

}  // namespace cvd
