"""What the release is made of: its machines, its files and the licences of
the code linked into its programs. The checks read these tables too, so a
machine or an artifact is named once."""
import dataclasses
import re
from pathlib import Path


SOURCE = Path(__file__).resolve().parent.parent.parent
PACKAGE = "matrix-report"
DEBIAN_REVISION = "1"


@dataclasses.dataclass(frozen=True)
class Machine:
    """A Linux machine the release ships a program for (a row of
    machines.txt), packed as a tarball and a Debian package."""
    arch: str  # the Debian architecture: the name in both files
    preset: str  # the presets that build and test it
    linked: tuple  # the Debian packages whose code the program carries: musl, then libgcc
    emulator: str = ""  # what runs the program on the build machine, for the checks
    # Where Debian has no musl-dev for the machine, tools/build-musl builds
    # musl from Debian's source package (the buildinfo names it), and the
    # machine's gcc builds it.
    musl_from_source: str = ""


MACHINE_TABLE = SOURCE / "machines.txt"

# What strip takes out of an ELF program besides its symbols, as Debian's
# strip does: the compiler's .comment and any .note, so that the program's
# bytes do not depend on which compiler release built it. The shipped
# programs lack them, and their sizes are measured so.
SHIPPED_STRIP_OPTIONS = ("--remove-section=.comment", "--remove-section=.note")


# The fields of a row of machines.txt: those every row has, then those a
# row may have; the flags among them are "yes" where given.
MACHINE_FIELDS = ("Debian", "Uname", "GNU", "Musl", "Preset", "Processor", "Linked", "Packages", "Symbols",
                  "Processor-Check")
MACHINE_OPTIONS = ("Emulator", "Compile-Options", "Optimize-For-Size", "Page-Size", "Musl-From-Source",
                   "Processor-Below", "Processor-At")
MACHINE_FLAGS = ("Optimize-For-Size", "Musl-From-Source")


class MachineTableError(Exception):
    """machines.txt is not a table its readers read alike: where and why."""


def machine_rows(text=None):
    """The rows of the machine table, each a dict of its fields, in order.
    Anything that is not a row as the header describes it is refused,
    since the CMake toolchain reads the table too and would take a stray
    line another way: a line that is no known "Field: value", a field
    before the first Debian line or twice in a row, a row without one of
    the fields every row has, a flag that is not "yes", a Page-Size that is
    not a number, and two rows of one Debian name or preset."""
    rows = []

    def refuse(number, why):
        raise MachineTableError(f"{MACHINE_TABLE}, line {number}: {why}")

    for number, line in enumerate((MACHINE_TABLE.read_text() if text is None else text).splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, colon, value = line.partition(":")
        if not colon or key not in MACHINE_FIELDS + MACHINE_OPTIONS:
            refuse(number, f"{line!r} is not \"Field: value\" of a field the table's header names")
        if key == "Debian":
            rows.append({"line": number})
        elif not rows:
            refuse(number, f"{key} before the first row's Debian line")
        if key in rows[-1]:
            refuse(number, f"a second {key} in the row of {rows[-1]['Debian']}")
        value = value.strip()
        if key in MACHINE_FLAGS and value != "yes":
            refuse(number, f"{key} is {value!r}; it is \"yes\" where given")
        if key == "Page-Size" and not value.isdigit():
            refuse(number, f"Page-Size is {value!r}, not a number of bytes")
        rows[-1][key] = value
    seen = {}
    for row in rows:
        number = row.pop("line")
        lacking = [field for field in MACHINE_FIELDS if field not in row]
        if lacking:
            refuse(number, f"the row of {row['Debian']} has no {', '.join(lacking)}")
        for field in ("Debian", "Preset"):
            if (field, row[field]) in seen:
                refuse(number, f"a second row of {field} {row[field]} (the first at line {seen[field, row[field]]})")
            seen[field, row[field]] = number
    return rows


def machine_of(row):
    """The machine a row of the table describes, as the release needs it."""
    return Machine(row["Debian"], row["Preset"], tuple(row["Linked"].split()), row.get("Emulator", ""),
                   row["GNU"] if row.get("Musl-From-Source") == "yes" else "")


LINUX_MACHINES = [machine_of(row) for row in machine_rows()]
# The toolchain of every Linux machine, told which one by MUSL_MACHINE.
LINUX_TOOLCHAIN = "cmake/linux-musl.cmake"
WINDOWS_PRESET = "win32"
# The Debian packages whose code the exe carries: the mingw-w64 runtime, then libgcc.
WINDOWS_LINKED = ("mingw-w64-i686-dev", "gcc-mingw-w64-i686-posix")

# The licence of the code each Debian source package gives the programs, as
# an SPDX expression, by the source package's name.
LICENCES = [
    (re.compile(r"musl"), "MIT"),
    (re.compile(r"gcc-[0-9]+(-cross.*)?|gcc-mingw-w64"), "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (re.compile(r"mingw-w64"), "ZPL-2.1 AND LicenseRef-public-domain"),
]


@dataclasses.dataclass(frozen=True)
class Artifact:
    """A file of the release. Those listed in SHA256SUMS are the release's
    content; the buildinfo records them, and the signature signs the list."""
    name: str
    # tarball, deb, zip, exe-signature, source, repository (the apt repository's
    # folder), repository-file (one of its files), sbom, sums, buildinfo, signature
    kind: str
    machine: Machine = None
    in_sums: bool = True


def artifacts(version, with_source=True, signed=False, windows_signed=False):
    """Every file of a release of this version, in the order it is made."""
    made = []
    for machine in LINUX_MACHINES:
        made.append(Artifact(f"{PACKAGE}-{version}-linux-{machine.arch}.tar.gz", "tarball", machine))
        made.append(Artifact(f"{PACKAGE}_{version}-{DEBIAN_REVISION}_{machine.arch}.deb", "deb", machine))
    made.append(Artifact(f"{PACKAGE}-{version}-win32-i686.zip", "zip"))
    if windows_signed:  # the zip's exe is signed; its signature alone, in PEM
        made.append(Artifact(f"{PACKAGE}-{version}-win32-i686.exe.sig", "exe-signature"))
    if with_source:
        made.append(Artifact(f"{PACKAGE}-{version}-source.tar.gz", "source"))
    # The apt repository of the Debian packages: a folder, whose files
    # SHA256SUMS lists one by one but for the two signatures.
    made.append(Artifact("dists", "repository", in_sums=False))
    made.append(Artifact(f"{PACKAGE}-{version}.cdx.json", "sbom"))
    made.append(Artifact("SHA256SUMS", "sums", in_sums=False))
    made.append(Artifact(f"{PACKAGE}-{version}.buildinfo", "buildinfo", in_sums=False))
    if signed:
        made.append(Artifact("SHA256SUMS.asc", "signature", in_sums=False))
    return made


def source_homepage():
    """The URL CMakeLists.txt gives the project (HOMEPAGE_URL), if any."""
    found = re.search(r'HOMEPAGE_URL "([^"]+)"', (SOURCE / "CMakeLists.txt").read_text())
    return found.group(1) if found else None


def source_version():
    """The version CMakeLists.txt gives the project."""
    found = re.search(r"project\(matrix-report VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text())
    return found.group(1)
