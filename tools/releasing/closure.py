"""What the build ran and needed, as Debian packages: the programs it named,
their packages and everything those depend on, and the apt suites that
serve them."""
import dataclasses
import os
import re
import shutil
import subprocess

from .common import Refused, output_of
from .environment import PINNED


# The programs the release runs itself, beside those the CMake builds name,
# and the packages it needs whole (Python's standard library).
RELEASE_PROGRAMS = ["/usr/bin/python3", "/usr/bin/dpkg-deb", "/usr/bin/tar", "/usr/bin/date", "/usr/bin/apt-ftparchive"]
RELEASE_PACKAGES = ["python3", "libdpkg-perl"]
MUSL_BUILD_PROGRAMS = ["/usr/bin/make", "/usr/bin/dpkg-source", "/usr/bin/dpkg-parsechangelog",
                       "/usr/bin/apt-get"]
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
    """The Debian packages that installed these files, as name:architecture,
    asked of dpkg at once."""
    # dpkg knows a file by the path its package gave, which on a merged-/usr
    # system may be the /bin or /lib one: each path is tried in those forms,
    # in order, and the first that dpkg knows names its packages.
    tried = {}
    for path in paths:
        real = os.path.realpath(path)
        tried[path] = list(dict.fromkeys([str(path), real] + [re.sub(r"^/usr/", "/", name) for name in (str(path), real)
                                                              if name.startswith("/usr/")]))
    listed = subprocess.run(["dpkg-query", "-S", *dict.fromkeys(form for forms in tried.values() for form in forms)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    known = {}
    for line in listed.splitlines():
        if line.startswith("diversion by "):  # which package moved a file aside: no owner
            continue
        names, _, form = line.rpartition(": ")
        known.setdefault(form, set()).update(name.strip() for name in names.split(","))
    found = set()
    for path, forms in tried.items():
        known_form = next((form for form in forms if form in known), None)
        if known_form is None:
            raise Refused(f"{path}, which the build runs, is of no Debian package")
        found.update(known[known_form])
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


def apt_name(package, build_architecture):
    """The package's name as apt takes and prints it: name:architecture for a foreign one."""
    return package.name if package.arch in ("all", build_architecture) else f"{package.name}:{package.arch}"


def installed_policy(build_architecture):
    """What apt-cache policy says of every installed package (asked once,
    while the builds run: loading apt's cache takes seconds), or None where
    there is no apt."""
    if shutil.which("apt-cache", path=PINNED["PATH"]) is None:  # a root made of the buildinfo's packages alone
        return None
    names = [apt_name(package, build_architecture) for package in installed_packages()]
    return subprocess.run(["apt-cache", "policy", *names], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def suites_of(closure, build_architecture, policy):
    """The apt sources (one-line sources.list form) that serve the installed
    versions of the closure, and its packages whose version no source apt
    knows serves, from installed_policy's answer."""
    names = [apt_name(package, build_architecture) for package in closure]
    if policy is None:
        return [], names
    wanted = set(names)
    sources, served, current, installed_version = set(), set(), None, False
    for line in policy.splitlines():
        if not line.startswith(" "):  # "name:" or "name:architecture:"
            current, installed_version = line[:-1], False
        elif line.startswith(" *** "):  # the installed version, its sources below
            installed_version = True
        elif re.match(r" {5}\S", line):  # another version
            installed_version = False
        elif installed_version and current in wanted and re.match(r" {8}\d+ \S+://", line):
            _, uri, suite_component = line.split()[:3]
            suite, _, component = suite_component.partition("/")
            sources.add((uri, suite, component))
            served.add(current)
    # The suites by the archive's label (Debian, Debian-Security), not by
    # the host this machine reaches it at: a rebuilder reaches the same
    # archive through a mirror or cache of their own.
    labels = archive_labels()
    by_suite = {}
    for uri, suite, component in sorted(sources):
        label = labels.get(uri.rstrip("/")) or ("Debian-Security" if suite.endswith("-security") else "Debian")
        by_suite.setdefault((label, suite), []).append(component)
    lines = sorted(f"{label} {suite} {' '.join(components)}" for (label, suite), components in by_suite.items())
    return lines, [name for name in names if name not in served]


def archive_labels():
    """URI: the Label of the archive apt reaches there, from its Release file."""
    listed = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI)\t$(LABEL)", "Created-By: Packages"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return {line.split("\t")[0].rstrip("/"): line.split("\t")[1]
            for line in listed.splitlines() if line.count("\t") == 1 and line.split("\t")[1]}
