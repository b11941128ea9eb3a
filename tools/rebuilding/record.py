"""The buildinfo, read with python3-debian and held to the one form the
release writes: what it may ask of the build is only what the tool fixes."""
import logging
import re
import shlex
from pathlib import Path

from debian import deb822
from debian.debian_support import Version

from .text import Refused, plain_name, release_path
from .packages import archive_suites
from .trust import SIGNATURES

# python3-debian warns of what it cannot parse with the buildinfo's text as
# it is, on the terminal; the refusals here say it, quoted.
logging.getLogger("debian").addHandler(logging.NullHandler())
logging.getLogger("debian").propagate = False

ARCH = re.compile(r"[a-z0-9][a-z0-9-]*")
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
VERSION = re.compile(r"[A-Za-z0-9.+~:-]+")
BUILT_FROM = re.compile(r"([0-9a-f]{64}) ([A-Za-z0-9][A-Za-z0-9_.+~-]*\.dsc) ([a-z0-9]+) \(.*\)")
SHA256 = re.compile(r"[0-9a-f]{64}")
FIELD = re.compile(r"([A-Za-z0-9][A-Za-z0-9-]*):")
# The files of the output folder that the rebuild itself writes.
REBUILD_RECORDS = ("SHA256SUMS", "rebuild.log")
# The build command: the release's own, always. The tool adds
# --windows-signature for a signed exe.
BUILD_COMMAND = ("tools/release", "--output", "dist")
# X-Build-Command records the release's command as it was run: its options,
# each with the number of values it takes. It steers nothing: whatever its
# options, the rebuild runs BUILD_COMMAND.
RELEASE_OPTIONS = {"--output": 1, "--sign": 1, "--sign-windows": 2, "--windows-passphrase-file": 1,
                   "--windows-root": 1, "--accept-expiring-certificate": 0, "--timestamp": 1,
                   "--timestamp-root": 1, "--windows-signature": 1, "--previous": 1}
# The variables the release records in its buildinfo, each of its one form:
# the only ones a buildinfo may give the build.
ENVIRONMENT = {
    "SOURCE_DATE_EPOCH": re.compile(r"[0-9]{1,12}"),
    "LC_ALL": re.compile(r"C"),
    "TZ": re.compile(r"UTC"),
    "CMAKE_BUILD_PARALLEL_LEVEL": re.compile(r"[1-9][0-9]{0,3}"),
}


def paragraph(text):
    """The buildinfo's one paragraph. It must start the text and hold only
    fields and their continuation lines: deb822 passes over blank lines,
    comments and lines of neither kind, so that a field given twice after
    them would be read unseen. A field given twice is refused (deb822 keeps
    the last one, another reader the first)."""
    lines = text.split("\n\n")[0].splitlines()
    if not lines:
        raise Refused("the buildinfo does not start with a field (NAME: value)")
    for number, line in enumerate(lines, 1):
        if not FIELD.match(line) and not (number > 1 and line[:1] in (" ", "\t")):
            raise Refused(f"line {number} of the buildinfo is not a field (NAME: value) nor the continuation "
                          f"of one: {line[:80]!r}")
    names = [match[1].lower() for match in map(FIELD.match, lines) if match]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise Refused(f"the buildinfo gives the field {twice[0]} more than once")
    try:
        return deb822.BuildInfo(text)
    except (ValueError, KeyError) as error:
        raise Refused(f"the buildinfo is not a deb822 paragraph: {error}")


def environment_of(fields):
    """The Environment, each variable one the release records, of its form."""
    lines = [line for line in fields.get("Environment", "").split("\n") if line.strip()]
    try:
        environment = fields.get_environment()
    except (ValueError, IndexError) as error:
        raise Refused(f"the buildinfo's Environment is not NAME=\"value\" lines: {error}")
    if len(environment) != len(lines):
        raise Refused("the buildinfo's Environment holds a line that is not NAME=\"value\", or a name twice")
    for name, value in environment.items():
        form = ENVIRONMENT.get(name)
        if form is None:
            raise Refused(f"the buildinfo's Environment sets {name!r}, which the release does not record: only "
                          f"{', '.join(ENVIRONMENT)}, each of its one form, reach the build")
        if not form.fullmatch(value):
            raise Refused(f"the buildinfo's Environment gives {name} the value {value!r}, not of the form "
                          f"the release records ({form.pattern})")
    if "SOURCE_DATE_EPOCH" not in environment:
        raise Refused("the buildinfo's Environment has no SOURCE_DATE_EPOCH in seconds")
    return environment


def command_of(given):
    """Refuses an X-Build-Command that is not the release's, tools/release
    with its own options, as the release records the command it ran."""
    try:
        words = shlex.split(given)
    except ValueError:
        words = []
    place = 1
    while words[:1] == ["tools/release"] and place < len(words) and words[place] in RELEASE_OPTIONS:
        place += 1 + RELEASE_OPTIONS[words[place]]
    if words[:1] != ["tools/release"] or place != len(words):
        raise Refused(f"X-Build-Command is {given!r}, not the release's own (tools/release with its options); "
                      f"the rebuild runs \"{' '.join(BUILD_COMMAND)}\" alone")


def packages_of(fields):
    """(name, architecture or None, version) of each Installed-Build-Depends."""
    packages = []
    for alternatives in fields.relations["installed-build-depends"]:
        if len(alternatives) != 1:
            raise Refused("Installed-Build-Depends holds alternatives, not \"name (= version)\"")
        entry = alternatives[0]
        name, arch, version = entry["name"], entry["archqual"], entry["version"]
        if not PACKAGE_NAME.fullmatch(name or "") or (arch is not None and not ARCH.fullmatch(arch)) \
                or version is None or version[0] != "=" or not VERSION.fullmatch(version[1]) \
                or entry["arch"] or entry["restrictions"]:
            raise Refused(f"Installed-Build-Depends holds {name!r} {version!r}, not \"name (= version)\"")
        try:
            Version(version[1])
        except ValueError:
            raise Refused(f"Installed-Build-Depends gives {name} the version {version[1]!r}, not a Debian version")
        packages.append((name, arch, version[1]))
    if not packages:
        raise Refused("the buildinfo lists no Installed-Build-Depends")
    return packages


def files_of(fields, raw):
    """name: (sha256, size) of Checksums-Sha256, in its order (raw: the
    paragraph as read by deb822 without splitting any field)."""
    files = {}
    # deb822 reads the first three words of a line and drops the rest: the
    # field's lines as written, from a reader that splits no field.
    for line in [line for line in raw.get("Checksums-Sha256", "").split("\n") if line.strip()]:
        if len(line.split()) != 3:
            raise Refused(f"Checksums-Sha256 holds {line.strip()!r}, not \"SHA256 SIZE NAME\"")
    for entry in fields.get("Checksums-Sha256", []):
        sha, size, name = entry.get("sha256", ""), entry.get("size", ""), entry.get("name", "")
        if not SHA256.fullmatch(sha) or not size.isdigit():
            raise Refused(f"Checksums-Sha256 holds {sha!r} {size!r} {name!r}, not \"SHA256 SIZE NAME\"")
        release_path(name, "buildinfo's file")
        if name in REBUILD_RECORDS:
            raise Refused(f"Checksums-Sha256 lists {name}, which the rebuild writes itself: a build's "
                          "file of that name would stand for the rebuild's own record")
        if name in files or Path(name).name in SIGNATURES:
            raise Refused(f"Checksums-Sha256 lists {name} twice, or a signature that no build makes")
        files[name] = (sha, int(size))
    if not files:
        raise Refused("the buildinfo has no Checksums-Sha256 field")
    return files


class BuildInfo:
    """What a rebuild reads from a buildinfo, checked for form."""

    def __init__(self, path, text):
        self.path = Path(path)
        fields = paragraph(text)
        self.version = fields.get("Version", "")
        self.build_arch = fields.get("Build-Architecture", "")
        if not ARCH.fullmatch(self.build_arch):
            raise Refused(f"the buildinfo's Build-Architecture is not an architecture: {self.build_arch!r}")
        self.foreign = fields.get("X-Foreign-Architectures", "").split()
        for arch in self.foreign:
            if not ARCH.fullmatch(arch):
                raise Refused(f"X-Foreign-Architectures holds {arch!r}, not an architecture")
        self.packages = packages_of(fields)
        # apt needs the indexes of only the architectures a listed package
        # is of; dpkg in the root knows all of them, as the build's did.
        used = {arch for _, arch, _ in self.packages if arch}
        self.fetched_architectures = [self.build_arch] + [arch for arch in self.foreign if arch in used]
        self.other_architectures = [arch for arch in self.foreign if arch not in used]
        self.suites = archive_suites([line for line in fields.get("X-Apt-Sources", "").split("\n") if line])
        self.environment = environment_of(fields)
        command_of(fields.get("X-Build-Command", ""))
        self.command = list(BUILD_COMMAND)
        self.output_folder = BUILD_COMMAND[-1]
        # Debian source packages the build itself built from (musl for a
        # machine Debian has no musl-dev for): the .dsc's SHA-256 and name,
        # and the machine.
        self.built_from_source = []
        for line in [line for line in fields.get("X-Musl-Built-From", "").split("\n") if line]:
            match = BUILT_FROM.fullmatch(line.strip())
            if not match:
                raise Refused(f"X-Musl-Built-From holds {line!r}, not \"SHA256 NAME.dsc ARCH (COMPILER)\"")
            self.built_from_source.append(match.groups())
        self.files = files_of(fields, deb822.Deb822(text))
        # A signed exe: the signature published beside the release, which the
        # rebuild gives the build as an input and the release attaches to the
        # exe it builds (tools/release --windows-signature).
        self.windows_signature = fields.get("X-Windows-Signature")
        if self.windows_signature is not None:
            plain_name(self.windows_signature, "X-Windows-Signature")
            if self.windows_signature not in self.files:
                raise Refused(f"Checksums-Sha256 has no sum for the exe's signature {self.windows_signature}")
            self.command += ["--windows-signature", f"/input/{self.windows_signature}"]
        self.source_archive = fields.get("X-Source-Archive")
        if self.source_archive is not None:
            plain_name(self.source_archive, "X-Source-Archive")
        self.top = None

    def take_source_archive(self, path):
        """The source archive's path: the one given (whose file name the
        checksums must list), else X-Source-Archive beside the buildinfo."""
        if path is None:
            if self.source_archive is None:
                raise Refused("the buildinfo names no source archive (X-Source-Archive); give it as SOURCE-ARCHIVE")
            path = self.path.parent / self.source_archive
        elif self.source_archive is None:
            self.source_archive = plain_name(path.name, "source archive")
        if self.source_archive not in self.files:
            raise Refused(f"Checksums-Sha256 has no sum for the source archive {self.source_archive}")
        return path

    def hold_to(self, signed):
        """Stops unless the buildinfo's sums are the signed ones: every file
        it lists signed with its sum, and every plain name the signed sums
        list in it (a file under a folder, such as an apt index under
        dists/, may be the signed sums' alone)."""
        ours = {name: sha for name, (sha, _) in self.files.items()}
        unlisted = [name for name in ours if name not in signed]
        if unlisted:
            raise Refused("the signed SHA256SUMS does not list " + ", ".join(unlisted)
                          + ", which the buildinfo does: this is not the signed release's buildinfo")
        other = [name for name in ours if signed[name] != ours[name]]
        if other:
            raise Refused("the buildinfo's SHA-256 of " + ", ".join(other) + " is not the signed one")
        lacking = [name for name in signed if name not in ours and "/" not in name]
        if lacking:
            raise Refused("the buildinfo lists no sum for " + ", ".join(lacking) + ", which the signed SHA256SUMS does")
