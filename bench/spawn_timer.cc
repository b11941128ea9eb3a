// Times whole runs of programs for the benchmark: spawns each program in
// turn, round after round (the order turned each round), with standard input
// at the end of /dev/null and standard output in a temporary file emptied
// before each run, and prints one line per run: the round, the program's
// index among the arguments and the run's time in nanoseconds, from just
// before the spawn to just after the wait. Written in C++ rather than in the
// benchmark's Python, so that the driver's own cost does not hide the
// programs' difference.
//
//     spawn_timer ROUNDS PROGRAM...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

extern char** environ;

namespace {

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_timer ROUNDS PROGRAM...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int programs = argc - 2;
  const int nothing = open("/dev/null", O_RDONLY);
  char output_name[] = "/tmp/spawn_timer.XXXXXX";
  const int output = mkstemp(output_name);
  if (nothing < 0 || output < 0) {
    std::perror("spawn_timer");
    return 1;
  }
  unlink(output_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, nothing, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < programs; ++turn) {
      const int index = (turn + round) % programs;
      char* const program = argv[2 + index];
      if (ftruncate(output, 0) != 0 || lseek(output, 0, SEEK_SET) != 0) return 1;
      char* const arguments[] = {program, nullptr};
      const long long started = Now();
      pid_t child = 0;
      if (posix_spawn(&child, program, &actions, nullptr, arguments, environ) != 0) {
        std::perror(program);
        return 1;
      }
      int status = 0;
      if (waitpid(child, &status, 0) != child) return 1;
      const long long took = Now() - started;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed in the timed runs\n", program);
        return 1;
      }
      std::printf("%d %d %lld\n", round, index, took);
    }
  }
  return 0;
}
