#!/usr/bin/env python3
"""Whole-process cost of matrix-report against the floor, a program that only
writes the finished transcript in 128-byte blocks and reads one block.

Two layouts. The glibc build's: the program and the floor, each built in each
linkage (static-pie and dynamic). The musl build's: the shipped musl program
beside the floor linked the same way and the floor linked static-pie against
glibc, with the peak memory while waiting and the stripped sizes too.

Every program runs with standard output in a regular file and standard input
at its end (the peak memory: an open pipe that gives the line later). Prints
one table and the goals beside it, each met or not; the exit status is 0
whatever they are.

    bench.py --program-static P --floor-static F --program-dynamic P --floor-dynamic F
    bench.py --program-musl P --floor-musl F --floor-glibc G --strip STRIP [--program-lines L]

With --floor-console (the floor that writes the transcript in the pieces the
program writes on a console), it prints a console table too: the program and
that floor with standard output a pseudo-terminal and an empty line waiting on
a pipe. With --program-lines (the musl program built once more with line
tables), it also prints where the program's instructions go, by part,
redirected and on a pseudo-terminal.
"""
import argparse
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
sys.dont_write_bytecode = True
from releasing.tables import SHIPPED_STRIP_OPTIONS  # noqa: E402

LINKAGES = ("static", "dynamic")
TRANSCRIPT_SIZE = (Path(__file__).parent.parent / "tests" / "fixtures" /
                   "transcript.txt").stat().st_size
CHANNEL_BLOCK = 128  # the program's output buffer: it writes whole blocks before it reads

# The goals, against the floors. Instruction counts are figures, with no goal.
WALL_GOAL = 1.05  # x the static floor's paired median
EXTRA_CALLS_GOAL = 4  # beyond the same linkage's floor

# The goals of the musl program.
MUSL_WALL_GOAL = 1.02  # x the musl floor's paired median
GLIBC_WALL_GOAL = 0.75  # x the glibc static floor's paired median
MUSL_CALLS_GOAL = 19
MUSL_PEAK_GOAL_KB = 44  # VmHWM while waiting for the line
PEAK_RUNS = 15  # runs measured for the peak, whose median is reported
MUSL_SIZE_GOAL = 28 * 1024  # stripped, on x86-64

# The goals of the musl program on a console, against the console floor.
CONSOLE_WALL_GOAL = 1.02  # x the console floor's paired median
# The calls the program makes beyond the floor's on a console: the type of
# standard output and the signals' mask, as redirected.
CONSOLE_EXTRA_CALLS = {"statx": 1, "rt_sigprocmask": 1}

# The allocator's entry points. memcheck cannot see them in a static program,
# whose C library keeps malloc as a local symbol; callgrind counts the calls
# made to them by name in either linkage. The static C library's own start-up
# allocates (its library search paths), the floor's as much as the program's,
# so the goal is none beyond the floor's.
ALLOCATORS = {"malloc", "calloc", "realloc", "reallocarray", "aligned_alloc", "memalign",
              "posix_memalign", "valloc", "pvalloc", "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t",
              "_ZnamRKSt9nothrow_t", "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t"}


def run_with_output_file(command):
    with tempfile.TemporaryFile() as output:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.PIPE, text=True, check=True).stderr


def run_on_terminal(command):
    """Runs the command with standard output a pseudo-terminal, drained as it
    writes, and a CR LF waiting on a pipe as its input; returns its standard
    error."""
    master, slave = os.openpty()
    drained = threading.Thread(target=drain, args=(master,), daemon=True)
    drained.start()
    reader, writer = os.pipe()
    os.write(writer, b"\r\n")
    os.close(writer)
    try:
        return subprocess.run(command, stdin=reader, stdout=slave, stderr=subprocess.PIPE,
                              text=True, check=True).stderr
    finally:
        os.close(reader)
        os.close(slave)
        drained.join(5)
        os.close(master)


def drain(master):
    try:
        while os.read(master, 4096):
            pass
    except OSError:  # the last slave side has closed
        pass


def callgrind(program, run=run_with_output_file):
    """The instructions the whole process executes, and its allocator calls."""
    with tempfile.NamedTemporaryFile() as profile:
        report = run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile.name}",
                      program])
        instructions = int(re.search(r"Collected : (\d+)", report).group(1))
        return instructions, allocator_calls(open(profile.name).read())


def allocator_calls(profile):
    """Sums the calls= counts under every cfn= that names an allocator. The
    profile names a function once, as "(id) name", and by "(id)" after."""
    names = {}
    callee = None
    total = 0
    for line in profile.splitlines():
        named = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line)
        if named:
            identifier, name = named.groups()
            if name is not None:
                names[identifier] = name.split("'")[0]
            callee = names.get(identifier) if line.startswith("cfn=") else None
        elif line.startswith("calls=") and callee in ALLOCATORS:
            total += int(line.split("=")[1].split()[0])
    return total


def system_calls(program, run=run_with_output_file):
    """The calls the whole process makes, by name, as strace -c counts them."""
    with tempfile.NamedTemporaryFile() as log:
        run(["strace", "-f", "-c", "-o", log.name, program])
        counts = {}
        for line in open(log.name).read().splitlines():
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] name
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
        return counts


@contextlib.contextmanager
def equal_paths(programs, beside):
    """Yields a copy of each program, by program, all in one temporary folder
    made in the folder `beside` (the build's, where programs may run) under
    names of one length: the system's lookup of a longer or deeper path, and
    the path's bytes on the new process's stack, cost a run microseconds and
    at times a page of their own."""
    with tempfile.TemporaryDirectory(dir=beside) as directory:
        copies = {}
        for index, program in enumerate(programs):
            copies[program] = os.path.join(directory, f"program-{index}")
            shutil.copy(program, copies[program])
        yield copies


def wall_times(programs, rounds, timer, pty=False):
    """Runs every program once per round, the order turning each round, and
    returns each one's times in seconds, round by round. The timer
    (spawn_timer.cc) spawns and waits; its own cost is a few microseconds of
    a run's few hundred. Each program runs from a copy by an equal path;
    with `pty`, on a pseudo-terminal."""
    with equal_paths(programs, os.path.dirname(timer)) as copies:
        lines = subprocess.run([timer] + (["--pty"] if pty else []) + [str(rounds)] +
                               [copies[name] for name in programs],
                               capture_output=True, text=True, check=True).stdout.splitlines()
    samples = {program: [] for program in programs}
    for line in lines:
        _, index, nanoseconds = (int(field) for field in line.split())
        samples[programs[index]].append(nanoseconds / 1e9)
    return samples


def calls_beyond(calls, mine, base):
    """The system calls `mine` makes beyond `base`'s, as "name +N, ...", or "none"."""
    extra = {name: count - calls[base].get(name, 0) for name, count in calls[mine].items()}
    return ", ".join(f"{name} {count:+d}" for name, count in sorted(extra.items()) if count) or "none"


def table_row(label, names, value, form="{:,}"):
    """Prints one row of a table: the label, then `value` of each name in `form`."""
    print(f"{label:36}" + "".join(f"{form.format(value(name)):>14}" for name in names))


def paired_ratio(mine, base):
    """The median, over rounds, of this round's time over the base's."""
    return statistics.median(m / b for m, b in zip(mine, base))


# The parts of the program, in the order the table shows them. Code is placed
# by the source file its instructions come from, so that what the compiler
# inlined counts where it was written; the C library's, which has no line
# tables, by function.
PARTS = ("start-up", "matrix", "product", "number form", "channel", "platform", "exit")
PART_OF_FILE = (
    (r"report/(main|run_sequence)\.cc$", "start-up"),
    (r"platform/relro-musl\.cc$", "start-up"),
    (r"report/source_matrix\.(cc|h)$|runtime/random_source\.h$", "matrix"),
    (r"report/off_diagonal_product\.(cc|h)$", "product"),
    (r"runtime/(number_text|leading_digits|exact_decimal)\.(cc|h)$", "number form"),
    (r"runtime/console_channel\.(cc|h)$", "channel"),
    (r"platform/", "platform"),
)
EXIT_FUNCTIONS = {"exit", "_Exit", "libc_exit_fini", "__libc_exit_fini", "__funcs_on_exit",
                  "__stdio_exit", "__stdio_exit_needed", "dummy", "dummy1",
                  "platform::ExitProcess(unsigned int)"}
SYSTEM_CALL_FUNCTIONS = {"write", "read", "fstatat", "fstat", "syscall", "ioctl", "tcgetattr", "isatty",
                         "pthread_sigmask", "sigprocmask", "sigaddset", "sigemptyset",
                         "sigaction", "__sigaction", "__libc_sigaction", "__syscall_ret",
                         "__errno_location", "__syscall_cp", "sccp", "mprotect", "poll", "nanosleep", "clock_gettime",
                         "__clock_gettime", "clock_nanosleep", "close", "memcpy", "memset"}


def part_of(file, function):
    """The part an instruction belongs to, from its source file and function."""
    if function in EXIT_FUNCTIONS:
        return "exit"
    for pattern, part in PART_OF_FILE:
        if re.search(pattern, file):
            return part
    if "ConsoleChannel" in function:  # library templates inlined into the channel
        return "channel"
    if "ShowSourceMatrix" in function:  # the separators' copy, written in the channel
        return "channel"
    if "FormatReal" in function or "Digits" in function:
        return "number form"
    if function.startswith("platform::") or function in SYSTEM_CALL_FUNCTIONS:
        return "platform"
    return "start-up"  # the C library's start, up to main


def instruction_parts(program, console):
    """Instructions by part, profiled with standard output in a file, or on a
    pseudo-terminal."""
    with tempfile.NamedTemporaryFile() as profile:
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile.name}", program]
        (run_on_terminal if console else run_with_output_file)(command)
        annotated = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100",
                                    profile.name], capture_output=True, text=True,
                                   check=True).stdout
    parts = dict.fromkeys(PARTS, 0)
    for line in annotated.split("file:function", 1)[1].splitlines():
        cost = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*?)(?: \[.*\])?$", line)
        if not cost or cost.group(2).startswith("PROGRAM TOTALS"):
            continue
        file, _, function = cost.group(2).partition(":")
        parts[part_of(file, function)] += int(cost.group(1).replace(",", ""))
    return parts


def parts_table(program_lines, program_instructions):
    redirected = instruction_parts(program_lines, console=False)
    console = instruction_parts(program_lines, console=True)
    print(f"\nwhere the instructions go (callgrind, the program built with line tables)")
    print(f"{'':36}{'redirected':>14}{'console (pty)':>14}")
    for part in PARTS:
        print(f"{part:36}{redirected[part]:>14,}{console[part]:>14,}")
    print(f"{'total':36}{sum(redirected.values()):>14,}{sum(console.values()):>14,}")
    print(f"(the shipped program, redirected: {program_instructions:,}; the copy with line tables "
          "differs only by its longer name, read at start-up)")


def peak_while_waiting(program, written, runs=PEAK_RUNS):
    """The median of `runs` runs' VmHWM, in kB: where the system puts the
    stack decides whether a run's frames reach one page further."""
    return statistics.median(peak_of_one_run(program, written) for _ in range(runs))


def peak_of_one_run(program, written):
    """VmHWM, in kB, once the program has written `written` bytes to its
    output file and sleeps in its read of a pipe that has given nothing."""
    with tempfile.TemporaryFile() as output:
        reader, writer = os.pipe()
        process = subprocess.Popen([program], stdin=reader, stdout=output)
        os.close(reader)
        try:
            deadline = time.monotonic() + 30
            while (os.fstat(output.fileno()).st_size < written
                   or open(f"/proc/{process.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "S"):
                if time.monotonic() > deadline or process.poll() is not None:
                    raise SystemExit(f"{program} did not wait for its line")
                time.sleep(0.005)
            with open(f"/proc/{process.pid}/status") as status:
                peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
        finally:
            os.write(writer, b"\r\n")
            os.close(writer)
            process.wait(30)
    return peak


def stripped_size(strip, program):
    with tempfile.TemporaryDirectory() as directory:
        copy = os.path.join(directory, "stripped")
        shutil.copy(program, copy)
        # As the release ships it: without the compiler's .comment and any .note.
        subprocess.run([strip, *SHIPPED_STRIP_OPTIONS, copy], check=True)
        return os.path.getsize(copy)


def verdict(text, met):
    return f"  {'met    ' if met else 'NOT MET'}  {text}"


def musl_table(arguments):
    """The musl program beside the musl floor and the glibc static floor."""
    rounds = arguments["rounds"]
    program, floor, glibc = (arguments[name] for name in ("program_musl", "floor_musl",
                                                           "floor_glibc"))
    everything = [program, floor, glibc]
    profiles = {name: callgrind(name) for name in everything}
    calls = {name: system_calls(name) for name in everything}
    # The program writes all but its last block before it reads; the floor
    # writes everything first.
    before_read = TRANSCRIPT_SIZE - TRANSCRIPT_SIZE % CHANNEL_BLOCK
    waiting = {program: before_read, floor: TRANSCRIPT_SIZE, glibc: TRANSCRIPT_SIZE}
    with equal_paths(everything, os.path.dirname(arguments["spawn_timer"])) as copies:
        peaks = {name: peak_while_waiting(copies[name], waiting[name]) for name in everything}
    sizes = {name: stripped_size(arguments["strip"], name) for name in everything}
    times = wall_times(everything, rounds, arguments["spawn_timer"])

    columns = ("musl program", "musl floor", "glibc floor")
    print(f"{'':36}" + "".join(f"{column:>14}" for column in columns))

    def row(label, value, form="{:,}"):
        table_row(label, everything, value, form)

    row("instructions (callgrind)", lambda name: profiles[name][0])
    row("heap allocations (callgrind)", lambda name: profiles[name][1])
    row("system calls (strace)", lambda name: sum(calls[name].values()))
    row(f"peak resident, median of {PEAK_RUNS} (kB)", lambda name: peaks[name])
    row("stripped size (bytes)", lambda name: sizes[name])
    row(f"wall time, median of {rounds} (ms)", lambda name: statistics.median(times[name]) * 1000,
        "{:.3f}")
    row("wall time / musl floor, paired", lambda name: paired_ratio(times[name], times[floor]),
        "{:.3f}")
    row("wall time / glibc floor, paired", lambda name: paired_ratio(times[name], times[glibc]),
        "{:.3f}")

    print(f"\nsystem calls beyond the musl floor's: {calls_beyond(calls, program, floor)}")

    against_musl = paired_ratio(times[program], times[floor])
    against_glibc = paired_ratio(times[program], times[glibc])
    instructions = profiles[program][0]
    program_calls = sum(calls[program].values())
    allocations = profiles[program][1] - profiles[floor][1]
    checks = [
        (f"wall {against_musl:.3f} x musl floor <= {MUSL_WALL_GOAL}", against_musl <= MUSL_WALL_GOAL),
        (f"wall {against_glibc:.3f} x glibc static floor <= {GLIBC_WALL_GOAL}",
         against_glibc <= GLIBC_WALL_GOAL),
        (f"heap allocations beyond the floor's {allocations:+d} == 0", allocations == 0),
        (f"system calls {program_calls} <= {MUSL_CALLS_GOAL}", program_calls <= MUSL_CALLS_GOAL),
        (f"peak resident while waiting {peaks[program]} kB <= {MUSL_PEAK_GOAL_KB} kB",
         peaks[program] <= MUSL_PEAK_GOAL_KB),
        (f"stripped size {sizes[program]:,} bytes <= {MUSL_SIZE_GOAL:,}",
         sizes[program] <= MUSL_SIZE_GOAL),
    ]
    if arguments["floor_console"]:
        checks += console_table(program, arguments["floor_console"], rounds,
                                arguments["spawn_timer"])
    if arguments["program_lines"]:
        parts_table(arguments["program_lines"], instructions)

    print("\ngoals (reported, not enforced):")
    for text, met in checks:
        print(verdict(text, met))
    failed = sum(not met for _, met in checks)
    print(f"{len(checks) - failed} of {len(checks)} goals met")


def console_table(program, floor, rounds, timer):
    """The musl program beside the console floor, both on a pseudo-terminal;
    returns the console's goals."""
    everything = [program, floor]
    profiles = {name: callgrind(name, run_on_terminal) for name in everything}
    calls = {name: system_calls(name, run_on_terminal) for name in everything}
    times = wall_times(everything, rounds, timer, pty=True)

    print(f"\non a console (standard output a pseudo-terminal, ENTER waiting on a pipe)")
    print(f"{'':36}{'musl program':>14}{'console floor':>14}")

    def row(label, value, form="{:,}"):
        table_row(label, everything, value, form)

    row("instructions (callgrind)", lambda name: profiles[name][0])
    row("heap allocations (callgrind)", lambda name: profiles[name][1])
    row("writes (strace)", lambda name: calls[name].get("write", 0))
    row("system calls (strace)", lambda name: sum(calls[name].values()))
    row(f"wall time, median of {rounds} (ms)", lambda name: statistics.median(times[name]) * 1000,
        "{:.3f}")
    row("wall time / console floor, paired", lambda name: paired_ratio(times[name], times[floor]),
        "{:.3f}")
    print(f"\nsystem calls beyond the console floor's: {calls_beyond(calls, program, floor)}")

    wall = paired_ratio(times[program], times[floor])
    allowed = {name: calls[floor].get(name, 0) + CONSOLE_EXTRA_CALLS.get(name, 0)
               for name in set(calls[floor]) | set(CONSOLE_EXTRA_CALLS)}
    beyond = sorted(name for name, count in calls[program].items() if count > allowed.get(name, 0))
    allocations = profiles[program][1] - profiles[floor][1]
    allowed_text = ", ".join(f"{name} +{count}" for name, count in sorted(CONSOLE_EXTRA_CALLS.items()))
    return [
        (f"console wall {wall:.3f} x console floor <= {CONSOLE_WALL_GOAL}",
         wall <= CONSOLE_WALL_GOAL),
        (f"console writes {calls[program].get('write', 0)} == the floor's "
         f"{calls[floor].get('write', 0)}",
         calls[program].get("write", 0) == calls[floor].get("write", 0)),
        (f"console system calls beyond the floor's within {allowed_text}"
         + (f" (beyond: {', '.join(beyond)})" if beyond else ""), not beyond),
        (f"console heap allocations beyond the floor's {allocations:+d} == 0", allocations == 0),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for linkage in LINKAGES:
        parser.add_argument(f"--program-{linkage}")
        parser.add_argument(f"--floor-{linkage}")
    for name in ("program-musl", "floor-musl", "floor-glibc", "floor-console", "strip",
                 "program-lines", "spawn-timer"):
        parser.add_argument(f"--{name}")
    parser.add_argument("--rounds", type=int, default=2000)
    arguments = vars(parser.parse_args())
    if arguments["program_musl"]:
        musl_table(arguments)
    else:
        linkage_table(arguments)


def linkage_table(arguments):
    """The program and the floor, each static-pie and dynamic, on glibc."""
    rounds = arguments["rounds"]
    program = {linkage: arguments[f"program_{linkage}"] for linkage in LINKAGES}
    floor = {linkage: arguments[f"floor_{linkage}"] for linkage in LINKAGES}
    everything = [program[linkage] for linkage in LINKAGES] + [floor[linkage] for linkage in LINKAGES]

    profiles = {name: callgrind(name) for name in everything}
    calls = {name: system_calls(name) for name in everything}
    times = wall_times(everything, rounds, arguments["spawn_timer"])
    static_floor = times[floor["static"]]

    header = f"{'':36}" + "".join(f"{linkage + ' program':>16} {'floor':>9} {'ratio':>7}"
                                  for linkage in LINKAGES)
    print(header)

    def row(label, value, ratio=lambda mine, base: mine / base if base else None):
        cells = ""
        for linkage in LINKAGES:
            mine, base = value(program[linkage]), value(floor[linkage])
            shown = [f"{v:.3f}" if isinstance(v, float) else f"{v}" for v in (mine, base)]
            quotient = ratio(mine, base)
            cells += f"{shown[0]:>16} {shown[1]:>9} {'-' if quotient is None else f'{quotient:.3f}':>7}"
        print(f"{label:36}{cells}")

    row("instructions (callgrind)", lambda name: profiles[name][0])
    row("heap allocations (callgrind)", lambda name: profiles[name][1],
        lambda mine, base: None)
    row("system calls (strace)", lambda name: sum(calls[name].values()),
        lambda mine, base: None)
    row(f"wall time, median of {rounds} (ms)",
        lambda name: statistics.median(times[name]) * 1000)
    print(f"{'wall time / static floor, paired':36}" + "".join(
        f"{paired_ratio(times[program[linkage]], static_floor):>16.3f} "
        f"{paired_ratio(times[floor[linkage]], static_floor):>9.3f} {'':>7}"
        for linkage in LINKAGES))

    print()
    for linkage in LINKAGES:
        mine, base = program[linkage], floor[linkage]
        print(f"{linkage}: system calls beyond the floor's: {calls_beyond(calls, mine, base)}")

    print("\ngoals (reported, not judged):")
    for linkage in LINKAGES:
        mine, base = program[linkage], floor[linkage]
        wall = paired_ratio(times[mine], static_floor)
        extra = sum(calls[mine].values()) - sum(calls[base].values())
        allocations = profiles[mine][1] - profiles[base][1]
        checks = [] if linkage != "static" else [  # the shipped program's start-up
            (f"wall {wall:.3f} x static floor <= {WALL_GOAL}", wall <= WALL_GOAL)]
        checks += [
            (f"heap allocations beyond the floor's {allocations:+d} == 0", allocations == 0),
            (f"system calls {extra:+d} <= +{EXTRA_CALLS_GOAL}", extra <= EXTRA_CALLS_GOAL),
        ]
        print(f"  {linkage}: " + "; ".join(f"{text} {'met' if met else 'NOT MET'}"
                                         for text, met in checks))


if __name__ == "__main__":
    sys.exit(main())
