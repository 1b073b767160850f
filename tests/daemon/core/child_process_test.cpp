// The helper programs' layer: a child ends with the process that started it, and
// what it says, how it exits and why it couldn't start come back.

#include <gtest/gtest.h>

#include "daemon/engine_fixture.hpp"
#include "core/child_process.hpp"

#include <sys/prctl.h>

namespace {

using namespace cvtest;

TEST(ChildProcess, AHelperDiesWithTheEngineThatStartedIt) {
  // This process adopts what its children leave behind, so it sees how the helper ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    // The engine's part: a job on a thread of its own runs a helper that outlasts it.
    ::close(report[0]);
    std::thread job([&] {
      cvd::ChildWatch watch([&](int pid) {
        if (pid > 0) (void)!::write(report[1], &pid, sizeof pid);
      });
      cvd::run_child({"/bin/sleep", "600"});
    });
    job.join();
    ::_exit(0);
  }
  ::close(report[1]);
  int helper = 0;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report[0]);

  ::kill(engine, SIGKILL);  // as the OOM killer would
  ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(helper, &status, WNOHANG) == helper; }, 30s);
  if (!ended) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the helper kept running after its engine died";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcess, OutputExitAndStartFailures) {
  std::vector<int> reported;
  cvd::ChildWatch watch([&](int pid) { reported.push_back(pid); });
  const auto r = cvd::run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_EQ(reported.size(), 2u);  // its pid, then 0 once it ended
  EXPECT_GT(reported[0], 0);
  EXPECT_EQ(reported[1], 0);

  const auto missing = cvd::run_child({"/nonexistent/qemu-img", "info"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "No such file or directory");
  EXPECT_EQ(reported.size(), 2u);  // nothing ran
}

}  // namespace
