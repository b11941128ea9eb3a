#!/usr/bin/env python3
"""Whole-process cost of matrix-report against the floor, a program that only
writes the finished transcript in 128-byte blocks and reads one block, both
built in each linkage (static-pie and dynamic).

Every program runs with standard output in a regular file and standard input
at its end. Prints one table and the goals beside it; the figures are
reported, never judged, and the exit status is 0 whatever they are.

    bench.py --program-static P --floor-static F --program-dynamic P --floor-dynamic F
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

LINKAGES = ("static", "dynamic")

# The goals, against the floors.
WALL_GOAL = 1.05  # x the static floor's paired median
INSTRUCTION_GOAL = 1.6  # x the same linkage's floor
EXTRA_CALLS_GOAL = 4  # beyond the same linkage's floor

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


def callgrind(program):
    """The instructions the whole process executes, and its allocator calls."""
    with tempfile.NamedTemporaryFile() as profile:
        report = run_with_output_file(["valgrind", "--tool=callgrind",
                                       f"--callgrind-out-file={profile.name}", program])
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


def system_calls(program):
    """The calls the whole process makes, by name, as strace -c counts them."""
    with tempfile.NamedTemporaryFile() as log:
        run_with_output_file(["strace", "-f", "-c", "-o", log.name, program])
        counts = {}
        for line in open(log.name).read().splitlines():
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] name
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
        return counts


def wall_times(programs, rounds):
    """Runs every program once per round, the order turning each round, and
    returns each one's times in seconds, round by round."""
    samples = {program: [] for program in programs}
    with tempfile.TemporaryFile() as output, open(os.devnull, "rb") as nothing:
        for round_number in range(rounds):
            shift = round_number % len(programs)
            for program in programs[shift:] + programs[:shift]:
                output.seek(0)
                started = time.perf_counter()
                pid = os.posix_spawn(program, [program], os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, nothing.fileno(), 0),
                                                   (os.POSIX_SPAWN_DUP2, output.fileno(), 1)])
                _, status = os.waitpid(pid, 0)
                samples[program].append(time.perf_counter() - started)
                if os.waitstatus_to_exitcode(status) != 0:
                    raise SystemExit(f"{program} failed in the timed runs")
    return samples


def paired_ratio(mine, base):
    """The median, over rounds, of this round's time over the base's."""
    return statistics.median(m / b for m, b in zip(mine, base))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for linkage in LINKAGES:
        parser.add_argument(f"--program-{linkage}", required=True)
        parser.add_argument(f"--floor-{linkage}", required=True)
    parser.add_argument("--rounds", type=int, default=400)
    arguments = vars(parser.parse_args())
    rounds = arguments["rounds"]
    program = {linkage: arguments[f"program_{linkage}"] for linkage in LINKAGES}
    floor = {linkage: arguments[f"floor_{linkage}"] for linkage in LINKAGES}
    everything = [program[linkage] for linkage in LINKAGES] + [floor[linkage] for linkage in LINKAGES]

    profiles = {name: callgrind(name) for name in everything}
    calls = {name: system_calls(name) for name in everything}
    times = wall_times(everything, rounds)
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
        extra = {name: count - calls[base].get(name, 0) for name, count in calls[mine].items()}
        listed = ", ".join(f"{name} {count:+d}" for name, count in sorted(extra.items()) if count)
        print(f"{linkage}: system calls beyond the floor's: {listed or 'none'}")

    print("\ngoals (reported, not judged):")
    for linkage in LINKAGES:
        mine, base = program[linkage], floor[linkage]
        wall = paired_ratio(times[mine], static_floor)
        instructions = profiles[mine][0] / profiles[base][0]
        extra = sum(calls[mine].values()) - sum(calls[base].values())
        allocations = profiles[mine][1] - profiles[base][1]
        checks = [] if linkage != "static" else [  # the shipped program's start-up
            (f"wall {wall:.3f} x static floor <= {WALL_GOAL}", wall <= WALL_GOAL)]
        checks += [
            (f"instructions {instructions:.3f} x floor <= {INSTRUCTION_GOAL}",
             instructions <= INSTRUCTION_GOAL),
            (f"heap allocations beyond the floor's {allocations:+d} == 0", allocations == 0),
            (f"system calls {extra:+d} <= +{EXTRA_CALLS_GOAL}", extra <= EXTRA_CALLS_GOAL),
        ]
        print(f"  {linkage}: " + "; ".join(f"{text} {'met' if met else 'NOT MET'}"
                                         for text, met in checks))


if __name__ == "__main__":
    main()
