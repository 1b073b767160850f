// Booting under UEFI, as a user meets it: from Start to the first frame of the guest's
// boot menu, seen on the VNC display. The machine is what the wizard makes from
// "Install from an ISO" (OVMF, q35, 2 vCPUs, 4 GiB, a 32 GiB disk, the CD; TCG here)
// and the CD a small GRUB menu made for the benchmark (blue, so that a frame showing it
// is known by its colour). Each round boots, one after another in a rotating order:
//  - the engine's machine: POST start, then the console through api/vms/{id}/vnc;
//  - bare QEMU with the same settings typed by hand (-machine q35 -accel tcg -smp 2
//    -m 4096, OVMF's code and a copy of its variables as pflash, -cdrom), its VNC
//    socket read directly;
//  - bare QEMU with the engine's own command line (from the machine's preview), in a
//    folder of its own, read directly: what the engine's hardware costs, apart from
//    the engine.
// The sides take turns rather than boot together: three machines sharing the processors
// would each take whatever share the scheduler gave it, and the one that reached its
// menu first would spin there (GRUB waits for a key by polling) at the others' cost.
// Each machine stops as soon as it has shown the menu. Each bare QEMU runs in a session
// of its own, as the engine's does, so that the kernel's autogroup scheduling weighs
// them alike. Beside the wall time each side's QEMU processor time to the menu is taken,
// and the engine's own over its turn.
// Counters: the means in seconds and the ratios (goal: engine ≤ 1.1 × bare by hand), and
// the ratios without round 1.
// Needs grub-mkrescue (bench/setup.sh). Pin with taskset to compare on fewer, quieter
// processors; every QEMU inherits the benchmark's processors.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "../tests/daemon/engine_fixture.hpp"
#include "guest_menu.hpp"
#include "reference_servers.hpp"
#include "vm/runtime_dir.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(240);

// ---- RFB: just enough to follow the screen -------------------------------------------

// Bytes from a VNC server, whatever carries them.
struct ByteStream {
  std::function<bool(std::string&)> read;  // appends what arrived; false at the end
  std::function<void(const std::string&)> write;
};

class Screen {
 public:
  explicit Screen(ByteStream s) : s_(std::move(s)) {}

  // Follows the screen until a frame shows the menu's blue (true) or the stream ends.
  bool until_menu(const Clock::time_point& end) {
    std::string version = take(12);
    if (version.size() != 12) return false;
    s_.write("RFB 003.008\n");
    const int types = u8();
    if (types <= 0) return false;
    take(static_cast<std::size_t>(types));
    s_.write(std::string(1, '\x01'));  // None
    if (u32() != 0) return false;
    s_.write(std::string(1, '\x01'));  // shared
    width_ = u16();
    height_ = u16();
    take(16);
    take(u32());
    // 32 bits per pixel, little endian, red at bit 16, green at 8, blue at 0.
    std::string fmt = {0, 0, 0, 0, 32, 24, 0, 1, 0, static_cast<char>(255), 0, static_cast<char>(255), 0,
                       static_cast<char>(255), 16, 8, 0, 0, 0, 0};
    s_.write(fmt);
    std::string enc = {2, 0, 0, 2, 0, 0, 0, 0};  // raw, DesktopSize (-223)
    enc += std::string{static_cast<char>(0xff), static_cast<char>(0xff), static_cast<char>(0xff),
                       static_cast<char>(0x21)};
    s_.write(enc);
    fb_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    request(false);
    while (Clock::now() < end && !failed_) {
      const int type = u8();
      if (type == 0) {
        take(1);
        const int rects = u16();
        bool resized = false;
        for (int i = 0; i < rects && !failed_; ++i) {
          const int x = u16(), y = u16(), w = u16(), h = u16();
          const std::int32_t encoding = static_cast<std::int32_t>(u32());
          if (encoding == 0) {
            for (int row = 0; row < h && !failed_; ++row) {
              std::string line = take(static_cast<std::size_t>(w) * 4);
              if (y + row < height_ && x + w <= width_)
                std::memcpy(&fb_[(static_cast<std::size_t>(y + row) * width_ + x) * 4], line.data(), line.size());
            }
          } else if (encoding == -223) {
            width_ = w;
            height_ = h;
            fb_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
            resized = true;
          } else {
            return false;
          }
        }
        ++updates_;
        if (mostly_blue()) return true;
        request(!resized);
      } else if (type == 1) {
        take(3);
        take(static_cast<std::size_t>(u16()) * 6);
      } else if (type == 2) {
      } else if (type == 3) {
        take(3);
        take(u32());
      } else {
        return false;
      }
    }
    return false;
  }

  void request(bool incremental) {
    if (failed_) return;
    std::string m = {3, static_cast<char>(incremental ? 1 : 0), 0, 0, 0, 0};
    m += static_cast<char>(width_ >> 8);
    m += static_cast<char>(width_ & 0xff);
    m += static_cast<char>(height_ >> 8);
    m += static_cast<char>(height_ & 0xff);
    s_.write(m);
  }
  // What the screen showed last, for a side that never saw the menu.
  std::string describe() const {
    return std::to_string(width_) + "x" + std::to_string(height_) + ", " + std::to_string(updates_) +
           " updates, blue share " + std::to_string(blue_share());
  }

 private:
  // The menu: at least a quarter of the sampled pixels a saturated blue (the firmware's
  // screens have none; the menu fills less of a screen larger than its text mode).
  bool mostly_blue() const { return blue_share() >= 0.25; }
  double blue_share() const {
    std::size_t blue = 0, seen = 0;
    for (std::size_t i = 0; i + 4 <= fb_.size(); i += 4 * 61) {
      const unsigned char b = static_cast<unsigned char>(fb_[i]), g = static_cast<unsigned char>(fb_[i + 1]),
                          r = static_cast<unsigned char>(fb_[i + 2]);
      ++seen;
      if (b > 100 && r < 60 && g < 60) ++blue;
    }
    return seen > 0 ? static_cast<double>(blue) / static_cast<double>(seen) : 0;
  }
  std::string take(std::size_t n) {
    while (buf_.size() - at_ < n) {
      if (at_ > 0) {
        buf_.erase(0, at_);
        at_ = 0;
      }
      if (!s_.read(buf_)) {
        failed_ = true;
        return {};
      }
    }
    std::string out = buf_.substr(at_, n);
    at_ += n;
    return out;
  }
  unsigned u8() {
    std::string b = take(1);
    return b.empty() ? 0 : static_cast<unsigned char>(b[0]);
  }
  unsigned u16() {
    std::string b = take(2);
    return b.size() < 2 ? 0 : (static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]);
  }
  std::uint32_t u32() {
    std::string b = take(4);
    std::uint32_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }

  ByteStream s_;
  std::string buf_;
  std::size_t at_ = 0;
  bool failed_ = false;
  int updates_ = 0;
  int width_ = 0, height_ = 0;
  std::string fb_;
};

// A unix socket, connected by retrying every 20 ms while QEMU makes it; given up when
// QEMU `pid` ends first.
int connect_unix(const std::string& path, pid_t pid, const Clock::time_point& end) {
  auto alive = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  while (Clock::now() < end && alive()) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// One side's round: seconds from Start to the menu (negative on a failure) and its QEMU's
// processor seconds by then.
struct SideRun {
  double seconds = -1, qemu_cpu = 0;
};

bool menu_on_unix_socket(const std::string& path, pid_t pid, const Clock::time_point& end) {
  const int fd = connect_unix(path, pid, end);
  if (fd < 0) return false;
  Screen screen({[fd, end](std::string& out) {
                   // Nothing comes while the screen stays as it is: wait no longer than the deadline.
                   const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                   pollfd p{fd, POLLIN, 0};
                   if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
                   char buf[65536];
                   const ssize_t n = ::read(fd, buf, sizeof buf);
                   if (n <= 0) return false;
                   out.append(buf, static_cast<std::size_t>(n));
                   return true;
                 },
                 [fd](const std::string& m) {
                   if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) < 0) return;
                 }});
  const bool ok = screen.until_menu(end);
  if (!ok) std::fprintf(stderr, "%s: no menu; last frame %s\n", path.c_str(), screen.describe().c_str());
  ::close(fd);
  return ok;
}

// ---- the three sides -------------------------------------------------------------------

struct World {
  World() {
    iso = cvbench::make_menu_iso(root.path / "menu");
    if (iso.empty()) {
      why = "grub-mkrescue failed (bench/setup.sh installs it)";
      return;
    }
    engine = std::make_unique<EngineProcess>(root);
    if (!engine->wait_ready(60s)) {
      why = "the engine didn't start";
      return;
    }
    const json req = {{"template", "installer-iso"},
                      {"name", "Boot bench"},
                      {"values", {{"iso", iso.string()}, {"uefi", true}, {"disk_bus", "virtio"}}},
                      {"memory_mib", 4096},
                      {"vcpus", 2},
                      {"disk_gib", 32}};
    const json job = engine->post("api/vms", req.dump()).json();
    const auto done = wait_job_finished(*engine, job.value("id", ""), 120s);
    if (!done || done->value("state", "") != "done") {
      why = "the machine wasn't made: " + (done ? done->dump() : job.dump());
      return;
    }
    id = (*done)["result"].value("id", "");
    folder = root.data_home() / "corrivan" / "vms" / id;
    // The engine's own command line, with its folders moved to ones of the bare side's.
    const json cfg = engine->get("api/vms/" + id).json()["config"];
    const json preview = engine->post("api/vms/" + id + "/preview", cfg.dump()).json();
    if (!preview.contains("args")) {
      why = "no preview: " + preview.dump();
      return;
    }
    const std::string run = cvd::runtime_paths(cvd::resolve_engine_paths(root.run_dir()), id).dir,
                      bare_folder = (root.path / "same").string(), bare_run = (root.path / "same-run").string();
    fs::create_directories(root.path / "same" / "logs");
    fs::create_directories(root.path / "same-run");
    same_args.push_back(preview.value("program", ""));
    for (const auto& a : preview["args"]) {
      std::string s = a.get<std::string>();
      for (const auto& [from, to] : {std::pair{folder.string(), bare_folder}, std::pair{run, bare_run}})
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
          s.replace(at, from.size(), to);
      same_args.push_back(s);
    }
    run_quietly({"qemu-img", "create", "-q", "-f", "qcow2", bare_folder + "/disk0.qcow2", "32G"});
    fs::copy_file("/usr/share/OVMF/OVMF_VARS_4M.fd", bare_folder + "/nvram.fd");
    same_vnc = bare_run + "/vnc.sock";
    // By hand: the settings a user would type.
    const fs::path hand = root.path / "hand";
    fs::create_directories(hand);
    fs::copy_file("/usr/share/OVMF/OVMF_VARS_4M.fd", hand / "vars.fd");
    hand_vnc = (hand / "vnc.sock").string();
    hand_args = {"qemu-system-x86_64",
                 "-machine", "q35", "-accel", "tcg", "-smp", "2", "-m", "4096",
                 "-drive", "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd",
                 "-drive", "if=pflash,format=raw,file=" + (hand / "vars.fd").string(),
                 "-cdrom", iso.string(),
                 "-display", "none", "-vnc", "unix:" + hand_vnc};
    ready = true;
  }
  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
  fs::path iso, folder;
  std::string id, why, hand_vnc, same_vnc;
  std::vector<std::string> hand_args, same_args;
  bool ready = false;
};

// Start to the menu through the engine; the machine is stopped once the menu shows.
SideRun engine_side(World& w, EngineProcess& engine) {
  SideRun run;
  const auto t0 = Clock::now();
  const auto end = t0 + kDeadline;
  const auto r = engine.post("api/vms/" + w.id + "/actions/start", "{}");
  if (r.json().value("state", "") != "running") {
    std::fprintf(stderr, "engine side: start said %s\n", r.body.c_str());
    return run;
  }
  const auto pid = cvd::read_pid_file(cvd::runtime_paths(cvd::resolve_engine_paths(w.root.run_dir()), w.id));
  auto ws = engine.open_websocket("api/vms/" + w.id + "/vnc", std::nullopt, std::string("binary"));
  if (ws->refused_status) {
    std::fprintf(stderr, "engine side: console refused: %u %s\n", ws->refused_status, ws->refused_body.c_str());
    return run;
  }
  Screen screen({[&](std::string& out) {
                   auto m = ws->read_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
                   if (!m) {
                     std::fprintf(stderr, "engine side: the console ended: %s%s\n", ws->last_error.message().c_str(),
                                  ws->timed_out ? " (timed out)" : "");
                     return false;
                   }
                   out += *m;
                   return true;
                 },
                 [&](const std::string& m) { ws->write_binary(m); }});
  const bool shown = screen.until_menu(end);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (pid) run.qemu_cpu = bench::cpu_seconds(*pid);
  engine.post("api/vms/" + w.id + "/actions/stop", "{}");
  if (!shown) {
    std::fprintf(stderr, "engine side: no menu; last frame %s\n", screen.describe().c_str());
    return run;
  }
  run.seconds = seconds;
  return run;
}

SideRun bare_side(const std::vector<std::string>& args, const std::string& vnc, const fs::path& log) {
  SideRun run;
  ::unlink(vnc.c_str());
  const auto t0 = Clock::now();
  // A session of its own, as the engine gives its QEMU: the scheduler then gives each
  // QEMU the same share (autogroup), whoever started it.
  bench::Child q(bench::spawn(args, log, true));  // stopped when it goes
  if (q.pid() <= 0 || !menu_on_unix_socket(vnc, q.pid(), t0 + kDeadline)) return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.qemu_cpu = bench::cpu_seconds(q.pid());
  return run;
}

void BM_BootToMenu(benchmark::State& state) {
  World w;
  if (!w.ready) return state.SkipWithError(w.why.c_str());
  EngineProcess& engine = *w.engine;
  // The first boot on this computer reads QEMU, the firmware and the disc from the disk,
  // whichever side boots it: one unmeasured boot by hand first, so that round 1 shows only
  // what a machine's own first start costs. (A machine's first boot also sets up its new
  // UEFI variable store, with the engine or without: about 1.5 s of processor time more.)
  const SideRun warm_up = bare_side(w.hand_args, w.hand_vnc, w.root.path / "warm-up.log");
  if (warm_up.seconds < 0) return state.SkipWithError("the warm-up boot didn't reach the menu");
  std::fprintf(stderr, "warm-up, by hand with new variables: %.2f s (%.2f s of processor)\n", warm_up.seconds,
               warm_up.qemu_cpu);
  std::vector<SideRun> engine_runs, hand_runs, same_runs;
  std::vector<double> engine_own_cpu;
  int round = 0;
  for (auto _ : state) {
    SideRun e, h, s;
    double own = 0;
    // A side that fails reads as negative; a broken stream must not end the program.
    auto guarded = [](SideRun& into, const std::function<SideRun()>& side) {
      return [&into, side] {
        try {
          into = side();
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "%s\n", ex.what());
          into = {};
        }
      };
    };
    std::vector<std::function<void()>> sides = {
        guarded(e,
                [&] {
                  const double cpu0 = bench::cpu_seconds(engine.pid());
                  SideRun run = engine_side(w, engine);
                  own = bench::cpu_seconds(engine.pid()) - cpu0;
                  // Stopped before the next side boots.
                  wait_until([&] { return engine.get("api/vms/" + w.id).json()["vm"].value("state", "") == "stopped"; },
                             30s);
                  return run;
                }),
        guarded(h, [&] { return bare_side(w.hand_args, w.hand_vnc, w.root.path / "hand.log"); }),
        guarded(s, [&] { return bare_side(w.same_args, w.same_vnc, w.root.path / "same.log"); })};
    std::rotate(sides.begin(), sides.begin() + round % 3, sides.end());
    ++round;
    for (auto& side : sides) side();
    if (e.seconds < 0 || h.seconds < 0 || s.seconds < 0) {
      std::fprintf(stderr, "round %d: engine %.1f, by hand %.1f, same command %.1f\n", round, e.seconds, h.seconds,
                   s.seconds);
      return state.SkipWithError("a side didn't reach the menu");
    }
    engine_runs.push_back(e);
    hand_runs.push_back(h);
    same_runs.push_back(s);
    engine_own_cpu.push_back(own);
    state.SetIterationTime(e.seconds);
  }
  // `from` 1 leaves round 1 out: its machines boot their new variable stores, and the
  // machine booting first after the warm-up boots slower whichever side it is.
  auto mean = [](const std::vector<SideRun>& v, double SideRun::*field, std::size_t from = 0) {
    double sum = 0;
    for (std::size_t i = from; i < v.size(); ++i) sum += v[i].*field;
    return v.size() > from ? sum / static_cast<double>(v.size() - from) : 0;
  };
  double own = 0;
  for (double c : engine_own_cpu) own += c;
  own = engine_own_cpu.empty() ? 0 : own / static_cast<double>(engine_own_cpu.size());
  const double e = mean(engine_runs, &SideRun::seconds), h = mean(hand_runs, &SideRun::seconds),
               s = mean(same_runs, &SideRun::seconds);
  const double ec = mean(engine_runs, &SideRun::qemu_cpu), hc = mean(hand_runs, &SideRun::qemu_cpu),
               sc = mean(same_runs, &SideRun::qemu_cpu);
  state.counters["engine_s"] = e;
  state.counters["bare_by_hand_s"] = h;
  state.counters["bare_same_command_s"] = s;
  state.counters["ratio_by_hand"] = e / h;
  state.counters["ratio_same_command"] = e / s;
  state.counters["ratio_by_hand_after_round_1"] =
      mean(engine_runs, &SideRun::seconds, 1) / mean(hand_runs, &SideRun::seconds, 1);
  state.counters["ratio_same_command_after_round_1"] =
      mean(engine_runs, &SideRun::seconds, 1) / mean(same_runs, &SideRun::seconds, 1);
  state.counters["engine_qemu_cpu_s"] = ec;
  state.counters["by_hand_qemu_cpu_s"] = hc;
  state.counters["same_command_qemu_cpu_s"] = sc;
  state.counters["engine_own_cpu_s"] = own;
  state.counters["cpu_ratio_by_hand"] = (ec + own) / hc;
  state.counters["cpu_ratio_same_command"] = (ec + own) / sc;
  for (std::size_t i = 0; i < engine_runs.size(); ++i)
    std::fprintf(stderr,
                 "round %zu: engine %.2f s (QEMU %.2f s of processor, engine %.2f s), by hand %.2f s (%.2f s), "
                 "same command %.2f s (%.2f s)\n",
                 i + 1, engine_runs[i].seconds, engine_runs[i].qemu_cpu, engine_own_cpu[i], hand_runs[i].seconds,
                 hand_runs[i].qemu_cpu, same_runs[i].seconds, same_runs[i].qemu_cpu);
}
BENCHMARK(BM_BootToMenu)->Iterations(6)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
