#!/usr/bin/python3
"""What a test or a check does when it cannot run here for want of something
(root, a program, a device, a download): it says so and is counted as
skipped, in the file MATRIX_REPORT_SKIPS names where that is set (one line
each, which tools/run-tests lists under its table of steps); under CI=true
it fails instead, naming what it lacks, so that CI never passes what it did
not run.

    tools/skips.py WHAT REASON   # for a shell script: exits 0, or 1 under CI

In Python, `sys.exit(skips.skipped(WHAT, REASON))`, or the decorator
`skips.needs(present, REASON)` on a unittest test or class.
"""
import functools
import os
import sys
import unittest


def under_ci():
    return os.environ.get("CI") == "true"


def skipped(what, reason, status=0):
    """Says that `what` did not run, for `reason` ("needs root"), and
    records it; returns the exit status to end with: `status` (0, or a
    test's code for a skip), or 1 under CI."""
    if under_ci():
        print(f"{what}: FAILED: not run under CI, {reason}", file=sys.stderr, flush=True)
        return 1
    print(f"{what}: skipped: {reason}", flush=True)
    record(what, reason)
    return status


def record(what, reason):
    """Adds the skip to the file MATRIX_REPORT_SKIPS names, where it is set."""
    skips = os.environ.get("MATRIX_REPORT_SKIPS")
    if skips:
        with open(skips, "a", encoding="utf-8") as file:
            file.write(f"{what}: {reason}\n")


def needs(present, reason):
    """A unittest decorator: the test, or each test of the class, runs where
    `present` is true; elsewhere it is skipped and recorded (unittest says
    why), and under CI fails."""

    def decorate(test):
        if present:
            return test
        if isinstance(test, type):
            for name, member in list(vars(test).items()):
                if name.startswith("test") and callable(member):
                    setattr(test, name, decorate(member))
            return test

        @functools.wraps(test)
        def not_run(self, *arguments, **options):
            if under_ci():
                self.fail(f"not run under CI, {reason}")
            record(self.id(), reason)
            raise unittest.SkipTest(reason)  # which unittest reports

        return not_run

    return decorate


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: tools/skips.py WHAT REASON")
    sys.exit(skipped(sys.argv[1], sys.argv[2]))
