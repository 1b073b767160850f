#pragma once
// The console exercise: opens a live machine's console, reports its screen,
// then runs the lines an outside script appends to "{dir}/commands".

#include <memory>
#include <string>
#include <vector>

namespace cv {

struct ConsoleExerciseState {
  std::string last_status_line;  // "none" after "no console on screen"
};

void start_console_exercise(const std::string& dir, int tries);
void await_console(const std::string& dir, int count);
void console_exercise_tick(const std::string& dir, const std::shared_ptr<ConsoleExerciseState>& state,
                           std::size_t done);
// Runs the command lines from `from` on, pausing after a "shot" until its capture is made.
void run_command_lines(const std::string& dir, const std::shared_ptr<ConsoleExerciseState>& state,
                       const std::shared_ptr<const std::vector<std::string>>& lines, std::size_t from);

}  // namespace cv
