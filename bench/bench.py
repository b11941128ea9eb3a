#!/usr/bin/env python3
"""Whole-process cost of matrix-report against the floor: a program that only
writes the finished transcript in 128-byte blocks and reads one block.

Both run with standard output in a regular file and standard input at its
end. Prints one table; the figures are reported, never judged.

    bench.py --program build/native/matrix-report --floor build/native/bench/floor
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time


def run_with_output_file(command):
    with tempfile.TemporaryFile() as output:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.PIPE, text=True, check=True).stderr


def instructions(program):
    report = run_with_output_file(["valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=/dev/null", program])
    return int(re.search(r"Collected : (\d+)", report).group(1))


def heap_allocations(program):
    report = run_with_output_file(["valgrind", "--tool=memcheck", program])
    return int(re.search(r"total heap usage: ([\d,]+) allocs", report).group(1).replace(",", ""))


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
    """Runs the programs in turn, `rounds` times each; returns medians in ms."""
    samples = {program: [] for program in programs}
    with tempfile.TemporaryFile() as output:
        for _ in range(rounds):
            for program in programs:
                output.seek(0)
                started = time.perf_counter()
                subprocess.run([program], stdin=subprocess.DEVNULL, stdout=output, check=True)
                samples[program].append(time.perf_counter() - started)
    return {program: statistics.median(times) * 1000 for program, times in samples.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--rounds", type=int, default=300)
    arguments = parser.parse_args()
    program, floor = arguments.program, arguments.floor

    calls = {name: system_calls(name) for name in (program, floor)}
    rows = [
        ("instructions (callgrind)", instructions(program), instructions(floor)),
        ("heap allocations (memcheck)", heap_allocations(program), heap_allocations(floor)),
        ("system calls (strace)", sum(calls[program].values()), sum(calls[floor].values())),
    ]
    medians = wall_times([program, floor], arguments.rounds)
    rows.append((f"wall time, median of {arguments.rounds} (ms)", medians[program], medians[floor]))

    print(f"{'':34} {'matrix-report':>14} {'floor':>10} {'ratio':>7}")
    for name, mine, base in rows:
        ratio = f"{mine / base:.3f}" if base else ("1.000" if mine == base else "-")
        shown = [f"{value:.3f}" if isinstance(value, float) else f"{value}" for value in (mine, base)]
        print(f"{name:34} {shown[0]:>14} {shown[1]:>10} {ratio:>7}")
    extra = {name: count - calls[floor].get(name, 0) for name, count in calls[program].items()}
    listed = ", ".join(f"{name} {count:+d}" for name, count in sorted(extra.items()) if count)
    print(f"system calls beyond the floor's: {listed or 'none'}")


if __name__ == "__main__":
    main()
