"""Sources and packages: the Debian suites a buildinfo may name, reached as
this machine's apt reaches them and trusted by the Debian archive's key
alone, and the .debs of the root, each checked against the signed index."""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

from debian import deb822
from debian.debian_support import Version

from releasing.common import sha256

from .text import Refused, say, show

HOST_CACHE = Path("/var/cache/apt/archives")
HOST_LISTS = Path("/var/lib/apt/lists")
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
TOOLS = Path(__file__).resolve().parent.parent
# The Debian releases a buildinfo may name, by codename, and the archives
# (by the Label of their Release files) whose suites serve them.
DEBIAN_RELEASES = {"bookworm": "12", "trixie": "13"}
ARCHIVE_SUITES = {"Debian": ("{}", "{}-updates"), "Debian-Security": ("{}-security",)}
COMPONENTS = ("main",)


def quiet(command, **options):
    """A command of the host's (apt, dpkg) with no terminal: stdin /dev/null,
    its own session, its output kept."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                          start_new_session=True, **options)


def last_error(said):
    """The line of a tool's output that says what went wrong."""
    lines = [line for line in said.splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith(("E:", "W:", "Err:"))]
    return (errors or lines or ["(nothing said)"])[-1]


def host_archives():
    """Label of a Debian archive: the URI this machine's apt configuration
    reaches it by (its mirror or cache), from the sources apt already uses."""
    done = quiet(["apt-get", "indextargets", "--format", "$(REPO_URI)\t$(RELEASE)\t$(LABEL)",
                  "Created-By: Packages"])
    found = {}
    for line in done.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) != 3 or not parts[0].startswith(("http://", "https://", "file:/")):
            continue
        uri, suite, label = parts
        # Without the host's copy of the Release file apt knows no label: the
        # suite's name tells the archive (a wrong guess fails on the signature).
        label = label or ("Debian-Security" if suite.endswith("-security") else "Debian")
        found.setdefault(label, uri.rstrip("/"))
    return found


def archive_suites(lines):
    """The (archive label, suite, components) the buildinfo's X-Apt-Sources
    names, held to the one rule the rebuild trusts: the Debian archive's and
    its security archive's suites of one Debian release, component main. A
    line is "LABEL SUITE COMPONENT..." or, as older releases wrote it,
    "deb URI SUITE COMPONENT..." whose URI must be one this machine's apt
    already reaches that archive by: the buildinfo never chooses a host."""
    archives = None
    suites = []
    for line in lines:
        words = line.split()
        if words[:1] == ["deb"] and len(words) >= 4:
            if archives is None:
                archives = host_archives()
            uri = words[1].rstrip("/")
            label = next((label for label, known in archives.items() if known == uri), None)
            if label is None:
                raise Refused(f"X-Apt-Sources names {words[1]}, which this machine's apt configuration does "
                              "not use for a Debian archive: the rebuild reaches Debian's archive only as the "
                              "host's apt does, and the buildinfo names suites, not hosts")
            words = [label] + words[2:]
        if len(words) < 3 or words[0] not in ARCHIVE_SUITES:
            raise Refused(f"X-Apt-Sources holds {line!r}, not \"Debian SUITE main\" or \"Debian-Security SUITE main\"")
        label, suite, components = words[0], words[1], words[2:]
        codename = suite.split("-")[0]
        if codename not in DEBIAN_RELEASES or suite not in [form.format(codename) for form in ARCHIVE_SUITES[label]]:
            raise Refused(f"X-Apt-Sources names {label}'s suite {suite!r}, not one of a Debian release's "
                          f"({', '.join(DEBIAN_RELEASES)}) in that archive")
        if any(component not in COMPONENTS for component in components):
            raise Refused(f"X-Apt-Sources names the components {' '.join(components)} of {suite}; the build "
                          f"uses only {' '.join(COMPONENTS)}")
        suites.append((label, suite, components))
    if not suites:
        raise Refused("the buildinfo's X-Apt-Sources names no suite")
    if len({suite.split("-")[0] for _, suite, _ in suites}) != 1:
        raise Refused("X-Apt-Sources names suites of more than one Debian release")
    return suites


def apt_sources(info):
    """The one-line sources apt fetches: the buildinfo's suites, each at the
    URI this machine's apt reaches its archive by, trusted by the Debian
    archive's key alone, whatever else the host trusts."""
    archives = host_archives()
    lines = []
    for label, suite, components in info.suites:
        if label not in archives:
            raise Refused(f"this machine's apt configuration reaches no {label} archive, which serves {suite}: "
                          "add its sources (see sources.list(5)) and run apt-get update")
        lines.append(f"deb [signed-by={DEBIAN_KEYRING}] {archives[label]} {suite} {' '.join(components)}")
    return lines


def fetch_indexes(info, sources, work):
    """apt's lists of the sources, fetched into work/lists with the host's
    Acquire settings (proxy, mirror options) and nothing else of its configuration."""
    lists = work / "lists"
    (lists / "partial").mkdir(parents=True)
    (work / "cache" / "archives" / "partial").mkdir(parents=True)
    (work / "status").write_text("")
    (work / "empty").mkdir()
    (work / "sources.list").write_text("".join(line + "\n" for line in sources))
    architectures = " ".join(f'"{arch}";' for arch in info.fetched_architectures)
    acquire = quiet(["apt-config", "dump", "Acquire"]).stdout
    config = [
        'Dir::Etc::Main "/dev/null";', f'Dir::Etc::Parts "{work}/empty";',
        f'Dir::Etc::SourceList "{work}/sources.list";', f'Dir::Etc::SourceParts "{work}/empty";',
        'Dir::Etc::Preferences "/dev/null";', f'Dir::Etc::PreferencesParts "{work}/empty";',
        f'Dir::State "{work}";', f'Dir::State::Lists "{lists}";', f'Dir::State::status "{work}/status";',
        f'Dir::Cache "{work}/cache";', f'APT::Architecture "{info.build_arch}";',
        f"APT::Architectures {{ {architectures} }};", 'Acquire::Languages "none";',
        'Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";',
        'Debug::NoLocking "true";',
    ]
    (work / "apt.conf").write_text(acquire + "\n".join(config) + "\n")
    # The host's copies of the same indexes: apt then asks only whether they
    # changed, and fetches the changes.
    prefixes = {source_prefix(line) for line in sources}
    if HOST_LISTS.is_dir():
        for path in HOST_LISTS.iterdir():
            if path.is_file() and any(path.name.startswith(prefix) for prefix in prefixes):
                shutil.copyfile(path, lists / path.name)
    seeded = any(path.is_file() for path in lists.iterdir())
    environment = dict(os.environ, APT_CONFIG=str(work / "apt.conf"))
    result = quiet(["apt-get", "-q", "update"], env=environment)
    said = result.stdout + result.stderr
    # A source that could not be fetched or whose signature failed is only a
    # warning to apt; here it stops the rebuild. Running unsandboxed (not
    # root) is the one warning that does not.
    problems = [line for line in said.splitlines()
                if line.startswith(("E:", "W:", "Err:")) and "unsandboxed" not in line]
    if result.returncode != 0 or problems:
        raise Refused("apt could not fetch the archive's signed indexes: " + (problems or [last_error(said)])[0])
    fetched_text = re.findall(r"^Fetched (.*) in", result.stdout, re.M)
    return lists, environment, seeded, fetched_text[0] if fetched_text else "0 B"


def source_prefix(line):
    """The start of apt's list file names for a one-line source."""
    _, _, uri, suite = line.split()[:4]
    uri = re.sub(r"^[a-z]+:/*", "", uri).rstrip("/")
    return f"{uri}/dists/{suite}_".replace("/", "_")


def served_packages(lists):
    """(name, architecture): {version: (pool file name, size, sha256)}, from
    every Packages index apt fetched (which its signed Release files vouch for)."""
    served = {}
    for path in sorted(lists.iterdir()):
        if "_Packages" not in path.name:
            continue
        text = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", str(path)], check=True,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
        for stanza in deb822.Packages.iter_paragraphs(text.splitlines(), use_apt_pkg=False):
            fields = [stanza.get(name) for name in ("Package", "Architecture", "Version", "Filename", "Size", "SHA256")]
            if all(fields) and fields[4].isdigit():
                versions = served.setdefault((fields[0], fields[1]), {})
                versions.setdefault(fields[2], (fields[3], int(fields[4]), fields[5]))
    return served


def choose_packages(info, served, allow_newer):
    """apt's names for the root's packages, and what each one's .deb is:
    (apt's name=version, size, sha256, the name apt stores it under, the pool's name)."""
    chosen, gone, debs = [], [], []
    for name, arch, version in info.packages:
        keys = [(name, arch)] if arch else [(name, info.build_arch), (name, "all")]
        found = next((key for key in keys if key in served), None)
        label = f"{name}:{arch}" if arch else name
        if found is None:
            raise Refused(f"the archive serves no package {label} at all")
        apt_name = f"{name}:{found[1]}" if found[1] != "all" else name
        versions = served[found]
        if version not in versions:
            now = str(max(versions, key=Version))
            gone.append(f"{label} (= {version}): the archive serves {now}")
            version = now
        chosen.append(f"{apt_name}={version}")
        filename, size, digest = versions[version]
        debs.append((f"{apt_name}={version}", size, digest, archive_name(name, version, found[1], filename),
                     Path(filename).name))
    if gone:
        say(f"{len(gone)} of the versions the buildinfo lists are no longer served:")
        for line in gone:
            show(f"  {line}")
        if not allow_newer:
            raise Refused("the root cannot hold the buildinfo's versions; --allow-newer takes the served ones")
        say("going on with the served versions (--allow-newer); the bytes may differ")
    return chosen, debs


def archive_name(name, version, arch, filename):
    """The name apt gives a downloaded .deb in its archives folder (an epoch's
    colon quoted), which it looks for before downloading."""
    def quoted(text, characters):
        return "".join(f"%{ord(c):02x}" if c in characters else c for c in text)
    return f"{quoted(name, '_:')}_{quoted(version, '_:')}_{quoted(arch, '_:.')}{Path(filename).suffix}"


def open_file(name, folder=None, owners=None):
    """A descriptor of the regular file name (in the folder of descriptor
    folder), opened without following a link, of one of owners' if given;
    None for anything else."""
    try:
        descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError:
        return None
    found = os.fstat(descriptor)
    if not stat.S_ISREG(found.st_mode) or (owners is not None and found.st_uid not in owners):
        os.close(descriptor)
        return None
    return descriptor


def copy_checked(descriptor, target, want):
    """Copies the open file to the new file target when its SHA-256 is
    want; True if it was. The descriptor is closed."""
    if descriptor is None:
        return False
    digest = hashlib.sha256()
    with os.fdopen(descriptor, "rb") as file, open(target, "xb") as copy:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
            copy.write(block)
    if digest.hexdigest() != want:
        os.unlink(target)
        return False
    os.chmod(target, 0o644)
    return True


class DebCache:
    """The user's --deb-cache folder: opened once, never through a link;
    only regular files of the caller's read from it, new files written
    into it, none through a link or over a file already there."""

    def __init__(self, path):
        path.mkdir(parents=True, exist_ok=True)
        try:
            self.folder = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError as error:
            raise Refused(f"--deb-cache {path} is not a folder (or is a link): {error.strerror}")
        found = os.fstat(self.folder)
        if found.st_uid != os.getuid() or found.st_mode & 0o022:
            raise Refused(f"--deb-cache {path} is not the caller's own folder, or others can write in it")
        self.path = path

    def open(self, name):
        return open_file(name, self.folder, owners={os.getuid()})

    def keep(self, name, source):
        try:
            descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644,
                                 dir_fd=self.folder)
        except OSError:
            return
        with open(source, "rb") as file, os.fdopen(descriptor, "wb") as kept:
            shutil.copyfileobj(file, kept, 1 << 20)


def gather_debs(debs, deb_cache, stage, environment):
    """Copies into stage the .debs: those found in the --deb-cache or the
    host's cache whose SHA-256 the signed index gives, the rest downloaded by
    apt (which checks them against the index; checked here again) and kept
    in deb_cache. Never a link: nothing done in the root reaches a cached
    file. Returns the counts and bytes."""
    reused = reused_bytes = 0
    missing = []
    for apt_name, size, want, stored, pool_name in debs:
        found = False
        for base in (stored, pool_name):
            if deb_cache is not None and copy_checked(deb_cache.open(base), stage / stored, want):
                found = True
                break
            if copy_checked(open_file(HOST_CACHE / base, owners={0}), stage / stored, want):
                found = True
                break
        if found:
            reused += 1
            reused_bytes += size
        else:
            missing.append((apt_name, size, want, stored))
    if missing:
        downloads = stage.parent / "downloads"
        downloads.mkdir()
        if os.getuid() == 0:  # apt downloads as its own user _apt where it can
            try:
                shutil.chown(downloads, user="_apt")
            except (LookupError, OSError):
                pass
        result = quiet(["apt-get", "-q", "download", *[deb[0] for deb in missing]], cwd=downloads, env=environment)
        if result.returncode != 0:
            raise Refused("apt could not download the packages: " + last_error(result.stdout + result.stderr))
        for apt_name, size, want, stored in missing:
            if not copy_checked(open_file(downloads / stored), stage / stored, want):
                raise Refused(f"apt's download of {apt_name} is not the .deb the signed index names")
            if deb_cache is not None:
                deb_cache.keep(stored, stage / stored)
        shutil.rmtree(downloads)
    return reused, reused_bytes, sum(deb[1] for deb in missing)


def fetch_built_sources(info, work):
    """The Debian source packages the build builds from, fetched here (the
    build has no network) by this checkout's own tools/build-musl, which
    checks them against the archive's signed index, and checked against the
    buildinfo's .dsc sums. Returns machine: folder of the package's files."""
    fetched = {}
    for want, dsc, arch in info.built_from_source:
        folder = work / f"source-{arch}"
        result = quiet([sys.executable, "-I", str(TOOLS / "build-musl"), "--fetch-only", str(folder), arch])
        if result.returncode != 0:
            raise Refused(f"the source of {dsc} could not be fetched: " + last_error(result.stdout + result.stderr))
        if not (folder / dsc).is_file() or sha256(folder / dsc) != want:
            raise Refused(f"the archive's {dsc} is not the one the buildinfo names (SHA-256 {want})")
        os.chmod(folder, 0o755)
        for path in folder.iterdir():
            os.chmod(path, 0o644)
        fetched[arch] = folder
    return fetched
