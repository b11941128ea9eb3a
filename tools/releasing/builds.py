"""The builds: each machine's program configured, built and installed, and
packed into its tarball, Debian package or zip; the source archive."""
import email.utils
import gzip
import hashlib
import json
import os
import shutil
import sys

from .common import run, say, sha256
from .linked import Linked, linked_packages
from .tables import LINUX_TOOLCHAIN, SHIPPED_STRIP_OPTIONS, SOURCE, WINDOWS_PRESET


def toolchain_of(preset, source):
    """The toolchain file a configure preset names, as a path in source."""
    presets = json.loads((SOURCE / "CMakePresets.json").read_text())["configurePresets"]
    [found] = [entry for entry in presets if entry["name"] == preset]
    return found["toolchainFile"].replace("${sourceDir}", str(source))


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
        self.windows_signature = None  # how the exe is signed (windows_signature.py), if it is
        self.exe_signature = None  # the artifact that holds the exe's signature

    def configure(self, name, preset, machine=None):
        folder = self.work / name
        if not folder.exists():
            options = []
            if machine and machine.musl_from_source:
                options.append(f"-DMUSL_ROOT={self.built_musl(machine)}")
            if machine:
                toolchain = self.tree / LINUX_TOOLCHAIN
                options.append(f"-DMUSL_MACHINE={machine.arch}")
            else:
                toolchain = toolchain_of(preset, self.tree)
            run(["cmake", "-S", str(self.tree), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
                 f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", *options])
        return folder

    def built_musl(self, machine):
        """The musl tools/build-musl builds for the machine from Debian's
        source package, built once per release."""
        folder = self.work / f"musl-{machine.arch}"
        if not folder.exists():
            run([sys.executable, "-I", str(self.tree / "tools/build-musl"), "--output", str(folder),
                 machine.arch])
            say(f"built musl for {machine.arch} from {self.musl_source(machine)['Dsc']}")
        return folder

    def musl_source(self, machine):
        """What tools/build-musl says it built the machine's musl from."""
        text = (self.work / f"musl-{machine.arch}/built-from").read_text()
        return dict(line.split(": ", 1) for line in text.splitlines())

    def linked(self, machine):
        """The code a machine's program carries: the Debian packages, and the
        source package a musl built here came from."""
        found = linked_packages(machine.linked)
        if machine.musl_from_source:
            built = self.musl_source(machine)
            found.insert(0, Linked(built["Source"], "source", built["Version"], built["Source"],
                                   built["Version"]))
        return found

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
        ELF program (SHIPPED_STRIP_OPTIONS)."""
        run([self.cached(name, "CMAKE_STRIP"), *SHIPPED_STRIP_OPTIONS, str(program)])

    def record_program(self, artifact, program, inside):
        """Notes the program's path inside the artifact and its checksum, for the SBOM."""
        self.programs[artifact.name] = (inside, sha256(program))

    def archive(self, root, name):
        run([sys.executable, "-I", str(SOURCE / "tools/make-archive"), "--epoch", self.epoch,
             str(root), str(self.set / name)])
        say(f"built {name}")

    def tarball(self, artifact):
        name = f"linux-{artifact.machine.arch}"
        self.configure(name, artifact.machine.preset, artifact.machine)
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
        if self.windows_signature:
            self.windows_signature.apply(root / "matrix-report.exe", self.set / self.exe_signature.name,
                                         self.epoch)
            say(f"built {self.exe_signature.name}")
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
        self.configure(f"linux-{arch}", artifact.machine.preset, artifact.machine)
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
                           for package in self.linked(artifact.machine))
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
