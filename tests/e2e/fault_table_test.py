"""The program's faults, for real: each row attaches standard output and
input to something that fails or behaves oddly, runs the built program and
checks its exit status, its stop message where output still works, and the
output written before the failure.

No failure may end with status 0, and no run may end by a signal. Where
Wine gives another code than Windows would for a condition it cannot
reproduce faithfully, the row says so and accepts the code Wine chose, as
long as a message that can be read shows that same code.
"""
import concurrent.futures
import dataclasses
import unittest

import harness as h

ANY_FAILURE = "any failure"  # the system chooses the code


@dataclasses.dataclass
class Row:
    name: str
    output: object
    input: object
    status: object  # natively; ANY_FAILURE or an exit status
    wine_status: object = None  # under Wine, where it differs
    written: bytes | None = None  # what must have reached the output, where readable
    message: bool = False  # a stop message follows what was written
    waits: bool = False  # the program must still be running when the line completes
    flat_memory: bool = False  # its peak memory stays that of a plain run
    why: str = ""

    def expected_status(self):
        return self.wine_status if h.UNDER_WINE and self.wine_status is not None else self.status


LONG_LINE = 16 * 1024 * 1024
TEN_BLOCKS = 10 * h.CHANNEL_BLOCK

ROWS = [
    Row("standard output closed", h.output_closed, h.input_at_end, 105),
    Row("full device", h.output_full, h.input_at_end, 112),
    Row("pipe whose reader is gone before the first write", h.output_pipe_without_reader,
        h.input_at_end, 232, wine_status=ANY_FAILURE, why="Wine chooses the broken-pipe code"),
    Row("pipe whose reader leaves after ten blocks", h.output_pipe_reader_leaves_after(TEN_BLOCKS),
        h.input_typed([b"\r\n"]), 232, wine_status=ANY_FAILURE, written=h.TRANSCRIPT[:TEN_BLOCKS],
        why="Wine chooses the broken-pipe code"),
    Row("terminal", h.terminal, None, 0, written=h.TRANSCRIPT, waits=True),
    Row("input at its end", h.output_file, h.input_at_end, 0, written=h.TRANSCRIPT),
    Row("input closed", h.output_file, h.input_closed, 6, written=h.TRANSCRIPT, message=True),
    Row("Ctrl-Z before a line end", h.output_file, h.input_file(b"abc\x1a\r\n"), 0,
        written=h.TRANSCRIPT),
    Row("text, CR LF, more text", h.output_file, h.input_file(b"abc\r\ndef"), 0,
        written=h.TRANSCRIPT),
    Row("a line typed slowly on a pipe that stays open", h.output_file,
        h.input_typed([b"a", b"b", b"c\r", b"\n"]), 0, written=h.TRANSCRIPT, waits=True),
    Row("a very long line without a line end", h.output_file, h.input_long_line(LONG_LINE), 0,
        written=h.TRANSCRIPT, flat_memory=True),

    # Terminal modes: a read waits for a byte in every one of them, and the
    # settings are left as they were.
    Row("terminal, non-canonical, VMIN 0 VTIME 0", h.terminal_in(h.non_canonical(0, 0)), None, 0,
        written=h.TRANSCRIPT, waits=True),
    Row("terminal, non-canonical, VMIN 0 VTIME 5", h.terminal_in(h.non_canonical(0, 5), pause=1.0),
        None, 0, written=h.TRANSCRIPT, waits=True),
    Row("terminal, cbreak (VMIN 1 VTIME 0)", h.terminal_in(h.non_canonical(1, 0)), None, 0,
        written=h.TRANSCRIPT, waits=True),
    Row("terminal, non-canonical, VMIN 1 VTIME 5", h.terminal_in(h.non_canonical(1, 5)), None, 0,
        written=h.TRANSCRIPT, waits=True),
    # Natively ENTER gives CR alone, which ends no line, and Ctrl-J ends it.
    # Wine's console edits the line itself whatever the terminal's mode, as a
    # Windows console does: there ENTER gives CR LF.
    Row("terminal, raw: ENTER, then Ctrl-J where ENTER gave CR alone",
        h.terminal_in(h.raw, enter=(b"\r",) if h.UNDER_WINE else (b"\r", b"\n")), None, 0,
        written=h.TRANSCRIPT, waits=True),
    Row("terminal, non-blocking", h.terminal_in(nonblocking=True), None, 0, written=h.TRANSCRIPT,
        waits=True),
    # A terminal that is not the program's controlling one sends no SIGHUP:
    # the waiting read fails.
    Row("terminal hung up during the wait", h.terminal_in(hang_up=True), None, 31,
        wine_status=ANY_FAILURE, written=h.TRANSCRIPT, waits=True,
        why="Wine's console reports the lost terminal itself"),

    # Limits and descriptor kinds that could end a write by a signal.
    Row("file-size limit of 1024 bytes", h.output_file_limited(1024), h.input_at_end, 223,
        wine_status=ANY_FAILURE, written=h.TRANSCRIPT[:1024],
        why="Wine translates the limit's failure itself, its SIGXFSZ ignored"),
    Row("TCP connection reset before the first write", h.output_socket_reset, h.input_at_end,
        232, wine_status=ANY_FAILURE, why="Wine chooses the code of a reset socket"),
    Row("eventfd as standard output", h.output_eventfd, h.input_at_end, 105,
        wine_status=ANY_FAILURE, why="Wine tells the device type itself"),
    Row("TCP connection reset as standard input", h.output_file, h.input_socket_reset, 232,
        wine_status=ANY_FAILURE, written=h.TRANSCRIPT, message=True,
        why="Wine chooses the code of a reset socket"),

    # Handles that accept or give nothing yet: natively non-blocking pipes,
    # on Windows pipes in PIPE_NOWAIT mode.
    Row("pipe that takes nothing yet, read slowly", h.output_pipe_accepting_nothing_yet,
        h.input_at_end, 0, written=h.TRANSCRIPT),
    Row("pipe that gives nothing yet, the line typed later", h.output_file,
        h.input_pipe_giving_nothing_yet, 0, written=h.TRANSCRIPT, waits=True),
]


class FaultTableTest(unittest.TestCase):
    def test_every_row(self):
        # The rows run side by side: each is a process of its own, and most
        # of a row's time is its pauses.
        with concurrent.futures.ThreadPoolExecutor(len(ROWS) + 1) as pool:
            baseline = pool.submit(h.launch, h.output_file, h.input_long_line(65536))
            outcomes = [pool.submit(h.launch, row.output, row.input) for row in ROWS]
            for row, outcome in zip(ROWS, outcomes):
                with self.subTest(row.name):
                    self.check(row, outcome.result(), baseline.result().peak_kb)

    def check(self, row, outcome, baseline_kb):
        expected = row.expected_status()
        why = row.why if h.UNDER_WINE and row.wine_status is not None else ""
        note = f"{row.name}: status {outcome.status}" + (f" ({why})" if why else "")
        self.assertGreaterEqual(outcome.status, 0, f"{note}: ended by a signal")
        if expected == ANY_FAILURE:
            self.assertGreater(outcome.status, 0, note)
        else:
            self.assertEqual(outcome.status, expected, note)

        if row.written is not None:
            shown = outcome.output
            if getattr(row.output, "is_terminal", False) and h.UNDER_WINE:
                # Wine's console draws the screen with escape sequences of
                # its own instead of passing the program's bytes on.
                self.assertIn(h.PRODUCT_LINE.strip(), shown)
            else:
                self.assertEqual(shown[:len(row.written)], row.written,
                                 f"{note}: {h.difference(shown[:len(row.written)], row.written)}")
                rest = shown[len(row.written):]
                if row.message:
                    message = h.STOP_MESSAGE.fullmatch(rest)
                    self.assertIsNotNone(message, f"{note}: {rest[:100]!r}")
                    self.assertEqual(int(message.group(1)), outcome.status,
                                     "the message and the exit status agree")
                else:
                    self.assertEqual(rest, b"", note)
        if row.waits:
            self.assertTrue(outcome.waited, f"{note}: ended before its line was complete")
        if row.flat_memory:
            self.assertLessEqual(outcome.peak_kb, baseline_kb + 256,
                                 f"{note}: memory grew with the line")
        peak = f", peak {outcome.peak_kb} kB (plain run {baseline_kb} kB)" if row.flat_memory else ""
        print(f"  {row.name}: status {outcome.status}, {outcome.seconds:.2f} s{peak}")


if __name__ == "__main__":
    unittest.main()
