"""The program against a system that misbehaves: terminals that hang up in
every mode and at every moment of the wait, files of a FUSE file system of
the tests' own that say "not yet" or "interrupted" forever, fail, or move a
byte at a time, and system calls that a seccomp filter refuses.

Every row runs the built program and measures its exit status, the bytes that
reached its standard output and the processor time it used; the table is
printed. A run that must wait is stopped after WAIT_SECONDS: it must still be
running then. A run of a second or more may not cost more than CPU_BOUND of a
core, or a few times what a paced wait costs on this machine in this run
where that is more (a spinning wait costs half of one or more), nor wake up
more than WAKE_UP_BOUND times a second (a wait that does not back off),
natively. No run may end by a signal but a hang-up's SIGHUP where the row
says so, and the SIGXFSZ that remains where a sandbox answers for both the
signal mask and the signal actions.
"""
import concurrent.futures
import contextlib
import ctypes
import dataclasses
import fcntl
import os
import platform
import pty
import resource
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from pathlib import Path

import harness as h

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import skips  # noqa: E402

STUBBORN_FS = os.environ.get("MATRIX_REPORT_STUBBORN_FS")
REFUSING_LAUNCHER = os.environ.get("MATRIX_REPORT_REFUSING_LAUNCHER")
WAIT_SECONDS = 3.0
CPU_BOUND = 0.1  # of a core, for a run that waits: far above a paced wait, far below a spin
# Wake-ups a second of a run that waits: a back-off that grows to tens of
# milliseconds wakes the program up to about 70 times a second (three times a
# try where each call blocks on a file system of the tests'), one that stays
# at a millisecond a thousand times or more.
WAKE_UP_BOUND = 150
# A paced wait may cost this many times the baseline's share, where that is
# more than CPU_BOUND: a wait of the same shape measured in the same run, so
# that a loaded or slow machine does not fail a wait that is paced.
BASELINE_FACTOR = 4
# The rows of one table run side by side, this many at once: most of their
# time is a wait of their own (a stop after WAIT_SECONDS, a line typed
# later, a hang-up at a moment), and each is measured by its own process's
# times and wake-ups, so that others beside it do not change its figures.
ROWS_AT_ONCE = 8
# How long the stubborn file system may take to let go of its mount: the
# unmount is tried again while a program that has just ended still holds a
# file, and the daemon, once unmounted, is given this long to end.
UNMOUNT_SECONDS = 20
STILL_WAITING = "still waiting"  # the expected outcome of a run that is stopped
# Under Wine the program sees a terminal through Wine's console, which makes
# of a hang-up an end of input or a failure of its own choosing before the
# program sees it: the row takes Wine's answer, shown in the message where it
# is a failure, but never a signal.
WINE_CHOOSES = "Wine chooses"
HANG_UP_CODE = 31  # the code of EIO, as a terminal that has hung up answers
# How the program ends when its controlling terminal hangs up: by the
# system's SIGHUP, or with the code where its failed read comes first.
HUNG_UP_ENDS = (HANG_UP_CODE, -signal.SIGHUP)
WINE_CHOOSES_OR_SIGHUP = "Wine chooses, or SIGHUP"
# What remains where a sandbox answers for both the signal mask and the
# signal actions without setting them: a write past the file-size limit
# raises SIGXFSZ.
SIGXFSZ_REMAINS = -signal.SIGXFSZ

BEFORE, IN_READ, IN_POLL = "before the start", "blocked in read", "waiting in poll"
# The system-call numbers /proc/PID/syscall shows while the program waits.
SYSCALLS = {"x86_64": {IN_READ: {0}, IN_POLL: {7, 271}},
            "aarch64": {IN_READ: {63}, IN_POLL: {73}}}.get(platform.machine())


@dataclasses.dataclass
class Row:
    """One run of the program: how it is set up and what must come of it."""

    name: str
    setups: list  # applied in turn to the session
    status: object  # an exit status, STILL_WAITING, or a tuple of the statuses allowed
    written: bytes = b""  # what must have reached standard output
    message: bool = False  # a stop message, with the status's code, follows it
    waits: bool = False  # still running when its line was about to complete
    ends_at_once: bool = False  # ended before its line came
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
        if not h.still_running(pid):
            return False
        time.sleep(0.01)
    if not h.still_running(pid):
        return False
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


def input_terminal_hanging_up(mode, nonblocking, moment, controlling=False):
    """A pseudo-terminal as standard input only, in the termios `mode`, the
    controlling terminal of the program's session (whose leader the program
    is) where `controlling` says so; its far end closes before the program
    starts or once the program waits as `moment` says."""

    def setup(session):
        master, slave = pty.openpty()
        session.child.controlling_terminal = controlling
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
    # The session's leader, its controlling terminal hanging up: the system's
    # SIGHUP ends it, as it ends any program, unless its failed read comes
    # first. Wine, whose process gets the signal, answers as it chooses.
    for name, mode in [("canonical", canonical), ("VMIN 0 VTIME 0", h.non_canonical(0, 0))]:
        yield Row(f"controlling terminal {name} of the session leader, hung up while it waits",
                  [h.output_file, input_terminal_hanging_up(mode, False, IN_READ if mode is
                                                            canonical else IN_POLL, True)],
                  HUNG_UP_ENDS, h.TRANSCRIPT, message=True, wine_status=WINE_CHOOSES_OR_SIGHUP)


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


def input_write_only(session):
    file = session.stack.enter_context(tempfile.NamedTemporaryFile())
    input_path(file.name, os.O_WRONLY)(session)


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


def output_full_pipe_reader_leaves_while_it_waits(session):
    """A blocking pipe, full before the program starts, whose reader closes
    once the program has waited a second to write its first block."""
    reader, writer = os.pipe()
    h.set_nonblocking(writer)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(writer, b"\0" * 4096)
    flags = fcntl.fcntl(writer, fcntl.F_GETFL)
    fcntl.fcntl(writer, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
    session.hand_over(writer, stdout=True)
    state = {"reader": reader}
    session.stack.callback(lambda: state["reader"] >= 0 and os.close(state["reader"]))

    def leave(pid):
        time.sleep(1.0)
        session.waited = h.still_running(pid)
        os.close(state["reader"])
        state["reader"] = -1

    session.beside(leave)


def ctrl_d_typed_twice(session):
    """A canonical terminal for both sides, on which Ctrl-D is pressed twice
    while the program waits."""
    h.terminal_in(enter=(b"\x04", b"\x04"))(session)


BEFORE_READ = h.TRANSCRIPT[:h.WRITTEN_BEFORE_READ]
WAITS = [stopped_after(WAIT_SECONDS)]
NO_POLL = ("poll=EPERM", "ppoll=EPERM")
NO_SLEEP = ("nanosleep=EPERM", "clock_nanosleep=EPERM")
# Calls a sandbox answers as done without making them (errno 0).
FAKED_SLEEP = ("nanosleep=0", "clock_nanosleep=0")
FAKED_POLL = ("poll=0", "ppoll=0")
FAKED_MASK = ("rt_sigprocmask=0",)
FAKED_ACTIONS = ("rt_sigaction=0",)
# The actions of SIGPIPE and SIGXFSZ refused; a sanitizer's run-time sets
# others at its start.
REFUSED_ACTIONS = (f"rt_sigaction@{int(signal.SIGPIPE)}=EPERM",
                   f"rt_sigaction@{int(signal.SIGXFSZ)}=EPERM")


def assert_ended_by_hang_up(test, shown, written, note):
    """SIGHUP ends the program wherever it is: while it waits, the block
    still in its buffer unwritten; or as it stops after its failed read, the
    block written and the stop message out or not yet."""
    if len(shown) <= h.WRITTEN_BEFORE_READ:
        test.assertEqual(shown, written[:h.WRITTEN_BEFORE_READ], note)
        return
    test.assertEqual(shown[:len(written)], written, note)
    rest = shown[len(written):]
    test.assertTrue(not rest or h.STOP_MESSAGE.fullmatch(rest), f"{note}: {rest[:100]!r}")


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
        # A terminal whose mode cannot be read waits for its line: a read of
        # nothing is the end of input only where the wait before it said
        # there was input, so that the first Ctrl-D, which a blocking read
        # takes as its answer, waits on, and the second ends it. A device
        # that is ready and gives nothing (/dev/null) has ended. ENOTTY is
        # the system's word that the descriptor is no terminal, taken as it
        # stands: a VMIN 0 terminal so refused ends at once, as a file at
        # its end.
        Row("ioctl refused, VMIN 0 terminal", [in_terminal_vmin0, refusing("ioctl=EPERM")], 0,
            h.TRANSCRIPT, waits=True),
        Row("ioctl refused, Ctrl-D twice on a canonical terminal",
            [ctrl_d_typed_twice, refusing("ioctl=EPERM")], 0, h.TRANSCRIPT, waits=True),
        Row("ioctl refused as ENOTTY, VMIN 0 terminal",
            [h.terminal_in(h.non_canonical(0, 0)), refusing("ioctl=ENOTTY")], 0,
            h.TRANSCRIPT, ends_at_once=True),
        Row("ioctl refused, input at its end", [h.output_file, h.input_at_end,
                                                refusing("ioctl=EPERM")], 0, h.TRANSCRIPT),
        # Where poll cannot be used either, the wait cannot tell a device at
        # its end from a terminal with nothing typed yet: the read waits on,
        # paced, as for a VMIN 0 terminal.
        Row("ioctl and poll refused, input at its end",
            [h.output_file, h.input_at_end, refusing("ioctl=EPERM", *NO_POLL)] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("ioctl refused, statx missing, input at its end",
            [h.output_file, h.input_at_end, refusing("ioctl=EPERM", "statx=ENOSYS")], 0,
            h.TRANSCRIPT),
        Row("ioctl refused as a hung-up terminal answers (EIO), input at its end",
            [h.output_file, h.input_at_end, refusing("ioctl=EIO")], 31, h.TRANSCRIPT,
            message=True),
        Row("ioctl refused, input an empty file", [h.output_file, h.input_file(b""),
                                                   refusing("ioctl=EPERM")], 0, h.TRANSCRIPT),
        Row("fcntl refused, read-only output", [output_read_only, h.input_at_end,
                                                refusing("fcntl=EPERM")], 5),
        Row("input open for writing only", [h.output_file, input_write_only], 5, h.TRANSCRIPT,
            message=True),
        Row("fstat and statx refused on the output",
            [h.output_file, h.input_at_end,
             refusing("fstat@1=EPERM", "newfstatat@1=EPERM", "statx@1=EPERM")], 105),
        Row("statx refused (ENOSYS), output a file",
            [h.output_file, h.input_at_end, refusing("statx=ENOSYS")], 0, h.TRANSCRIPT),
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
        # The clock refused fails a wait with the refusal's code, as any
        # refused call does; one answered unread, with a general failure.
        Row("clock refused (EPERM), input says EAGAIN",
            [h.output_file, h.input_at_end, refusing("read@0=EAGAIN", "clock_gettime=EPERM")], 5,
            h.TRANSCRIPT, message=True),
        Row("clock refused (ENOSYS), input says EAGAIN",
            [h.output_file, h.input_at_end, refusing("read@0=EAGAIN", "clock_gettime=ENOSYS")],
            31, h.TRANSCRIPT, message=True),
        Row("signal mask and actions refused, full pipe whose reader leaves while it waits",
            [output_full_pipe_reader_leaves_while_it_waits, h.input_at_end,
             refusing("rt_sigprocmask=EPERM", *REFUSED_ACTIONS)], 232, waits=True),
        # Where the signals cannot be held and poll is refused, a pipe is
        # not written to: its write could wait until the reader leaves and
        # raise SIGPIPE. It fails with the refusal's code; a file is written.
        Row("signal mask answered unset, actions refused, poll refused, full pipe whose reader "
            "leaves", [output_full_pipe_reader_leaves_while_it_waits, h.input_at_end,
                       refusing(*FAKED_MASK, *REFUSED_ACTIONS, *NO_POLL)], 5),
        Row("signal mask refused, actions answered unset, poll refused (ENOSYS), pipe without "
            "reader", [h.output_pipe_without_reader, h.input_at_end,
                       refusing("rt_sigprocmask=EPERM", *FAKED_ACTIONS, "poll=ENOSYS",
                                "ppoll=ENOSYS")], 31),
        Row("signal mask and actions refused, poll answers EAGAIN, pipe without reader",
            [h.output_pipe_without_reader, h.input_at_end,
             refusing("rt_sigprocmask=EPERM", *REFUSED_ACTIONS, "poll=EAGAIN", "ppoll=EAGAIN")],
            31),
        Row("signal mask and actions refused, poll refused, output a file",
            [h.output_file, h.input_at_end,
             refusing("rt_sigprocmask=EPERM", *REFUSED_ACTIONS, *NO_POLL)], 0, h.TRANSCRIPT),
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
        Row("input fails with EACCES", [h.output_file, h.input_at_end, refusing("read@0=EACCES")],
            5, h.TRANSCRIPT, message=True),
        Row("output fails with ENOSPC", [h.output_file, h.input_at_end,
                                         refusing("write@1=ENOSPC")], 112),
        Row("output fails with EDQUOT", [h.output_file, h.input_at_end,
                                         refusing("write@1=EDQUOT")], 112),
        Row("output fails with EIO", [h.output_file, h.input_at_end, refusing("write@1=EIO")], 31),
    ]


def faked_call_rows():
    """Calls the filter answers as done without making them."""
    return [
        Row("sleeping answered unslept, input says EAGAIN forever",
            [h.output_file, h.input_at_end, refusing("read@0=EAGAIN", *FAKED_SLEEP)] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("sleeping answered unslept, input interrupted forever",
            [h.output_file, h.input_at_end, refusing("read@0=EINTR", *FAKED_SLEEP)] + WAITS,
            STILL_WAITING, BEFORE_READ),
        Row("sleeping answered unslept, output interrupted forever",
            [h.output_file, h.input_at_end, refusing("write@1=EINTR", *FAKED_SLEEP)] + WAITS,
            STILL_WAITING),
        Row("sleeping and poll answered unslept, input says EAGAIN forever",
            [h.output_file, h.input_at_end,
             refusing("read@0=EAGAIN", *FAKED_SLEEP, *FAKED_POLL)], 31, h.TRANSCRIPT,
            message=True),
        Row("signal mask answered unset, pipe without reader",
            [h.output_pipe_without_reader, h.input_at_end, refusing(*FAKED_MASK)], 232),
        Row("signal mask answered unset, file-size limit of 1024 bytes",
            [h.output_file_limited(1024), h.input_at_end, refusing(*FAKED_MASK)], 223,
            h.TRANSCRIPT[:1024]),
        Row("signal mask and actions answered unset, TCP connection reset",
            [h.output_socket_reset, h.input_at_end, refusing(*FAKED_MASK, *FAKED_ACTIONS)], 232),
        Row("signal mask and actions answered unset, pipe without reader",
            [h.output_pipe_without_reader, h.input_at_end,
             refusing(*FAKED_MASK, *FAKED_ACTIONS)], 232),
        Row("signal mask and actions answered unset, file-size limit of 1024 bytes",
            [h.output_file_limited(1024), h.input_at_end,
             refusing(*FAKED_MASK, *FAKED_ACTIONS)], SIGXFSZ_REMAINS, h.TRANSCRIPT[:1024]),
        Row("signal mask and actions answered unset, full pipe whose reader leaves while it "
            "waits", [output_full_pipe_reader_leaves_while_it_waits, h.input_at_end,
                      refusing(*FAKED_MASK, *FAKED_ACTIONS)], 232, waits=True),
        Row("clock answered unread, poll refused, input says EAGAIN",
            [h.output_file, h.input_at_end,
             refusing("read@0=EAGAIN", "clock_gettime=0", *NO_POLL)], 31, h.TRANSCRIPT,
            message=True),
        Row("statx answered unwritten, output a file",
            [h.output_file, h.input_at_end, refusing("statx=0")], 0, h.TRANSCRIPT),
        Row("ioctl answered unwritten, input at its end",
            [h.output_file, h.input_at_end, refusing("ioctl=0")], 0, h.TRANSCRIPT),
        Row("ioctl answered unwritten, input an empty file",
            [h.output_file, h.input_file(b""), refusing("ioctl=0")], 0, h.TRANSCRIPT),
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
            unmount = unmounted(mount)
            if unmount.returncode != 0:
                # Still mounted: the daemon is stopped and the mount let go
                # of lazily, so that the directory can be removed.
                daemon.kill()
                subprocess.run(["fusermount3", "-u", "-z", str(mount)], stdin=subprocess.DEVNULL,
                               capture_output=True, check=False)
            try:
                daemon.wait(UNMOUNT_SECONDS)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait(h.TIMEOUT)
            daemon.stderr.close()
            if unmount.returncode != 0:
                raise AssertionError(f"fusermount3 -u failed with {unmount.returncode}: "
                                     f"{unmount.stderr.decode(errors='replace').strip()}")


def unmounted(mount):
    """Unmounts `mount`, trying again for UNMOUNT_SECONDS while it is busy;
    returns the last try's outcome."""
    deadline = time.monotonic() + UNMOUNT_SECONDS
    while True:
        unmount = subprocess.run(["fusermount3", "-u", str(mount)], stdin=subprocess.DEVNULL,
                                 capture_output=True, check=False)
        if unmount.returncode == 0 or time.monotonic() > deadline:
            return unmount
        time.sleep(0.2)


def cpu_of(pid):
    """The processor time process `pid` has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def paced_baseline():
    """The share of a core a wait paced by sleeps costs on this machine now:
    the program reading an input that says EAGAIN forever, which sleeps up to
    50 ms between tries; None without the launcher or under an emulator."""
    if not REFUSING_LAUNCHER or h.EMULATOR:
        return None
    row = Row("baseline", [h.output_file, h.input_at_end, refusing("read@0=EAGAIN")] + WAITS,
              STILL_WAITING)
    outcome = h.launch(combined(*row.setups), None)
    return outcome.cpu_seconds / outcome.seconds


class HostileSystemTest(unittest.TestCase):
    cpu_bound = None  # the share a wait may cost in this run

    @classmethod
    def setUpClass(cls):
        baseline = paced_baseline()
        cls.cpu_bound = max(CPU_BOUND, BASELINE_FACTOR * baseline) if baseline else CPU_BOUND
        if baseline is not None:
            print(f"\n  baseline: a paced wait costs {100 * baseline:.2f}% of a core; "
                  f"bound {100 * cls.cpu_bound:.1f}%")

    def run_rows(self, rows, daemon=None):
        """Runs the rows side by side, then checks each in turn; the file
        system's time is that of all of them together."""
        print()
        helper_before = cpu_of(daemon.pid) if daemon else 0.0
        with concurrent.futures.ThreadPoolExecutor(ROWS_AT_ONCE) as pool:
            runs = [pool.submit(h.launch, combined(*row.setups), None) for row in rows]
            concurrent.futures.wait(runs)
        for row, run in zip(rows, runs):
            with self.subTest(row.name):
                outcome = run.result()
                self.report(row, outcome)
                self.check(row, outcome)
        if daemon:
            helper = cpu_of(daemon.pid) - helper_before
            print(f"  the file system, for all of them: CPU {helper:.2f} s")

    def report(self, row, outcome):
        # Short runs are mostly the start, whose cost says nothing of a wait.
        share = (f" ({100 * outcome.cpu_seconds / outcome.seconds:.1f}% of a core)"
                 if outcome.seconds >= 1 else "")
        print(f"  {row.name}: status {outcome.status}, {len(outcome.output or b'')} bytes, "
              f"CPU {outcome.cpu_seconds:.3f} s in {outcome.seconds:.2f} s{share}, "
              f"{outcome.wake_ups} wake-ups")

    def check(self, row, outcome):
        expected = row.wine_status if h.UNDER_WINE and row.wine_status is not None else row.status
        note = f"{row.name}: status {outcome.status}"
        allowed = expected if isinstance(expected, tuple) else (expected,)
        if expected == WINE_CHOOSES_OR_SIGHUP:
            allowed = (-signal.SIGHUP,)
        lowest = min([0, -signal.SIGKILL if expected == STILL_WAITING else 0,
                      *(status for status in allowed if isinstance(status, int))])
        self.assertGreaterEqual(outcome.status, lowest, f"{note}: ended by a signal")
        # Long enough for the start's cost not to count; Wine's start, which
        # may set up its prefix, is printed but not judged.
        if outcome.seconds >= 1 and not h.EMULATOR:
            self.assertLessEqual(outcome.cpu_seconds, self.cpu_bound * outcome.seconds,
                                 f"{note}: the wait spins")
            self.assertLessEqual(outcome.wake_ups, WAKE_UP_BOUND * outcome.seconds,
                                 f"{note}: the wait does not back off")
        if expected == STILL_WAITING:
            self.assertTrue(outcome.waited, f"{note}: ended before it was stopped")
            self.assertEqual(outcome.status, -signal.SIGKILL, note)
        elif expected not in (WINE_CHOOSES, WINE_CHOOSES_OR_SIGHUP):
            self.assertIn(outcome.status, allowed, note)
        if row.waits:
            self.assertTrue(outcome.waited, f"{note}: ended before its line was complete")
        if row.ends_at_once:
            self.assertFalse(outcome.waited, f"{note}: still waited for its line")
        shown = outcome.output or b""
        if outcome.status == -signal.SIGHUP:
            assert_ended_by_hang_up(self, shown, row.written, note)
            return
        self.assertEqual(shown[:len(row.written)], row.written, note)
        rest = shown[len(row.written):]
        if row.message and outcome.status > 0:
            message = h.STOP_MESSAGE.fullmatch(rest)
            self.assertIsNotNone(message, f"{note}: {rest[:100]!r}")
            self.assertEqual(int(message.group(1)), outcome.status)
        else:
            self.assertEqual(rest, b"", note)

    def test_a_terminal_that_hangs_up_fails_in_every_mode_at_every_moment(self):
        self.run_rows(list(hang_up_rows()))

    @unittest.skipUnless(STUBBORN_FS, "a native build's test, with its FUSE helper")
    @skips.needs(os.path.exists("/dev/fuse"), "needs /dev/fuse")
    def test_stubborn_files(self):
        with mounted_stubborn_fs() as (mount, daemon):
            self.run_rows(stubborn_file_rows(mount), daemon)

    @unittest.skipUnless(REFUSING_LAUNCHER, "a native build's test, with its seccomp launcher")
    def test_refused_calls(self):
        self.run_rows(refused_call_rows())

    @unittest.skipUnless(REFUSING_LAUNCHER, "a native build's test, with its seccomp launcher")
    def test_faked_calls(self):
        self.run_rows(faked_call_rows())

    @unittest.skipIf(h.UNDER_WINE, "Wine's console answers a hang-up as it chooses")
    def test_the_foreground_job_of_a_shell_that_dies_with_its_window(self):
        """A shell stand-in leads the session with the terminal as its
        controlling one and runs the program as its foreground job; the
        terminal hangs up while the program waits, the shell dies of its
        SIGHUP, and the system sends the foreground job SIGHUP, which ends
        it, unless its failed read comes first (31)."""
        become_subreaper()
        print()
        with tempfile.TemporaryFile() as output:
            master, slave = pty.openpty()
            report_reader, report_writer = os.pipe()
            started = time.monotonic()
            shell = subprocess.Popen(
                [sys.executable, "-c", SHELL_STAND_IN, str(report_writer), *h.COMMAND],
                stdin=slave, stdout=output, stderr=subprocess.DEVNULL, env=h.environment(),
                start_new_session=True, pass_fds=(report_writer,))
            os.close(slave)
            os.close(report_writer)
            with os.fdopen(report_reader) as report:
                pid = int(report.read() or 0)
            try:
                self.assertGreater(pid, 0, "the shell stand-in did not start the program")
                session = h.Session(contextlib.ExitStack())
                session.written_so_far = lambda: os.fstat(output.fileno()).st_size
                moment = IN_READ
                self.assertTrue(wait_for_moment(session, pid, moment),
                                f"the program was never {moment}")
                os.close(master)
                master = -1
                shell_status = shell.wait(h.TIMEOUT)
                _, raw_status, usage = os.wait4(pid, 0)
            finally:
                if master >= 0:
                    os.close(master)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
                with contextlib.suppress(ChildProcessError):
                    os.waitpid(pid, 0)
                shell.kill()
                shell.wait()
            status = os.waitstatus_to_exitcode(raw_status)
            output.seek(0)
            shown = output.read()
        print(f"  foreground job, its shell dying with the window: status {status}, "
              f"{len(shown)} bytes, CPU {usage.ru_utime + usage.ru_stime:.3f} s in "
              f"{time.monotonic() - started:.2f} s; the shell's status {shell_status}")
        self.assertEqual(shell_status, -signal.SIGHUP)
        self.assertIn(status, HUNG_UP_ENDS)
        if status < 0:
            assert_ended_by_hang_up(self, shown, h.TRANSCRIPT, "foreground job")
        else:
            self.assertEqual(shown[:len(h.TRANSCRIPT)], h.TRANSCRIPT)
            self.assertIsNotNone(h.STOP_MESSAGE.fullmatch(shown[len(h.TRANSCRIPT):]))


# A shell's part, in a session of its own: makes its standard input the
# session's controlling terminal, starts the program (argv[2:]) as the
# terminal's foreground process group, reports the program's pid on the
# descriptor argv[1], and waits, as a shell waits for its foreground job,
# until the terminal's SIGHUP ends it. It leaves the program unreaped, so
# that the test, the subreaper, collects it whichever ends first.
SHELL_STAND_IN = """
import fcntl, os, signal, sys, termios
signal.signal(signal.SIGHUP, signal.SIG_DFL)  # whatever the test was started with
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.close(int(sys.argv[1]))
    os.execvp(sys.argv[2], sys.argv[2:])
os.write(int(sys.argv[1]), str(pid).encode())
os.close(int(sys.argv[1]))
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
signal.pause()
"""


def become_subreaper():
    """Makes this process the one that reaps its orphaned descendants, so
    that the program whose shell has died can be waited for."""
    pr_set_child_subreaper = 36
    if ctypes.CDLL(None, use_errno=True).prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


if __name__ == "__main__":
    unittest.main()
