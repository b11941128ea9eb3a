"""The signature of SHA256SUMS by the caller's gpg key."""
import shutil
import subprocess

from .common import Refused
from .environment import PINNED


def sign(key, sums):
    """An OpenPGP detached signature of SHA256SUMS by the caller's key, in ASCII armour."""
    signature = sums.with_name("SHA256SUMS.asc")
    done = subprocess.run(["gpg", "--batch", "--yes", "--local-user", key, "--armor", "--detach-sign",
                           "--output", str(signature), str(sums)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Refused(f"gpg could not sign with the key {key}:\n{done.stdout.rstrip()}")


def check_key(key):
    """Refuses, before anything is built, a key gpg has no secret part of."""
    if shutil.which("gpg", path=PINNED["PATH"]) is None:
        raise Refused("--sign needs gpg (the Debian package gnupg)")
    done = subprocess.run(["gpg", "--batch", "--list-secret-keys", key], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Refused(f"gpg has no secret key {key} to sign with:\n{done.stdout.rstrip()}")
