"""What the user trusts: gpgv's verdict on SHA256SUMS.asc and a clear-signed
buildinfo, read from gpgv's status lines against the given keyring alone."""
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from .text import Refused, release_path, say

SUM_LINE = re.compile(r"([0-9a-f]{64}) [ *](\S+)")
# Signatures made beside a release's files: never among them, never rebuilt.
SIGNATURES = ("SHA256SUMS.asc", "InRelease", "Release.gpg")
ARMOURED_KEYS = b"-----BEGIN PGP PUBLIC KEY BLOCK-----"
# gpgv's status keywords that make a signature no good, each with why.
BAD_STATUS = {
    "REVKEYSIG": "the key that made it is revoked",
    "EXPKEYSIG": "the key that made it has expired",
    "EXPSIG": "the signature has expired",
    "KEYREVOKED": "a key of the keyring is revoked",
    "KEYEXPIRED": "a key of the keyring has expired",
    "BADSIG": "the signature does not match the signed text",
    "ERRSIG": "no key of the keyring made it, or it cannot be checked",
    "NO_PUBKEY": "no key of the keyring made it",
}


def check_keyring(path):
    """Refuses a keyring gpgv cannot read as it is: missing, or armoured."""
    try:
        with open(path, "rb") as file:
            start = file.read(4096).lstrip()
    except OSError as error:
        raise Refused(f"no keyring at {path}: {error.strerror}")
    if start.startswith(ARMOURED_KEYS):
        raise Refused(f"{path} is an ASCII-armoured keyring, which gpgv does not read: give --keyring the "
                      f"binary one, made by gpg --dearmor < {path} > {path}.gpg")


def gpgv(keyring, *arguments):
    """Why gpgv finds no good signature by a key of keyring alone (a fresh
    home, no other keys), or None when it finds one: exit 0, GOODSIG and
    VALIDSIG, and none of BAD_STATUS on its status output."""
    if shutil.which("gpgv") is None:
        raise Refused("gpgv is missing, which checks the signatures (the Debian package gpgv)")
    with tempfile.TemporaryDirectory(prefix="rebuild-gpgv.") as home:
        done = subprocess.run(["gpgv", "--homedir", home, "--status-fd", "1", "--keyring", str(keyring),
                               *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", start_new_session=True)
    status = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("[GNUPG:] ")]
    keywords = {words[0] for words in status if words}
    bad = [reason for keyword, reason in BAD_STATUS.items() if keyword in keywords]
    if bad:
        return bad[0]
    if done.returncode != 0 or not {"GOODSIG", "VALIDSIG"} <= keywords:
        return "gpgv finds no good signature"
    return None


def signed_sums(keyring, sums):
    """name: SHA-256 of the signed SHA256SUMS, in its order, once gpgv has
    found SHA256SUMS.asc beside it a good signature by a key of keyring."""
    signature = sums.with_name("SHA256SUMS.asc")
    if not signature.is_file():
        raise Refused(f"no {signature} beside {sums}: the sums are not signed")
    why = gpgv(keyring, str(signature), str(sums))
    if why:
        raise Refused(f"{signature} is no good signature of {sums} by a key of {keyring}: {why}")
    say(f"{sums.name}: a good signature by a key of {keyring}")
    try:
        text = sums.read_text(encoding="utf-8")
    except (OSError, UnicodeError) as error:
        raise Refused(f"{sums} cannot be read as text: {error}")
    listed = {}
    for number, line in enumerate(text.splitlines(), 1):
        match = SUM_LINE.fullmatch(line)
        if not match:
            raise Refused(f"line {number} of {sums} is not \"SHA256  NAME\": {line!r}")
        name = release_path(match[2], "signed sums' file")
        if name in listed or Path(name).name in SIGNATURES:
            raise Refused(f"{sums} lists {name} twice, or a signature that no build makes")
        listed[name] = match[1]
    return listed


ARMOUR = ("-----BEGIN PGP SIGNED MESSAGE-----", "-----BEGIN PGP SIGNATURE-----", "-----END PGP SIGNATURE-----")


def buildinfo_text(path, keyring):
    """The buildinfo's text, and how it is signed: a clear-signed one's
    signed part alone, as gpgv gives it when a keyring is given. Text before
    or after the signed block, or a second block, is refused: another reader
    could take it for the record."""
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeError) as error:
        raise Refused(f"{path} cannot be read as UTF-8 text: {error}")
    # gpg takes an armour line with blanks after it as the line itself.
    lines = text.splitlines()
    marks = [line.rstrip(" \t\r") for line in lines]
    if not any(mark in ARMOUR for mark in marks):
        return text, "unsigned"
    begin, end = ARMOUR[0], ARMOUR[2]
    if (marks.count(begin), marks.count(end)) != (1, 1) or marks[0] != begin or marks[-1] != end \
            or "" not in lines or ARMOUR[1] not in marks:
        raise Refused(f"{path} holds text outside its clear-signed part (or more than one): "
                      "only the signed text is read, and nothing may stand beside it")
    if keyring is None:
        lines = lines[lines.index("") + 1:marks.index(ARMOUR[1])]
        return "\n".join(line[2:] if line.startswith("- ") else line for line in lines) + "\n", \
            "clear-signed, its signature not checked (no --keyring)"
    with tempfile.TemporaryDirectory(prefix="rebuild-signed.") as folder:
        signed = Path(folder) / "signed"
        why = gpgv(keyring, "--output", str(signed), str(path))
        if why:
            raise Refused(f"{path}'s signature is not a good one by a key of {keyring}: {why}")
        try:
            return signed.read_text(encoding="utf-8"), f"clear-signed, a good signature by a key of {keyring}"
        except (OSError, UnicodeError) as error:
            raise Refused(f"the signed text of {path} cannot be read as UTF-8 text: {error}")


