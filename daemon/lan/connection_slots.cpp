/*
 * Keeps count of connections, in total and per device, and decides whether a newcomer gets a slot
 * and who loses one for it. A slot starts unproven in admit, moves between busy and waiting, may
 * be proven once, and ends in release. The counters cover unproven slots alone, so they change
 * together with the slot map.
 */
#include "lan/connection_slots.hpp"

namespace cvd {

std::size_t ConnectionSlots::held_by(const std::string& device) const {
  const auto it = unproven_by_device_.find(device);
  return it == unproven_by_device_.end() ? 0 : it->second;
}

std::optional<ConnectionSlots::Id> ConnectionSlots::victim(const std::string* only, std::size_t holds) const {
  std::optional<Id> best;
  std::size_t best_holds = 0;
  Clock::time_point best_since{};
  for (const auto& [id, slot] : slots_) {
    if (slot.proven || slot.busy) continue;
    if (only && slot.device != *only) continue;
    const std::size_t n = held_by(slot.device);
    // Strictly more, so equal devices can't displace each other: a newcomer holding 2 can't push
    // out a device that also holds 2, but can one holding 3.
    if (!only && n <= holds) continue;
    // The device holding the most first; of its connections the one idle the longest.
    if (!best || n > best_holds || (n == best_holds && slot.waiting_since < best_since)) {
      best = id;
      best_holds = n;
      best_since = slot.waiting_since;
    }
  }
  return best;
}

ConnectionSlots::Admission ConnectionSlots::admit(Id id, const std::string& device, Clock::time_point now) {
  Admission out;
  const std::size_t holds = held_by(device);
  // With the default limits that is 256 - 64 = 192 unproven connections, however few proven ones
  // exist.
  const bool unproven_full = unproven_ >= limits_.total - limits_.kept_for_sessions;
  if (holds >= limits_.per_device) {
    out.evicted = victim(&device, 0);  // a device's own idle connection makes way
  } else if (unproven_full || slots_.size() >= limits_.total) {
    out.evicted = victim(nullptr, holds);
  }
  const bool needs_room = holds >= limits_.per_device || unproven_full || slots_.size() >= limits_.total;
  if (needs_room && !out.evicted) return out;
  // Releasing first lowers the counts the newcomer then raises, so a device at 6 goes to 5 and
  // back to 6.
  if (out.evicted) release(*out.evicted);
  slots_[id] = Slot{device, false, false, now};
  ++unproven_by_device_[device];
  ++unproven_;
  out.admitted = true;
  return out;
}

void ConnectionSlots::busy(Id id) {
  if (const auto it = slots_.find(id); it != slots_.end()) it->second.busy = true;
}

void ConnectionSlots::waiting(Id id, Clock::time_point now) {
  if (const auto it = slots_.find(id); it != slots_.end()) {
    it->second.busy = false;
    it->second.waiting_since = now;
  }
}

void ConnectionSlots::forget_unproven(const Slot& slot) {
  if (slot.proven) return;
  --unproven_;
  if (const auto it = unproven_by_device_.find(slot.device); it != unproven_by_device_.end() && --it->second == 0) {
    unproven_by_device_.erase(it);
  }
}

void ConnectionSlots::prove(Id id) {
  const auto it = slots_.find(id);
  if (it == slots_.end() || it->second.proven) return;
  // Must come before the flag is set, because a proven slot is skipped there and its counts would
  // stay raised.
  forget_unproven(it->second);
  it->second.proven = true;
}

void ConnectionSlots::release(Id id) {
  const auto it = slots_.find(id);
  if (it == slots_.end()) return;
  forget_unproven(it->second);
  slots_.erase(it);
}

}  // namespace cvd
