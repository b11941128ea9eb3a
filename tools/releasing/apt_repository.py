"""The release folder as an apt repository of its Debian packages: the
indexes apt-ftparchive writes from the packages, dated the release's one
time, and the signatures of their Release file by the release's key."""
import datetime
import email.utils
import re
import subprocess
import tempfile
from pathlib import Path

from .common import Refused, output_of, say
from .environment import PINNED, plain_temporary_folder
from .signature import KEYS, verified_by_keys
from .tables import LINUX_MACHINES, PACKAGE

SUITE = "stable"
COMPONENT = "main"
FOLDER = "dists"  # the repository's files, all under it; the packages stay where they are
RELEASE = f"{FOLDER}/{SUITE}/Release"
# Its fields besides Date and the sums: what apt takes the repository by,
# never to change from release to release.
FIELDS = {"Origin": PACKAGE, "Label": PACKAGE, "Suite": SUITE, "Codename": SUITE, "Components": COMPONENT,
          "Architectures": " ".join(machine.arch for machine in LINUX_MACHINES), "Acquire-By-Hash": "yes"}
# The signatures of Release: clear-signed, and detached. Like SHA256SUMS.asc,
# they are not in SHA256SUMS.
SIGNATURES = (f"{FOLDER}/{SUITE}/InRelease", f"{FOLDER}/{SUITE}/Release.gpg")
# Every other file a repository holds, which SHA256SUMS lists.
LISTED = re.compile(rf"{FOLDER}/{SUITE}/(Release|{COMPONENT}/binary-[a-z0-9]+/"
                    r"(Packages|Packages\.xz|by-hash/SHA256/[0-9a-f]{64}))")

# apt's settings: none of the machine's (APT_CONFIG is read first and points
# the rest away), and the Release file's fields, with SHA-256 sums alone.
APT_CONFIG = """Dir::Etc::main "/dev/null";
Dir::Etc::parts "/dev/null";
APT::FTPArchive::MD5 "false";
APT::FTPArchive::SHA1 "false";
APT::FTPArchive::SHA512 "false";
APT::FTPArchive::DoByHash "true";
"""
# What apt-ftparchive generate writes: each machine's Packages and
# Packages.xz from the one package its file list names, no Contents.
# The folder is apt-ftparchive's own, the file lists and its cache of the
# packages' records in a new folder of plain path (the caller's path is not
# written into the configuration, which would take a quote in it another
# way; a cache kept from run to run would give a package's old record).
GENERATE = """Dir {{ ArchiveDir "."; CacheDir "{work}"; FileListDir "{work}/lists"; }};
Default {{ Packages::Compress ". xz"; }};
TreeDefault {{ Contents " "; FileList "$(ARCH)"; }};
Tree "{FOLDER}/{SUITE}" {{ Sections "{COMPONENT}"; Architectures "{architectures}"; }};
"""


def release_date(epoch):
    """The time as the Release file's Date gives it (RFC 2822, UTC)."""
    return email.utils.format_datetime(datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc))


def packages_by_machine(folder):
    """Each machine's Debian package in the folder, by its architecture:
    refuses a package of an architecture the machine table does not name,
    two packages of one machine and a machine without one."""
    found = {}
    for deb in sorted(folder.glob("*.deb")):
        arch = output_of(["dpkg-deb", "--field", str(deb), "Architecture"]).strip()
        if arch not in FIELDS["Architectures"].split():
            raise Refused(f"{deb.name} is of the architecture {arch or 'none'}, which the machine table does "
                          "not name: the repository holds the table's machines alone")
        if arch in found:
            raise Refused(f"{found[arch]} and {deb.name} are both of {arch}: one package a machine")
        found[arch] = deb.name
    lacking = [arch for arch in FIELDS["Architectures"].split() if arch not in found]
    if lacking:
        raise Refused(f"no Debian package of {' '.join(lacking)} in {folder}")
    return found


def write(folder, epoch):
    """The repository of the folder's packages, written into its new dists/;
    returns the names of the files SHA256SUMS lists, in order."""
    if (folder / FOLDER).exists():
        raise Refused(f"{folder / FOLDER} is there already; the repository is written afresh")
    (folder / RELEASE).write_bytes(indexes(folder, packages_by_machine(folder), epoch))
    names = sorted(str(path.relative_to(folder)) for path in (folder / FOLDER).rglob("*") if path.is_file())
    for path in [folder / FOLDER, *(folder / FOLDER).rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)  # whatever the caller's umask
    strays = [name for name in names if not LISTED.fullmatch(name)]
    if strays:
        raise Refused(f"apt-ftparchive wrote what a repository does not hold: {' '.join(strays)}")
    say(f"built the apt repository: {len(names)} files in {FOLDER}/")
    return names


def indexes(folder, debs, epoch):
    """Each machine's Packages, Packages.xz and their by-hash copies, written
    by apt-ftparchive from the one package its file list names; returns the
    Release file, dated the release's time."""
    with plain_temporary_folder() as work:
        work = Path(work)
        (work / "apt.conf").write_text(APT_CONFIG)
        (work / "lists").mkdir()
        for arch, deb in debs.items():
            (work / "lists" / arch).write_text(f"{deb}\n")
            (folder / FOLDER / SUITE / COMPONENT / f"binary-{arch}").mkdir(parents=True)
        (work / "generate.conf").write_text(GENERATE.format(
            work=work, architectures=FIELDS["Architectures"], FOLDER=FOLDER,
            SUITE=SUITE, COMPONENT=COMPONENT))
        environment = dict(PINNED, APT_CONFIG=str(work / "apt.conf"))
        apt_ftparchive(["generate", str(work / "generate.conf")], folder, environment)
        options = [f"APT::FTPArchive::Release::{name}={value}"
                   for name, value in {**FIELDS, "Date": release_date(epoch)}.items()]
        return apt_ftparchive([word for option in options for word in ("-o", option)]
                              + ["release", f"{FOLDER}/{SUITE}"], folder, environment)


def apt_ftparchive(arguments, folder, environment):
    """What apt-ftparchive prints, run in the folder; refuses on a failure."""
    done = subprocess.run(["apt-ftparchive", "--quiet=2", *arguments], cwd=folder, env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0 or re.search(rb"^[WE]:", done.stderr, re.MULTILINE):  # an error, or a warning
        raise Refused(f"apt-ftparchive {arguments[0]} failed (exit {done.returncode}):\n"
                      f"{done.stderr.decode(errors='replace').rstrip()}")
    return done.stdout


def sign(key, folder, epoch):
    """InRelease (clear-signed) and Release.gpg (detached) by the key, each
    checked against a keyring made from KEYS alone as apt checks it. Made at
    the release's time where the part of the key that signs is older, so
    that signing again gives the same bytes; else at the clock's."""
    release = folder / RELEASE
    made = signing_key_created(key)
    pinned = made is not None and made <= int(epoch)
    at = ["--faked-system-time", f"{epoch}!"] if pinned else []
    for name, how in zip(SIGNATURES, (["--clearsign"], ["--armor", "--detach-sign"])):
        done = subprocess.run(["gpg", "--batch", "--yes", *at, "--local-user", key, "--digest-algo", "SHA512", *how,
                               "--output", str(folder / name), str(release)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise Refused(f"gpg could not sign {RELEASE} with the key {key}:\n{done.stdout.rstrip()}")
    said = verified(folder, release)
    if said:
        raise Refused(f"the signature of {RELEASE} by {key} does not verify against a keyring made from "
                      f"{KEYS.name} alone, as apt checks it with Signed-By:\n{said}")
    say(f"signed {RELEASE} with {key}, " + ("at the release's time" if pinned else
                                           "at the clock's time (the key is newer than the release's time)"))


def signing_key_created(key):
    """When the part of the key that gpg signs with now was made, in seconds
    since 1970: the newest of the primary key and its subkeys that may sign
    and are neither expired nor revoked (gpg's listing); None where none is.
    At an earlier time gpg signs with that one too, where it was made by
    then; a signing subkey newer than that time it would not use at all."""
    listed = output_of(["gpg", "--batch", "--with-colons", "--list-keys", key], stderr=subprocess.DEVNULL)
    made = [int(fields[5]) for fields in (line.split(":") for line in listed.splitlines())
            if fields[0] in ("pub", "sub") and "s" in fields[11] and fields[1] not in ("e", "r", "i", "n")]
    return max(made, default=None)


def verified(folder, release):
    """What is wrong with InRelease and Release.gpg by gpgv against a keyring
    made from KEYS alone, nothing where both are good; InRelease must also
    sign exactly Release."""
    with tempfile.TemporaryDirectory(prefix="release-verify.") as scratch:
        text = Path(scratch, "signed")
        good, said = verified_by_keys(folder / SIGNATURES[0], output=text)
        if good and text.read_bytes() != release.read_bytes():
            return f"{SIGNATURES[0]} signs another text than {RELEASE}"
    if good:
        good, said = verified_by_keys(folder / SIGNATURES[1], release)
    return "" if good else said


def check_previous(path, epoch):
    """Refuses a release whose time is not later than the previous release's
    (its Release file's Date), since apt keeps the newer index it has and
    ignores an older one, or whose fields apt takes a repository by differ."""
    text = Path(path).read_text(errors="replace")
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", text, re.MULTILINE))
    changed = [name for name in ("Origin", "Label", "Suite", "Codename") if fields.get(name) != FIELDS[name]]
    if changed:
        raise Refused(f"{path} is not a Release file of this project's repository: "
                      + ", ".join(f"{name} {fields.get(name)!r}, not {FIELDS[name]!r}" for name in changed))
    try:
        previous = int(email.utils.parsedate_to_datetime(fields.get("Date", "")).timestamp())
    except (TypeError, ValueError):
        raise Refused(f"{path} has no Date apt reads") from None
    if int(epoch) <= previous:
        raise Refused(f"the release's time, {release_date(epoch)}, is not later than the previous release's "
                      f"Date, {fields['Date']} ({path}): apt would keep the previous index and ignore this one")
    say(f"later than the previous release ({fields['Date']})")


def earlier_signatures(output, listed):
    """The signatures in the output folder's dists/ that an earlier release
    made, whose other files its SHA256SUMS listed with their bytes (listed).
    Refuses where anything else is in dists/."""
    if (output / FOLDER).is_symlink():
        raise Refused(f"{output / FOLDER} is a link; move it away.")
    earlier = []
    for path in sorted((output / FOLDER).rglob("*")):
        name = str(path.relative_to(output))
        if (path.is_dir() and not path.is_symlink()) or name in listed:
            continue
        if name in SIGNATURES and path.is_file() and not path.is_symlink() and path.read_bytes().startswith(
                (b"-----BEGIN PGP SIGNED MESSAGE-----", b"-----BEGIN PGP SIGNATURE-----")):
            earlier.append(name)
        else:
            raise Refused(f"{path} is not from an earlier release (not in {output / 'SHA256SUMS'} with its "
                          f"bytes); move {output / FOLDER} away.")
    return earlier


def remove_empty_folders(output):
    """The output's dists/ folders, emptied of an earlier release's files, removed."""
    top = output / FOLDER
    if not top.is_dir() or top.is_symlink():
        return
    for folder in sorted((path for path in top.rglob("*") if path.is_dir()), key=lambda path: -len(path.parts)):
        folder.rmdir()
    top.rmdir()
