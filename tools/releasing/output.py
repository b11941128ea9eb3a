"""The output folder: the files of an earlier release there, which alone
the new one replaces."""
import re

from . import apt_repository
from .common import Refused, sha256


def earlier_release(output, names):
    """The files of an earlier release in the output folder: those its
    SHA256SUMS lists with the bytes it lists them with. Refuses where a file
    of someone else's stands under a name the release uses."""
    earlier = []
    sums = output / "SHA256SUMS"
    if sums.exists():
        lines = sums.read_text(errors="replace").splitlines()
        if not all(re.fullmatch(r"[0-9a-f]{64}  matrix-report[-_][^/]*", line) or
                   re.fullmatch(r"[0-9a-f]{64}  ", line[:66]) and apt_repository.LISTED.fullmatch(line[66:])
                   for line in lines):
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
    # The repository's folder: its files an earlier release listed, and their
    # signatures, and nothing else.
    if apt_repository.FOLDER in names:
        earlier += apt_repository.earlier_signatures(output, earlier)
    for name in names:
        if name not in ("SHA256SUMS", apt_repository.FOLDER) and (output / name).exists() and name not in earlier:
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
