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
there, as its SHA256SUMS lists them, are replaced or removed.
"""
import argparse
import dataclasses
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


@dataclasses.dataclass(frozen=True)
class Artifact:
    """A file of the release. Those listed in SHA256SUMS are the release's
    content; the buildinfo records them, and the signature signs the list."""
    name: str
    kind: str  # tarball, deb, zip, source, buildinfo, sums
    machine: Machine = None
    in_sums: bool = True


def artifacts(version, with_source=True):
    """Every file of a release of this version, in the order it is made."""
    made = []
    for machine in LINUX_MACHINES:
        made.append(Artifact(f"{PACKAGE}-{version}-linux-{machine.arch}.tar.gz", "tarball", machine))
        made.append(Artifact(f"{PACKAGE}_{version}-{DEBIAN_REVISION}_{machine.arch}.deb", "deb", machine))
    made.append(Artifact(f"{PACKAGE}-{version}-win32-i686.zip", "zip"))
    if with_source:
        made.append(Artifact(f"{PACKAGE}-{version}-source.tar.gz", "source"))
    made.append(Artifact(f"{PACKAGE}-{version}.buildinfo", "buildinfo"))
    made.append(Artifact("SHA256SUMS", "sums", in_sums=False))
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


# The Debian packages whose tools and libraries shape the bytes, with their
# versions, for the buildinfo: the compilers, linkers and libraries linked
# in (musl and GCC's runtime for the Linux machines, mingw-w64 for Windows),
# CMake, Python (make-archive) with its zlib, gzip, git (the source archive),
# dpkg-deb with tar and xz.
TOOLS = ["cmake", "dpkg", "tar", "liblzma5", "gzip", "python3", "python3.11", "python3.11-minimal",
         "libpython3.11-minimal", "libpython3.11-stdlib", "zlib1g",
         "gcc-12", "g++-12", "libgcc-12-dev", "libstdc++-12-dev", "binutils", "binutils-x86-64-linux-gnu",
         "musl-dev", "gcc-12-aarch64-linux-gnu", "g++-12-aarch64-linux-gnu", "libgcc-12-dev-arm64-cross",
         "libstdc++-12-dev-arm64-cross", "binutils-aarch64-linux-gnu", "musl-dev:arm64",
         "gcc-mingw-w64-i686-posix", "g++-mingw-w64-i686-posix", "gcc-mingw-w64-base",
         "mingw-w64-i686-dev", "binutils-mingw-w64-i686"]


def installed_tools(build_architecture, with_git):
    """'name (= version)' for each tool, name:architecture where a foreign
    one is asked for; refuses when one is missing."""
    found = []
    for tool in TOOLS + (["git"] if with_git else []):
        name, _, want = tool.partition(":")
        want = want or build_architecture
        listed = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Architecture} ${Version}\\n", name],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        lines = [line.split() for line in listed.splitlines()]
        lines = [(package, arch, version) for package, arch, version in lines if arch in (want, "all")]
        if not lines:
            raise Refused(f"the Debian package {tool} is not installed "
                          "(tools/install-prerequisites installs it)")
        for package, arch, version in lines:
            suffix = "" if arch in ("all", build_architecture) else f":{arch}"
            found.append(f"{package}{suffix} (= {version})")
    return sorted(found)


def jobs():
    given = os.environ.pop("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if not given:
        count = os.cpu_count()
        say(f"jobs: {count} (the CPUs)")
        return count
    if not given.isdigit() or int(given) == 0:
        raise Refused(f"CMAKE_BUILD_PARALLEL_LEVEL is not a number of jobs: {given}")
    say(f"jobs: {given} (CMAKE_BUILD_PARALLEL_LEVEL)")
    return int(given)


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
        for line in lines:
            digest, name = line.split("  ", 1)
            if (output / name).is_file() and sha256(output / name) == digest:
                earlier.append(name)
    for name in names:
        if name != "SHA256SUMS" and (output / name).exists() and name not in earlier:
            raise Refused(f"{output / name} is not from an earlier release (not in {sums} with its "
                          "bytes); move it away.")
    return earlier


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

    def archive(self, root, name):
        run([sys.executable, "-I", str(SOURCE / "tools/make-archive"), "--epoch", self.epoch,
             str(root), str(self.set / name)])
        say(f"built {name}")

    def tarball(self, artifact):
        name = f"linux-{artifact.machine.arch}"
        self.configure(name, artifact.machine.preset)
        root = self.work / f"{name}-root"
        self.install(name, root, root)
        self.archive(root, artifact.name)

    def zip(self, artifact):
        self.configure("win32", WINDOWS_PRESET)
        root = self.work / "win32-root"
        self.install("win32", root, root)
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
        (control / "control").write_text(fill("packaging/debian/control.in", VERSION=self.version,
                                               ARCH=arch, INSTALLED_SIZE=str(size)))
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


def buildinfo(build, installed, build_architecture):
    """The record of the build, on the model of Debian's .buildinfo: what a
    rebuilder needs to get the same bytes, and the sums to compare theirs with."""
    lines = [f"Source: {PACKAGE}", f"Version: {build.version}",
             f"Commit: {build.origin.commit or 'unknown'}", f"Source-Date-Epoch: {build.epoch}",
             f"Source-Date-Epoch-From: {build.origin.date_from}",
             f"Build-Architecture: {build_architecture}", "Installed-Build-Depends:"]
    lines += [f" {entry}," for entry in installed[:-1]] + [f" {installed[-1]}"]
    lines.append("Checksums-Sha256:")
    for path in sorted(build.set.iterdir()):
        lines.append(f" {sha256(path)} {path.stat().st_size} {path.name}")
    return "\n".join(lines) + "\n"


def release(output):
    with plain_temporary_folder() as plain:
        release_through(plain_link(Path(plain)), output)


def release_through(source, output):
    """The release, built from source (the source folder, through a plain link)."""
    cleared = clear_environment()
    if cleared:
        say(f"cleared for the build: {' '.join(cleared)}")
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if epoch == "":
        os.environ.pop("SOURCE_DATE_EPOCH", None)
    elif not epoch.isdigit():
        raise Refused(f'SOURCE_DATE_EPOCH is not a number of seconds: "{epoch}"')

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
    installed = installed_tools(build_architecture, checkout)
    build = Build(source, work, origin, jobs())

    first = LINUX_MACHINES[0]
    build.configure(f"linux-{first.arch}", first.preset)
    build.version = (work / f"linux-{first.arch}/version").read_text().strip()
    made = artifacts(build.version, with_source=checkout)
    earlier = earlier_release(output, [artifact.name for artifact in made])

    # The set is made in a folder of its own inside the output folder, so
    # that it moves into place by renaming; a failure leaves the output as
    # it was.
    made_output = not output.is_dir()
    output.mkdir(parents=True, exist_ok=True)
    build.set = Path(tempfile.mkdtemp(prefix=".release.", dir=output))
    try:
        for artifact in made:
            step = getattr(build, artifact.kind, None)
            if step:
                step(artifact)
        if not checkout:
            say("no source archive: " + ("this folder is an unpacked one" if origin.commit else
                                         "without git there is no commit to archive"))
        [record] = [artifact for artifact in made if artifact.kind == "buildinfo"]
        (work / record.name).write_text(buildinfo(build, installed, build_architecture))
        shutil.move(work / record.name, build.set / record.name)
        say(f"built {record.name}")
        listed = sorted(artifact.name for artifact in made if artifact.in_sums)
        (build.set / "SHA256SUMS").write_text(
            "".join(f"{sha256(build.set / name)}  {name}\n" for name in listed))

        # Into place: the earlier set out (its list first), then the new one
        # in, its list last.
        (output / "SHA256SUMS").unlink(missing_ok=True)
        for name in earlier:
            (output / name).unlink(missing_ok=True)
        for name in listed:
            os.replace(build.set / name, output / name)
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


def main():
    parser = argparse.ArgumentParser(prog="tools/release", description="Builds the release.")
    parser.add_argument("--output", metavar="DIR", help="the release folder (default: the checkout's dist/)")
    parser.add_argument("--list", action="store_true",
                        help="print the names of the files a release of this source makes, and stop")
    parser.add_argument("--list-machines", action="store_true",
                        help="print each Linux machine's Debian architecture and emulator, and stop")
    arguments = parser.parse_args()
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
        release(output)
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
