"""The program on processors below and at its machine's baseline, as qemu-user's
CPU models present them (machines.txt names them for each machine): a model
reports its features as the processor would, even where qemu would run the
instructions anyway.

Below the baseline the program must end before any output with one line on
standard error naming what is missing and the exit status 216; at the
baseline it runs as on any other processor. Some processors below a baseline
never reach the check: the C library's start-up, which runs first on the
machines whose check is not before it, already uses an instruction they lack
(ARMv5's BLX for armel below ARMv5, POWER8's for ppc64el, the compressed
instructions for riscv64), and they end with SIGILL there, as the docs say.
Runs only under qemu-user (the cross builds).
"""
import os
import subprocess
import sys
import unittest
from pathlib import Path

import harness as h

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from releasing import tables  # noqa: E402

MACHINE = os.environ.get("MATRIX_REPORT_MACHINE", "")
TOO_OLD = 216
# The line, as the fixture records it for SSE2 without advice: what is
# missing in SSE2's place, the advice before its line end.
LINE = (h.FIXTURES / "processor_line.txt").read_text().replace("SSE2", "{}", 1).replace("\n", "{}\n")
# What the line adds where another of the machines' programs runs instead.
ADVICE = {"armhf": "; the armel program runs on it"}


def machine_row():
    """The row of machines.txt of the machine the program was built for."""
    rows = [row for row in tables.machine_rows() if row["Uname"] == MACHINE]
    return rows[0] if rows else {}


ROW = machine_row()
# CPU models below the baseline that reach the check, each with what the line
# must name; and models at the baseline, which must run.
BELOW = [tuple(entry.split(": ", 1)) for entry in ROW.get("Processor-Below", "").split("; ") if entry]
AT = ROW.get("Processor-At", "").split()
UNDER_QEMU = any(Path(part).name.startswith("qemu-") for part in h.EMULATOR)


def run(model, stderr=subprocess.PIPE):
    """The program under the emulator with the CPU `model`: its exit status,
    standard output and standard error (where it is piped to us)."""
    done = subprocess.run(h.EMULATOR + ["-cpu", model, h.PROGRAM], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=stderr, timeout=h.TIMEOUT, check=False)
    return done.returncode, done.stdout, (done.stderr or b"").decode(errors="replace")


@unittest.skipUnless(UNDER_QEMU, "a cross build's test: its program under qemu-user's CPU models")
class ProcessorBaselineTest(unittest.TestCase):
    def test_a_processor_below_the_baseline_is_told_before_any_output(self):
        if not BELOW:
            self.skipTest(f"no CPU model below the baseline of {MACHINE} reaches the check")
        for model, missing in BELOW:
            with self.subTest(model):
                status, output, errors = run(model)
                print(f"\n  {model}: status {status}, {len(output)} bytes, {errors!r}")
                self.assertEqual(status, TOO_OLD)
                self.assertEqual(output, b"")
                self.assertEqual(errors, LINE.format(missing, ADVICE.get(ROW["Debian"], "")))

    def test_the_line_to_a_pipe_without_reader_still_ends_with_the_status(self):
        if not BELOW:
            self.skipTest(f"no CPU model below the baseline of {MACHINE} reaches the check")
        model = BELOW[0][0]
        reader, writer = os.pipe()
        os.close(reader)
        try:
            status, output, _ = run(model, stderr=writer)
        finally:
            os.close(writer)
        self.assertEqual((status, output), (TOO_OLD, b""))

    def test_a_processor_at_the_baseline_runs(self):
        for model in AT:
            with self.subTest(model):
                status, output, errors = run(model)
                self.assertEqual((status, errors), (0, ""))
                self.assertEqual(output, h.TRANSCRIPT)


if __name__ == "__main__":
    unittest.main()
