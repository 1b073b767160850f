#pragma once
// A program the benchmark starts as a fresh process with its own environment, and
// what it printed: one "key value" pair a line, the times in CLOCK_MONOTONIC
// nanoseconds (the same clock as now_ns here, so a time minus `spawned` is the
// time since the spawn).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace cvbench {

inline long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Run {
  long long spawned = 0;
  std::map<std::string, long long> values;
  bool ok = false;
};

// Runs `program` with this process's environment, `env_overrides` on top (an empty
// value removes the variable) and no engine named by it, and reads what it printed
// until it ended.
inline Run run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env_overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_overrides) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  env.erase("CORRIVAN_ENGINE_URL");
  env.erase("CORRIVAN_ENGINE_TOKEN");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  Run run;
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  run.spawned = now_ns();
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream lines(text);
  std::string key;
  long long value = 0;
  while (lines >> key >> value) run.values[key] = value;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

inline double since_spawn_ms(const Run& run, const char* key) {
  auto it = run.values.find(key);
  if (it == run.values.end() || it->second == 0) return -1;
  return static_cast<double>(it->second - run.spawned) / 1e6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace cvbench
