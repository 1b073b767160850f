#pragma once
// Who may hold the HTTPS listener's connections. A connection that hasn't yet shown a
// live sign-in (a valid cookie, or a right password on it) is "unproven": each device
// (`connection_key`) holds at most a few, all of them together leave room for signed-in
// ones, and when room runs out a newcomer takes the place of an idle unproven connection
// of the device holding the most. Signed-in connections are never pushed out, so no
// device without the password can keep another out. Not thread-safe: the listener
// guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace cvd {

struct ConnectionLimits {
  std::size_t total = 256;
  std::size_t kept_for_sessions = 64;  // never taken by unproven connections
  std::size_t per_device = 6;          // as many as a browser opens to load a page
};

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  using Limits = ConnectionLimits;
  struct Admission {
    bool admitted = false;
    std::optional<Id> evicted;  // to be closed: its slot went to the newcomer
  };

  explicit ConnectionSlots(Limits limits = {}) : limits_(limits) {}

  Admission admit(Id id, const std::string& device, Clock::time_point now);
  // A sign-in is being checked on it: it isn't idle, so it isn't pushed out.
  void busy(Id id);
  // It waits for its next request (idle) since `now`.
  void waiting(Id id, Clock::time_point now);
  void prove(Id id);
  void release(Id id);

  std::size_t size() const { return slots_.size(); }
  std::size_t unproven() const { return unproven_; }

 private:
  struct Slot {
    std::string device;
    bool proven = false;
    bool busy = false;
    Clock::time_point waiting_since;
  };
  // The idle unproven connection to push out for a newcomer of a device that holds
  // `holds` unproven ones: of `only` when given, else of a device holding more.
  std::optional<Id> victim(const std::string* only, std::size_t holds) const;
  std::size_t held_by(const std::string& device) const;
  void forget_unproven(const Slot& slot);

  Limits limits_;
  std::map<Id, Slot> slots_;
  std::map<std::string, std::size_t> unproven_by_device_;
  std::size_t unproven_ = 0;
};

}  // namespace cvd
