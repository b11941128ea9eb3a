"""The Windows program's Authenticode signature (tools/authenticode.py):
made here with the releaser's certificate chain and key, or a published one
attached to the exe built here, as a rebuilder gets the signed release. The
signature goes into the zip's exe and, in PEM, beside it as a release file.
Every input is checked before anything is built, and nothing is fetched but
the timestamp asked for."""
import shutil
import subprocess
import time
from pathlib import Path

import authenticode
from certificate import CODE_SIGNING, read_chain
from signed_data import SYSTEM_STORE, Rejected, SignedData, verify_timestamp

from .common import Refused, say
from .tables import PACKAGE, SOURCE

# The programs a signed release runs, for the buildinfo's packages.
SIGNING_PROGRAMS = [authenticode.OSSLSIGNCODE, "/usr/bin/openssl"]
# The project's Windows signers: a line each, the certificate's SHA-256 and
# SHA-1 thumbprints and its name, as tools/authenticode.py thumbprint prints it.
SIGNERS = SOURCE / "WINDOWS-SIGNERS"
EXPIRY_MARGIN = 30 * 86400  # a certificate closer to its end than this is refused unless accepted


class WindowsSignature:
    """How the exe is signed: with chain and key (a timestamp server, the
    roots to check the chain and the timestamp against, the key's passphrase
    file if given), or with the PEM signature published with a release."""

    def __init__(self, chain=None, key=None, timestamp=None, published=None, url=None, root=None,
                 timestamp_root=None, passphrase_file=None, accept_expiring=False,
                 program=authenticode.OSSLSIGNCODE):
        resolved = lambda path: Path(path).resolve() if path else None  # noqa: E731
        self.chain, self.key, self.published = resolved(chain), resolved(key), resolved(published)
        self.root, self.timestamp_root = resolved(root), resolved(timestamp_root)
        self.passphrase_file = resolved(passphrase_file)
        self.timestamp, self.url, self.accept_expiring, self.program = timestamp, url, accept_expiring, program
        self.signer = self.passphrase = None
        self.stamped = bool(timestamp)

    def check(self, now=None):
        """Refuses, before anything is built, a missing input, an osslsigncode
        that would give other bytes, and a signer Windows would not take or
        the project does not list."""
        now = time.time() if now is None else now
        for path in filter(None, (self.chain, self.key, self.published, self.root, self.timestamp_root,
                                  self.passphrase_file)):
            if not path.is_file():
                raise Refused(f"no file {path} to sign the exe with")
        try:
            version = authenticode.require_version("transplant" if self.published else "sign", self.program)
            if self.published:
                self.check_published()
            else:
                self.check_signer(now)
        except (authenticode.Refused, Rejected, ValueError) as refusal:
            raise Refused(str(refusal)) from refusal
        if self.timestamp:
            self.check_timestamp_root()
        if self.published:
            say(f"the exe gets the signature {self.published.name} (osslsigncode {version})")
        else:
            timestamp = f", timestamped by {self.timestamp}" if self.timestamp else ", no timestamp"
            say(f"the exe is signed with {self.chain.name} (osslsigncode {version}{timestamp})")

    def check_published(self):
        """The published signature is in the release's form, its signer
        listed and its timestamp, if it has one, verified."""
        signed = SignedData(authenticode.read_signature(self.published))
        self.signer = signed.check_chain_only()[0]
        listed(self.signer)
        token = signed.timestamp()
        self.stamped = token is not None
        if token is not None:
            self.check_timestamp_root()
            verify_timestamp(token, signed.signer.signature, self.timestamp_root or SYSTEM_STORE)

    def check_signer(self, now):
        """The chain's first certificate is listed, for code signing, valid
        now and not about to end; the chain is its issuers, in order (and
        verifies to the root, where one is given); the key is its key."""
        chain = read_chain(self.chain)
        self.signer, self.stamped = chain[0], bool(self.timestamp)
        for certificate, issuer in zip(chain, chain[1:]):
            if not certificate.issued_by(issuer):
                raise Refused(f"{self.chain.name} is not a chain, the signer first: {issuer.name()} "
                              f"did not issue {certificate.name()}")
        listed(self.signer)
        if CODE_SIGNING not in (self.signer.usages() or []):
            raise Refused(f"the certificate {self.signer.name()} is not for code signing "
                          "(no extended key usage codeSigning): Windows would not take its signature")
        self.check_validity(now)
        self.check_key()
        if self.root:
            authenticode.verify_chain(chain, self.root, now)

    def check_validity(self, now):
        signer = self.signer
        if not signer.not_before <= now <= signer.not_after:
            raise Refused(f"the certificate {signer.name()} is valid from {authenticode.shown(signer.not_before)} to "
                          f"{authenticode.shown(signer.not_after)}, not now ({authenticode.shown(now)})")
        if signer.not_after - now < EXPIRY_MARGIN:
            ending = (f"the certificate {signer.name()} ends on {authenticode.shown(signer.not_after)}, within "
                      f"{EXPIRY_MARGIN // 86400} days: without a timestamp its signature stops verifying then")
            if not self.accept_expiring:
                raise Refused(f"{ending} (--accept-expiring-certificate signs all the same)")
            say(f"warning: {ending}")

    def check_key(self):
        """KEY is the signer's key: its public part is the certificate's.
        An encrypted key needs its passphrase file."""
        encrypted = "ENCRYPTED" in self.key.read_text(encoding="ascii", errors="replace")
        if encrypted and not self.passphrase_file:
            raise Refused(f"the key {self.key.name} is encrypted: give its passphrase with "
                          "--windows-passphrase-file FILE")
        if self.passphrase_file:
            # The first line, as openssl reads a passphrase file.
            self.passphrase = (self.passphrase_file.read_text(encoding="utf-8").splitlines() or [""])[0]
        done = subprocess.run(["openssl", "pkey", "-in", str(self.key), "-pubout", "-outform", "DER",
                               "-passin", "stdin"], input=(self.passphrase or "").encode() + b"\n",
                              capture_output=True)
        if done.returncode != 0:
            said = done.stderr.decode(errors="replace").strip().splitlines()[:1]
            raise Refused(f"openssl cannot read the key {self.key.name}"
                          f"{' with the passphrase given' if encrypted else ''}: {' '.join(said)}")
        if done.stdout != self.signer.public_key:
            raise Refused(f"the key {self.key.name} is not the key of the certificate {self.signer.name()}, "
                          f"the first of {self.chain.name}")

    def check_timestamp_root(self):
        if self.timestamp_root is None and not SYSTEM_STORE.is_file():
            raise Refused(f"a timestamp is checked against its server's root: give --timestamp-root FILE "
                          f"(there is no system store {SYSTEM_STORE}, the Debian package ca-certificates)")

    def packages(self):
        """The Debian packages the signature's check reads: the system's CA
        store where it checks the timestamp."""
        return ["ca-certificates"] if self.stamped and self.timestamp_root is None else []

    def apply(self, exe, signature, epoch):
        """Signs the exe in place and writes its PEM signature to signature.
        A signature made here is attached again to the unsigned exe, which
        must give the signed exe byte for byte, as it will for a rebuilder,
        and is checked as Windows checks it, now."""
        unsigned = exe.with_name(exe.name + ".unsigned")
        signed = exe.with_name(exe.name + ".signed")
        shutil.move(exe, unsigned)
        checks = {"signer": self.signer, "ca": self.root, "tsa_ca": self.timestamp_root}
        try:
            if self.published:
                shutil.copyfile(self.published, signature)
                said = authenticode.attach(unsigned, self.published, signed, **checks)
            else:
                authenticode.sign(unsigned, signed, when=int(epoch), name=PACKAGE, url=self.url,
                                  chain=self.chain, key=self.key, timestamp=self.timestamp,
                                  passphrase=self.passphrase, program=self.program)
                authenticode.extract(signed, signature)
                transplanted = exe.with_name(exe.name + ".transplanted")
                said = authenticode.attach(unsigned, signature, transplanted, at=time.time(), **checks)
                same = transplanted.read_bytes() == signed.read_bytes()
                transplanted.unlink()
                if not same:
                    raise Refused("the exe's signature, attached to the unsigned exe, does not give the "
                                  "signed exe: a rebuilder could not get it")
        except authenticode.Refused as refusal:
            signed.unlink(missing_ok=True)
            raise Refused(str(refusal)) from refusal
        for line in said:
            say(f"the exe's signature: {line}" + (" (--windows-root)" if line.endswith("no root given") else ""))
        shutil.move(signed, exe)
        unsigned.unlink()


def listed(signer):
    """Refuses a signer whose SHA-256 thumbprint WINDOWS-SIGNERS does not
    hold, as a Windows user compares the signature's with the project's."""
    found = {}
    if SIGNERS.is_file():
        for line in SIGNERS.read_text(encoding="utf-8").splitlines():
            fields = line.split(None, 2)
            if fields and not fields[0].startswith("#"):
                found[fields[0].upper()] = fields
    if signer.sha256 not in found:
        raise Refused(f"the certificate {signer.name()} (SHA-256 thumbprint {signer.sha256}) is not in "
                      f"{SIGNERS.name}, the project's Windows signers ({', '.join(found) or 'none yet'}): "
                      "a Windows user could not tell its signature from anyone's. Add its line "
                      f"(tools/authenticode.py thumbprint CERT >> {SIGNERS.name}) and its thumbprints to the "
                      "README, and commit both first")
    fields = found[signer.sha256]
    if len(fields) > 1 and fields[1].upper() != signer.sha1:
        raise Refused(f"{SIGNERS.name} gives {signer.name()} the SHA-1 thumbprint {fields[1]}, not {signer.sha1}")
