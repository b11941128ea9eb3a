"""The release: what it is made of and how it is made. tools/release runs
main(); the checks import the tables below, so a machine, an artifact or a
variable to clear is named once.

The same commit gives the same bytes with the same Debian packages (the
buildinfo lists them), at any path, time, locale, umask or CPU count, and
whatever the caller's build flags or git settings; or the release refuses
before it builds and says why. The one time in the files is the commit's,
or the caller's SOURCE_DATE_EPOCH (a rebuilder takes it from the buildinfo).
The set is built in a temporary folder and moved into the output folder when
complete; of what that folder holds, only the files of an earlier release
there (those its SHA256SUMS lists with their bytes, the buildinfo that
records the same checksums, and the signature beside them) are replaced or
removed.
"""
import argparse
import dataclasses
import datetime
import email.utils
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import uuid
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
PACKAGE = "matrix-report"
DEBIAN_REVISION = "1"


@dataclasses.dataclass(frozen=True)
class Machine:
    """A Linux machine the release ships a program for, built by a CMake
    preset of its own and packed as a tarball and a Debian package."""
    arch: str  # the Debian architecture: the name in both files
    preset: str  # the configure preset (CMakePresets.json) whose toolchain builds it
    linked: tuple  # the Debian packages whose code the program carries: musl, then libgcc
    emulator: str = ""  # what runs the program on the build machine, for the checks


LINUX_MACHINES = [
    Machine("amd64", "musl-x86_64", ("musl-dev:amd64", "libgcc-12-dev")),
    Machine("arm64", "musl-aarch64", ("musl-dev:arm64", "libgcc-12-dev-arm64-cross"), "qemu-aarch64-static"),
]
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
    kind: str  # tarball, deb, zip, source, sbom, sums, buildinfo, signature
    machine: Machine = None
    in_sums: bool = True


def artifacts(version, with_source=True, signed=False):
    """Every file of a release of this version, in the order it is made."""
    made = []
    for machine in LINUX_MACHINES:
        made.append(Artifact(f"{PACKAGE}-{version}-linux-{machine.arch}.tar.gz", "tarball", machine))
        made.append(Artifact(f"{PACKAGE}_{version}-{DEBIAN_REVISION}_{machine.arch}.deb", "deb", machine))
    made.append(Artifact(f"{PACKAGE}-{version}-win32-i686.zip", "zip"))
    if with_source:
        made.append(Artifact(f"{PACKAGE}-{version}-source.tar.gz", "source"))
    made.append(Artifact(f"{PACKAGE}-{version}.cdx.json", "sbom"))
    made.append(Artifact("SHA256SUMS", "sums", in_sums=False))
    made.append(Artifact(f"{PACKAGE}-{version}.buildinfo", "buildinfo", in_sums=False))
    if signed:
        made.append(Artifact("SHA256SUMS.asc", "signature", in_sums=False))
    return made


def source_version():
    """The version CMakeLists.txt gives the project."""
    found = re.search(r"project\(matrix-report VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text())
    return found.group(1)


# What CMake, the compilers, the linkers, make, git, gzip, tar, dpkg and
# Python read from the environment: cleared, so that the caller's build
# environment stays out. SOURCE_DATE_EPOCH and CMAKE_BUILD_PARALLEL_LEVEL are
# read on purpose.
CLEARED = re.compile(r"""(
    CC | CXX | CPP | CFLAGS | CXXFLAGS | CPPFLAGS | LDFLAGS | LDLIBS | RC | RCFLAGS | ASM.* |
    OBJC | OBJCXX | OBJCFLAGS | OBJCXXFLAGS | FC | FFLAGS | CUDA.* | HIP.* | ISPC.* | SWIFTC | CSFLAGS |
    CMAKE_.* | CTEST_.* | DESTDIR | VERBOSE | CPATH | C_INCLUDE_PATH | CPLUS_INCLUDE_PATH |
    LIBRARY_PATH | COMPILER_PATH | GCC_.* | DEPENDENCIES_OUTPUT | SUNPRO_DEPENDENCIES |
    LD_RUN_PATH | LD_LIBRARY_PATH | MAKEFLAGS | MFLAGS | GNUMAKEFLAGS | MAKEFILES | MAKELEVEL |
    GIT_.* | GZIP | TAR_OPTIONS | XZ_OPT | XZ_DEFAULTS | DPKG_.* | PYTHON.* | LANG | LANGUAGE
)""", re.VERBOSE)
KEPT = {"SOURCE_DATE_EPOCH", "CMAKE_BUILD_PARALLEL_LEVEL"}
# What every tool of the build sees instead: the tools of the Debian packages
# the buildinfo names, whatever else the caller's PATH finds first.
PINNED = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC"}


class Refused(Exception):
    """The release will not be the commit's, or cannot be made: why."""


def say(text):
    print(f"release: {text}", flush=True)


def run(command, **options):
    """Runs a command of the build; its output is kept unless it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    if done.returncode != 0:
        sys.stdout.buffer.write(done.stdout)
        raise subprocess.CalledProcessError(done.returncode, command)
    return done.stdout


def output_of(command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, **options).stdout


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def clear_environment():
    """Clears and pins the environment; returns the names cleared."""
    cleared = sorted(name for name in os.environ if name not in KEPT and CLEARED.fullmatch(name))
    for name in cleared:
        del os.environ[name]
    os.environ.update(PINNED)
    os.umask(0o022)
    return [name for name in cleared if name not in ("LANG", "LANGUAGE")]


@dataclasses.dataclass
class Origin:
    """The commit, the one time and where each came from, by the build's own
    rule (cmake/source_date.cmake), and the git command that rule pins."""
    epoch: str
    date_from: str
    commit: str
    commit_time: str
    commit_from: str
    no_checkout: str
    git: list  # the pinned git command
    git_environment: dict  # what that command runs with

    @classmethod
    def find(cls, work):
        results = work / "source-date"
        results.mkdir(parents=True)
        run(["cmake", "-D", f"SOURCE_DIR={SOURCE}", "-D", f"OUTPUT_DIR={results}",
             "-P", str(SOURCE / "cmake/source_date.cmake")])
        read = lambda name: (results / name).read_text(encoding="utf-8").rstrip("\n")
        words = read("GIT_COMMAND").split("\n")
        start = words.index("git")
        settings = dict(word.split("=", 1) for word in words[:start])
        return cls(read("SOURCE_DATE_EPOCH"), read("SOURCE_DATE_FROM"), read("COMMIT"),
                   read("COMMIT_TIME"), read("COMMIT_FROM"), read("NO_CHECKOUT"), words[start:],
                   dict(os.environ, **settings))

    def git_output(self, *arguments, text=True):
        """What the pinned git prints, run in the source folder."""
        return subprocess.run(self.git + list(arguments), cwd=SOURCE, env=self.git_environment,
                              check=True, stdout=subprocess.PIPE, text=text).stdout

    def where(self):
        if self.date_from == "SOURCE_DATE_EPOCH":
            where = "the caller's SOURCE_DATE_EPOCH"
            if self.commit_time == self.epoch:
                where += ", the commit's time"
            elif self.commit_time:
                where += f", not the commit's time ({self.commit_time})"
            return where
        if self.date_from == "git":
            return "the commit's time, from git"
        return f"the commit's time, from {self.date_from} (a source archive)"


def check_checkout(origin):
    """Refuses a checkout whose tracked files differ from the commit, or
    whose own attributes would change what git archive packs."""
    changed = origin.git_output("status", "--porcelain", "--untracked-files=no")
    if changed.strip():
        raise Refused("tracked files are changed and not committed, so the release would not be "
                      f"the commit's:\n{changed.rstrip()}\n  Commit them or set them aside (git stash).")
    attributes = Path(SOURCE, origin.git_output("rev-parse", "--git-path", "info/attributes").rstrip("\n"))
    if attributes.is_file() and any(line.strip() and not line.strip().startswith("#")
                                    for line in attributes.read_text(errors="replace").splitlines()):
        raise Refused(f"{attributes} would change what git archive packs; empty it.")


# The programs the release runs itself, beside those the CMake builds name,
# and the packages it needs whole (Python's standard library).
RELEASE_PROGRAMS = ["/usr/bin/python3", "/usr/bin/dpkg-deb", "/usr/bin/tar", "/usr/bin/date"]
RELEASE_PACKAGES = ["python3"]
# What each build folder's cache and compiler records name that the build runs.
BUILD_PROGRAMS = re.compile(r'(?:set\()?(CMAKE_COMMAND|CMAKE_MAKE_PROGRAM|CMAKE_[A-Z]+_COMPILER|CMAKE_AR|'
                            r'CMAKE_RANLIB|CMAKE_LINKER|CMAKE_STRIP|CMAKE_OBJCOPY|CMAKE_OBJDUMP)'
                            r'(?::[A-Z]+=| ")([^"]+)"?\)?')


@dataclasses.dataclass
class Installed:
    """An installed Debian package as dpkg reports it."""
    name: str
    arch: str
    version: str
    multi_arch: str
    essential: bool
    depends: list  # of alternatives, each a list of (name, architecture qualifier)
    provides: list  # names

    def entry(self, build_architecture):
        """'name (= version)', name:architecture for a foreign one, as dpkg names them."""
        qualified = self.name if self.arch in ("all", build_architecture) else f"{self.name}:{self.arch}"
        return f"{qualified} (= {self.version})"


FIELDS = ["Package", "Architecture", "Version", "Multi-Arch", "Essential", "Pre-Depends", "Depends",
          "Provides", "db:Status-Abbrev"]


def relations(text):
    """A Depends-style field as alternatives of (name, architecture qualifier)."""
    parsed = []
    for group in filter(None, (part.strip() for part in text.split(","))):
        alternatives = []
        for alternative in group.split("|"):
            name = re.match(r"\s*([^\s(\[<]+)", alternative).group(1)
            name, _, qualifier = name.partition(":")
            alternatives.append((name, qualifier))
        parsed.append(alternatives)
    return parsed


def installed_packages():
    """Every package dpkg has installed."""
    listed = output_of(["dpkg-query", "-W", "-f=" + "\\t".join(f"${{{field}}}" for field in FIELDS) + "\\n"])
    found = []
    for line in listed.splitlines():
        name, arch, version, multi_arch, essential, pre_depends, depends, provides, status = line.split("\t")
        if status[1:2] not in ("i",):  # unpacked but not configured, or only its files left
            continue
        found.append(Installed(name, arch, version, multi_arch, essential == "yes",
                               relations(pre_depends) + relations(depends),
                               [name for [(name, _)] in relations(provides)]))
    return found


def build_closure(direct, build_architecture):
    """The installed packages a build with the direct ones needs: those,
    every Essential package, and every package they depend on, recursively
    (each installed alternative, and the installed providers of a virtual
    package), as dpkg reports them."""
    packages = installed_packages()
    by_name, providers = {}, {}
    for package in packages:
        by_name.setdefault(package.name, []).append(package)
        for name in package.provides:
            providers.setdefault(name, []).append(package)

    def satisfying(name, qualifier, wanted_by):
        native = build_architecture if wanted_by.arch == "all" else wanted_by.arch
        found = []
        for candidate in by_name.get(name, []) + providers.get(name, []):
            if qualifier == "any":
                fits = candidate.multi_arch in ("allowed", "foreign") or candidate.arch in (native, "all")
            elif qualifier and qualifier != "native":
                fits = candidate.arch == qualifier
            else:
                fits = candidate.arch in (native, "all") or candidate.multi_arch == "foreign"
            if fits:
                found.append(candidate)
        return found

    wanted = [package for package in packages if package.essential]
    for name in direct:
        name, _, arch = name.partition(":")
        matches = [package for package in by_name.get(name, []) if package.arch in ((arch,) if arch else
                                                                                    (build_architecture, "all"))]
        if not matches:
            raise Refused(f"the Debian package {name}{':' + arch if arch else ''} is not installed "
                          "(tools/install-prerequisites installs it)")
        wanted += matches
    closure = {}
    while wanted:
        package = wanted.pop()
        key = (package.name, package.arch)
        if key in closure:
            continue
        closure[key] = package
        for alternatives in package.depends:
            for name, qualifier in alternatives:
                wanted += satisfying(name, qualifier, package)
    return sorted(closure.values(), key=lambda package: package.entry(build_architecture))


def owners(paths):
    """The Debian packages that installed these files, as name:architecture."""
    found = set()
    for path in paths:
        # dpkg knows a file by the path its package gave, which on a
        # merged-/usr system may be the /bin or /lib one.
        real = os.path.realpath(path)
        tried_paths = [str(path), real] + [re.sub(r"^/usr/", "/", name) for name in (str(path), real)
                                            if name.startswith("/usr/")]
        for tried in dict.fromkeys(tried_paths):
            done = subprocess.run(["dpkg-query", "-S", tried], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
            if done.returncode == 0:
                for line in done.stdout.splitlines():
                    names = line.rsplit(": ", 1)[0]
                    found.update(name.strip() for name in names.split(","))
                break
        else:
            raise Refused(f"{path}, which the build runs, is of no Debian package")
    return sorted(found)


def build_programs(work):
    """The programs every CMake build of the release named, as paths."""
    found = set()
    records = sorted(work.glob("*/CMakeCache.txt")) + sorted(work.glob("*/CMakeFiles/*/CMake*Compiler.cmake"))
    for record in records:
        for line in record.read_text().splitlines():
            matched = BUILD_PROGRAMS.fullmatch(line)
            if matched and matched.group(2):
                path = shutil.which(matched.group(2), path=PINNED["PATH"])
                if path is None:
                    raise Refused(f"{matched.group(2)}, which {record} names, is not found")
                found.add(path)
    return sorted(found)


def suites_of(closure, build_architecture):
    """The apt sources (one-line sources.list form) that serve the installed
    versions, and the packages whose version no source apt knows serves."""
    names = [package.name if package.arch in ("all", build_architecture) else f"{package.name}:{package.arch}"
             for package in closure]
    if shutil.which("apt-cache", path=PINNED["PATH"]) is None:  # a root made of the buildinfo's packages alone
        return [], names
    policy = subprocess.run(["apt-cache", "policy", *names], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    sources, served, current, installed_version = set(), set(), None, False
    for line in policy.splitlines():
        if not line.startswith(" "):  # "name:" or "name:architecture:"
            current, installed_version = line[:-1], False
        elif line.startswith(" *** "):  # the installed version, its sources below
            installed_version = True
        elif re.match(r" {5}\S", line):  # another version
            installed_version = False
        elif installed_version and re.match(r" {8}\d+ \S+://", line):
            _, uri, suite_component = line.split()[:3]
            suite, _, component = suite_component.partition("/")
            sources.add((uri, suite, component))
            served.add(current)
    by_suite = {}
    for uri, suite, component in sorted(sources):
        by_suite.setdefault((uri, suite), []).append(component)
    lines = sorted(f"deb {uri} {suite} {' '.join(components)}" for (uri, suite), components in by_suite.items())
    return lines, [name for name in names if name not in served]


@dataclasses.dataclass(frozen=True)
class Linked:
    """A Debian package whose code a program carries, linked in statically."""
    name: str
    arch: str
    version: str
    source: str
    source_version: str

    def licence(self):
        for pattern, expression in LICENCES:
            if pattern.fullmatch(self.source):
                return expression
        raise Refused(f"no licence is known for the code of {self.source}, which {self.name} gives")

    def purl(self):
        """The package URL that names this package, for scanners to match."""
        return f"pkg:deb/debian/{self.name}@{urllib.parse.quote(self.version, safe='')}?arch={self.arch}"


def linked_packages(names):
    """The installed packages of these names (name:architecture where given)."""
    found = []
    for name in names:
        listed = subprocess.run(["dpkg-query", "-W", "-f=${Package}\\t${Architecture}\\t${Version}\\t"
                                 "${source:Package}\\t${source:Version}\\n", name],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        if not listed.strip():
            raise Refused(f"the Debian package {name} is not installed (tools/install-prerequisites installs it)")
        found.append(Linked(*listed.splitlines()[0].split("\t")))
    return found


def jobs():
    """The number of jobs to build with, and the caller's parallel level if given."""
    given = os.environ.pop("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if not given:
        count = os.cpu_count()
        say(f"jobs: {count} (the CPUs)")
        return count, None
    if not given.isdigit() or int(given) == 0:
        raise Refused(f"CMAKE_BUILD_PARALLEL_LEVEL is not a number of jobs: {given}")
    say(f"jobs: {given} (CMAKE_BUILD_PARALLEL_LEVEL)")
    return int(given), given


def toolchain_of(preset, source):
    """The toolchain file a configure preset names, as a path in source."""
    presets = json.loads((SOURCE / "CMakePresets.json").read_text())["configurePresets"]
    [found] = [entry for entry in presets if entry["name"] == preset]
    return found["toolchainFile"].replace("${sourceDir}", str(source))


PLAIN = re.compile(r"[A-Za-z0-9/._+-]+")


def plain_link(folder):
    """A link to the source folder whose path holds no character a
    compiler's or make's command line would split, expand or quote (the
    caller's path may hold any): the build reaches the source through it."""
    link = folder / "source"
    link.symlink_to(SOURCE, target_is_directory=True)
    return link


def plain_temporary_folder():
    """A new private folder with a plain path, in TMPDIR where that is plain."""
    base = tempfile.gettempdir()
    return tempfile.TemporaryDirectory(prefix="matrix-report-release.",
                                       dir=base if PLAIN.fullmatch(base) else "/tmp")


def earlier_release(output, names):
    """The files of an earlier release in the output folder: those its
    SHA256SUMS lists with the bytes it lists them with. Refuses where a file
    of someone else's stands under a name the release uses."""
    earlier = []
    sums = output / "SHA256SUMS"
    if sums.exists():
        lines = sums.read_text(errors="replace").splitlines()
        if not all(re.fullmatch(r"[0-9a-f]{64}  matrix-report[-_][^/]*", line) for line in lines):
            raise Refused(f"{sums} is not one a release wrote; move it away.")
        entries = [tuple(line.split("  ", 1)) for line in lines]
        for digest, name in entries:
            if (output / name).is_file() and sha256(output / name) == digest:
                earlier.append(name)
        # Beside the list, its release's buildinfo (which records the same
        # checksums) and its signature.
        for record in output.glob("matrix-report-*.buildinfo"):
            if sorted(recorded_checksums(record.read_text(errors="replace"))) == sorted(entries):
                earlier.append(record.name)
        signature = output / "SHA256SUMS.asc"
        if signature.is_file() and signature.read_bytes().startswith(b"-----BEGIN PGP SIGNATURE-----"):
            earlier.append(signature.name)
    for name in names:
        if name != "SHA256SUMS" and (output / name).exists() and name not in earlier:
            raise Refused(f"{output / name} is not from an earlier release (not in {sums} with its "
                          "bytes); move it away.")
    return earlier


def recorded_checksums(text):
    """The (SHA-256, file name) pairs a buildinfo's Checksums-Sha256 lists."""
    found, inside = [], False
    for line in text.splitlines():
        if not line.startswith(" "):
            inside = line.startswith("Checksums-Sha256:")
        elif inside and len(line.split()) == 3:
            digest, _, name = line.split()
            found.append((digest, name))
    return found


def fill(template, **values):
    """The template with each @NAME@ replaced by its value."""
    text = (SOURCE / template).read_text()
    for name, value in values.items():
        text = text.replace(f"@{name}@", value)
    return text


def gzip_bytes(data):
    """gzip -n -9: no name and no time in the header."""
    return gzip.compress(data, compresslevel=9, mtime=0)


class Build:
    """One release being made: the work folder, the set folder it fills,
    and what every step shares."""

    def __init__(self, source, work, origin, job_count):
        self.tree, self.work, self.origin, self.jobs = source, work, origin, job_count
        self.set = None
        self.epoch = origin.epoch
        self.version = None
        self.programs = {}  # artifact name: (the program's path inside it, its bytes' SHA-256)

    def configure(self, name, preset):
        folder = self.work / name
        if not folder.exists():
            run(["cmake", "-S", str(self.tree), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
                 f"-DCMAKE_TOOLCHAIN_FILE={toolchain_of(preset, self.tree)}"])
        return folder

    def install(self, name, root, prefix, destdir=None):
        """Builds and installs one build stripped, into root (prefix) or
        into destdir with the prefix inside."""
        folder = self.work / name
        run(["cmake", "--build", str(folder), "--parallel", str(self.jobs)])
        environment = dict(os.environ, DESTDIR=str(destdir)) if destdir else None
        run(["cmake", "--install", str(folder), "--strip", "--prefix", str(prefix)], env=environment)

    def cached(self, name, variable):
        """A variable's value in a build folder's CMake cache."""
        for line in (self.work / name / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(f"{variable}:"):
                return line.split("=", 1)[1]
        raise KeyError(variable)

    def strip_comment(self, name, program):
        """Takes the compiler's .comment (and any .note) section out of an
        ELF program, as Debian's strip does: the program's bytes do not
        depend on which compiler release built them."""
        run([self.cached(name, "CMAKE_STRIP"), "--remove-section=.comment", "--remove-section=.note",
             str(program)])

    def record_program(self, artifact, program, inside):
        """Notes the program's path inside the artifact and its checksum, for the SBOM."""
        self.programs[artifact.name] = (inside, sha256(program))

    def archive(self, root, name):
        run([sys.executable, "-I", str(SOURCE / "tools/make-archive"), "--epoch", self.epoch,
             str(root), str(self.set / name)])
        say(f"built {name}")

    def tarball(self, artifact):
        name = f"linux-{artifact.machine.arch}"
        self.configure(name, artifact.machine.preset)
        root = self.work / f"{name}-root"
        self.install(name, root, root)
        self.strip_comment(name, root / "bin/matrix-report")
        self.record_program(artifact, root / "bin/matrix-report",
                            f"{artifact.name[:-len('.tar.gz')]}/bin/matrix-report")
        self.archive(root, artifact.name)

    def zip(self, artifact):
        self.configure("win32", WINDOWS_PRESET)
        root = self.work / "win32-root"
        self.install("win32", root, root)
        self.record_program(artifact, root / "matrix-report.exe",
                            f"{artifact.name[:-len('.zip')]}/matrix-report.exe")
        self.archive(root, artifact.name)

    def deb(self, artifact):
        """The build's install tree under /usr, with the man page compressed,
        the copyright and the changelog in Debian's forms, every file dated
        and moded alike, packed by dpkg-deb with owner root and one
        compression thread."""
        arch = artifact.machine.arch
        root = self.work / f"deb-{arch}"
        self.configure(f"linux-{arch}", artifact.machine.preset)
        self.install(f"linux-{arch}", root, "/usr", destdir=root)
        self.strip_comment(f"linux-{arch}", root / "usr/bin/matrix-report")
        self.record_program(artifact, root / "usr/bin/matrix-report", "usr/bin/matrix-report")
        doc = root / "usr/share/doc/matrix-report"
        for notice in ("LICENSE", "THIRD-PARTY-NOTICES"):  # their terms are in the copyright file
            (doc / notice).unlink()
        man = root / "usr/share/man/man1/matrix-report.1"
        man.with_suffix(".1.gz").write_bytes(gzip_bytes(man.read_bytes()))
        man.unlink()
        (doc / "copyright").write_text(fill("packaging/debian/copyright.in", VERSION=self.version))
        overrides = root / "usr/share/lintian/overrides"
        overrides.mkdir(parents=True)
        shutil.copyfile(SOURCE / "packaging/debian/lintian-overrides", overrides / "matrix-report")
        date = email.utils.formatdate(int(self.epoch), usegmt=False).replace("-0000", "+0000")
        changelog = fill("packaging/debian/changelog.in", VERSION=self.version, DATE=date)
        (doc / "changelog.Debian.gz").write_bytes(gzip_bytes(changelog.encode()))
        files = sorted(path for path in root.rglob("*") if path.is_file())
        for path in [root, *root.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        (root / "usr/bin/matrix-report").chmod(0o755)
        # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded
        # up, and one for every other entry, the package's top folder too.
        size = sum(-(-path.stat().st_size // 1024) if path.is_file() else 1
                   for path in [root, *root.rglob("*")])
        control = root / "DEBIAN"
        control.mkdir(mode=0o755)
        (control / "md5sums").write_text("".join(
            f"{hashlib.md5(path.read_bytes()).hexdigest()}  {path.relative_to(root)}\n" for path in files))
        static = ", ".join(f"{package.source} (= {package.source_version})"
                           for package in linked_packages(artifact.machine.linked))
        (control / "control").write_text(fill("packaging/debian/control.in", VERSION=self.version,
                                               ARCH=arch, INSTALLED_SIZE=str(size),
                                               STATIC_BUILT_USING=static))
        for path in (control / "md5sums", control / "control"):
            path.chmod(0o644)
        for path in [root, *root.rglob("*")]:
            os.utime(path, (int(self.epoch), int(self.epoch)), follow_symlinks=False)
        run(["dpkg-deb", "--root-owner-group", "-Zxz", "--threads-max=1", "--build", str(root),
             str(self.set / artifact.name)])
        say(f"built {artifact.name}")

    def source(self, artifact):
        """The source of the commit the packages were built from."""
        packed = self.origin.git_output("archive", "--format=tar", f"--prefix=matrix-report-{self.version}/",
                                        self.origin.commit, text=False)
        (self.set / artifact.name).write_bytes(gzip_bytes(packed))
        say(f"built {artifact.name}")


def iso_time(epoch):
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sbom(build, made):
    """The bill of materials (CycloneDX 1.5): each package with its
    checksum, the program inside each with its own, and the Debian
    packages whose code is linked into each program, statically, with their
    versions and licences. Every value comes from the build, so the same
    commit gives the same bytes."""
    files, dependencies, libraries = [], [], {}
    linked_of = {artifact.name: artifact.machine.linked if artifact.machine else WINDOWS_LINKED
                 for artifact in made if artifact.kind in ("tarball", "deb", "zip")}
    for artifact in made:
        # The packages; the source is named by its commit, so that a build
        # from the source archive, which makes none, gives the same bytes.
        if artifact.kind not in ("tarball", "deb", "zip"):
            continue
        component = {"type": "file", "bom-ref": f"file:{artifact.name}", "name": artifact.name,
                     "hashes": [{"alg": "SHA-256", "content": sha256(build.set / artifact.name)}]}
        if artifact.name in build.programs:
            inside, digest = build.programs[artifact.name]
            program = {"type": "application", "bom-ref": f"program:{artifact.name}", "name": PACKAGE,
                       "version": build.version, "hashes": [{"alg": "SHA-256", "content": digest}],
                       "licenses": [{"expression": "MIT"}],
                       "properties": [{"name": "matrix-report:path", "value": inside}]}
            component["components"] = [program]
            used = []
            for package in linked_packages(linked_of[artifact.name]):
                reference = package.purl()
                libraries[reference] = {
                    "type": "library", "bom-ref": reference, "name": package.name, "version": package.version,
                    "purl": reference, "licenses": [{"expression": package.licence()}],
                    "properties": [{"name": "matrix-report:linkage", "value": "static"},
                                   {"name": "matrix-report:debian-source",
                                    "value": f"{package.source} {package.source_version}"}]}
                used.append(reference)
            dependencies.append({"ref": program["bom-ref"], "dependsOn": used})
        files.append(component)
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"matrix-report:{build.version}:{build.origin.commit}:{build.epoch}")
    document = {
        "bomFormat": "CycloneDX", "specVersion": "1.5", "serialNumber": f"urn:uuid:{serial}", "version": 1,
        "metadata": {"timestamp": iso_time(build.epoch),
                     "component": {"type": "application", "bom-ref": "matrix-report", "name": PACKAGE,
                                   "version": build.version, "licenses": [{"expression": "MIT"}]},
                     "properties": [{"name": "matrix-report:commit", "value": build.origin.commit or "unknown"}]},
        "components": files + [libraries[reference] for reference in sorted(libraries)],
        "dependencies": [{"ref": "matrix-report", "dependsOn": [file["bom-ref"] for file in files]}] + dependencies,
    }
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


# The buildinfo's fields that say when and where this build ran, or with
# what parallelism: they differ from build to build and do not shape the bytes.
INFORMATIONAL = ("Build-Date", "Build-Path")
INFORMATIONAL_ENVIRONMENT = ("CMAKE_BUILD_PARALLEL_LEVEL",)


def comparable(buildinfo_text):
    """The buildinfo without the fields that say when and where it was made."""
    kept, skipping = [], False
    for line in buildinfo_text.splitlines():
        if not line.startswith(" "):
            skipping = line.split(":", 1)[0] in INFORMATIONAL
        if skipping or any(line.startswith(f" {name}=") for name in INFORMATIONAL_ENVIRONMENT):
            continue
        kept.append(line)
    return "\n".join(kept)


def field(name, lines):
    """A deb822 field: its first line empty and one continuation line per entry."""
    return [f"{name}:"] + [f" {line}" for line in lines]


def buildinfo(build, listed, closure, build_architecture, sources, parallel_level):
    """The record of the build in Debian's .buildinfo form (deb-buildinfo(5)):
    what a rebuilder needs to get the same bytes, and the checksums of every
    file SHA256SUMS lists to compare theirs with."""
    checksums = {"Md5": hashlib.md5, "Sha1": hashlib.sha1, "Sha256": hashlib.sha256}
    debs = [artifact.machine.arch for artifact in listed if artifact.kind == "deb"]
    environment = [f'SOURCE_DATE_EPOCH="{build.epoch}"', 'LC_ALL="C"', 'TZ="UTC"']
    if parallel_level:
        environment.append(f'CMAKE_BUILD_PARALLEL_LEVEL="{parallel_level}"')
    lines = ["Format: 1.0", f"Source: {PACKAGE}", f"Binary: {PACKAGE}",
             f"Architecture: {' '.join(debs + ['source'])}", f"Version: {build.version}-{DEBIAN_REVISION}"]
    for name, function in checksums.items():
        lines += field(f"Checksums-{name}", [
            f"{function((build.set / artifact.name).read_bytes()).hexdigest()} "
            f"{(build.set / artifact.name).stat().st_size} {artifact.name}" for artifact in listed])
    lines += ["Build-Origin: Debian", f"Build-Architecture: {build_architecture}",
              f"Build-Date: {email.utils.formatdate(localtime=False).replace('-0000', '+0000')}",
              f"Build-Path: {SOURCE}"]
    entries = [package.entry(build_architecture) for package in closure]
    lines += field("Installed-Build-Depends", [entry + "," for entry in entries[:-1]] + entries[-1:])
    lines += field("Environment", environment)
    if sources:
        lines += field("X-Apt-Sources", sources)
    foreign = output_of(["dpkg", "--print-foreign-architectures"]).split()
    lines.append(f"X-Foreign-Architectures: {' '.join(foreign)}")
    lines.append("X-Build-Command: tools/release --output dist")
    archive = [artifact.name for artifact in listed if artifact.kind == "source"]
    if archive:
        lines.append(f"X-Source-Archive: {archive[0]}")
    lines += [f"X-Commit: {build.origin.commit or 'unknown'}", f"X-Source-Date-From: {build.origin.date_from}"]
    return "\n".join(lines) + "\n"


def sign(key, sums):
    """An OpenPGP detached signature of SHA256SUMS by the caller's key, in ASCII armour."""
    signature = sums.with_name("SHA256SUMS.asc")
    done = subprocess.run(["gpg", "--batch", "--yes", "--local-user", key, "--armor", "--detach-sign",
                           "--output", str(signature), str(sums)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Refused(f"gpg could not sign with the key {key}:\n{done.stdout.rstrip()}")


def release(output, key=None):
    with plain_temporary_folder() as plain:
        release_through(plain_link(Path(plain)), output, key)


def release_through(source, output, key):
    """The release, built from source (the source folder, through a plain
    link), into output; signed by key where one is given."""
    cleared = clear_environment()
    if cleared:
        say(f"cleared for the build: {' '.join(cleared)}")
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if epoch == "":
        os.environ.pop("SOURCE_DATE_EPOCH", None)
    elif not epoch.isdigit():
        raise Refused(f'SOURCE_DATE_EPOCH is not a number of seconds: "{epoch}"')
    if "\n" in str(SOURCE) or "\n" in str(output):
        raise Refused("a path with a line break cannot be written in the buildinfo")

    work = source / "build/release"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    origin = Origin.find(work)
    if origin.date_from == "none":
        raise Refused(f"no commit time: {origin.no_checkout}\n  Release from a git checkout or an "
                      "unpacked source archive, or give the time as SOURCE_DATE_EPOCH.")
    os.environ["SOURCE_DATE_EPOCH"] = origin.epoch
    shown = subprocess.run(["date", "-u", "-d", f"@{origin.epoch}", "+%Y-%m-%d %H:%M:%S UTC"],
                           check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    say(f"time: {origin.epoch} ({shown}), {origin.where()}")
    say(f"commit: {origin.commit or 'unknown, ' + origin.no_checkout}")
    checkout = origin.commit_from == "git"
    if checkout:
        check_checkout(origin)
    build_architecture = output_of(["dpkg", "--print-architecture"]).strip()
    linked = [name for machine in LINUX_MACHINES for name in machine.linked] + list(WINDOWS_LINKED)
    linked_packages(linked)  # each is installed, or the release refuses here
    if key:
        check_key(key)
    job_count, parallel_level = jobs()
    build = Build(source, work, origin, job_count)

    first = LINUX_MACHINES[0]
    build.configure(f"linux-{first.arch}", first.preset)
    build.version = (work / f"linux-{first.arch}/version").read_text().strip()
    made = artifacts(build.version, with_source=checkout, signed=bool(key))
    earlier = earlier_release(output, [artifact.name for artifact in made])

    # The set is made in a folder of its own inside the output folder, so
    # that it moves into place by renaming; a failure leaves the output as
    # it was.
    made_output = not output.is_dir()
    output.mkdir(parents=True, exist_ok=True)
    build.set = Path(tempfile.mkdtemp(prefix=".release.", dir=output))
    named = {artifact.kind: artifact for artifact in made}
    try:
        for artifact in made:
            if artifact.kind in ("tarball", "deb", "zip", "source"):
                getattr(build, artifact.kind)(artifact)
        if not checkout:
            say("no source archive: " + ("this folder is an unpacked one" if origin.commit else
                                         "without git there is no commit to archive"))
        (build.set / named["sbom"].name).write_text(sbom(build, made), encoding="utf-8")
        say(f"built {named['sbom'].name}")
        listed = sorted((artifact for artifact in made if artifact.in_sums), key=lambda artifact: artifact.name)
        (build.set / "SHA256SUMS").write_text(
            "".join(f"{sha256(build.set / artifact.name)}  {artifact.name}\n" for artifact in listed))

        # What the build ran: the programs the CMake builds and the release
        # named, the code linked in, and all they need.
        programs = build_programs(work) + RELEASE_PROGRAMS + (["/usr/bin/git"] if checkout else [])
        closure = build_closure(owners(programs) + RELEASE_PACKAGES + linked, build_architecture)
        sources, unserved = suites_of(closure, build_architecture)
        if not sources:
            say("no apt here to say which suites serve the packages: the buildinfo names none")
        elif unserved:
            say(f"served by no suite apt knows, in the installed version: {' '.join(unserved)}")
        (build.set / named["buildinfo"].name).write_text(
            buildinfo(build, listed, closure, build_architecture, sources, parallel_level))
        say(f"built {named['buildinfo'].name} ({len(closure)} packages)")
        if key:
            sign(key, build.set / "SHA256SUMS")
            say(f"signed SHA256SUMS with {key}")

        # Into place: the earlier set out (its list first), then the new one
        # in, its list last.
        (output / "SHA256SUMS").unlink(missing_ok=True)
        for name in earlier:
            (output / name).unlink(missing_ok=True)
        for artifact in made:
            if artifact.kind != "sums":
                os.replace(build.set / artifact.name, output / artifact.name)
        os.replace(build.set / "SHA256SUMS", output / "SHA256SUMS")
    except BaseException:
        shutil.rmtree(build.set, ignore_errors=True)
        if made_output:
            try:
                output.rmdir()
            except OSError:
                pass
        raise
    shutil.rmtree(build.set)
    say(f"the release is in {output}:")
    print((output / "SHA256SUMS").read_text(), end="", flush=True)


def check_key(key):
    """Refuses, before anything is built, a key gpg has no secret part of."""
    if shutil.which("gpg", path=PINNED["PATH"]) is None:
        raise Refused("--sign needs gpg (the Debian package gnupg)")
    done = subprocess.run(["gpg", "--batch", "--list-secret-keys", key], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Refused(f"gpg has no secret key {key} to sign with:\n{done.stdout.rstrip()}")


def main():
    parser = argparse.ArgumentParser(prog="tools/release", description="Builds the release.")
    parser.add_argument("--output", metavar="DIR", help="the release folder (default: the checkout's dist/)")
    parser.add_argument("--sign", metavar="KEY",
                        help="sign SHA256SUMS with this gpg key, in SHA256SUMS.asc")
    parser.add_argument("--list", action="store_true",
                        help="print the names of the files a release of this source makes, and stop")
    parser.add_argument("--list-machines", action="store_true",
                        help="print each Linux machine's Debian architecture and emulator, and stop")
    parser.add_argument("--comparable-buildinfo", metavar="FILE",
                        help="print the buildinfo without the fields that say when and where it was made")
    arguments = parser.parse_args()
    if arguments.comparable_buildinfo:
        print(comparable(Path(arguments.comparable_buildinfo).read_text()))
        return 0
    if arguments.list:
        for artifact in artifacts(source_version()):
            print(artifact.name)
        return 0
    if arguments.list_machines:
        for machine in LINUX_MACHINES:
            print(machine.arch, machine.emulator)
        return 0
    output = Path(arguments.output) if arguments.output else SOURCE / "dist"
    if not output.is_absolute():
        output = Path(os.getcwd()) / output
    try:
        release(output, arguments.sign)
    except Refused as refusal:
        print(f"release: refused: {refusal}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as failure:
        print(f"release: failed: {' '.join(map(str, failure.cmd))} (exit {failure.returncode})",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
