#!/usr/bin/env python3
"""The machine table's reader refuses a table its readers could take
another way: each row of the table below is machines.txt with one fault
put in, and must be refused naming its line; machines.txt itself must read,
and tools/machine-table, the shell scripts' reader, give each field of it as
the reader does.

    tests/machine_table_test.py
"""
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from releasing import tables  # noqa: E402

TABLE = tables.MACHINE_TABLE.read_text()
FIRST_ROW = TABLE.index("Debian: amd64")


def replaced(old, new):
    assert old in TABLE, old
    return TABLE.replace(old, new, 1)


# (fault, the table with it, what the refusal says)
FAULTS = [
    ("a misspelt field", replaced("Optimize-For-Size: yes", "Optimise-For-Size: yes"), "'Optimise-For-Size: yes' is not"),
    ("a line without a colon", replaced("Page-Size: 65536", "Page-Size 65536"), "'Page-Size 65536' is not"),
    ("an indented line", replaced("Uname: x86_64", "  Uname: x86_64"), "is not \"Field: value\""),
    ("a field before the first row", TABLE[:FIRST_ROW] + "Uname: x86_64\n" + TABLE[FIRST_ROW:],
     "Uname before the first row's Debian line"),
    ("a field twice", replaced("Uname: x86_64", "Uname: x86_64\nUname: i686"), "a second Uname in the row of amd64"),
    ("a row without a field", replaced("GNU: x86_64-linux-gnu\n", ""), "the row of amd64 has no GNU"),
    ("a flag not yes", replaced("Musl-From-Source: yes", "Musl-From-Source: Yes"), "Musl-From-Source is 'Yes'"),
    ("a page size not a number", replaced("Page-Size: 65536", "Page-Size: 64k"), "Page-Size is '64k'"),
    ("a machine twice", TABLE + "\n" + TABLE[FIRST_ROW:TABLE.index("Debian:", FIRST_ROW + 1)],
     "a second row of Debian amd64"),
]


def main():
    failures = []
    rows = tables.machine_rows()
    if [row["Debian"] for row in rows] != [machine.arch for machine in tables.LINUX_MACHINES] or not rows:
        failures.append("machines.txt itself does not read as its machines")
    for field in tables.MACHINE_FIELDS + tables.MACHINE_OPTIONS:
        printed = subprocess.run([sys.executable, str(tables.SOURCE / "tools/machine-table"), field],
                                 capture_output=True, text=True, check=True).stdout
        if printed != "".join(row.get(field, "") + "\n" for row in rows):
            failures.append(f"tools/machine-table {field} prints {printed!r}")
    for fault, text, said in FAULTS:
        try:
            tables.machine_rows(text)
        except Exception as error:  # noqa: BLE001 - any refusal is judged by what it says
            if said not in str(error) or ", line " not in str(error):
                failures.append(f"{fault}: refused as {error}, not with {said!r}")
            continue
        failures.append(f"{fault}: read without a word")
    for failure in failures:
        print(f"machine table: {failure}")
    if not failures:
        print(f"the machine table reads, tools/machine-table gives its fields, and each of {len(FAULTS)} faults "
              "put in it is refused where it stands")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
