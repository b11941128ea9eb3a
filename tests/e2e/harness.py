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

# Held while a child is forked and started, and while a pipe's read end is
# made to vanish: a child forked for a row beside it holds a copy of every
# descriptor until it execs, which would give a pipe "without reader" one.
SPAWNING = threading.Lock()

# A Windows program of the tests' own that starts PROGRAM with a pipe in
# non-waiting mode (Windows build only).
NOWAIT_LAUNCHER = os.environ.get("MATRIX_REPORT_NOWAIT_LAUNCHER")
# In input mode the launcher tells on its standard error whether the program
# was still waiting when the line arrived: this line when it was, another
# ("did not wait") when not. nowait_launcher.cc writes it as WaitedReport.
WAITED_REPORT = b"waited"
FIXTURES = Path(__file__).parent.parent / "fixtures"
TRANSCRIPT = (FIXTURES / "transcript.txt").read_bytes()
# Redirected output leaves the program in blocks of its output buffer's size;
# the last, shorter block stays in the buffer until the program ends, after
# its read. So a redirected run has written this much when it starts to wait.
CHANNEL_BLOCK = 128
LAST_BLOCK = len(TRANSCRIPT) % CHANNEL_BLOCK
WRITTEN_BEFORE_READ = len(TRANSCRIPT) - LAST_BLOCK
LINES = TRANSCRIPT.splitlines(keepends=True)
PROMPT = LINES[-1]
PRODUCT_LINE = LINES[-2]


def stop_message(template):
    """The stop message as a pattern: the template's three places before " at "
    hold the code (the group), its eight after it the location."""
    lead, at, rest = template.partition(b" at ")
    return re.compile(re.escape(lead[:-3]) + rb"([ 0-9]{3})" + re.escape(at) + rb"[0-9A-F]{8}" +
                      re.escape(rest[8:]))


STOP_MESSAGE = stop_message((FIXTURES / "stop_message.txt").read_bytes())

# The watchdog: a run still going after this long is killed. A run whose
# output differs or stops short ends long before, at the first byte that
# differs, once the program has exited, or once its output has stalled.
TIMEOUT = 120
# How long output that has begun may stall before the harness stops waiting
# for more: the program writes its transcript in well under a second, but
# under an emulator (Wine's console above all) a run may pause for seconds.
STALL = 30.0 if EMULATOR else 5.0
PAUSE = 0.3  # how long "still waiting" must hold


def difference(shown, expected):
    """None when `shown` is `expected`; otherwise which line differs first,
    both forms of it, as a test's failure message."""
    if shown == expected:
        return None
    shown_lines = shown.splitlines(keepends=True)
    expected_lines = expected.splitlines(keepends=True)
    for number, (got, wanted) in enumerate(zip(shown_lines, expected_lines), 1):
        if got != wanted:
            return f"line {number} differs: expected {wanted!r}, shown {got!r}"
    if len(shown_lines) < len(expected_lines):
        return (f"ends after line {len(shown_lines)}: expected next "
                f"{expected_lines[len(shown_lines)]!r}")
    return f"goes on after line {len(expected_lines)}: {shown_lines[len(expected_lines)]!r}"


def diverges(shown, expected):
    """Whether `shown` can no longer become `expected` by more bytes."""
    return not expected.startswith(shown)


def environment():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    return env


def still_running(pid):
    """True while the child has not exited; does not reap it. A process that
    is not (or not yet) a child is asked of /proc."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        with contextlib.suppress(OSError):
            return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
        return False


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
    cpu_seconds: float | None = None  # the processor time the child used, user and system
    wake_ups: int | None = None  # the child's voluntary context switches: its sleeps and waits


@dataclasses.dataclass
class Child:
    """How the child is started: its command, its three standard ends, and
    what it does to itself before the program runs."""

    command: list = dataclasses.field(default_factory=lambda: list(COMMAND))
    stdin: object = subprocess.DEVNULL
    stdout: object = subprocess.DEVNULL
    stderr: object = subprocess.DEVNULL
    closed_fds: list = dataclasses.field(default_factory=list)  # closed in the child
    limits: list = dataclasses.field(default_factory=list)  # (resource, (soft, hard))
    ignored_signals: list = dataclasses.field(default_factory=list)  # ignored from its start
    controlling_terminal: bool = False  # standard input, a terminal, controls its session

    def prepare(self):
        """Runs in the child, between fork and exec, in a session of its own."""
        if self.controlling_terminal:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        for fd in self.closed_fds:
            os.close(fd)
        for limit, values in self.limits:
            resource.setrlimit(limit, values)
        for number in self.ignored_signals:
            signal.signal(number, signal.SIG_IGN)

    def start(self):
        with SPAWNING:
            return subprocess.Popen(self.command, stdin=self.stdin, stdout=self.stdout,
                                    stderr=self.stderr, env=environment(), start_new_session=True,
                                    preexec_fn=self.prepare)


class Session:
    """One run: the child to start, what runs beside it, how its output is
    read back, and what was seen just before its input completed. The
    standard output and input set-ups fill it in through its methods."""

    def __init__(self, stack):
        self.stack = stack  # closes our ends and files once the run is over
        self.child = Child()
        self.collect = lambda: None  # what reached standard output, once it ended
        self.written_so_far = None  # for file outputs: how many bytes are there now
        self.shown_so_far = None  # for file outputs: the bytes there now
        self.enter_allowed = threading.Event()  # cleared while the last key must wait
        self.enter_allowed.set()
        self.pid = None  # the child's, once it runs
        self.waited = None
        self.peak_kb = None
        self._handed_over = []  # the child's ends, ours closed once it has started
        self._beside = []  # called in turn with the pid once the child runs
        self._threads = []  # joined once the child has ended

    def keep(self, fd):
        """Our end of something: closed when the run is over."""
        self.stack.callback(os.close, fd)
        return fd

    def hand_over(self, fd, stdin=False, stdout=False):
        """Gives the child `fd` as its standard input, output or both, and
        closes our copy once the child has started."""
        if stdin:
            self.child.stdin = fd
        if stdout:
            self.child.stdout = fd
        self._handed_over.append(fd)

    def beside(self, action):
        """Calls `action(pid)` once the child runs, after the earlier ones."""
        self._beside.append(action)

    def thread(self, body):
        """Runs `body()` in a thread beside the child once it has started."""
        self.beside(lambda pid: self.start_thread(body))

    def start_thread(self, body):
        worker = threading.Thread(target=body, daemon=True)
        worker.start()
        self._threads.append(worker)

    def child_started(self, pid):
        self.pid = pid
        for fd in self._handed_over:
            os.close(fd)
        for action in self._beside:
            action(pid)

    def join_threads(self):
        for worker in self._threads:
            worker.join(TIMEOUT)

    def before_input_completes(self):
        """Notes whether the child still waits and how much memory it has
        used, once it has written what comes before its read, or once its
        output differs from that, has stalled, or it has exited."""
        stalled = Stall()
        while self.written_so_far and self.written_so_far() < WRITTEN_BEFORE_READ:
            if not still_running(self.pid) or stalled(self.written_so_far()):
                break
            if self.shown_so_far and diverges(self.shown_so_far(), TRANSCRIPT):
                break
            time.sleep(0.01)
        time.sleep(0.05)
        self.waited = still_running(self.pid)
        if self.waited:
            self.peak_kb = peak_memory_kb(self.pid)


class Stall:
    """Called with how far output has come, true once it has come no
    further for STALL seconds, or once TIMEOUT has passed. Under an
    emulator the time counts only once output has begun: a slow start, as
    under Wine, is no stall."""

    def __init__(self):
        self.deadline = time.monotonic() + TIMEOUT
        self.progress = 0
        self.since = None if EMULATOR else time.monotonic()

    def __call__(self, progress):
        now = time.monotonic()
        if progress != self.progress:
            self.progress, self.since = progress, now
        return now > self.deadline or (self.since is not None and now - self.since > STALL)


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def through_nowait_launcher(session, mode):
    session.child.command = EMULATOR + [NOWAIT_LAUNCHER, mode, windows_path(PROGRAM)]
    session.child.stderr = subprocess.PIPE


# Standard output setups.

def output_file(session):
    file = session.stack.enter_context(tempfile.TemporaryFile())
    session.child.stdout = file
    session.written_so_far = lambda: os.fstat(file.fileno()).st_size
    session.shown_so_far = lambda: os.pread(file.fileno(), len(TRANSCRIPT) + 1, 0)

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
        session.child.limits.append((resource.RLIMIT_FSIZE, (size, size)))
        if UNDER_WINE:
            session.child.ignored_signals.append(signal.SIGXFSZ)

    return setup


def output_pipe_accepting_nothing_yet(session):
    """A pipe that takes nothing when the program starts and is then read
    slowly: natively a full non-blocking pipe, on Windows a pipe in
    PIPE_NOWAIT mode, started through the launcher."""
    if UNDER_WINE:
        through_nowait_launcher(session, "output")
        session.child.stdout = subprocess.PIPE  # the launcher passes the output on
        return
    reader, writer = os.pipe()
    session.keep(reader)
    filler = 0
    set_nonblocking(writer)
    with contextlib.suppress(BlockingIOError):
        while True:
            filler += os.write(writer, b"\0" * 4096)
    session.hand_over(writer, stdout=True)
    received = bytearray()

    def read():
        while chunk := os.read(reader, 64):
            received.extend(chunk)
            time.sleep(0.002)

    session.thread(read)
    session.collect = lambda: bytes(received[filler:])


def output_socket_reset(session):
    """A TCP connection that the far end has reset."""
    session.child.stdout = reset_connection(session)


def output_eventfd(session):
    session.child.stdout = session.keep(os.eventfd(0))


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
    """No standard output. Under Wine the handle is closed on the Windows
    side, by the launcher, and Wine starts with descriptors 0 to 2 open:
    Wine's start-up would take a closed descriptor for a file of its own
    (its server's socket), and the program would write there."""
    if UNDER_WINE:
        through_nowait_launcher(session, "closed-output")
        return
    session.child.closed_fds.append(1)


def output_full(session):
    session.child.stdout = session.stack.enter_context(open("/dev/full", "wb"))


def output_pipe_without_reader(session):
    with SPAWNING:  # no child of a row beside it forked in between holds the reader
        reader, writer = os.pipe()
        os.close(reader)
    session.child.stdout = session.keep(writer)


def output_pipe_reader_leaves_after(count):
    """A reader that takes `count` bytes and goes; ENTER comes after that."""

    def setup(session):
        reader, writer = os.pipe()
        session.hand_over(writer, stdout=True)
        session.enter_allowed.clear()
        received = bytearray()

        def read():
            stalled = Stall()
            while len(received) < count and not stalled(len(received)):
                if not select.select([reader], [], [], 0.1)[0]:
                    continue
                chunk = os.read(reader, count - len(received))
                received.extend(chunk)
                if not chunk or diverges(bytes(received), TRANSCRIPT):
                    break
            with SPAWNING:  # gone from every child too: none is between its fork and exec
                os.close(reader)
            session.enter_allowed.set()

        session.thread(read)
        session.collect = lambda: bytes(received)

    return setup


# Standard input setups.

def input_at_end(session):
    session.child.stdin = subprocess.DEVNULL


def input_closed(session):
    """No standard input; under Wine closed as output_closed closes it."""
    if UNDER_WINE:
        through_nowait_launcher(session, "closed-input")
        return
    session.child.closed_fds.append(0)


def input_socket_reset(session):
    session.child.stdin = reset_connection(session)


def input_file(content):
    def setup(session):
        file = session.stack.enter_context(tempfile.TemporaryFile())
        file.write(content)
        file.seek(0)
        session.child.stdin = file

    return setup


def input_typed(pieces, nonblocking=False):
    """A pipe on which the pieces arrive one by one, the last once ENTER is
    allowed; it stays open until the child has ended. Non-blocking, the pipe
    gives nothing yet to a read where a blocking one would wait."""

    def setup(session):
        reader, writer = os.pipe()
        session.keep(writer)
        if nonblocking:
            set_nonblocking(reader)
        session.hand_over(reader, stdin=True)

        def type_in():
            for piece in pieces[:-1]:
                os.write(writer, piece)
                time.sleep(PAUSE)
            session.enter_allowed.wait(TIMEOUT)
            session.before_input_completes()
            with contextlib.suppress(BrokenPipeError):
                os.write(writer, pieces[-1])

        session.thread(type_in)

    return setup


def input_pipe_giving_nothing_yet(session):
    """Natively a non-blocking pipe on which the line comes slowly; on
    Windows a pipe in PIPE_NOWAIT mode, through the launcher."""
    if UNDER_WINE:
        through_nowait_launcher(session, "input")
        session.child.stdin = subprocess.DEVNULL
        return
    input_typed([b"a", b"\r\n"], nonblocking=True)(session)


def input_long_line(size):
    """`size` bytes without a line end, then end of input."""

    def setup(session):
        reader, writer = os.pipe()
        session.hand_over(reader, stdin=True)
        block = b"x" * 65536

        def type_in():
            with contextlib.suppress(BrokenPipeError):
                for _ in range(size // len(block)):
                    os.write(writer, block)
            session.before_input_completes()
            os.close(writer)

        session.thread(type_in)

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
        session.hand_over(slave, stdin=True, stdout=True)
        shown = bytearray()

        def converse(_pid):
            shown.extend(read_terminal(master, TRANSCRIPT))
            for key in enter[:-1]:
                time.sleep(pause)
                os.write(master, key)
            time.sleep(pause)
            session.before_input_completes()
            if hang_up:
                close_master()
                return
            os.write(master, enter[-1])
            session.start_thread(lambda: shown.extend(read_terminal(master, None)))

        session.beside(converse)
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


def read_terminal(master, expected):
    """Reads until the terminal shows `expected`, failing at once where it
    shows a byte that differs, closes first (the program has exited) or
    stalls. Under Wine, whose console draws the screen with escape sequences
    of its own, it waits for `expected`'s last line instead. With None, reads
    until the terminal closes or stalls."""
    data = b""
    stalled = Stall()
    while expected is None or not shown_whole(data, expected):
        if expected is not None and not UNDER_WINE and diverges(data, expected):
            raise AssertionError(f"the terminal shows what differs: {difference(data, expected)}")
        ready, _, _ = select.select([master], [], [], 0.1)
        chunk = b""
        if ready:
            with contextlib.suppress(OSError):  # EIO: the other side has closed
                chunk = os.read(master, 4096)
            if not chunk:
                if expected is None:
                    break
                raise AssertionError("the terminal closed before it showed all: "
                                     f"{difference(data, expected)}")
        elif stalled(len(data)):
            if expected is None:
                break
            shown = f"at the end {data[-200:]!r}" if UNDER_WINE else difference(data, expected)
            raise AssertionError(f"the terminal stalled for {STALL:.0f} s: {shown}")
        data += chunk
    return data


def shown_whole(data, expected):
    if UNDER_WINE:
        return expected.splitlines(keepends=True)[-1] in data
    return data == expected


def launch(output_setup, input_setup=input_at_end):
    """Runs the program once and returns what happened. A terminal serves as
    both sides: pass it as `output_setup` and None as `input_setup`."""
    with contextlib.ExitStack() as stack:
        session = Session(stack)
        output_setup(session)
        if input_setup is not None:
            input_setup(session)
        started = time.monotonic()
        process = session.child.start()
        launcher_report = relay_launcher(session, process)
        status, usage = run_to_exit(session, process)
        seconds = time.monotonic() - started
        session.join_threads()
        close_pipes(process)
        return Outcome(status, session.collect(), seconds,
                       waited(launcher_report, session.waited), session.peak_kb,
                       usage.ru_utime + usage.ru_stime, usage.ru_nvcsw)


def relay_launcher(session, process):
    """Reads, beside the child, what the non-waiting launcher passes on: the
    program's output when it is piped to us, and its report on standard
    error, which is returned (empty when there is none)."""
    if process.stdout is not None:
        passed_on = bytearray()
        session.thread(lambda: passed_on.extend(process.stdout.read()))
        session.collect = lambda: bytes(passed_on)
    report = bytearray()
    if process.stderr is not None:
        session.thread(lambda: report.extend(process.stderr.read()))
    return report


def run_to_exit(session, process):
    """Runs what goes beside the child, then reaps it; kills it when that
    fails, or when it outlives TIMEOUT. Returns its exit status and its
    resource usage."""
    watchdog = threading.Timer(TIMEOUT, process.kill)
    watchdog.start()
    try:
        session.child_started(process.pid)
    except BaseException:
        process.kill()
        raise
    finally:
        _, raw_status, usage = os.wait4(process.pid, 0)
        watchdog.cancel()
    process.returncode = os.waitstatus_to_exitcode(raw_status)
    return process.returncode, usage


def close_pipes(process):
    for stream in (process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def waited(launcher_report, seen):
    """Whether the program still waited when its line completed: as the
    launcher reports it, where it reports, else as the harness saw it."""
    if launcher_report:
        return bytes(launcher_report).strip() == WAITED_REPORT
    return seen
