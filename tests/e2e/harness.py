"""Runs the built program as a real process with its standard output and
input attached to files, pipes, a pseudo-terminal, a full device or nothing.

MATRIX_REPORT names the program; MATRIX_REPORT_EMULATOR, when set, the command
that runs it (wine, for the Windows build), its words separated by "|". Every
child gets a standard input of its own, since the test runner may have none.
"""
import contextlib
import dataclasses
import os
import pty
import re
import select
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
        self.close_in_child = []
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


# Standard output setups.

def output_file(session):
    file = session.stack.enter_context(tempfile.TemporaryFile())
    session.child_stdout = file
    session.written_so_far = lambda: os.fstat(file.fileno()).st_size

    def collect():
        file.seek(0)
        return file.read()

    session.collect = collect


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


def input_file(content):
    def setup(session):
        file = session.stack.enter_context(tempfile.TemporaryFile())
        file.write(content)
        file.seek(0)
        session.child_stdin = file

    return setup


def input_typed(pieces):
    """A pipe on which the pieces arrive one by one, the last once ENTER is
    allowed; it stays open until the child has ended."""

    def setup(session):
        reader, writer = os.pipe()
        session.parent_end(writer)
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


def terminal(session):
    """A pseudo-terminal for both sides: the prompt must show, the program
    must wait, and ENTER ends it. Output is passed as written, not echoed."""
    master, slave = pty.openpty()
    session.parent_end(master)
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    session.child_stdin = session.child_stdout = slave
    session.after_start.append(lambda pid: os.close(slave))
    shown = bytearray()

    def converse(pid):
        shown.extend(read_terminal(master, PROMPT))
        time.sleep(PAUSE)
        session.before_input_completes(pid)
        os.write(master, b"\r")
        session.start_thread(lambda: shown.extend(read_terminal(master, None)))

    session.after_start.append(converse)
    session.collect = lambda: bytes(shown)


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
        started = time.monotonic()
        process = subprocess.Popen(COMMAND, stdin=session.child_stdin, stdout=session.child_stdout,
                                   stderr=subprocess.DEVNULL, env=environment(),
                                   start_new_session=True,
                                   preexec_fn=lambda: [os.close(fd) for fd in closing])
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
        return Outcome(process.returncode, session.collect(), seconds, session.waited,
                       session.peak_kb)
