"""The Windows program's Authenticode signature (tools/authenticode.py):
made here with the releaser's certificate chain and key, or a published one
attached to the exe built here, as a rebuilder gets the signed release. The
signature goes into the zip's exe and, in PEM, beside it as a release file."""
import shutil
from pathlib import Path

import authenticode

from .common import Refused, say
from .tables import PACKAGE

# The programs a signed release runs, for the buildinfo's packages.
SIGNING_PROGRAMS = [authenticode.OSSLSIGNCODE, "/usr/bin/openssl"]


class WindowsSignature:
    """How the exe is signed: with chain and key (and a timestamp server if
    given), or with the PEM signature published with a release."""

    def __init__(self, chain=None, key=None, timestamp=None, published=None, url=None):
        self.chain = Path(chain).resolve() if chain else None
        self.key = Path(key).resolve() if key else None
        self.published = Path(published).resolve() if published else None
        self.timestamp, self.url = timestamp, url

    def check(self):
        """Refuses, before anything is built, a missing input or an
        osslsigncode that would give other bytes."""
        for path in filter(None, (self.chain, self.key, self.published)):
            if not path.is_file():
                raise Refused(f"no file {path} to sign the exe with")
        try:
            version = authenticode.require_version("transplant" if self.published else "sign")
        except authenticode.Refused as refusal:
            raise Refused(str(refusal)) from refusal
        if self.published:
            say(f"the exe gets the signature {self.published.name} (osslsigncode {version})")
        else:
            timestamp = f", timestamped by {self.timestamp}" if self.timestamp else ", no timestamp"
            say(f"the exe is signed with {self.chain.name} (osslsigncode {version}{timestamp})")

    def apply(self, exe, signature, epoch):
        """Signs the exe in place and writes its PEM signature to signature.
        A signature made here is attached again to the unsigned exe, which
        must give the signed exe byte for byte, as it will for a rebuilder."""
        unsigned = exe.with_name(exe.name + ".unsigned")
        signed = exe.with_name(exe.name + ".signed")
        shutil.move(exe, unsigned)
        try:
            if self.published:
                shutil.copyfile(self.published, signature)
            else:
                authenticode.sign(unsigned, signed, when=int(epoch), name=PACKAGE, url=self.url,
                                  chain=self.chain, key=self.key, timestamp=self.timestamp)
                authenticode.extract(signed, signature)
            transplanted = exe.with_name(exe.name + ".transplanted")
            authenticode.attach(unsigned, self.published or signature, transplanted)
            if self.published:
                shutil.move(transplanted, signed)
            elif transplanted.read_bytes() != signed.read_bytes():
                raise Refused("the exe's signature, attached to the unsigned exe, does not give the "
                              "signed exe: a rebuilder could not get it")
            else:
                transplanted.unlink()
        except authenticode.Refused as refusal:
            raise Refused(str(refusal)) from refusal
        shutil.move(signed, exe)
        unsigned.unlink()
