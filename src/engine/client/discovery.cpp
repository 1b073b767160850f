/*
 * Finds a running engine or starts one, and can stop it on exit. start_or_attach_engine() tries
 * the engine named by the environment, then the one in engine.json, then spawns the program and
 * waits until engine.json names that child and it answers. Before engine.json is acted on, folder
 * and file must be private, the URL must be loopback, and the pid must run the engine program and
 * hold the URL's listening port. stop_engine_on_exit() repeats these checks and also compares the
 * process's start time with the file's write time.
 */
#include "engine/client/discovery.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/client/utf8.hpp"
#include "engine/records/run_folder.hpp"

extern char** environ;

namespace cv {
namespace {

// Set once a spawn succeeds, before the engine has answered, and not cleared if it then fails to
// come up.
std::atomic<bool> g_started_here{false};

// Tested against the file's size and again while reading, since the file may grow in between.
constexpr std::size_t kMaxHandoffBytes = 64 * 1024;

// An empty variable counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Leaves exactly one slash at the seam: "/a//" and "/b" give "/a/b", and "/" and "b" give "/b".
// With an empty first part the result is relative.
std::string join(std::string a, std::string_view b) {
  while (a.size() > 1 && a.ends_with('/')) a.pop_back();
  if (!a.empty() && !a.ends_with('/')) a += '/';
  while (b.starts_with('/')) b.remove_prefix(1);
  a += b;
  return a;
}

// Private: a directory (not a link) owned by us that group and others cannot write.
bool is_private(const struct stat& st, mode_t type) {
  // 022 is the write bit of group and others: mode 0755 passes, 0775 leaves 020 and fails. Read
  // access for others is not refused.
  return (st.st_mode & S_IFMT) == type && st.st_uid == getuid() && (st.st_mode & 022) == 0;
}

// Creates each level in turn: "/run/a/b" makes "/run", "/run/a", then "/run/a/b". Errors are
// ignored because most levels usually exist; private_run_dir() finds out by opening the result.
void make_dirs(const std::string& path) {
  std::string prefix;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    prefix = path.substr(0, at);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
  }
}

struct HandoffFile {
  Handoff handoff;
  // The file's modification time, which stop_engine_on_exit() compares with the process's start.
  struct timespec written {};
};

// "http://" and a loopback host with a port; no user part.
bool is_loopback_http(const std::string& url) {
  if (!url.starts_with("http://")) return false;
  const std::string rest = url.substr(7);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts.
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 127 && b < 256 && c < 256 && d < 256;
}

std::optional<HandoffFile> read_handoff_file() {
  const auto dir = private_run_dir(false);
  if (!dir) return std::nullopt;
  const std::string path = join(*dir, "engine.json");
  // O_NOFOLLOW makes the open fail if engine.json is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // Checks the open descriptor rather than the path, so the file examined is the one read below
  // even if the name is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && is_private(st, S_IFREG) &&
            static_cast<std::size_t>(st.st_size) <= kMaxHandoffBytes;
  if (ok) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxHandoffBytes) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok || !is_valid_utf8(text)) return std::nullopt;
  auto read = handoff_from_text(text);
  // Unparsable text or a URL outside loopback gives the same result as no file at all.
  if (!read.ok() || !is_loopback_http(read.value().url)) return std::nullopt;
  return HandoffFile{std::move(read).value(), st.st_mtim};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat() follows links, so a link to a program counts as a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<EngineClient> answering(std::string url, std::string token, const ClientSettings& s) {
  EngineClient client(std::move(url), std::move(token), s);
  if (engine_probe(client)) return client;
  return std::nullopt;
}

// Wakes the wait for a starting engine as soon as something lands in the run directory
// (engine.json is renamed into place) or the child ends; the poll interval bounds it.
class StartWatch {
 public:
  // Either descriptor may end up as -1, for instance where the kernel lacks pidfd_open; wait()
  // then uses what is left.
  StartWatch(const std::string& dir, pid_t child)
      : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, child, 0))) {
    if (inotify_ >= 0 && ::inotify_add_watch(inotify_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
      ::close(inotify_);
      inotify_ = -1;
    }
  }
  ~StartWatch() {
    if (inotify_ >= 0) ::close(inotify_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  void wait(std::chrono::milliseconds limit) {
    // With neither descriptor, poll() gets an empty set and simply sleeps for the limit.
    pollfd fds[2];
    nfds_t n = 0;
    if (inotify_ >= 0) fds[n++] = {inotify_, POLLIN, 0};
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    ::poll(fds, n, static_cast<int>(std::max<long long>(limit.count(), 0)));
    char events[4096];
    // Drains the queued events, or the next poll() would return at once. The descriptor is
    // non-blocking, so the read fails when nothing is left and the loop ends.
    while (inotify_ >= 0 && ::read(inotify_, events, sizeof events) > 0) {
    }
  }

 private:
  int inotify_;
  int pidfd_;
};

// Collects the child's exit status whenever it ends, so it does not stay a zombie. Call it only
// when nothing else will wait for this pid.
void start_reaper(pid_t child) {
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// The port of "http://host:PORT/...".
std::optional<unsigned> url_port(const std::string& url) {
  const std::string rest = url.substr(std::string("http://").size());
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = authority.rfind(':');
  // A colon with "]" after it belongs to an IPv6 address: "[::1]" has no port, while "[::1]:8080"
  // gives 8080.
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) return std::nullopt;
  const std::string digits = authority.substr(colon + 1);
  // At most five digits, so std::stoul cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned port = static_cast<unsigned>(std::stoul(digits));
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

// "socket:[inode]" of each socket listening on `port` (TCP over IPv4 and IPv6).
std::vector<std::string> listening_sockets(unsigned port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The local address is hexadecimal "address:port": "0100007F:1F90" has port 0x1F90, which is
      // 8080. The address part is not compared.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) found.push_back("socket:[" + inode + "]");
    }
  }
  return found;
}

bool holds_any(pid_t pid, const std::vector<std::string>& sockets) {
  if (sockets.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // Fails when the process is gone or its descriptors may not be read; it then counts as holding
  // none.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    // Entries that are not links, such as "." and "..", fail here and are skipped. A target longer
    // than the buffer is cut, but still stays longer than any socket name.
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const auto& s : sockets) held |= s == target;
    if (held) break;
  }
  ::closedir(d);
  return held;
}

// The process runs the engine program. An engine whose program was replaced since (an
// upgrade) still counts: the kernel then adds " (deleted)" to the path.
bool is_engine_program(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<std::size_t>(n));
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - std::string(" (deleted)").size());
  // The kernel reports the resolved path, so the expected one must have its links resolved too. An
  // empty result means it could not be, and matches nothing.
  const std::string engine = real_path(engine_executable_path());
  return !engine.empty() && exe == engine;
}

bool names_live_engine(const Handoff& h) {
  // Signal 0 only tests that the process exists and may be signalled. Zero and negative pids are
  // ruled out first because kill() takes them as process groups.
  if (h.pid <= 0 || ::kill(h.pid, 0) != 0) return false;
  const auto port = url_port(h.url);
  // The pid may have been reused since the file was written, so it must also run the engine
  // program and own a socket listening on the URL's port.
  return port && is_engine_program(h.pid) && holds_any(h.pid, listening_sockets(*port));
}

// Start of a process, in seconds since the epoch, from /proc.
std::optional<double> process_start_time(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name stands in parentheses and may itself contain spaces or ")", so fields are
  // counted from the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // After the command: state is field 3; starttime is field 22.
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (ticks == 0) return std::nullopt;
  std::ifstream proc_stat("/proc/stat");
  unsigned long long boot = 0;
  while (std::getline(proc_stat, line)) {
    if (line.starts_with("btime ")) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  if (boot == 0) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Start ticks count from boot: boot at 1000 s and 250 ticks at 100 per second give 1002.5.
  return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
}

}  // namespace

std::optional<std::string> private_run_dir(bool create) {
  const std::string dir = run_folder_path();
  // A failure to create shows up as a failed open just below.
  if (create) make_dirs(dir);
  // O_DIRECTORY and O_NOFOLLOW refuse a plain file or a link in the folder's place; the checks
  // then apply to the opened directory itself.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && is_private(st, S_IFDIR);
  ::close(fd);
  if (!ok) return std::nullopt;
  return dir;
}

std::optional<Handoff> read_handoff() {
  auto file = read_handoff_file();
  if (!file) return std::nullopt;
  return std::move(file->handoff);
}

std::optional<Handoff> read_live_handoff() {
  auto h = read_handoff();
  if (!h || !names_live_engine(*h)) return std::nullopt;
  return h;
}

std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/usr/bin/app" gives "/usr/bin"; for "/app" the root slash is kept, as an empty string would
  // mean failure.
  path.resize(slash == 0 ? 1 : slash);
  if (!is_valid_utf8(path)) return {};
  return path;
}

// Tries the environment, then this program's own folder, then PATH. The first two are returned
// without checking that the file exists; start_or_attach_engine() does that before it spawns.
std::string engine_executable_path() {
  if (auto e = env("CORRIVAN_ENGINE")) return *e;
  const std::string dir = executable_dir();
  if (!dir.empty()) return join(dir, "corrivan-engine");
  // Never the working directory: only absolute PATH entries count.
  if (auto path = env("PATH")) {
    std::size_t start = 0;
    while (start <= path->size()) {
      const auto end = path->find(':', start);
      const std::string entry = path->substr(start, end == std::string::npos ? end : end - start);
      // Skips relative and empty entries; an empty one traditionally means the working directory.
      if (entry.starts_with('/')) {
        const std::string candidate = join(entry, "corrivan-engine");
        if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Without a slash, the bare name is reported as missing by start_or_attach_engine() rather than
  // run.
  return "corrivan-engine";
}

bool engine_started_here() { return g_started_here.load(); }

// Blocks the caller while it probes and waits. An engine that is named but does not answer is no
// error; the next way is tried.
Result<EngineClient, std::string> start_or_attach_engine(const EngineStartSettings& settings) {
  const ClientSettings& cs = settings.client;
  // 1. An engine named by the environment.
  auto url = env("CORRIVAN_ENGINE_URL");
  auto token = env("CORRIVAN_ENGINE_TOKEN");
  // Both variables are needed; one alone is ignored.
  if (url && token && is_valid_utf8(*url) && is_valid_utf8(*token)) {
    if (auto c = answering(*url, *token, cs)) return std::move(*c);
  }
  // 2. The engine named by engine.json, once it is sure to be one.
  if (auto h = read_live_handoff()) {
    if (auto c = answering(h->url, h->token, cs)) return std::move(*c);
  }
  // 3. Start the engine program.
  const std::string program = engine_executable_path();
  if (program.find('/') == std::string::npos || !is_regular_file(program))
    return make_error("Corrivan's engine is missing (" + program + "). Reinstall Corrivan.");

  const auto dir = private_run_dir(true);
  const std::string log_path = join(run_folder_path(), "engine.log");
  int out = -1, err = -1;
  if (dir) {
    // Truncates, so the log holds the latest start only. Without a private folder or a log file
    // the engine still starts, with the caller's own output descriptors.
    out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A duplicate shares the file offset, so output and errors follow each other in the log
    // instead of overwriting. Numbered 3 or above, it is not hit by the dup2 onto 1.
    if (out >= 0) err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (err < 0 && out >= 0) {
      ::close(out);
      out = -1;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  }
  // The engine inherits descriptors 0-2 only.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the engine from the caller's terminal, so a Ctrl-C or hangup
  // there does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char arg0[] = "corrivan-engine";
  char arg1[] = "--background";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  // posix_spawn() returns the error number itself; errno is not consulted.
  if (rc != 0) return make_error("Corrivan's engine didn't start: " + std::string(std::strerror(rc)) + ".");

  g_started_here.exchange(true);

  // Look at once, then whenever the run directory changes or the child ends, for as long
  // as the polls would have waited.
  using Clock = std::chrono::steady_clock;
  // For example, 50 polls of 100 ms allow five seconds in total.
  const auto deadline = Clock::now() + settings.polls * settings.poll_interval;
  // Set up before the first look: an engine.json written earlier is found by that look, and one
  // written later wakes the wait.
  StartWatch watch(run_folder_path(), child);
  for (;;) {
    // Asks for this very child, so a file left by another engine is not taken for the new one.
    if (auto h = read_live_handoff(); h && h->pid == child) {
      if (auto c = answering(h->url, h->token, cs)) {
        start_reaper(child);
        return std::move(*c);
      }
    }
    int status = 0;
    // This call has already collected the child, so no reaper is started on this path.
    if (::waitpid(child, &status, WNOHANG) == child) {
      return make_error("Corrivan's engine stopped as it started. Its log is in " + log_path + ".");
    }
    const auto now = Clock::now();
    // Tested after looking, so there is at least one look even with zero polls.
    if (now >= deadline) break;
    watch.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(settings.poll_interval, deadline - now)));
  }
  // The child is not killed on timeout and may still come up, so its exit has to be collected
  // later.
  start_reaper(child);
  return make_error(std::string("Corrivan's engine didn't start."));
}

void stop_engine_on_exit() {
  // Reads the file with its timestamp, which read_handoff() drops.
  auto file = read_handoff_file();
  if (!file) return;
  const pid_t pid = file->handoff.pid;
  // A pid alone does not tell: it must still be the engine that serves the file's URL,
  // and must have started before engine.json was written.
  if (!names_live_engine(file->handoff)) return;
  const auto started = process_start_time(pid);
  // With a file written at 1000.5, a start at 1001.2 is accepted and one at 1001.6 is not: that
  // process is too young to have written it.
  const double written = static_cast<double>(file->written.tv_sec) + file->written.tv_nsec / 1e9;
  // Start times count in clock ticks; allow one second.
  if (!started || *started > written + 1.0) return;
  ::kill(pid, SIGTERM);
}

}  // namespace cv
