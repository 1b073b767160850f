/*
 * Brings up the TPM emulator for a machine and starts QEMU only once the emulator's socket exists.
 * The emulator is spawned detached, then a timer built on strand_ looks for the socket file again
 * and again, with the plan, the reply and the pidfd held in one shared block between ticks. When
 * the socket appears, launch() takes over all three. If the emulator exits early or the deadline
 * passes, it is killed, its pidfd closed and the request answered with 409.
 */
#include "vm/vm_machine_live.hpp"

#include "core/detached_process.hpp"
#include "core/find_program.hpp"
#include "core/log.hpp"
#include "vm/machine_process.hpp"
#include "vm/runtime_dir.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>

namespace cvd {

namespace asio = boost::asio;
using Clock = MachineClock;

// swtpm is the server of its socket, like QEMU, so it outlives an engine too;
// --terminate ends it when QEMU lets go.
void VmMachine::start_swtpm(ArgvPlan plan, MachineReply reply) {
  // Used for failures before the wait begins; after that, reply has moved into the Wait block and
  // the poll answers instead.
  auto refuse = [&](std::string text) {
    log_warn("vm:" + id_, "start refused: " + text);
    publish(kChangeOther);
    reply(Reply::error(409, std::move(text)));
  };
  const std::optional<std::string> swtpm = find_program("swtpm");
  if (!swtpm) return refuse("A TPM needs swtpm, which isn't installed (Debian package swtpm).");
  ::mkdir((folder_ + "/tpm").c_str(), 0700);
  RuntimePaths rp = runtime();
  // Appending keeps the lines of earlier starts. With O_NOFOLLOW a symlink at this path makes the
  // open fail, which refuses the start.
  int log_fd = ::open((folder_ + "/logs/swtpm.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return refuse("Couldn't open the TPM's log file.");
  auto spawned = spawn_detached(*swtpm,
                                {"socket", "--tpm2", "--tpmstate", "dir=" + folder_ + "/tpm", "--ctrl",
                                 "type=unixio,path=" + rp.swtpm_sock(), "--log", "file=" + folder_ + "/logs/swtpm.log",
                                 "--terminate"},
                                folder_, log_fd);
  ::close(log_fd);
  if (!spawned.ok()) return refuse("swtpm didn't start: " + spawned.error() + ".");
  // Wait (every 20 ms, at most 5 s) for its socket; a probe connection could end
  // it (--terminate), so the socket file is looked for instead.
  struct Wait {
    asio::steady_timer timer;
    Clock::time_point deadline;
    int pidfd;
    ArgvPlan plan;
    MachineReply reply;
  };
  // From here the block owns the pidfd: it is either handed to launch() or closed on failure, not
  // both.
  auto w = std::make_shared<Wait>(Wait{asio::steady_timer(strand_), Clock::now() + std::chrono::seconds(5),
                                       spawned->pidfd, std::move(plan), std::move(reply)});
  auto self = shared_from_this();
  // The closure stored here captures its own shared_ptr, a cycle that would never be freed; each
  // final path must therefore set *poll to null.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [this, self, w, poll, sock = rp.swtpm_sock()] {
    // Clearing *poll destroys this closure: what follows uses copies only.
    auto finish = [](std::shared_ptr<std::function<void()>> p, std::shared_ptr<Wait> keep,
                     std::shared_ptr<VmMachine> me) {
      *p = nullptr;
      // The pair keeps the wait state and the machine alive after the closure's own captures are
      // gone.
      return std::make_pair(std::move(keep), std::move(me));
    };
    struct stat st{};
    // A plain file at that path doesn't count: only a socket lets the launch go on.
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      auto [keep, me] = finish(poll, w, self);
      return me->launch(std::move(keep->plan), std::move(keep->reply), keep->pidfd);
    }
    // Checked each tick, so an emulator that dies at once fails the start after about 20 ms, not 5
    // s.
    bool exited = pidfd_exited(w->pidfd, true, nullptr);
    if (exited || Clock::now() >= w->deadline) {
      send_signal(w->pidfd, SIGKILL);
      pidfd_exited(w->pidfd, true, nullptr);
      ::close(w->pidfd);
      auto [keep, me] = finish(poll, w, self);
      log_warn("vm:" + me->id_, "swtpm didn't open its socket");
      me->publish(kChangeOther);
      return keep->reply(Reply::error(409, "QEMU stopped as it started: the TPM emulator didn't start (see logs/swtpm.log)."));
    }
    w->timer.expires_after(std::chrono::milliseconds(20));
    // The error code is ignored, so a cancelled timer would poll once more; a cleared *poll ends
    // the chain.
    w->timer.async_wait([poll](boost::system::error_code) {
      if (*poll) (*poll)();
    });
  };
  (*poll)();
}

}  // namespace cvd
