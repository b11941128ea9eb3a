"""The running program's RELRO region (PT_GNU_RELRO in its program headers)
is read-only while it waits for its line, as /proc/PID/maps shows it. Under
qemu-user the process is the emulator: it maps the program file into its own
address space (at the guest's addresses, plus a fixed offset where it needs
one) and carries the guest's mprotect out on its own pages, so its maps show
the program's mappings with the guest's protections. The load address is
taken from the mapping of the file's start either way.
"""
import os
import struct
import subprocess
import tempfile
import time
import unittest

import harness as h

PT_LOAD = 1
PT_GNU_RELRO = 0x6474E552


def segments(path):
    """The program headers of the ELF file: (type, offset, address, size in
    memory) each."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"\x7fELF":
        raise unittest.SkipTest("not an ELF program")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 0x20)
        entry_size, count = struct.unpack_from(order + "HH", data, 0x36)
        layout, fields = order + "IIQQQQQQ", (0, 2, 3, 6)
    else:
        phoff, = struct.unpack_from(order + "I", data, 0x1C)
        entry_size, count = struct.unpack_from(order + "HH", data, 0x2A)
        layout, fields = order + "IIIIIIII", (0, 1, 2, 5)
    headers = [struct.unpack_from(layout, data, phoff + i * entry_size) for i in range(count)]
    return [tuple(header[field] for field in fields) for header in headers]


def mappings(pid, path):
    """The mappings of the file at `path`: (start, end, permissions, offset)."""
    identity = os.stat(path)
    found = []
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) < 6 or int(fields[4]) != identity.st_ino:
                continue
            start, end = (int(value, 16) for value in fields[0].split("-"))
            found.append((start, end, fields[1], int(fields[2], 16)))
    return found


def maps_while_waiting():
    """Starts the program with an open pipe as its input, waits until it has
    written what comes before its read, and returns its maps lines for the
    program file and their parsed form."""
    with tempfile.TemporaryFile() as output:
        reader, writer = os.pipe()
        process = subprocess.Popen(h.COMMAND, stdin=reader, stdout=output,
                                   stderr=subprocess.DEVNULL, env=h.environment())
        os.close(reader)
        try:
            deadline = time.monotonic() + h.TIMEOUT
            while os.fstat(output.fileno()).st_size < h.WRITTEN_BEFORE_READ:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise AssertionError("the program did not come to its read")
                time.sleep(0.01)
            time.sleep(0.05)
            assert process.poll() is None, "the program ended before its line came"
            found = mappings(process.pid, h.PROGRAM)
            with open(f"/proc/{process.pid}/maps") as maps:
                lines = [line.rstrip() for line in maps if os.path.realpath(h.PROGRAM) in line]
        finally:
            os.write(writer, b"\r\n")
            os.close(writer)
            process.wait(h.TIMEOUT)
        return lines, found, process.returncode


@unittest.skipIf(h.UNDER_WINE, "a Windows program has no RELRO segment")
class RelroTest(unittest.TestCase):
    def test_relro_region_is_read_only_while_waiting(self):
        headers = segments(h.PROGRAM)
        relro = [(address, size) for kind, _, address, size in headers if kind == PT_GNU_RELRO]
        self.assertEqual(len(relro), 1, "the program has one RELRO segment")
        lines, found, status = maps_while_waiting()
        print("\n" + "\n".join(lines))
        self.assertEqual(status, 0)

        # The load address: where the segment that starts the file was put.
        [first_load] = [address for kind, offset, address, _ in headers
                        if kind == PT_LOAD and offset == 0]
        base = min(start for start, _, _, offset in found if offset == 0) - first_load
        page = os.sysconf("SC_PAGE_SIZE")
        address, size = relro[0]
        start = (base + address) // page * page
        end = (base + address + size) // page * page
        self.assertLess(start, end, "the RELRO segment covers a whole page")
        for at in range(start, end, page):
            covering = [permissions for low, high, permissions, _ in found if low <= at < high]
            self.assertEqual(covering, ["r--p"], f"page {at:#x} of the RELRO region")


if __name__ == "__main__":
    unittest.main()
