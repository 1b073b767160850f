#pragma once
// Announces `<label>.local` on the local network with avahi-publish (Debian package
// avahi-utils) while remote access is on, so other devices find the computer by name.

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cvd {

class MdnsAnnouncer {
 public:
  // `on_change` gets the announced name once avahi confirms it, and "" when it stops;
  // it runs on the announcer's own thread and must not wait for whoever calls stop().
  explicit MdnsAnnouncer(std::function<void(const std::string& name)> on_change);
  ~MdnsAnnouncer();

  // Starts (or restarts) announcing; does nothing when avahi-publish isn't installed.
  void announce(const std::string& label, const std::string& address);
  void stop();

 private:
  void stop_locked();

  std::function<void(const std::string&)> on_change_;
  std::mutex mu_;
  int pid_ = -1;
  int pidfd_ = -1;  // signals go through it, so a reaped pid reused by another process is never hit
  std::thread reader_;
  std::string label_, address_;
};

// The name in avahi-publish's "Established under name 'box.local'", or "".
std::string established_name(const std::string& line);

}  // namespace cvd
