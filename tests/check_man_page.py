#!/usr/bin/env python3
"""Checks that the man page shows the program's own texts exactly.

The header, the product line and the prompt are quoted in the page as the
program prints them. Filled text may stretch an ordinary space to justify a
line, or break a line at one, so every width from 40 to 120 columns is
rendered and each text must appear on one line, byte for byte, between its
quotes or brackets.

    check_man_page.py PAGE TRANSCRIPT
"""
import subprocess
import sys


def rendered(page, width):
    """The page as plain text at `width` columns, without overstrikes."""
    return subprocess.run(
        ["groff", "-man", "-Tascii", "-P-cbou", f"-rLL={width}n", page],
        check=True, capture_output=True, text=True).stdout


def main():
    page, transcript = sys.argv[1], sys.argv[2]
    with open(transcript, "rb") as file:
        lines = file.read().decode("ascii").split("\r\n")
    wanted = [f'"{lines[0]}"', f"({lines[22]})", f'"{lines[23]}"',
              '"Runtime error CCC at LLLLLLLL"']
    failures = []
    for width in range(40, 121):
        text = rendered(page, width)
        for quoted in wanted:
            if not any(quoted in line for line in text.splitlines()):
                failures.append(f"{width} columns: {quoted} not on one line as it stands")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
