/*
 * Runs a real engine over an EngineRoot and lets storage tests look at a disk from two sides: what
 * the engine answers over HTTP, and what the qemu tools and stat find in the files. A test calls
 * start_engine before any request, since the request helpers go through the engine pointer.
 * run_job hands the job that ok received, after its check for a 200, to wait_job for polling. The
 * qemu helpers are static, need no engine, and all go through run_tool.
 */
#pragma once
// A real engine with machines whose disks are real qcow2/raw files, for the
// configuration, drive, snapshot, clone and export calls.

#include "daemon/vm/vm_test_support.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace cvtest {

class StorageTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the root's path still stands. A test that leaves a
  // QEMU running fails here even if its own checks passed.
  void TearDown() override { EXPECT_EQ(kill_qemus_under(root.path), 0) << "a QEMU outlived its test"; }

  void start_engine() {
    engine = std::make_unique<EngineProcess>(root);
    ASSERT_TRUE(engine->wait_ready()) << engine->log();
  }

  fs::path vm_dir(const std::string& id) const { return root.data_home() / "corrivan" / "vms" / id; }
  fs::path config_file(const std::string& id) const { return vm_dir(id) / "config.json"; }
  nlohmann::json stored(const std::string& id) const {
    // With exceptions off, text that isn't JSON gives a discarded value instead of throwing, so a
    // test can check for it.
    return nlohmann::json::parse(read_text_file(config_file(id)), nullptr, false);
  }

  HttpReply call(const std::string& method, const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    // A GET goes out with no body at all, and the body argument is ignored.
    return engine->http().send(method, path, method == "GET" ? std::optional<std::string>() : body.dump());
  }
  nlohmann::json ok(const std::string& method, const std::string& path,
                    const nlohmann::json& body = nlohmann::json::object()) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, 200u) << method << " " << path << ": " << r.body;
    return r.json();
  }

  // Polls the job until it is final (a predicate with a deadline).
  nlohmann::json wait_job(const nlohmann::json& job, std::chrono::seconds deadline = 120s) {
    std::string id = job.value("id", "");
    auto end = std::chrono::steady_clock::now() + deadline;
    nlohmann::json now = job;
    while (std::chrono::steady_clock::now() < end) {
      now = engine->get("api/jobs/" + id).json();
      std::string st = now.value("state", "");
      // Any other state counts as final, a failed one or a missing one too, so the caller still
      // has to check how the job ended.
      if (st != "queued" && st != "running") return now;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " didn't finish: " << now.dump();
    return now;
  }
  nlohmann::json run_job(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    // The default {} makes a null value here, which would be sent as the text null; it is turned
    // into an empty object first.
    nlohmann::json job = ok(method, path, body.is_null() ? nlohmann::json::object() : body);
    return wait_job(job);
  }

  // A tool run without a shell (paths here hold quotes and commas); its output.
  static std::string run_tool(const std::vector<std::string>& argv, int* status = nullptr) {
    int fds[2];
    // On this early return *status is left as it was, which is why callers start it at -1.
    if (::pipe(fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams share one pipe, so error text lands in the result and there is only one
    // pipe to drain.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns the error number itself; when it isn't 0 there is no
    // child to read from or wait for.
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end has to be closed by now, or read would never see the end of the
    // output.
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The wait comes after the output is drained: a child blocked on a full pipe would never exit.
    int st = -1;
    if (rc == 0) ::waitpid(pid, &st, 0);
    if (status) *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }
  static std::string qemu_img(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"qemu-img"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  }
  static void make_qcow2(const fs::path& file, const std::string& size = "64M") {
    fs::create_directories(file.parent_path());
    qemu_img({"create", "-q", "-f", "qcow2", file.string(), size});
  }
  // 512 bytes of `value` at `offset` of the guest's view of the disk.
  static void write_guest_bytes(const fs::path& file, const std::string& fmt, std::int64_t offset, int value) {
    int status = -1;
    std::string out = run_tool({"qemu-io", "-f", fmt, "-c",
                                "write -P " + std::to_string(value) + " " + std::to_string(offset) + " 512",
                                file.string()},
                               &status);
    ASSERT_EQ(status, 0) << out;
  }
  static bool guest_bytes_are(const fs::path& file, const std::string& fmt, std::int64_t offset, int value) {
    int status = -1;
    std::string out = run_tool({"qemu-io", "-r", "-f", fmt, "-c",
                                "read -P " + std::to_string(value) + " " + std::to_string(offset) + " 512",
                                file.string()},
                               &status);
    // The exit status alone doesn't settle it: a mismatch is also looked for in the output, and a
    // short read counts as false.
    return status == 0 && out.find("Pattern verification failed") == std::string::npos &&
           out.find("read 512/512") != std::string::npos;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type. A path that
    // can't be read gives 0, from the zeroed struct.
    return st.st_mode & 07777;
  }

  // Declared before engine, so it is destroyed after it.
  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
};

// The tiny test machine with one qcow2 disk of its own.
inline nlohmann::json machine_with_disk(const std::string& name, const std::string& uuid, const fs::path& disk,
                                        const std::string& format = "qcow2") {
  nlohmann::json c = tiny_machine(name, uuid);
  c["disks"] = {{{"id", "disk-00000001"}, {"file", disk.string()}, {"format", format}, {"bus", "virtio"}}};
  return c;
}

}  // namespace cvtest
