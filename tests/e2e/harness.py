"""Runs the built program as a real process with its standard output and
input attached to files, pipes, a pseudo-terminal, a full device or nothing.

MATRIX_REPORT names the program; MATRIX_REPORT_EMULATOR, when set, the command
that runs it (wine, for the Windows build), its words separated by "|". Every
child gets a standard input of its own, since the test runner may have none.
"""
import contextlib
import dataclasses
import fcntl
import os
import pty
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
from pathlib import Path

PROGRAM = os.environ["MATRIX_REPORT"]
EMULATOR = [part for part in os.environ.get("MATRIX_REPORT_EMULATOR", "").split("|") if part]
UNDER_WINE = any("wine" in Path(part).name.lower() for part in EMULATOR)
COMMAND = EMULATOR + [PROGRAM]
# A Windows program of the tests' own that starts PROGRAM with a pipe in
# non-waiting mode (Windows build only).
NOWAIT_LAUNCHER = os.environ.get("MATRIX_REPORT_NOWAIT_LAUNCHER")
TRANSCRIPT = (Path(__file__).parent.parent / "fixtures" / "transcript.txt").read_bytes()
PROMPT = b"Press ENTER for EXIT\r\n"
STOP_MESSAGE = re.compile(rb"Runtime error ([ 0-9]{3}) at [0-9A-F]{8}\r\n")
TIMEOUT = 120
PAUSE = 0.3  # how long "still waiting" must hold


def environment():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    return env


def still_running(pid):
    """True while the child has not exited; does not reap it."""
    return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None


def peak_memory_kb(pid):
    """The child's peak resident memory since it started the program."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


@dataclasses.dataclass
class Outcome:
    status: int  # negative: ended by that signal
    output: bytes | None  # what reached standard output, where it can be read
    seconds: float
    waited: bool | None = None  # still running when input was about to complete
    peak_kb: int | None = None  # peak memory just before input completed


class Session:
    """One run: the ends given to the child, and what the helpers saw."""

    def __init__(self, stack):
        self.stack = stack
        self.child_stdin = subprocess.DEVNULL
        self.child_stdout = subprocess.DEVNULL
        self.child_stderr = subprocess.DEVNULL
        self.close_in_child = []
        self.limits = []  # (resource, soft and hard limit) set in the child
        self.ignored_signals = []  # ignored in the child from its start
        self.command = COMMAND
        self.diagnostics = b""  # what the child wrote to standard error
        self.after_start = []  # called with the pid once the child runs
        self.threads = []  # joined once the child has ended
        self.collect = lambda: None
        self.enter_allowed = threading.Event()
        self.enter_allowed.set()
        self.waited = None
        self.peak_kb = None
        self.written_so_far = None  # for file outputs: the bytes there now

    def before_input_completes(self, pid):
        """Notes whether the child still waits and how much memory it has
        used, once it has written what comes before its read."""
        deadline = time.monotonic() + TIMEOUT
        while self.written_so_far and self.written_so_far() < len(TRANSCRIPT) - 31:
            if time.monotonic() > deadline or not still_running(pid):
                break
            time.sleep(0.01)
        time.sleep(0.05)
        self.waited = still_running(pid)
        if self.waited:
            self.peak_kb = peak_memory_kb(pid)

    def parent_end(self, fd):
        self.stack.callback(os.close, fd)
        return fd

    def pipe(self):
        reader, writer = os.pipe()
        return self.parent_end(reader), self.parent_end(writer)

    def start_thread(self, body):
        worker = threading.Thread(target=body, daemon=True)
        worker.start()
        self.threads.append(worker)

    def thread(self, body):
        """Runs `body` beside the child once it has started."""
        self.after_start.append(lambda pid: self.start_thread(body))


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def through_nowait_launcher(session, mode):
    session.command = EMULATOR + [NOWAIT_LAUNCHER, mode, windows_path(PROGRAM)]
    session.child_stderr = subprocess.PIPE


# Standard output setups.

def output_file(session):
    file = session.stack.enter_context(tempfile.TemporaryFile())
    session.child_stdout = file
    session.written_so_far = lambda: os.fstat(file.fileno()).st_size

    def collect():
        file.seek(0)
        return file.read()

    session.collect = collect


def output_file_limited(size):
    """A file with a file-size limit of `size` bytes on the child. Windows
    has no signal for it; Wine, a Unix process, would die of SIGXFSZ, so
    under Wine the signal is ignored from the start."""

    def setup(session):
        output_file(session)
        session.limits.append((resource.RLIMIT_FSIZE, (size, size)))
        if UNDER_WINE:
            session.ignored_signals.append(signal.SIGXFSZ)

    return setup


def output_pipe_accepting_nothing_yet(session):
    """A pipe that takes nothing when the program starts and is then read
    slowly: natively a full non-blocking pipe, on Windows a pipe in
    PIPE_NOWAIT mode, started through the launcher."""
    if UNDER_WINE:
        through_nowait_launcher(session, "output")
        session.child_stdout = subprocess.PIPE
        return
    reader, writer = os.pipe()
    session.parent_end(reader)
    filler = 0
    set_nonblocking(writer)
    with contextlib.suppress(BlockingIOError):
        while True:
            filler += os.write(writer, b"\0" * 4096)
    session.child_stdout = writer
    session.after_start.append(lambda pid: os.close(writer))
    received = bytearray()

    def read():
        while chunk := os.read(reader, 64):
            received.extend(chunk)
            time.sleep(0.002)

    session.thread(read)
    session.collect = lambda: bytes(received[filler:])


def output_socket_reset(session):
    """A TCP connection that the far end has reset."""
    near = reset_connection(session)
    session.child_stdout = near


def output_eventfd(session):
    session.child_stdout = session.parent_end(os.eventfd(0))


def reset_connection(session):
    """The near end of a loopback TCP connection whose far end has sent a
    reset; the reset has arrived before this returns."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        near = socket.create_connection(server.getsockname())
        far, _ = server.accept()
    far.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset on close
    far.close()
    select.select([near], [], [], TIMEOUT)  # the reset makes it readable
    session.stack.callback(near.close)
    return near.fileno()


def output_closed(session):
    session.close_in_child.append(1)


def output_full(session):
    session.child_stdout = session.stack.enter_context(open("/dev/full", "wb"))


def output_pipe_without_reader(session):
    reader, writer = os.pipe()
    os.close(reader)
    session.child_stdout = session.parent_end(writer)


def output_pipe_reader_leaves_after(count):
    """A reader that takes `count` bytes and goes; ENTER comes after that."""

    def setup(session):
        reader, writer = os.pipe()
        session.child_stdout = writer
        session.after_start.append(lambda pid: os.close(writer))
        session.enter_allowed.clear()
        received = bytearray()

        def read():
            while len(received) < count:
                chunk = os.read(reader, count - len(received))
                if not chunk:
                    break
                received.extend(chunk)
            os.close(reader)
            session.enter_allowed.set()

        session.thread(read)
        session.collect = lambda: bytes(received)

    return setup


# Standard input setups.

def input_at_end(session):
    session.child_stdin = subprocess.DEVNULL


def input_closed(session):
    session.close_in_child.append(0)


def input_socket_reset(session):
    session.child_stdin = reset_connection(session)


def input_file(content):
    def setup(session):
        file = session.stack.enter_context(tempfile.TemporaryFile())
        file.write(content)
        file.seek(0)
        session.child_stdin = file

    return setup


def input_typed(pieces, nonblocking=False):
    """A pipe on which the pieces arrive one by one, the last once ENTER is
    allowed; it stays open until the child has ended. Non-blocking, the pipe
    gives nothing yet to a read where a blocking one would wait."""

    def setup(session):
        reader, writer = os.pipe()
        session.parent_end(writer)
        if nonblocking:
            set_nonblocking(reader)
        session.child_stdin = reader
        session.after_start.append(lambda pid: os.close(reader))

        def type_in(pid):
            def body():
                for piece in pieces[:-1]:
                    os.write(writer, piece)
                    time.sleep(PAUSE)
                session.enter_allowed.wait(TIMEOUT)
                session.before_input_completes(pid)
                with contextlib.suppress(BrokenPipeError):
                    os.write(writer, pieces[-1])

            session.start_thread(body)

        session.after_start.append(type_in)

    return setup


def input_pipe_giving_nothing_yet(session):
    """Natively a non-blocking pipe on which the line comes slowly; on
    Windows a pipe in PIPE_NOWAIT mode, through the launcher."""
    if UNDER_WINE:
        through_nowait_launcher(session, "input")
        session.child_stdin = subprocess.DEVNULL
        return
    input_typed([b"a", b"\r\n"], nonblocking=True)(session)


def input_long_line(size):
    """`size` bytes without a line end, then end of input."""

    def setup(session):
        reader, writer = os.pipe()
        session.child_stdin = reader
        session.after_start.append(lambda pid: os.close(reader))
        block = b"x" * 65536

        def type_in(pid):
            def body():
                with contextlib.suppress(BrokenPipeError):
                    for _ in range(size // len(block)):
                        os.write(writer, block)
                session.before_input_completes(pid)
                os.close(writer)

            session.start_thread(body)

        session.after_start.append(type_in)

    return setup


def terminal_in(mode=None, nonblocking=False, enter=(b"\r",), pause=PAUSE, hang_up=False):
    """A pseudo-terminal for both sides: the prompt must show, the program
    must wait at least `pause` seconds, and the keys of `enter`, typed one by
    one with that pause between them, end it; it must still wait before the
    last. Output is passed as written, not echoed. `mode` changes the
    terminal's attributes (termios.tcgetattr's list) before it starts. With
    `hang_up`, the terminal goes away instead of the last key."""

    def setup(session):
        master, slave = pty.openpty()
        master_open = [True]

        def close_master():
            if master_open[0]:
                master_open[0] = False
                os.close(master)

        session.stack.callback(close_master)
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.OPOST
        attributes[3] &= ~termios.ECHO
        if mode is not None:
            mode(attributes)
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        if nonblocking:
            set_nonblocking(slave)
        session.child_stdin = session.child_stdout = slave
        session.after_start.append(lambda pid: os.close(slave))
        shown = bytearray()

        def converse(pid):
            shown.extend(read_terminal(master, PROMPT))
            for key in enter[:-1]:
                time.sleep(pause)
                os.write(master, key)
            time.sleep(pause)
            session.before_input_completes(pid)
            if hang_up:
                close_master()
                return
            os.write(master, enter[-1])
            session.start_thread(lambda: shown.extend(read_terminal(master, None)))

        session.after_start.append(converse)
        session.collect = lambda: bytes(shown)

    setup.is_terminal = True
    return setup


terminal = terminal_in()


def non_canonical(minimum, tenths):
    """stty -icanon min `minimum` time `tenths`."""

    def mode(attributes):
        attributes[3] &= ~termios.ICANON
        attributes[6][termios.VMIN] = minimum
        attributes[6][termios.VTIME] = tenths

    return mode


def raw(attributes):
    """cfmakeraw: no line editing, no signals, no CR translation; ENTER gives
    CR alone."""
    attributes[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                       | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
    attributes[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG
                       | termios.IEXTEN)
    attributes[6][termios.VMIN] = 1
    attributes[6][termios.VTIME] = 0


def read_terminal(master, ending):
    """Reads until `ending` has arrived, or, when None, until the terminal
    closes or stays quiet."""
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while ending is None or ending not in data:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            if ending is None:
                break
            raise AssertionError(f"timed out; the terminal shows at the end {data[-200:]!r}")
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other side has closed
            break
        if not chunk:
            break
        data += chunk
    return data


def launch(output_setup, input_setup=input_at_end):
    """Runs the program once and returns what happened. A terminal serves as
    both sides: pass it as `output_setup` and None as `input_setup`."""
    with contextlib.ExitStack() as stack:
        session = Session(stack)
        output_setup(session)
        if input_setup is not None:
            input_setup(session)
        closing = list(session.close_in_child)
        limits = list(session.limits)
        ignored = list(session.ignored_signals)

        def in_child():
            for fd in closing:
                os.close(fd)
            for limit, values in limits:
                resource.setrlimit(limit, values)
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        started = time.monotonic()
        process = subprocess.Popen(session.command, stdin=session.child_stdin,
                                   stdout=session.child_stdout,
                                   stderr=session.child_stderr,
                                   env=environment(), start_new_session=True,
                                   preexec_fn=in_child)
        if process.stdout is not None:  # the launcher passes the output on
            session.thread(lambda: session.collected.extend(process.stdout.read()))
            session.collected = bytearray()
            session.collect = lambda: bytes(session.collected)
        if process.stderr is not None:
            session.thread(lambda: setattr(session, "diagnostics", process.stderr.read()))
        watchdog = threading.Timer(TIMEOUT, process.kill)
        watchdog.start()
        try:
            for action in session.after_start:
                action(process.pid)
        except BaseException:
            process.kill()
            raise
        finally:
            _, raw_status = os.waitpid(process.pid, 0)
            watchdog.cancel()
        process.returncode = os.waitstatus_to_exitcode(raw_status)
        seconds = time.monotonic() - started
        for worker in session.threads:
            worker.join(TIMEOUT)
        if process.stdout is not None:
            process.stdout.close()
        if process.stderr is not None:
            process.stderr.close()
        if session.diagnostics:  # the launcher's report
            session.waited = session.diagnostics.strip() == b"waited"
        return Outcome(process.returncode, session.collect(), seconds, session.waited,
                       session.peak_kb)
