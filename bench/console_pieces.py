#!/usr/bin/env python3
"""Writes the console floor's pieces: the sizes of the writes the program
makes with standard output a pseudo-terminal, as strace sees them, one C
initializer list entry each. Fails unless they add up to the transcript.

    console_pieces.py PROGRAM TRANSCRIPT OUTPUT
"""
import os
import re
import sys
import tempfile

from bench import run_on_terminal


def console_write_sizes(program):
    """The sizes of the program's writes to standard output, in order, run on
    a pseudo-terminal with an empty line waiting on its input."""
    with tempfile.NamedTemporaryFile() as log:
        run_on_terminal(["strace", "-e", "trace=write", "-e", "signal=none", "-o", log.name,
                         program])
        lines = open(log.name).read().splitlines()
    sizes = []
    for line in lines:
        written = re.match(r"write\(1, .*, (\d+)\) += (\d+)$", line)
        if written:
            if written.group(1) != written.group(2):
                raise SystemExit(f"a console write moved less than it was given: {line}")
            sizes.append(int(written.group(1)))
    return sizes


def main():
    program, transcript, output = sys.argv[1:]
    sizes = console_write_sizes(program)
    expected = os.path.getsize(transcript)
    if sum(sizes) != expected:
        raise SystemExit(f"the program's console writes add up to {sum(sizes)} bytes, "
                         f"the transcript has {expected}")
    with open(output, "w") as pieces:
        pieces.write(",".join(str(size) for size in sizes) + "\n")


if __name__ == "__main__":
    main()
