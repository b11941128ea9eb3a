#!/usr/bin/env python3
"""tools/release --sign's key check and signature, against a KEYS of the
test's own and a gpg home of its own: a key not in KEYS is refused before
anything is built; a key in KEYS signs, and the signature verifies against
KEYS alone; a key whose signing subkey KEYS lacks (an older export) is
refused once it has signed, since no downloader could check that signature.

    tests/release_signature_test.py   # exits 77 (skipped) without gpg and gpgv; under CI=true, 1
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from releasing import signature  # noqa: E402
from releasing.common import Refused  # noqa: E402
import skips  # noqa: E402

SKIPPED = 77


def gpg(*arguments):
    return subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", *arguments], check=True,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout


def new_key(uid):
    gpg("--quick-generate-key", uid, "ed25519", "sign", "never")
    listing = gpg("--with-colons", "--list-secret-keys", uid)
    return next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))


def outcome(step):
    try:
        step()
    except Refused as refusal:
        return f"refused: {refusal}"
    return "done"


def main():
    if shutil.which("gpg") is None or shutil.which("gpgv") is None:
        return skips.skipped("release_signature", "needs gpg and gpgv", SKIPPED)
    failures = []
    with tempfile.TemporaryDirectory(prefix="release-signature.") as folder:
        folder = Path(folder)
        os.environ["GNUPGHOME"] = str(folder / "gnupg")
        (folder / "gnupg").mkdir(mode=0o700)
        keys = folder / "KEYS"
        keys.write_text("The project's release keys, in ASCII armour below this text.\n\n")
        signature.KEYS = keys
        listed, unlisted, renewed = new_key("Listed <listed@localhost>"), new_key("Unlisted <u@localhost>"), \
            new_key("Renewed <renewed@localhost>")
        with keys.open("a") as file:
            file.write(gpg("--armor", "--export", listed))
            file.write(gpg("--armor", "--export", renewed))
        gpg("--quick-add-key", renewed, "ed25519", "sign", "never")  # a signing subkey KEYS lacks
        sums = folder / "SHA256SUMS"
        sums.write_text(f"{'0' * 64}  matrix-report-1.0.0.tar.gz\n")

        said = outcome(lambda: signature.check_key(unlisted))
        if not said.startswith(f"refused: the key {unlisted} is not in KEYS"):
            failures.append(f"a key not in KEYS: {said}")
        said = outcome(lambda: signature.sign(signature.check_key(listed), sums))
        subprocess.run(["gpg", "--batch", "--yes", "--dearmor", "--output", str(folder / "keys.gpg"), str(keys)],
                       check=True, stdin=subprocess.DEVNULL)
        verified = subprocess.run(["gpgv", "--keyring", str(folder / "keys.gpg"), str(folder / "SHA256SUMS.asc"),
                                   str(sums)], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        good, gpgv_said = verified.returncode == 0, verified.stderr.strip()
        if said != "done" or not good:
            failures.append(f"a key in KEYS: {said}; gpgv: {gpgv_said}")
        said = outcome(lambda: signature.sign(signature.check_key(renewed), sums))
        if not said.startswith("refused: the signature by") or "does not verify against" not in said:
            failures.append(f"a key whose signing subkey KEYS lacks: {said}")
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], stdin=subprocess.DEVNULL, capture_output=True)
    for failure in failures:
        print(f"--sign went wrong with {failure}")
    if not failures:
        print("--sign refused a key not in KEYS and a signature KEYS cannot verify, and signed with a key in KEYS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
