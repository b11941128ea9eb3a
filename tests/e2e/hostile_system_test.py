"""The program against a system that misbehaves: terminals that hang up in
every mode and at every moment of the wait, files of a FUSE file system of
the tests' own that say "not yet" or "interrupted" forever, fail, or move a
byte at a time, and system calls that a seccomp filter refuses.

Every row runs the built program and measures its exit status, the bytes that
reached its standard output and the processor time it used; the table is
printed. A run that must wait is stopped after WAIT_SECONDS: it must still be
running then. A run of a second or more may not cost more than CPU_BOUND of a
core (a spinning wait costs half of one or more), nor wake up more than
WAKE_UP_BOUND times a second (a wait that does not back off), natively. No run
may end by a signal.
"""
import contextlib
import dataclasses
import os
import platform
import pty
import resource
import signal
import subprocess
import tempfile
import termios
import time
import unittest
from pathlib import Path

import harness as h

STUBBORN_FS = os.environ.get("MATRIX_REPORT_STUBBORN_FS")
REFUSING_LAUNCHER = os.environ.get("MATRIX_REPORT_REFUSING_LAUNCHER")
WAIT_SECONDS = 3.0
CPU_BOUND = 0.1  # of a core, for a run that waits: far above a paced wait, far below a spin
# Wake-ups a second of a run that waits: a back-off that grows to tens of
# milliseconds wakes the program up to about 70 times a second (three times a
# try where each call blocks on a file system of the tests'), one that stays
# at a millisecond a thousand times or more.
WAKE_UP_BOUND = 150
STILL_WAITING = "still waiting"  # the expected outcome of a run that is stopped
# Under Wine the program sees a terminal through Wine's console, which makes
# of a hang-up an end of input or a failure of its own choosing before the
# program sees it: the row takes Wine's answer, shown in the message where it
# is a failure, but never a signal.
WINE_CHOOSES = "Wine chooses"
HANG_UP_CODE = 31  # the code of EIO, as a terminal that has hung up answers

BEFORE, IN_READ, IN_POLL = "before the start", "blocked in read", "waiting in poll"
# The system-call numbers /proc/PID/syscall shows while the program waits.
SYSCALLS = {"x86_64": {IN_READ: {0}, IN_POLL: {7, 271}},
            "aarch64": {IN_READ: {63}, IN_POLL: {73}}}.get(platform.machine())


@dataclasses.dataclass
class Row:
    """One run of the program: how it is set up and what must come of it."""

    name: str
    setups: list  # applied in turn to the session
    status: object  # an exit status, or STILL_WAITING
    written: bytes = b""  # what must have reached standard output
    message: bool = False  # a stop message, with the status's code, follows it
    waits: bool = False  # still running when its line was about to complete
    wine_status: object = None  # under Wine, where it differs: WINE_CHOOSES or a status


def combined(*setups):
    """One set-up that applies `setups` in turn."""

    def setup(session):
        for each in setups:
            each(session)
    return setup


def stopped_after(seconds):
    """Stops the program after `seconds`, noting whether it still ran."""

    def setup(session):
        def stop(pid):
            time.sleep(seconds)
            session.waited = h.still_running(pid)
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

        session.beside(stop)

    return setup


# Terminals that hang up.

def in_syscall(pid, moment):
    """Whether the program is blocked in the call of `moment`."""
    with contextlib.suppress(OSError):
        first = Path(f"/proc/{pid}/syscall").read_text().split()[0]
        return first.isdigit() and int(first) in SYSCALLS[moment]
    return False


def wait_for_moment(session, pid, moment):
    """Waits until the program has written what comes before its read and is
    blocked where `moment` says; where that cannot be seen (Wine, another
    machine), for a second."""
    deadline = time.monotonic() + h.TIMEOUT
    while session.written_so_far() < h.WRITTEN_BEFORE_READ and time.monotonic() < deadline:
        time.sleep(0.01)
    if h.EMULATOR or SYSCALLS is None:
        time.sleep(1.0)
        return True
    while time.monotonic() < deadline and h.still_running(pid):
        if in_syscall(pid, moment):
            time.sleep(0.1)  # still there: blocked, not passing through
            if in_syscall(pid, moment):
                return True
        time.sleep(0.01)
    return False


def input_terminal_hanging_up(mode, nonblocking, moment):
    """A pseudo-terminal as standard input only, not the program's
    controlling terminal, in the termios `mode`; its far end closes before
    the program starts or once the program waits as `moment` says."""

    def setup(session):
        master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        mode(attributes)
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        if nonblocking:
            h.set_nonblocking(slave)
        session.hand_over(slave, stdin=True)
        if moment == BEFORE:
            os.close(master)
            return
        session.stack.callback(lambda: master >= 0 and os.close(master))

        def hang_up(pid):
            nonlocal master
            if not wait_for_moment(session, pid, moment):
                raise AssertionError(f"the program was never {moment}")
            session.waited = h.still_running(pid)
            os.close(master)
            master = -1

        session.beside(hang_up)

    return setup


def canonical(attributes):
    attributes[3] |= termios.ICANON


def hang_up_rows():
    modes = [("canonical", canonical, False, [IN_READ]),
             ("VMIN 1 VTIME 0", h.non_canonical(1, 0), False, [IN_READ]),
             ("VMIN 0 VTIME 0", h.non_canonical(0, 0), False, [IN_POLL]),
             ("VMIN 0 VTIME 30", h.non_canonical(0, 30), False, [IN_READ, IN_POLL]),
             ("canonical, non-blocking", canonical, True, [IN_POLL]),
             ("VMIN 1, non-blocking", h.non_canonical(1, 0), True, [IN_POLL]),
             ("VMIN 0, non-blocking", h.non_canonical(0, 0), True, [IN_POLL])]
    for name, mode, nonblocking, moments in modes:
        for moment in [BEFORE] + moments:
            yield Row(f"terminal {name}, hung up {moment}",
                      [h.output_file, input_terminal_hanging_up(mode, nonblocking, moment)],
                      HANG_UP_CODE, h.TRANSCRIPT, message=True, wine_status=WINE_CHOOSES)


# Files of the stubborn file system, and refused calls.

def input_path(path, flags=os.O_RDONLY):
    def setup(session):
        session.hand_over(os.open(path, flags), stdin=True)
    return setup


def output_stubborn(mount, name):
    """A file of the stubborn file system; what it took is read back from
    its record."""

    def setup(session):
        session.hand_over(os.open(mount / name, os.O_WRONLY | os.O_TRUNC), stdout=True)
        record = mount / f"{name}.written"
        session.written_so_far = lambda: len(record.read_bytes())
        session.collect = record.read_bytes

    return setup


def output_read_only(session):
    file = session.stack.enter_context(tempfile.NamedTemporaryFile())
    session.child.stdout = session.keep(os.open(file.name, os.O_RDONLY))


def refusing(*rules):
    """Runs the program under the launcher whose filter refuses `rules`."""

    def setup(session):
        session.child.command = [REFUSING_LAUNCHER, *rules, "--"] + session.child.command

    return setup


def no_descriptors(session):
    """RLIMIT_NOFILE 0, with which poll refuses even one descriptor. A
    dynamic program's loader could not open the C library then."""
    if os.environ.get("MATRIX_REPORT_LINKAGE") == "STATIC":
        session.child.limits.append((resource.RLIMIT_NOFILE, (0, 0)))
    else:
        refusing("poll=EINVAL", "ppoll=EINVAL")(session)


def line_typed_later(nonblocking):
    return h.input_typed([b"a", b"\r\n"], nonblocking=nonblocking)


BEFORE_READ = h.TRANSCRIPT[:h.WRITTEN_BEFORE_READ]
WAITS = [stopped_after(WAIT_SECONDS)]
NO_POLL = ("poll=EPERM", "ppoll=EPERM")
NO_SLEEP = ("nanosleep=EPERM", "clock_nanosleep=EPERM")


def stubborn_file_rows(mount):
    out = lambda name: output_stubborn(mount, name)  # noqa: E731
    inp = lambda name: input_path(mount / name)  # noqa: E731
    return [
        Row("input answers EAGAIN forever", [h.output_file, inp("eagain")] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("input answers EINTR forever", [h.output_file, inp("eintr")] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("input answers EAGAIN for 3 s", [h.output_file, inp("eagain-3s")], 0, h.TRANSCRIPT),
        Row("input answers EINTR for 3 s", [h.output_file, inp("eintr-3s")], 0, h.TRANSCRIPT),
        Row("output answers EAGAIN forever", [out("eagain"), h.input_at_end] + WAITS,
            STILL_WAITING),
        Row("output answers EINTR forever", [out("eintr"), h.input_at_end] + WAITS,
            STILL_WAITING),
        Row("output answers EAGAIN for 3 s", [out("eagain-3s"), h.input_at_end], 0, h.TRANSCRIPT),
        Row("output answers EINTR for 3 s", [out("eintr-3s"), h.input_at_end], 0, h.TRANSCRIPT),
        Row("input says it hung up, then not yet", [h.output_file, inp("hangup")], 31,
            h.TRANSCRIPT, message=True),
        Row("output says it hung up, then not yet", [out("hangup"), h.input_at_end], 31),
        Row("input fails with EIO", [h.output_file, inp("eio")], 31, h.TRANSCRIPT, message=True),
        Row("output fails with EIO", [out("eio"), h.input_at_end], 31),
        Row("input gives one byte a read", [h.output_file, inp("bytewise")], 0, h.TRANSCRIPT),
        Row("output takes one byte a write", [out("bytewise"), h.input_at_end], 0, h.TRANSCRIPT),
        Row("output takes nothing and reports no error", [out("zero"), h.input_at_end], 29),
    ]


def refused_call_rows():
    in_terminal_vmin0 = h.terminal_in(h.non_canonical(0, 0))
    return [
        Row("signal mask refused (EPERM), pipe without reader",
            [h.output_pipe_without_reader, h.input_at_end, refusing("rt_sigprocmask=EPERM")], 232),
        Row("signal mask refused (ENOSYS), file-size limit of 1024 bytes",
            [h.output_file_limited(1024), h.input_at_end, refusing("rt_sigprocmask=ENOSYS")],
            223, h.TRANSCRIPT[:1024]),
        Row("ioctl refused, VMIN 0 terminal", [in_terminal_vmin0, refusing("ioctl=EPERM")], 5,
            h.TRANSCRIPT, message=True),
        Row("ioctl refused, input at its end", [h.output_file, h.input_at_end,
                                                refusing("ioctl=EPERM")], 5,
            h.TRANSCRIPT, message=True),
        Row("ioctl refused, input an empty file", [h.output_file, h.input_file(b""),
                                                   refusing("ioctl=EPERM")], 0, h.TRANSCRIPT),
        Row("fcntl refused, read-only output", [output_read_only, h.input_at_end,
                                                refusing("fcntl=EPERM")], 5),
        Row("fstat refused on the output", [h.output_file, h.input_at_end,
                                             refusing("fstat@1=EPERM", "newfstatat@1=EPERM")],
            105),
        Row("poll refused (EPERM), non-blocking pipe, line typed later",
            [h.output_file, line_typed_later(True), refusing(*NO_POLL)], 0, h.TRANSCRIPT,
            waits=True),
        Row("poll refused (ENOSYS), VMIN 0 terminal",
            [in_terminal_vmin0, refusing("poll=ENOSYS", "ppoll=ENOSYS")], 0, h.TRANSCRIPT,
            waits=True),
        Row("poll fails with EINVAL, VMIN 0 terminal",
            [in_terminal_vmin0, refusing("poll=EINVAL", "ppoll=EINVAL")], 0, h.TRANSCRIPT,
            waits=True),
        Row("descriptor limit of 0, VMIN 0 terminal", [in_terminal_vmin0, no_descriptors], 0,
            h.TRANSCRIPT, waits=True),
        Row("poll fails with ENOMEM, input says EAGAIN forever",
            [h.output_file, h.input_at_end,
             refusing("read@0=EAGAIN", "poll=ENOMEM", "ppoll=ENOMEM")] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("poll interrupted forever, input says EAGAIN forever",
            [h.output_file, h.input_at_end,
             refusing("read@0=EAGAIN", "poll=EINTR", "ppoll=EINTR")] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("poll answers at once that nothing is ready, non-blocking pipe, line typed later",
            [h.output_file, line_typed_later(True), refusing("poll=0", "ppoll=0")], 0,
            h.TRANSCRIPT, waits=True),
        Row("input says EAGAIN forever, sleeping refused",
            [h.output_file, h.input_at_end, refusing("read@0=EAGAIN", *NO_SLEEP)] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("input says EAGAIN, neither poll nor sleeping works",
            [h.output_file, h.input_at_end, refusing("read@0=EAGAIN", *NO_POLL, *NO_SLEEP)], 5,
            h.TRANSCRIPT, message=True),
        Row("input interrupted forever",
            [h.output_file, h.input_at_end, refusing("read@0=EINTR")] + WAITS, STILL_WAITING,
            BEFORE_READ),
        Row("output interrupted forever", [h.output_file, h.input_at_end,
                                           refusing("write@1=EINTR")] + WAITS, STILL_WAITING),
        Row("output says EAGAIN forever", [h.output_file, h.input_at_end,
                                           refusing("write@1=EAGAIN")] + WAITS, STILL_WAITING),
        Row("input fails with EIO", [h.output_file, h.input_at_end, refusing("read@0=EIO")], 31,
            h.TRANSCRIPT, message=True),
        Row("input fails with EPERM", [h.output_file, h.input_at_end, refusing("read@0=EPERM")],
            5, h.TRANSCRIPT, message=True),
        Row("output fails with ENOSPC", [h.output_file, h.input_at_end,
                                         refusing("write@1=ENOSPC")], 112),
        Row("output fails with EIO", [h.output_file, h.input_at_end, refusing("write@1=EIO")], 31),
    ]


@contextlib.contextmanager
def mounted_stubborn_fs():
    """The stubborn file system, mounted on a directory of its own while the
    block runs; yields the mount point and the daemon's process."""
    with tempfile.TemporaryDirectory() as directory:
        mount = Path(directory)
        daemon = subprocess.Popen([STUBBORN_FS, "-f", "-o", "max_threads=8", str(mount)],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not os.path.ismount(mount):
                if daemon.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"the file system did not mount: {daemon.stderr.read()!r}")
                time.sleep(0.05)
            yield mount, daemon
        finally:
            subprocess.run(["fusermount3", "-u", str(mount)], stdin=subprocess.DEVNULL, check=False)
            daemon.wait(30)
            daemon.stderr.close()


def cpu_of(pid):
    """The processor time process `pid` has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HostileSystemTest(unittest.TestCase):
    def run_rows(self, rows, daemon=None):
        print()
        for row in rows:
            with self.subTest(row.name):
                helper_before = cpu_of(daemon.pid) if daemon else 0.0
                outcome = h.launch(combined(*row.setups), None)
                helper = cpu_of(daemon.pid) - helper_before if daemon else None
                self.report(row, outcome, helper)
                self.check(row, outcome)

    def report(self, row, outcome, helper):
        # Short runs are mostly the start, whose cost says nothing of a wait.
        share = (f" ({100 * outcome.cpu_seconds / outcome.seconds:.1f}% of a core)"
                 if outcome.seconds >= 1 else "")
        extra = f", file system {helper:.2f} s" if helper is not None else ""
        print(f"  {row.name}: status {outcome.status}, {len(outcome.output or b'')} bytes, "
              f"CPU {outcome.cpu_seconds:.3f} s in {outcome.seconds:.2f} s{share}, "
              f"{outcome.wake_ups} wake-ups{extra}")

    def check(self, row, outcome):
        expected = row.wine_status if h.UNDER_WINE and row.wine_status is not None else row.status
        note = f"{row.name}: status {outcome.status}"
        self.assertGreaterEqual(outcome.status, -signal.SIGKILL if expected == STILL_WAITING else 0,
                                f"{note}: ended by a signal")
        # Long enough for the start's cost not to count; Wine's start, which
        # may set up its prefix, is printed but not judged.
        if outcome.seconds >= 1 and not h.EMULATOR:
            self.assertLessEqual(outcome.cpu_seconds, CPU_BOUND * outcome.seconds,
                                 f"{note}: the wait spins")
            self.assertLessEqual(outcome.wake_ups, WAKE_UP_BOUND * outcome.seconds,
                                 f"{note}: the wait does not back off")
        if expected == STILL_WAITING:
            self.assertTrue(outcome.waited, f"{note}: ended before it was stopped")
            self.assertEqual(outcome.status, -signal.SIGKILL, note)
        elif expected != WINE_CHOOSES:
            self.assertEqual(outcome.status, expected, note)
        if row.waits:
            self.assertTrue(outcome.waited, f"{note}: ended before its line was complete")
        shown = outcome.output or b""
        self.assertEqual(shown[:len(row.written)], row.written, note)
        rest = shown[len(row.written):]
        if row.message and outcome.status != 0:
            message = h.STOP_MESSAGE.fullmatch(rest)
            self.assertIsNotNone(message, f"{note}: {rest[:100]!r}")
            self.assertEqual(int(message.group(1)), outcome.status)
        else:
            self.assertEqual(rest, b"", note)

    def test_a_terminal_that_hangs_up_fails_in_every_mode_at_every_moment(self):
        self.run_rows(list(hang_up_rows()))

    @unittest.skipUnless(STUBBORN_FS and os.path.exists("/dev/fuse"),
                         "needs the FUSE helper (native builds) and /dev/fuse")
    def test_stubborn_files(self):
        with mounted_stubborn_fs() as (mount, daemon):
            self.run_rows(stubborn_file_rows(mount), daemon)

    @unittest.skipUnless(REFUSING_LAUNCHER, "needs the seccomp launcher (native builds)")
    def test_refused_calls(self):
        self.run_rows(refused_call_rows())


if __name__ == "__main__":
    unittest.main()
