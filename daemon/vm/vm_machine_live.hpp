#pragma once
// Inside a machine, shared by the files that define VmMachine's methods: the running
// QEMU's state and the kinds of summary change. Included by those files only.

#include "vm/vm_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace cvd {

using MachineClock = std::chrono::steady_clock;

// What publish() tells the event stream changed.
inline constexpr int kChangeState = 0, kChangeOther = 1, kChangeUsage = 2;

inline void send_signal(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

struct VmMachine::Live {
  explicit Live(boost::asio::any_io_executor ex) : pidfd(ex), ping_timer(ex), kill_timer(ex), start_timer(ex) {}
  int pid = -1;
  bool own_child = true;
  boost::asio::posix::stream_descriptor pidfd;
  std::shared_ptr<QmpClient> qmp;
  std::string accel;
  bool accel_fell_back = false;
  MachineClock::time_point spawned = MachineClock::now();
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> rss_mib;
  std::optional<std::uint64_t> last_ticks;
  MachineClock::time_point last_sample;
  int usage_ticks = 0;
  off_t log_start = 0;  // QEMU's own output in qemu.log begins here
  int swtpm_pidfd = -1;  // the machine's TPM emulator, when it has one
  std::vector<PlannedForward> forwards;
  std::string program;  // as started, and the settings its options come from
  std::vector<OptionOwner> owners;
  bool handshake_done = false;
  bool shutdown_seen = false;
  bool asked_stop = false;
  bool asked_pause = false;
  bool detached = false;
  int unanswered_pings = 0;
  int missed_pings = 0;
  std::optional<cv::MachineState> before_stuck;
  boost::asio::steady_timer ping_timer, kill_timer, start_timer;
  MachineReply start_reply;
  std::vector<MachineReply> stop_replies;
  std::vector<MachineReply> ended_refusals;  // actions that came after a stop
  std::function<void()> after_exit;
  std::vector<std::weak_ptr<ConsoleViewer>> viewers;
  bool monitor_pause = false;  // a "stop" typed in the monitor is on its way
  std::deque<std::vector<std::string>> typing;  // chords to type, the first one in flight
  bool typing_busy = false;
};

}  // namespace cvd
