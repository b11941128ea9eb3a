#!/usr/bin/env python3
"""Checks that the man page and the README show the program's own texts
exactly, as the transcript's record holds them.

The header, the product line and the prompt are quoted in the page as the
program prints them, and the stop message as its record's template has it,
CCC in the code's three places and LLLLLLLL in the location's eight. Filled text may stretch an ordinary space to justify a
line, or break a line at one, so every width from 40 to 120 columns is
rendered and each text must appear on one line, byte for byte, between its
quotes or brackets. The README quotes the same texts.

    check_man_page.py PAGE README TRANSCRIPT STOP_MESSAGE
"""
import subprocess
import sys


def rendered(page, width):
    """The page as plain text at `width` columns, without overstrikes."""
    return subprocess.run(
        ["groff", "-man", "-Tascii", "-P-cbou", f"-rLL={width}n", page],
        check=True, capture_output=True, text=True).stdout


def main():
    page, readme, transcript, stop_message = sys.argv[1:5]
    with open(transcript, "rb") as file:
        lines = file.read().decode("ascii").split("\r\n")
    with open(stop_message, "rb") as file:
        lead, at, _ = file.read().decode("ascii").partition(" at ")
    wanted = [f'"{lines[0]}"', f"({lines[22]})", f'"{lines[23]}"', f'"{lead[:-3]}CCC{at}LLLLLLLL"']
    with open(readme, "rb") as file:
        shown = file.read().decode("ascii")
    failures = [f"README: {text!r} not quoted" for text in (lines[0], lines[22], lines[23])
                if f'"{text}"' not in shown]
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
