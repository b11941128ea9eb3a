"""The signature of SHA256SUMS by the caller's gpg key."""
import shutil
import subprocess
import tempfile

from .common import Refused
from .environment import PINNED
from .tables import SOURCE

KEYS = SOURCE / "KEYS"  # the project's release keys, in OpenPGP's ASCII armour


def sign(key, sums):
    """An OpenPGP detached signature of SHA256SUMS by the caller's key, in ASCII armour."""
    signature = sums.with_name("SHA256SUMS.asc")
    done = subprocess.run(["gpg", "--batch", "--yes", "--local-user", key, "--armor", "--detach-sign",
                           "--output", str(signature), str(sums)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Refused(f"gpg could not sign with the key {key}:\n{done.stdout.rstrip()}")
    good, said = verified_by_keys(signature, sums)
    if not good:
        raise Refused(f"the signature by {key} does not verify against a keyring made from {KEYS.name} alone, "
                      f"as a downloader checks it (does {KEYS.name} hold an older export of the key, without "
                      f"the subkey gpg signed with? export it again):\n{said}")


def verified_by_keys(signature, signed=None, output=None):
    """gpgv's verdict on the signature against a keyring made from KEYS
    alone, as the README's commands make it: (good, what gpgv said). A
    detached signature is of the file signed; a clear-signed one (signed
    None) carries its text, which gpgv writes to output."""
    with tempfile.TemporaryDirectory(prefix="release-verify.") as home:
        keyring = f"{home}/keys.gpg"
        dearmored = subprocess.run(["gpg", "--homedir", home, "--batch", "--dearmor", "--output", keyring,
                                    str(KEYS)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if dearmored.returncode != 0:
            return False, dearmored.stdout.rstrip()
        command = ["gpgv", "--homedir", home, "--keyring", keyring]
        command += [str(signature)] if signed is None else [str(signature), str(signed)]
        if output is not None:
            command[1:1] = ["--output", str(output)]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode == 0, done.stdout.rstrip()


def check_key(key):
    """The fingerprint of the one key to sign with, before anything is built:
    refuses a key gpg has no secret part of, or more than one, and a key
    whose fingerprint the project's KEYS does not hold, since a downloader
    checks the signature against KEYS alone."""
    if shutil.which("gpg", path=PINNED["PATH"]) is None:
        raise Refused("--sign needs gpg (the Debian package gnupg)")
    done = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", key], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Refused(f"gpg has no secret key {key} to sign with:\n{done.stdout.rstrip()}")
    found = primary_fingerprints(done.stdout, "sec")
    if len(found) != 1:
        raise Refused(f"{key} names {len(found)} secret keys of gpg's ({', '.join(found)}); name one by its fingerprint")
    published = project_keys()
    if found[0] not in published:
        raise Refused(f"the key {found[0]} is not in {KEYS.name}, the project's release keys "
                      f"({', '.join(published) or 'none yet'}): a downloader could not check its signature. "
                      f"Add its public part to {KEYS.name} (gpg --armor --export {found[0]} >> {KEYS.name}) "
                      "and its fingerprint to the docs, and commit both first")
    return found[0]


def primary_fingerprints(listing, kind):
    """The fingerprints of the primary keys in gpg's --with-colons listing."""
    found, primary = [], False
    for line in listing.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sec", "sub", "ssb"):
            primary = fields[0] == kind
        elif fields[0] == "fpr" and primary:
            found.append(fields[9])
            primary = False
    return found


def project_keys():
    """The fingerprints of the keys in KEYS, none where it holds no key."""
    if not KEYS.is_file():
        return []
    with tempfile.TemporaryDirectory(prefix="release-keys.") as home:
        done = subprocess.run(["gpg", "--homedir", home, "--batch", "--with-colons", "--show-keys", str(KEYS)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return primary_fingerprints(done.stdout, "pub")
