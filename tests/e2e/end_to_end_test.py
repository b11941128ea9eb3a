"""The built program as a real process: its output to a file, a pipe and a
terminal, its input at an end, closed or holding text, and its failures.

MATRIX_REPORT names the program; MATRIX_REPORT_EMULATOR, when set, the command
that runs it (wine, for the Windows build), its words separated by "|". Every child gets its own standard
input, since the test runner may have none.
"""
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
from pathlib import Path

PROGRAM = os.environ["MATRIX_REPORT"]
EMULATOR = [part for part in os.environ.get("MATRIX_REPORT_EMULATOR", "").split("|") if part]
UNDER_WINE = any("wine" in Path(part).name for part in EMULATOR)
COMMAND = EMULATOR + [PROGRAM]
TRANSCRIPT = (Path(__file__).parent.parent / "fixtures" / "transcript.txt").read_bytes()
TIMEOUT = 120
STOP_MESSAGE = re.compile(rb"Runtime error ([ 0-9]{3}) at [0-9A-F]{8}\r\n")


def environment():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    return env


def run(stdin, stdout, close_stdin=False, close_stdout=False):
    """Runs the program to its end and returns its exit status.

    A negative status means it was ended by that signal."""

    def close_handles():
        if close_stdin:
            os.close(0)
        if close_stdout:
            os.close(1)

    process = subprocess.Popen(COMMAND, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                               preexec_fn=close_handles, env=environment())
    return process.wait(timeout=TIMEOUT)


def run_to_file(stdin=subprocess.DEVNULL, **closing):
    """Runs with standard output in a fresh file; returns (status, bytes)."""
    with tempfile.TemporaryFile() as output:
        status = run(stdin, output, **closing)
        output.seek(0)
        return status, output.read()


class OutputTest(unittest.TestCase):
    def test_file_holds_the_transcript_exactly(self):
        status, data = run_to_file()
        self.assertEqual(status, 0)
        self.assertEqual(data, TRANSCRIPT)
        self.assertEqual(len(data), 1311)
        self.assertEqual(data.count(b"\r\n"), 24)
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))

    def test_two_runs_are_identical(self):
        self.assertEqual(run_to_file(), run_to_file())

    def test_pipe_receives_the_transcript(self):
        process = subprocess.Popen(COMMAND, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=environment())
        data, _ = process.communicate(b"\r\n", timeout=TIMEOUT)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(data, TRANSCRIPT)


class InputTest(unittest.TestCase):
    def test_input_at_its_end_ends_the_wait(self):
        self.assertEqual(run_to_file(stdin=subprocess.DEVNULL), (0, TRANSCRIPT))

    def test_text_before_the_line_end_is_discarded_and_not_echoed(self):
        with tempfile.TemporaryFile() as typed:
            typed.write(b"abc\r\ndef")
            typed.seek(0)
            self.assertEqual(run_to_file(stdin=typed), (0, TRANSCRIPT))

    def test_the_run_ends_once_a_line_is_read_though_input_stays_open(self):
        reader, writer = os.pipe()
        try:
            os.write(writer, b"abc\r\n")
            self.assertEqual(run_to_file(stdin=reader), (0, TRANSCRIPT))
        finally:
            os.close(reader)
            os.close(writer)

    def test_closed_input_stops_after_the_transcript(self):
        # Reading a handle that is not there fails as an invalid handle (6).
        # Wine's own start-up reuses the closed descriptor for a file of its
        # own, so there the read fails with whatever that file gives.
        status, data = run_to_file(close_stdin=True)
        self.assertTrue(data.startswith(TRANSCRIPT))
        message = STOP_MESSAGE.fullmatch(data[len(TRANSCRIPT):])
        self.assertIsNotNone(message, data[len(TRANSCRIPT):][:200])
        self.assertEqual(int(message.group(1)), status, "the message and the status agree")
        if not UNDER_WINE:
            self.assertEqual(status, 6)
        self.assertNotEqual(status, 0)


class FailureTest(unittest.TestCase):
    def test_closed_output_stops_with_105(self):
        # Under Wine the closed descriptor is reused by Wine's start-up, so
        # the program finds a handle there and its first write fails instead.
        status = run(subprocess.DEVNULL, subprocess.DEVNULL, close_stdout=True)
        if UNDER_WINE:
            self.assertGreater(status, 0)
        else:
            self.assertEqual(status, 105)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_full_device_stops_with_disk_full(self):
        with open("/dev/full", "wb") as full:
            self.assertEqual(run(subprocess.DEVNULL, full), 112)


class TerminalTest(unittest.TestCase):
    """The program on a pseudo-terminal: the prompt shows, then it waits."""

    def test_prompt_is_visible_before_enter_and_enter_ends_the_run(self):
        master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.OPOST  # bytes reach us as written
        attributes[3] &= ~termios.ECHO  # only the program's own output
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        process = subprocess.Popen(COMMAND, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                                   start_new_session=True, env=environment())
        os.close(slave)
        try:
            shown = read_until(master, b"Press ENTER for EXIT\r\n")
            if UNDER_WINE:
                # Wine's console draws the screen with escape sequences of
                # its own instead of passing the program's bytes on.
                self.assertIn(b"1.37188720089056E+0154", shown)
            else:
                self.assertEqual(shown, TRANSCRIPT)
            time.sleep(0.5)
            self.assertIsNone(process.poll(), "the program must wait for ENTER")
            os.write(master, b"\r")
            self.assertEqual(process.wait(timeout=TIMEOUT), 0)
            rest = read_until(master, None)
            if not UNDER_WINE:
                self.assertEqual(rest, b"", "nothing after the prompt")
        finally:
            if process.poll() is None:
                process.kill()
            os.close(master)


def read_until(master, ending):
    """Reads the terminal until `ending` arrives, or until it closes when
    `ending` is None."""
    data = b""
    deadline = time.monotonic() + TIMEOUT
    while ending is None or ending not in data:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            if ending is None:
                break
            raise AssertionError(f"timed out; shown so far ends {data[-200:]!r}")
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other side has closed
            break
        if not chunk:
            break
        data += chunk
    return data


@unittest.skipIf(UNDER_WINE or not shutil.which("strace"), "needs strace on a native program")
class WritePatternTest(unittest.TestCase):
    """The system calls the program makes, as strace sees them."""

    def writes(self, stdin, stdout):
        with tempfile.TemporaryDirectory() as directory:
            log = Path(directory) / "trace"
            subprocess.run(["strace", "-qq", "-e", "trace=write", "-e", "signal=none", "-o",
                            str(log)] + COMMAND, stdin=stdin, stdout=stdout,
                           stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
            return [int(size) for size in
                    re.findall(r"^write\(1, .*\)\s+= (\d+)$", log.read_text(), re.MULTILINE)]

    def test_redirected_output_goes_in_128_byte_blocks(self):
        with tempfile.TemporaryFile() as output:
            self.assertEqual(self.writes(subprocess.DEVNULL, output), [128] * 10 + [31])

    def test_on_a_terminal_every_statement_is_one_write(self):
        master, slave = pty.openpty()
        try:
            os.write(master, b"\r")
            sizes = self.writes(slave, slave)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(len(sizes), 425)
        self.assertEqual(sizes[:3], [22, 3, 3])
        self.assertEqual(sizes[-3:], [23, 2, 22])


if __name__ == "__main__":
    unittest.main()
