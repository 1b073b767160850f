/*
 * Limits how many console viewers a machine has at once and keeps track of those let in. A caller
 * first reserves a place and gets an opaque token, then hands over the viewer itself; the place is
 * free again when the last copy of the token goes. The count and the viewer list are both guarded
 * by mu_.
 */
#include "vm/vm_machine_live.hpp"

#include "vm/console_bridge.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

using nlohmann::json;

namespace {

constexpr int kMaxViewers = 8;

}  // namespace

// Holds one of the machine's viewer places while it lives.
struct VmMachine::ViewerPlace {
  explicit ViewerPlace(std::weak_ptr<VmMachine> m) : machine(std::move(m)) {}
  ~ViewerPlace() {
    // The token holds the machine weakly: one that outlives it has no count left to lower.
    if (auto m = machine.lock()) {
      std::lock_guard l(m->mu_);
      --m->viewer_places_;
    }
  }
  std::weak_ptr<VmMachine> machine;
};

cv::Result<std::shared_ptr<void>, Reply> VmMachine::reserve_viewer() {
  std::lock_guard l(mu_);
  if (!state_.is_live() || !live_) return cv::make_error(Reply::error(409, "The virtual machine isn't running."));
  if (state_ == cv::MachineState::Starting) return cv::make_error(Reply::error(409, "It's still starting."));
  const json& config = *config_;
  const json& d = cv::json_object_member(config, "display");
  if (!cv::json_true(d, "vnc") || cv::json_text_or_empty(d, "device") == "none")
    return cv::make_error(Reply::error(409, "This virtual machine has no console; turn on Console in its hardware."));
  // Counted and taken under one lock, before the handshake: viewers opening together
  // cannot all pass the check first.
  if (viewer_places_ >= kMaxViewers)
    return cv::make_error(Reply::error(409, "It already has 8 viewers; close one first."));
  ++viewer_places_;
  return std::shared_ptr<void>(std::make_shared<ViewerPlace>(weak_from_this()));
}

void VmMachine::add_viewer(const std::shared_ptr<ConsoleViewer>& v) {
  std::lock_guard l(mu_);
  // The machine may have ended between the reservation and this call.
  if (!live_) {
    v->end(1000, "The virtual machine stopped.");
    return;
  }
  // Viewers are held weakly, so closed ones leave expired entries behind.
  std::erase_if(live_->viewers, [](const std::weak_ptr<ConsoleViewer>& w) { return w.expired(); });
  live_->viewers.push_back(v);
}

}  // namespace cvd
