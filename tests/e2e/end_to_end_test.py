"""The built program's transcript as a real process writes it: to a file and
a pipe, the same on every run, in the write pattern the channel promises, and
in an empty root where the static program finds nothing of the system.
"""
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import harness as h

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import skips  # noqa: E402


class OutputTest(unittest.TestCase):
    def test_file_holds_the_transcript_exactly(self):
        outcome = h.launch(h.output_file)
        self.assertEqual(outcome.status, 0)
        self.assertEqual(outcome.output, h.TRANSCRIPT, h.difference(outcome.output, h.TRANSCRIPT))
        self.assertEqual(outcome.output.count(b"\r\n"), 24)
        self.assertNotIn(b"\n", outcome.output.replace(b"\r\n", b""))

    def test_two_runs_are_identical(self):
        first, second = h.launch(h.output_file), h.launch(h.output_file)
        self.assertEqual((first.status, first.output), (second.status, second.output))

    def test_pipe_receives_the_transcript(self):
        process = subprocess.Popen(h.COMMAND, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=h.environment())
        data, _ = process.communicate(b"\r\n", timeout=h.TIMEOUT)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(data, h.TRANSCRIPT)


@unittest.skipIf(h.UNDER_WINE, "strace traces a native program's writes")
@skips.needs(shutil.which("strace"), "needs strace")
class WritePatternTest(unittest.TestCase):
    """The writes the program makes, as strace sees them."""

    def writes(self, stdin, stdout):
        with tempfile.TemporaryDirectory() as directory:
            log = Path(directory) / "trace"
            subprocess.run(["strace", "-qq", "-e", "trace=write", "-e", "signal=none", "-o",
                            str(log)] + h.COMMAND, stdin=stdin, stdout=stdout,
                           stderr=subprocess.DEVNULL, timeout=h.TIMEOUT, check=True)
            return [int(size) for size in
                    re.findall(r"^write\(1, .*\)\s+= (\d+)$", log.read_text(), re.MULTILINE)]

    def test_redirected_output_goes_in_128_byte_blocks(self):
        with tempfile.TemporaryFile() as output:
            self.assertEqual(self.writes(subprocess.DEVNULL, output),
                             [h.CHANNEL_BLOCK] * (h.WRITTEN_BEFORE_READ // h.CHANNEL_BLOCK)
                             + [h.LAST_BLOCK])

    def test_on_a_terminal_every_statement_is_one_write(self):
        master, slave = pty.openpty()
        try:
            os.write(master, b"\r")
            sizes = self.writes(slave, slave)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(len(sizes), 425)
        self.assertEqual(sizes[:3], [len(h.LINES[0]), 3, 3])  # the header, two values
        self.assertEqual(sizes[-3:], [len(h.PRODUCT_LINE) - 2, 2, len(h.PROMPT)])  # the product, its end, the prompt


@unittest.skipUnless(os.environ.get("MATRIX_REPORT_LINKAGE") == "STATIC" and not h.UNDER_WINE,
                     "only a static Linux program runs in an empty root")
@skips.needs(os.geteuid() == 0, "needs root (chroot)")
class EmptyRootTest(unittest.TestCase):
    def test_runs_in_a_root_that_holds_only_the_program(self):
        # A program for another machine runs under its emulator (qemu-user,
        # itself a static program), which the root then holds beside it.
        files = [Path(part) for part in h.EMULATOR] + [Path(h.PROGRAM)]
        command = [f"/{file.name}" for file in files[:-1]] + ["/matrix-report"]
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as output:
            for file, name in zip(files, command):
                shutil.copy(file, root + name)
            self.assertEqual(sorted(os.listdir(root)), sorted(name[1:] for name in command))
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.PIPE, timeout=h.TIMEOUT,
                                    preexec_fn=lambda: (os.chroot(root), os.chdir("/")))
            output.seek(0)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(output.read(), h.TRANSCRIPT)


if __name__ == "__main__":
    unittest.main()
