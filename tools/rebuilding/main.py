"""The rebuild from end to end: what is trusted is checked before anything
is fetched, the root made, the build run in its sandbox, its files compared;
on a signal or a refusal, what it made is removed."""
import argparse
import os
import shutil
import signal
import stat
import sys
import tarfile
import tempfile
import time
from pathlib import Path

from . import __doc__ as DOC
from .output import UNSIZED_LIMIT, compare, new_output, take_output, write_new
from .packages import (DebCache, apt_sources, choose_packages, copy_checked, fetch_built_sources, fetch_indexes,
                       gather_debs, open_file, served_packages)
from .record import REBUILD_RECORDS, BuildInfo
from .root import BUILDER, UserNamespace, check_root, installed_in, make_root
from .sandbox import Watch, build_in_sandbox
from .text import Refused, plain_name, say, show, shown
from .trust import SIGNATURES, buildinfo_text, check_keyring, signed_sums

TIME_LIMIT = 7200  # seconds of the build, by default
PROCESS_LIMIT = 4096
DISK_LIMIT = 16_000_000_000  # bytes in /build, and in /tmp


class Interrupted(BaseException):
    """A SIGINT, SIGTERM or SIGHUP: the rebuild stops and removes what it made."""


class Made:
    """What the rebuild has made so far, removed in one place however it ends."""

    def __init__(self):
        self.namespace = self.work = self.output = None
        self.folders = []

    def remove(self, output_too):
        if self.namespace is not None:
            self.namespace.end_all()
            for folder in self.folders:
                self.namespace.remove(folder)
        self.folders = []
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None
        if output_too and self.output is not None:
            shutil.rmtree(self.output, ignore_errors=True)
            self.output = None


def on_signals():
    """SIGINT, SIGTERM and SIGHUP (the terminal closed) raise Interrupted
    once; while the rebuild removes what it made (state["stopping"]), they
    are let be."""
    state = {"stopping": False}

    def handler(number, _):
        if not state["stopping"]:
            state["stopping"] = True
            raise Interrupted(signal.Signals(number).name)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, handler)
    return state


def arguments():
    parser = argparse.ArgumentParser(prog="tools/rebuild", description=" ".join(DOC.split("\n\n")[0].split()))
    parser.add_argument("buildinfo", type=Path)
    parser.add_argument("source_archive", type=Path, nargs="?")
    parser.add_argument("--keyring", type=Path, help="the OpenPGP keys to trust (gpgv's --keyring), "
                        "for SHA256SUMS.asc and a clear-signed buildinfo")
    parser.add_argument("--sums", type=Path, help="the release's SHA256SUMS, with SHA256SUMS.asc beside it: "
                        "the verdict is against these")
    parser.add_argument("--allow-newer", action="store_true",
                        help="use the archive's version where the buildinfo's is no longer served")
    parser.add_argument("--output", type=Path, default=Path("rebuild"),
                        help="the folder for the rebuilt files (default: ./rebuild)")
    parser.add_argument("--deb-cache", type=Path, help="a folder of .debs to reuse and keep")
    parser.add_argument("--time-limit", type=int, default=TIME_LIMIT, metavar="SECONDS",
                        help=f"the build's time (default: {TIME_LIMIT})")
    parser.add_argument("--process-limit", type=int, default=PROCESS_LIMIT, metavar="COUNT",
                        help=f"the build's processes at once (default: {PROCESS_LIMIT})")
    parser.add_argument("--disk-limit", type=int, default=DISK_LIMIT, metavar="BYTES",
                        help=f"the bytes the build may write in /build, and in /tmp (default: {DISK_LIMIT})")
    return parser.parse_args()


def top_folder(archive):
    """The one folder the source archive's entries sit under (their names
    only are read here; the archive is unpacked in the sandbox)."""
    try:
        with tarfile.open(archive, "r:gz") as tar:
            tops = {member.name.split("/", 1)[0] for member in tar.getmembers()}
    except (tarfile.TarError, OSError, EOFError) as error:
        raise Refused(f"{archive} is not a gzip-compressed tar archive: {error}")
    if len(tops) != 1:
        raise Refused(f"{archive} does not hold one top folder, but {sorted(tops)}")
    return plain_name(tops.pop(), "source archive's top folder")


def the_record(args, info):
    """The sums the verdict is against, and what they are: a line, and the
    words the verdict ends in where they are not signed."""
    if args.sums is None:
        return ({name: sha for name, (sha, _) in info.files.items()},
                ("the buildinfo's own sums, an UNSIGNED record that anyone could have written "
                 "(give --keyring and --sums for a verdict against the signed SHA256SUMS)",
                 ", against an UNSIGNED record"))
    signed = signed_sums(args.keyring, args.sums)
    info.hold_to(signed)
    return signed, (f"the signed {args.sums}", "")


def checked_inputs(args, info, inputs):
    """Copies the source archive (and the exe's signature) as checked into
    inputs, the one the sandbox gets; returns the archive's SHA-256."""
    archive = info.take_source_archive(args.source_archive)
    want_sha = info.files[info.source_archive][0]
    if not copy_checked(open_file(archive), inputs / info.source_archive, want_sha):
        raise Refused(f"{archive} is not the source archive the buildinfo names (SHA-256 {want_sha})"
                      + (" and the signed sums" if args.sums else "") + ", or no regular file")
    say(f"source: {archive}, the one the buildinfo names" + (" and the signed sums list" if args.sums else ""))
    info.top = top_folder(inputs / info.source_archive)
    if info.windows_signature:
        signature = info.path.parent / info.windows_signature
        want = info.files[info.windows_signature][0]
        if not copy_checked(open_file(signature), inputs / info.windows_signature, want):
            raise Refused(f"{signature} is not the exe's signature the buildinfo names (SHA-256 {want}), "
                          "or no regular file")
        say(f"the exe's signature: {signature}, the one the buildinfo names; the build attaches it "
            "to the exe it builds, and the zip holds the signed exe only if it is that exe's")
    return want_sha


def shared_folders(namespace, work, made):
    """The folders of the root, the build and the sandbox's /tmp, made by
    the namespace's users while their folder is open to them, then the
    caller's alone again (as root, theirs alone), so that no other user of
    the machine can swap them."""
    shared = work / "namespace"
    shared.mkdir(mode=0o755)
    folders = [shared / "root", shared / "build", shared / "tmp"]
    made.folders = folders
    os.chmod(shared, 0o777)
    namespace.run(["mkdir", "-m", "0755", *map(str, folders)])
    os.chmod(shared, 0o755)
    if os.getuid() == 0:
        os.chown(shared, namespace.uid_base, namespace.gid_base)
    for folder in folders:
        found = os.lstat(folder)
        if not stat.S_ISDIR(found.st_mode) or found.st_uid != namespace.uid_base or os.listdir(folder):
            raise Refused(f"{folder} is not the empty folder the sandbox's users made: "
                          "another user of this machine reached it first")
    return folders


def rebuild(args, made):
    for tool, package in (("bwrap", "bubblewrap"), ("mmdebstrap", "mmdebstrap"), ("unshare", "util-linux")):
        if shutil.which(tool) is None:
            raise Refused(f"{tool} is not installed (the Debian package {package})")
    if args.sums is not None and args.keyring is None:
        raise Refused("--sums needs --keyring, the keys its signature is checked against")
    if min(args.time_limit, args.process_limit, args.disk_limit) <= 0:
        raise Refused("--time-limit, --process-limit and --disk-limit take numbers above 0")
    if args.keyring is not None:
        args.keyring = args.keyring.absolute()
        check_keyring(args.keyring)
    text, how = buildinfo_text(args.buildinfo, args.keyring)
    info = BuildInfo(args.buildinfo, text)
    say(f"buildinfo: {args.buildinfo}, {how}")
    reference, record = the_record(args, info)
    namespace = UserNamespace()
    new_output(args.output)

    made.work = work = Path(tempfile.mkdtemp(prefix="rebuild.", dir=os.environ.get("TMPDIR", "/var/tmp")))
    os.chmod(work, 0o711)
    inputs = work / "input"
    inputs.mkdir(mode=0o755)
    archive_sha = checked_inputs(args, info, inputs)
    deb_cache = DebCache(args.deb_cache.absolute()) if args.deb_cache else None
    started = time.monotonic()
    sources = apt_sources(info)
    lists, apt_environment, seeded, fetched = fetch_indexes(info, sources, work / "apt")
    say(f"indexes: {fetched} fetched" + (" beside the host's copies" if seeded else "")
        + f", in {time.monotonic() - started:.1f} s")
    chosen, debs = choose_packages(info, served_packages(lists), args.allow_newer)
    output_path, output, output_made = new_output(args.output, make=True)
    if output_made:
        made.output = output_path
    log_descriptor = os.open("rebuild.log", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644,
                             dir_fd=output)
    with os.fdopen(log_descriptor, "w") as log:
        stage = work / "debs"
        stage.mkdir(mode=0o755)
        reused, reused_bytes, missing_bytes = gather_debs(debs, deb_cache, stage, apt_environment)
        total = sum(deb[1] for deb in debs)
        say(f"root: {len(chosen)} packages, {total / 1e6:.1f} MB; {reused} found on this machine "
            f"({reused_bytes / 1e6:.1f} MB), {len(debs) - reused} downloaded ({missing_bytes / 1e6:.1f} MB)")
        built_sources = fetch_built_sources(info, work)
        spans = {"indexes and packages": time.monotonic() - started}

        made.namespace = namespace
        root, build, _ = shared_folders(namespace, work, made)
        mark = time.monotonic()
        if make_root(namespace, info, chosen, lists, stage, sources, root, log) != 0:
            raise Refused(f"mmdebstrap could not make the root (its log: {output_path / 'rebuild.log'})")
        spans["the root"] = time.monotonic() - mark
        installed = installed_in(root)
        # The sandbox's mount points, made while the root is its packages' alone.
        namespace.run(["mkdir", "-p", str(root / "build"), str(root / "input"),
                       *[str(root / "sources" / arch) for arch in built_sources]])
        namespace.run(["install", "-d", "-m", "0755", "-o", str(BUILDER), "-g", str(BUILDER), str(build)])
        mark = time.monotonic()
        say("building in the sandbox")
        watch = Watch(args.time_limit, args.process_limit, args.disk_limit, build, namespace.uid_base + BUILDER)
        status = build_in_sandbox(namespace, info, root, build, inputs, built_sources, log, watch)
        spans["build"] = time.monotonic() - mark
        if watch.over:
            raise Refused(f"{watch.over}; stopped, and its files removed (its log: {output_path / 'rebuild.log'})")
        if status != 0:
            say(f"the build failed (status {status}; its log: {output_path / 'rebuild.log'})")
        limits = {name: UNSIZED_LIMIT for name in reference}
        limits.update({name: size for name, (_, size) in info.files.items()})
        limits[info.path.name] = UNSIZED_LIMIT
        for name in [*REBUILD_RECORDS, *SIGNATURES]:
            limits.pop(name, None)
        dropped = take_output(build, info, limits, output)
    made.remove(output_too=False)
    spans["in all"] = time.monotonic() - started
    return verdict(info, installed, spans, watch, dropped, reference, archive_sha, output, output_path, record)


def verdict(info, installed, spans, watch, dropped, reference, archive_sha, output, output_path, record):
    """Prints what the root held, what was dropped, the table and, last,
    the verdict; the exit status."""
    differences = check_root(info, installed)
    say("times: " + ", ".join(f"{name} {seconds:.1f} s" for name, seconds in spans.items())
        + f"; the build at most {watch.peak / 1e6:.0f} MB in /build and {watch.most} processes")
    if differences:
        say(f"the root's {len(installed)} packages beside the buildinfo's {len(info.packages)}:")
        for line in differences:
            show(f"  {line}")
    else:
        say(f"the root held exactly the {len(installed)} packages the buildinfo lists")
    if dropped:
        say("dropped from what the build left: " + "; ".join(dropped))
    rows, sums = compare(reference, info, archive_sha, output)
    write_new(output, "SHA256SUMS", "".join(line + "\n" for line in sums))
    os.close(output)
    width = max(len(name) for name, _ in rows)
    show()
    for name, verdict_of in rows:
        show(f"{name.ljust(width)}  {verdict_of}")
    show()
    same = all(verdict_of.startswith("same") for _, verdict_of in rows)
    described, unsigned = record
    say(f"compared with {described}")
    say(f"the rebuild in {output_path}: " + ("every file the same" if same else "NOT every file the same")
        + unsigned)
    return 0 if same else 1


def main():
    state = on_signals()
    args = arguments()
    made = Made()
    stopped = None
    try:
        return rebuild(args, made)
    except Interrupted as stop:
        stopped = stop.args[0]
    finally:
        state["stopping"] = True
        sys.stdout.flush()
        made.remove(output_too=stopped is not None)
    say(f"stopped by {stopped}; everything the rebuild made is removed")
    return 128 + signal.Signals[stopped]


def entry():
    try:
        status = main()
    except Refused as refusal:
        print(f"rebuild: {shown(refusal)}", file=sys.stderr, flush=True)
        status = 1
    except OSError as error:
        print(f"rebuild: {shown(error)}", file=sys.stderr, flush=True)
        status = 1
    sys.exit(status)
