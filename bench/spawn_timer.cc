// Times whole runs of programs for the benchmark: spawns each program in
// turn, round after round (the order turned each round), and prints one line
// per run: the round, the program's index among the arguments and the run's
// time in nanoseconds, from just before the spawn to just after the wait.
// Redirected, standard input is at the end of /dev/null and standard output
// a temporary file emptied before each run. With --pty, standard output is a
// pseudo-terminal, as at a console, drained after each run, and standard
// input a pipe that holds a CR LF, the ENTER a person presses. Written in C++
// rather than in the benchmark's Python, so that the driver's own cost does
// not hide the programs' difference.
//
//     spawn_timer [--pty] ROUNDS PROGRAM...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char** environ;

namespace {

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The outputs and inputs of the runs, set up once.
struct Devices {
  int input = -1;         // what the runs read
  int input_writer = -1;  // with --pty: the pipe's end the timer fills
  int output = -1;        // what the runs write to
  int terminal = -1;      // with --pty: the pseudo-terminal's master side
};

bool Redirected(Devices* devices) {
  devices->input = open("/dev/null", O_RDONLY);
  char output_name[] = "/tmp/spawn_timer.XXXXXX";
  devices->output = mkstemp(output_name);
  if (devices->input < 0 || devices->output < 0) return false;
  unlink(output_name);
  return true;
}

bool OnPseudoTerminal(Devices* devices) {
  devices->terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (devices->terminal < 0 || grantpt(devices->terminal) != 0 ||
      unlockpt(devices->terminal) != 0) {
    return false;
  }
  const char* const name = ptsname(devices->terminal);
  if (name == nullptr) return false;
  devices->output = open(name, O_RDWR | O_NOCTTY);
  int pipe_ends[2];
  if (devices->output < 0 || pipe(pipe_ends) != 0) return false;
  devices->input = pipe_ends[0];
  devices->input_writer = pipe_ends[1];
  const int flags = fcntl(devices->terminal, F_GETFL);
  return flags >= 0 && fcntl(devices->terminal, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Makes the next run's input and output ready.
bool Prepare(const Devices& devices) {
  if (devices.terminal < 0) {
    return ftruncate(devices.output, 0) == 0 && lseek(devices.output, 0, SEEK_SET) == 0;
  }
  return write(devices.input_writer, "\r\n", 2) == 2;
}

// Reads what the last run wrote to the pseudo-terminal, so that it never
// fills.
bool Drain(const Devices& devices) {
  if (devices.terminal < 0) return true;
  char bytes[4096];
  for (;;) {
    const ssize_t got = read(devices.terminal, bytes, sizeof bytes);
    if (got > 0) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool pty = argc > 1 && std::strcmp(argv[1], "--pty") == 0;
  if (pty) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_timer [--pty] ROUNDS PROGRAM...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int programs = argc - 2;
  Devices devices;
  if (!(pty ? OnPseudoTerminal(&devices) : Redirected(&devices))) {
    std::perror("spawn_timer");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devices.input, 0);
  posix_spawn_file_actions_adddup2(&actions, devices.output, 1);
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < programs; ++turn) {
      const int index = (turn + round) % programs;
      char* const program = argv[2 + index];
      if (!Prepare(devices)) return 1;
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
      if (!Drain(devices)) return 1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed in the timed runs\n", program);
        return 1;
      }
      std::printf("%d %d %lld\n", round, index, took);
    }
  }
  return 0;
}
