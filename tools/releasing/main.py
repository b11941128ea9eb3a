"""tools/release: builds the release into the output folder."""
import argparse
import contextlib
import fcntl
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

from . import apt_repository
from .builds import Build
from .closure import (MUSL_BUILD_PROGRAMS, RELEASE_PACKAGES, RELEASE_PROGRAMS, build_closure,
                      build_programs, installed_policy, owners, suites_of)
from .common import Refused, output_of, say, sha256
from .environment import clear_environment, jobs, plain_link, plain_temporary_folder
from .linked import linked_packages
from .origin import Origin, check_checkout
from .output import earlier_release
from .records import buildinfo, comparable, sbom
from .side_by_side import side_by_side
from .signature import check_key, sign
from .tables import LINUX_MACHINES, SOURCE, WINDOWS_LINKED, Artifact, artifacts, source_homepage, source_version
from .windows_signature import SIGNING_PROGRAMS, WindowsSignature


def release(output, key=None, windows_signature=None, previous=None, command="tools/release"):
    with checkout_lock(), plain_temporary_folder() as plain:
        release_through(plain_link(Path(plain)), output, key, windows_signature, previous, command)


@contextlib.contextmanager
def checkout_lock():
    """One release at a time in a checkout, which they would build in alike:
    a lock on build/release.lock (never reached through a link), held while
    the release runs and given up by the system when it ends. A lock that
    is no plain file (a pipe would hold the open) is refused."""
    lock = SOURCE / "build/release.lock"
    try:
        lock.parent.mkdir(exist_ok=True)
        descriptor = os.open(lock, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
    except OSError as error:
        raise Refused(f"cannot take the release's lock {lock}: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise Refused(f"cannot take the release's lock {lock}: it is not a plain file")
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Refused(f"another release is running in {SOURCE} (it holds build/release.lock): "
                          "wait for it to end, or release from another clone") from None
        yield
    finally:
        os.close(descriptor)


def release_through(source, output, key, windows_signature=None, previous=None, command="tools/release"):
    """The release, built from source (the source folder, through a plain
    link), into output; signed by key where one is given, its exe signed as
    windows_signature says where that is given; command is how it was run,
    for the buildinfo."""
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
    if previous:
        apt_repository.check_previous(previous, origin.epoch)
    checkout = origin.commit_from == "git"
    if checkout:
        check_checkout(origin)
    build_architecture = output_of(["dpkg", "--print-architecture"]).strip()
    linked = [name for machine in LINUX_MACHINES for name in machine.linked] + list(WINDOWS_LINKED)
    linked_packages(linked)  # each is installed, or the release refuses here
    if key:
        key = check_key(key)
    if windows_signature:
        windows_signature.check()
    job_count, parallel_level = jobs()
    build = Build(source, work, origin, job_count)
    build.windows_signature = windows_signature
    build.command = command

    first = LINUX_MACHINES[0]
    build.configure(f"linux-{first.arch}", first.preset, first)
    build.version = (work / f"linux-{first.arch}/version").read_text().strip()
    made = artifacts(build.version, with_source=checkout, signed=bool(key),
                     windows_signed=bool(windows_signature))
    earlier = earlier_release(output, [artifact.name for artifact in made])

    # The set is made in a folder of its own inside the output folder, so
    # that it moves into place by renaming; a failure leaves the output as
    # it was.
    made_output = not output.is_dir()
    output.mkdir(parents=True, exist_ok=True)
    build.set = Path(tempfile.mkdtemp(prefix=".release.", dir=output))
    named = {artifact.kind: artifact for artifact in made}
    build.exe_signature = named.get("exe-signature")
    try:
        # Each machine's program, the exe and the source archive are made
        # side by side, and meanwhile apt is asked which suites serve the
        # installed packages.
        *_, policy = side_by_side(artifact_steps(build, made) + [lambda: installed_policy(build_architecture)])
        if not checkout:
            say("no source archive: " + ("this folder is an unpacked one" if origin.commit else
                                         "without git there is no commit to archive"))
        repository = [Artifact(name, "repository-file") for name in apt_repository.write(build.set, build.epoch)]
        (build.set / named["sbom"].name).write_text(sbom(build, made + repository), encoding="utf-8")
        say(f"built {named['sbom'].name}")
        listed = sorted((artifact for artifact in made + repository if artifact.in_sums),
                        key=lambda artifact: artifact.name)
        (build.set / "SHA256SUMS").write_text(
            "".join(f"{sha256(build.set / artifact.name)}  {artifact.name}\n" for artifact in listed))

        # What the build ran: the programs the CMake builds and the release
        # named, the code linked in, and all they need.
        programs = build_programs(work) + RELEASE_PROGRAMS + (["/usr/bin/git"] if checkout else [])
        packages = []
        if windows_signature:
            programs += SIGNING_PROGRAMS
            packages = windows_signature.packages()
        for machine in LINUX_MACHINES:
            if machine.musl_from_source:  # what tools/build-musl runs
                programs += MUSL_BUILD_PROGRAMS + [f"/usr/bin/{machine.musl_from_source}-{tool}"
                                                   for tool in ("gcc", "ar", "ranlib")]
        closure = build_closure(owners(programs) + RELEASE_PACKAGES + packages + linked, build_architecture)
        sources, unserved = suites_of(closure, build_architecture, policy)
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
            apt_repository.sign(key, build.set, build.epoch)

        # Into place: the earlier set out (its list first), then the new one
        # in, its list last.
        (output / "SHA256SUMS").unlink(missing_ok=True)
        for name in earlier:
            (output / name).unlink(missing_ok=True)
        apt_repository.remove_empty_folders(output)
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


def artifact_steps(build, made):
    """The steps that make the packed files: one a machine (its tarball, then
    its Debian package, from one build), one for the exe, one for the source."""
    groups = {}
    for artifact in made:
        if artifact.kind in ("tarball", "deb", "zip", "source"):
            groups.setdefault(artifact.machine or artifact.kind, []).append(artifact)
    return [lambda group=group: [getattr(build, artifact.kind)(artifact) for artifact in group]
            for group in groups.values()]


def command_as_run(arguments):
    """The command as run, for the buildinfo's X-Build-Command: each option
    given, in a fixed order, a file or folder by its name alone (no path of
    the builder's is recorded) and the timestamp server's URL without its
    user, password or query. No secret is an argument: a passphrase is read
    from a file. A line break, which would end the buildinfo's field, is refused."""
    words = ["tools/release"]
    named = lambda path: Path(os.path.abspath(path)).name  # noqa: E731
    if arguments.output:
        words += ["--output", named(arguments.output)]
    if arguments.sign:
        words += ["--sign", arguments.sign]
    if arguments.sign_windows:
        words += ["--sign-windows", *map(named, arguments.sign_windows)]
    if arguments.timestamp:
        url = urllib.parse.urlsplit(arguments.timestamp)
        host = url.netloc.rpartition("@")[2]
        words += ["--timestamp", urllib.parse.urlunsplit((url.scheme, host, url.path, "", ""))]
    for option in ("timestamp_root", "windows_root", "windows_passphrase_file", "windows_signature",
                   "previous"):
        if getattr(arguments, option):
            words += [f"--{option.replace('_', '-')}", named(getattr(arguments, option))]
    if arguments.accept_expiring_certificate:
        words.append("--accept-expiring-certificate")
    if any("\n" in word or "\r" in word for word in words):
        raise Refused("an option with a line break cannot be written in the buildinfo")
    return shlex.join(words)


def main():
    parser = argparse.ArgumentParser(prog="tools/release", description="Builds the release.")
    parser.add_argument("--output", metavar="DIR", help="the release folder (default: the checkout's dist/)")
    parser.add_argument("--sign", metavar="KEY",
                        help="sign SHA256SUMS with this gpg key, one of KEYS, in SHA256SUMS.asc")
    parser.add_argument("--sign-windows", nargs=2, metavar=("CHAIN", "KEY"),
                        help="sign the exe (Authenticode, SHA-256) with this PEM certificate chain, "
                             "signer first (its SHA-256 thumbprint in WINDOWS-SIGNERS), and PEM key; "
                             "its signature goes beside the zip as <zip name without .zip>.exe.sig")
    parser.add_argument("--windows-passphrase-file", metavar="FILE",
                        help="with --sign-windows, the encrypted KEY's passphrase: the file's first line")
    parser.add_argument("--windows-root", metavar="ROOT",
                        help="also verify the signer's chain to this PEM root (without it, it is not checked)")
    parser.add_argument("--accept-expiring-certificate", action="store_true",
                        help="with --sign-windows, sign with a certificate that ends within 30 days")
    parser.add_argument("--timestamp", metavar="URL",
                        help="with --sign-windows, add an RFC 3161 timestamp from this server")
    parser.add_argument("--timestamp-root", metavar="FILE",
                        help="verify the timestamp against these PEM roots (default: the system's CA store)")
    parser.add_argument("--windows-signature", metavar="SIG",
                        help="attach this published PEM signature to the exe, as a rebuilder does")
    parser.add_argument("--previous", metavar="FILE",
                        help="the previous release's dists/stable/Release: refuse unless this release's time is later")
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
    for option in ("timestamp", "windows_passphrase_file", "accept_expiring_certificate"):
        if getattr(arguments, option) and not arguments.sign_windows:
            parser.error(f"--{option.replace('_', '-')} needs --sign-windows")
    for option in ("windows_root", "timestamp_root"):
        if getattr(arguments, option) and not (arguments.sign_windows or arguments.windows_signature):
            parser.error(f"--{option.replace('_', '-')} needs --sign-windows or --windows-signature")
    if arguments.sign_windows and arguments.windows_signature:
        parser.error("--sign-windows and --windows-signature exclude each other")
    windows_signature = None
    if arguments.sign_windows:
        chain, key = arguments.sign_windows
        windows_signature = WindowsSignature(
            chain, key, arguments.timestamp, url=source_homepage(), root=arguments.windows_root,
            timestamp_root=arguments.timestamp_root, passphrase_file=arguments.windows_passphrase_file,
            accept_expiring=arguments.accept_expiring_certificate)
    elif arguments.windows_signature:
        windows_signature = WindowsSignature(published=arguments.windows_signature, root=arguments.windows_root,
                                             timestamp_root=arguments.timestamp_root)
    output = Path(arguments.output) if arguments.output else SOURCE / "dist"
    if not output.is_absolute():
        output = Path(os.getcwd()) / output
    try:
        command = command_as_run(arguments)
        release(output, arguments.sign, windows_signature, arguments.previous, command)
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
