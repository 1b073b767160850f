/*
 * Carries engine events from the sending threads to one GLib main context through a shared queue
 * guarded by a mutex. send() appends an event and schedules a source; dispatch() takes one event
 * out under the lock and calls the handler with the lock released. Events sent before attach()
 * wait in the queue. The queue also counts its senders, and when none are left and it is empty,
 * on_closed runs. Dropping the receiver empties the queue and makes later sends fail.
 */
#include "engine/client/app_event.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

#include "engine/client/thread_handoff.hpp"

namespace cv {
namespace detail {

struct AppEventQueue : std::enable_shared_from_this<AppEventQueue> {
  std::mutex mutex;
  std::deque<AppEvent> events;
  int senders = 0;
  bool receiver_alive = true;
  bool attached = false;
  // True while a source is attached or still has work, so at most one source serves the queue and
  // order is kept.
  bool scheduled = false;
  bool closed_told = false;
  GMainContext* context = nullptr;
  // Touched on the main context only.
  std::function<void(AppEvent)> on_event;
  std::function<void()> on_closed;

  ~AppEventQueue() {
    // Gives back the reference taken in make_app_event_channel().
    if (context) g_main_context_unref(context);
  }

  // Call with the mutex held.
  void schedule_locked() {
    if (scheduled || !attached || !receiver_alive) return;
    scheduled = true;
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority; this puts events level with ordinary timeouts.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // Made on the sending thread, read and let go on the main context's.
    auto* self = new std::shared_ptr<AppEventQueue>(shared_from_this());
    g_source_set_callback(source, &AppEventQueue::dispatch, self, [](gpointer p) {
      handoff_acquire(p);
      delete static_cast<std::shared_ptr<AppEventQueue>*>(p);
    });
    handoff_release(self);
    g_source_attach(source, context);
    // The context holds its own reference after the attach.
    g_source_unref(source);
  }

  // One event per dispatch: a nested main loop inside a handler cannot run
  // this source again, so events keep their order.
  static gboolean dispatch(gpointer p) {
    handoff_acquire(p);
    // This copy keeps the queue alive even if the handler drops the receiver and the last sender.
    auto q = *static_cast<std::shared_ptr<AppEventQueue>*>(p);
    std::optional<AppEvent> event;
    bool tell_closed = false;
    bool more = false;
    {
      std::lock_guard lock(q->mutex);
      if (!q->receiver_alive) {
        q->scheduled = false;
        return G_SOURCE_REMOVE;
      }
      if (!q->events.empty()) {
        event.emplace(std::move(q->events.front()));
        q->events.pop_front();
        // The closing notice gets a dispatch of its own. With two events and no senders, the first
        // two calls return more = true, and the third finds the queue empty and tells on_closed.
        more = !q->events.empty() || (q->senders == 0 && !q->closed_told);
      } else if (q->senders == 0 && !q->closed_told) {
        q->closed_told = true;
        tell_closed = true;
      }
      // Cleared under the same lock as the emptiness check, so a send right after it attaches a
      // new source instead of relying on one about to be removed.
      if (!more) q->scheduled = false;
    }
    // Copies: a handler may drop the receiver while it runs.
    if (event) {
      if (auto handler = q->on_event) handler(std::move(*event));
    }
    if (tell_closed) {
      if (auto closed = q->on_closed) closed();
    }
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
};

}  // namespace detail

AppEventSender::AppEventSender(std::shared_ptr<detail::AppEventQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}
AppEventSender::AppEventSender(const AppEventSender& o) : AppEventSender(o.q_) {}
AppEventSender& AppEventSender::operator=(const AppEventSender& o) {
  if (this != &o) {
    AppEventSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}
// The count stays as it is: the moved-from sender has a null queue, and its destructor skips the
// decrement.
AppEventSender::AppEventSender(AppEventSender&& o) noexcept : q_(std::move(o.q_)) {}
AppEventSender& AppEventSender::operator=(AppEventSender&& o) noexcept {
  if (this != &o) {
    // Takes over the old channel, so its sender count drops when this local goes out of scope.
    AppEventSender old(std::move(*this));
    q_ = std::move(o.q_);
  }
  return *this;
}
AppEventSender::~AppEventSender() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  // Wakes the main context so that on_closed can run even when no event is pending.
  if (--q_->senders == 0) q_->schedule_locked();
}

bool AppEventSender::send(AppEvent event) {
  if (!q_) return false;
  std::lock_guard lock(q_->mutex);
  if (!q_->receiver_alive) return false;
  q_->events.push_back(std::move(event));
  q_->schedule_locked();
  return true;
}

AppEventReceiver::AppEventReceiver(std::shared_ptr<detail::AppEventQueue> q) : q_(std::move(q)) {}
AppEventReceiver::AppEventReceiver(AppEventReceiver&& o) noexcept : q_(std::move(o.q_)) {}
AppEventReceiver& AppEventReceiver::operator=(AppEventReceiver&& o) noexcept {
  if (this != &o) {
    AppEventReceiver old(std::move(*this));
    q_ = std::move(o.q_);
  }
  return *this;
}
AppEventReceiver::~AppEventReceiver() {
  if (!q_) return;
  // Declared outside the lock's scope so they are destroyed after it is released: what a handler
  // captured may include a sender, whose destructor takes this same mutex.
  std::function<void(AppEvent)> handler;
  std::function<void()> closed;
  std::deque<AppEvent> dropped;
  {
    std::lock_guard lock(q_->mutex);
    q_->receiver_alive = false;
    dropped.swap(q_->events);
    handler.swap(q_->on_event);
    closed.swap(q_->on_closed);
  }
}

void AppEventReceiver::attach(std::function<void(AppEvent)> on_event,
                              std::function<void()> on_closed) {
  std::lock_guard lock(q_->mutex);
  q_->on_event = std::move(on_event);
  q_->on_closed = std::move(on_closed);
  q_->attached = true;
  // Catches up on what happened before attaching, be it queued events or the last sender leaving.
  if (!q_->events.empty() || q_->senders == 0) q_->schedule_locked();
}

AppEventChannel make_app_event_channel() {
  auto q = std::make_shared<detail::AppEventQueue>();
  GMainContext* ctx = g_main_context_get_thread_default();
  q->context = g_main_context_ref(ctx ? ctx : g_main_context_default());
  return AppEventChannel{AppEventSender(q), AppEventReceiver(q)};
}

}  // namespace cv
