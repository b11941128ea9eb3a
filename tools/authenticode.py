#!/usr/bin/env python3
"""Authenticode signatures of the Windows program: made with osslsigncode,
checked, attached and extracted here, without the network.

    authenticode.py pad EXE                 pad an unsigned exe to a multiple of 8, checksum fixed
    authenticode.py sign (--chain PEM --key PEM | --pkcs12 FILE) [--passphrase-file F |
                         --passphrase-env VAR] --time EPOCH --name NAME [--url URL]
                         [--timestamp URL] UNSIGNED SIGNED
    authenticode.py extract SIGNED SIGNATURE       the signature alone, in PEM
    authenticode.py attach UNSIGNED SIGNATURE OUT [--ca PEM] [--tsa-ca PEM]
    authenticode.py verify EXE [--ca PEM] [--tsa-ca PEM] [--time EPOCH]
    authenticode.py remove SIGNED UNSIGNED
    authenticode.py thumbprint CERT                the line of WINDOWS-SIGNERS for a certificate
    authenticode.py version                        the osslsigncode version, or why it is refused

The signature is SHA-256, its signing time the one given (the commit's, so
that the same commit, key and osslsigncode give the same bytes), with an
RFC 3161 timestamp only when asked for: a timestamp holds the server's time,
serial and nonce, and is never the same twice.

verify and attach check a signature as Windows does, with openssl and
nothing fetched (osslsigncode 2.9 fetches the CRL a certificate names, and
fails offline): the certificate table holds the signature alone; the image
hash, messageDigest and signature verify with the signer's certificate; the
signature carries its signer's chain and nothing else, and no
unauthenticated attribute but an RFC 3161 timestamp, which must verify
against --tsa-ca (else the system's CA store) at its own time. verify also
checks the signer's certificate at the timestamp's time, else now (or at
--time), and its chain to --ca if given, and says when it did not.

An exe whose size is a multiple of 8 and whose checksum is right is what
remove-signature gives back from its signed form, byte for byte: the build
pads the program so (pad). osslsigncode, which signs and removes, is run
from /usr/bin unless --osslsigncode names another. Its version is checked
before each use, and only the versions whose bytes are known here are
taken: Debian bookworm's 2.5 and bookworm-backports' (and trixie's) 2.9.
Each signs with the same bytes every time, but not with the other's: 2.5
writes the image flags' BIT STRING as 03 01 00, 2.9 as 03 02 07 80, and
every signed byte after them changes. The version is a build dependency,
pinned by the buildinfo that names it. Attaching a PEM signature here gives
the bytes osslsigncode signed, with either.
"""

import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import der
from certificate import CODE_SIGNING, pem, read_chain
from signed_data import SYSTEM_STORE, Rejected, SignedData, read_pem, timestamp_time, verify_chain, verify_timestamp

OSSLSIGNCODE = "/usr/bin/osslsigncode"
# The versions whose signing is deterministic, each with bytes of its own
# (bookworm's and bookworm-backports').
SIGNING_VERSIONS = ("2.5", "2.9")
# The versions whose PEM signature, attach-signature and remove-signature
# give the same bytes as each other's.
TRANSPLANT_VERSIONS = ("2.5", "2.9")


class Refused(Exception):
    """An operation that did not give the file it was asked for, with the reason."""


# --- the PE file -------------------------------------------------------------

def _checksum_offset(data):
    """Offset of the optional header's CheckSum field."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise Refused("not a PE file: no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise Refused("not a PE file: no PE signature")
    return pe + 24 + 64


def _directory_offset(data):
    """Offset of the security directory's entry (offset, size) in the optional header."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    return optional + (96 if magic == 0x10B else 112) + 4 * 8


def _security_directory(data):
    """(offset, size) of the certificate table, (0, 0) when unsigned."""
    return struct.unpack_from("<II", data, _directory_offset(data))


def image_hash(data):
    """The Authenticode SHA-256 image hash of a PE file: every byte before
    the certificate table but the CheckSum field and the security
    directory's entry."""
    checksum, directory = _checksum_offset(data), _directory_offset(data)
    table, _ = _security_directory(data)
    end = table if table else len(data)
    digest = hashlib.sha256()
    for start, stop in ((0, checksum), (checksum + 4, directory), (directory + 8, end)):
        digest.update(data[start:stop])
    return digest.digest()


def signature_of(data):
    """The DER signature of a signed PE file, refused unless the certificate
    table is at the end of the file and is one WIN_CERTIFICATE holding the
    signature and zero bytes to the next multiple of 8 alone: nothing beside
    the signature that its hash would not cover."""
    table, size = _security_directory(data)
    if (table, size) == (0, 0):
        raise Refused("the exe is not signed")
    if table + size != len(data) or table % 8 or size % 8:
        raise Refused("the exe's certificate table is not at its end, or not aligned to 8")
    length, revision, kind = struct.unpack_from("<IHH", data, table)
    if (length, revision, kind) != (size, 0x0200, 0x0002):
        raise Refused("the exe's certificate table is not one PKCS#7 WIN_CERTIFICATE")
    try:
        end = der.element(data, table + 8, len(data)).end
    except der.Malformed as error:
        raise Refused(f"the exe's signature is not DER: {error}") from error
    if data[end:] != bytes(len(data) - end) or len(data) - end >= 8:
        raise Refused("the exe's certificate table holds bytes after its signature")
    return data[table + 8:end]


def with_signature(unsigned, signature):
    """The unsigned exe with the DER signature attached, as osslsigncode
    attaches it: one WIN_CERTIFICATE at the end, zero-padded to 8, its
    offset and size in the security directory, the checksum set."""
    if _security_directory(unsigned) != (0, 0) or len(unsigned) % 8:
        raise Refused("the exe is signed already, or not padded to a multiple of 8")
    size = 8 + len(signature) + (-len(signature) % 8)
    data = bytearray(unsigned + struct.pack("<IHH", size, 0x0200, 0x0002) + signature
                     + bytes(-len(signature) % 8))
    struct.pack_into("<II", data, _directory_offset(data), len(unsigned), size)
    struct.pack_into("<I", data, _checksum_offset(data), pe_checksum(bytes(data)))
    return bytes(data)


def pe_checksum(data):
    """The PE image checksum: the 16-bit one's-complement-style sum of the
    file with its CheckSum field taken as 0, plus the file's length."""
    offset = _checksum_offset(data)
    padded = data[:offset] + b"\0\0\0\0" + data[offset + 4:]
    if len(padded) % 2:
        padded += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def padded(data):
    """The unsigned exe grown with zero bytes to a multiple of 8, its
    checksum set: signing then adds no padding of its own, and removing the
    signature gives these bytes back."""
    if _security_directory(data) != (0, 0):
        raise Refused("the exe is signed already: pad the unsigned exe")
    data = bytearray(data + b"\0" * (-len(data) % 8))
    struct.pack_into("<I", data, _checksum_offset(data), pe_checksum(bytes(data)))
    return bytes(data)


def pad(path):
    """Pads the exe at path in place (see padded); leaves it alone if it is already so."""
    path = Path(path)
    data = path.read_bytes()
    result = padded(data)
    if result != data:
        path.write_bytes(result)


# --- osslsigncode ------------------------------------------------------------

def osslsigncode_version(program=OSSLSIGNCODE):
    """The version osslsigncode reports, such as "2.9"."""
    try:
        done = subprocess.run([program, "--version"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, check=False)
    except OSError as error:
        raise Refused(f"osslsigncode is missing ({program}: {error.strerror}): install the "
                      "Debian package osslsigncode") from error
    found = re.match(r"osslsigncode (\d+\.\d+(?:\.\d+)?)\b", done.stdout)
    if not found:
        raise Refused(f"{program} does not say which osslsigncode it is:\n{done.stdout.rstrip()}")
    return found.group(1)


def require_version(purpose, program=OSSLSIGNCODE):
    """The osslsigncode version if it gives the bytes purpose ("sign" or
    "transplant") needs, else Refused with the reason."""
    version = osslsigncode_version(program)
    if purpose == "sign" and version not in SIGNING_VERSIONS:
        raise Refused(f"osslsigncode {version} is not a version whose signing bytes are known "
                      f"({', '.join(SIGNING_VERSIONS)}): it may sign with other bytes")
    if purpose == "transplant" and version not in TRANSPLANT_VERSIONS:
        raise Refused(f"osslsigncode {version} is not one of the versions shown to transplant "
                      f"a signature with the same bytes ({', '.join(TRANSPLANT_VERSIONS)})")
    return version


def _run(program, arguments):
    """osslsigncode's exit status and everything it printed."""
    done = subprocess.run([program, *arguments], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False,
                          stdin=subprocess.DEVNULL, env=_environment())
    return done.returncode, done.stdout


def _environment():
    """osslsigncode's environment: no proxy, no OpenSSL settings of the caller's."""
    keep = ("PATH", "HOME", "TMPDIR")
    return {name: os.environ[name] for name in keep if name in os.environ} | {"LC_ALL": "C"}


def _written(output, status, printed, what):
    """Checks that osslsigncode succeeded and wrote output; otherwise deletes
    whatever it wrote (it writes its output even when the step fails) and refuses."""
    output = Path(output)
    if status != 0 or not output.is_file() or "Succeeded" not in printed.splitlines()[-1:]:
        output.unlink(missing_ok=True)
        raise Refused(f"osslsigncode could not {what} (exit status {status}):\n{printed.rstrip()}")


def _fresh(path):
    """Removes an earlier output: osslsigncode does not write over a file."""
    Path(path).unlink(missing_ok=True)


def sign(unsigned, signed, *, when, name, chain=None, key=None, pkcs12=None, passphrase=None,
         url=None, timestamp=None, program=OSSLSIGNCODE):
    """Signs unsigned into signed, Authenticode SHA-256, the signing time
    being when (seconds since the epoch), with the program's name and URL,
    and an RFC 3161 timestamp from the server at timestamp if given. The
    certificate and key are a PEM chain (signer first) and a PEM key, or a
    PKCS#12 file, with the passphrase of an encrypted key."""
    version = require_version("sign", program)
    _fresh(signed)
    arguments = ["sign", "-h", "sha256", "-n", name, "-time", str(int(when))]
    if url:
        arguments += ["-i", url]
    if timestamp:
        arguments += ["-ts", timestamp]
    if pkcs12:
        arguments += ["-pkcs12", str(pkcs12)]
    elif chain and key:
        arguments += ["-certs", str(chain), "-key", str(key)]
    else:
        raise Refused("signing needs a PEM chain and key, or a PKCS#12 file")
    with tempfile.TemporaryDirectory() as private:
        if passphrase is not None:
            # Through a file of the caller's own: a command line is seen by all.
            secret = Path(private, "passphrase")
            secret.touch(mode=0o600)
            secret.write_text(passphrase, encoding="utf-8")
            arguments += ["-readpass", str(secret)]
        status, printed = _run(program, [*arguments, "-in", str(unsigned), "-out", str(signed)])
    _written(signed, status, printed, "sign " + str(unsigned))
    return version


def extract(signed, signature):
    """Writes the signature of the signed exe, in PEM as openssl writes it, to signature."""
    _fresh(signature)
    der_signature = signature_of(Path(signed).read_bytes())
    Path(signature).write_text(pem("PKCS7", der_signature), encoding="ascii")


def read_signature(path):
    """The DER of a PEM signature file in the form extract writes, else Refused."""
    try:
        return read_pem(Path(path).read_text(encoding="ascii"))
    except (UnicodeDecodeError, ValueError, Rejected) as error:
        raise Refused(f"{path} is not a signature in the form a release writes: {error}") from error


def check(signature, digest, *, signer=None, at=None, ca=None, tsa_ca=None):
    """Checks a DER Authenticode signature of the image hash digest as
    Windows does, without the network, and returns what it checked, a line
    each; Refused with the reason otherwise. Always: the signature carries
    nothing but its signer's chain and, as its one unauthenticated
    attribute, an RFC 3161 timestamp, which must verify against tsa_ca (or
    the system's CA store) at its own time; it signs digest with the key of
    its signer's certificate, which must be signer where one is given. With
    at, the signer's certificate must be valid then and be for code signing;
    with ca, its chain must verify to ca then (at, else the timestamp's
    time, else now)."""
    try:
        return _checked(SignedData(signature), digest, signer, at, ca, tsa_ca)
    except Rejected as rejection:
        raise Refused(f"the signature does not verify: {rejection}") from rejection
    except (ValueError, IndexError) as error:  # a field read as it is checked, malformed
        raise Refused(f"the signature does not verify: a field of it is not DER as it must be: {error}") from error


def _checked(signed, digest, signer, at, ca, tsa_ca):
    chain = signed.check_chain_only()
    if signed.image_digest() != digest:
        raise Rejected("it is the signature of another exe (its image hash is not this exe's)")
    signed.check_content_digest()
    if signer is not None and chain[0].der != signer.der:
        raise Rejected(f"its signer is {chain[0].name()} ({chain[0].sha256}), not {signer.name()} "
                       f"({signer.sha256})")
    signed.check_signature(chain[0])
    said = [f"signed by {chain[0].name()} (SHA-256 thumbprint {chain[0].sha256}): the image hash, "
            "messageDigest and signature verify"]
    token, stamped = signed.timestamp(), None
    if token is None:
        said.append("no timestamp")
    else:
        root = _timestamp_root(tsa_ca)
        stamped = verify_timestamp(token, signed.signer.signature, root)
        said.append(f"timestamp of {shown(stamped)} verifies against {root}")
    if at is not None:
        said.append(_valid(chain[0], at))
    if ca is None:
        said.append("the signer's chain was not checked: no root given")
    else:
        when = at if at is not None else stamped if stamped is not None else time.time()
        verify_chain(chain, ca, when)
        said.append(f"the signer's chain verifies to {ca} at {shown(when)}")
    return said


def _timestamp_root(tsa_ca):
    if tsa_ca is not None:
        return tsa_ca
    if not SYSTEM_STORE.is_file():
        raise Rejected(f"no root to check its timestamp against: no {SYSTEM_STORE} (the Debian package "
                       "ca-certificates), and none given")
    return SYSTEM_STORE


def _valid(certificate, at):
    if not certificate.not_before <= at <= certificate.not_after:
        raise Rejected(f"its signer's certificate is valid from {shown(certificate.not_before)} to "
                       f"{shown(certificate.not_after)}, not at {shown(at)}")
    if CODE_SIGNING not in (certificate.usages() or []):
        raise Rejected("its signer's certificate is not for code signing (no extended key usage codeSigning)")
    return f"the signer's certificate is for code signing and valid at {shown(at)}"


def shown(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def signing_time(signature):
    """The signer's signingTime attribute of a PEM signature file, in seconds since the epoch."""
    try:
        return SignedData(read_signature(signature)).signing_time()
    except Rejected as rejection:
        raise Refused(f"no signing time in the signature {signature}: {rejection}") from rejection


def attach(unsigned, signature, output, **checks):
    """Attaches a PEM signature to an unsigned exe, into output, once check
    (with checks) finds it this exe's and in its form; returns what check
    said. Nothing is fetched: no CRL, no OCSP."""
    _fresh(output)
    data = Path(unsigned).read_bytes()
    der_signature = read_signature(signature)
    said = check(der_signature, image_hash(data), **checks)
    Path(output).write_bytes(with_signature(data, der_signature))
    return said


def verify(exe, **checks):
    """Checks the signed exe's signature (see check), its certificate table
    holding it alone; without at, the signer's certificate is checked at
    the timestamp's time, else now, as Windows checks it."""
    data = Path(exe).read_bytes()
    der_signature = signature_of(data)
    if checks.get("at") is None:
        try:
            token = SignedData(der_signature).timestamp()
            checks["at"] = timestamp_time(token) if token else time.time()
        except Rejected as rejection:
            raise Refused(f"the signature does not verify: {rejection}") from rejection
    return check(der_signature, image_hash(data), **checks)


def remove(signed, unsigned, program=OSSLSIGNCODE):
    """Writes the signed exe without its signature to unsigned."""
    require_version("transplant", program)
    _fresh(unsigned)
    status, printed = _run(program, ["remove-signature", "-in", str(signed),
                                     "-out", str(unsigned)])
    _written(unsigned, status, printed, "remove the signature of " + str(signed))


def signer_line(certificate):
    """A certificate's line in WINDOWS-SIGNERS: its SHA-256 and SHA-1
    thumbprints and its subject's common name."""
    return f"{certificate.sha256} {certificate.sha1} {certificate.name()}"


# --- command line ------------------------------------------------------------

def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--osslsigncode", default=OSSLSIGNCODE, help="the osslsigncode to run")
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("pad")
    command.add_argument("exe")
    command = commands.add_parser("sign")
    command.add_argument("--chain")
    command.add_argument("--key")
    command.add_argument("--pkcs12")
    command.add_argument("--passphrase-file")
    command.add_argument("--passphrase-env")
    command.add_argument("--time", type=int, required=True)
    command.add_argument("--name", required=True)
    command.add_argument("--url")
    command.add_argument("--timestamp")
    command.add_argument("unsigned")
    command.add_argument("signed")
    command = commands.add_parser("extract")
    command.add_argument("signed")
    command.add_argument("signature")
    command = commands.add_parser("attach")
    command.add_argument("--ca")
    command.add_argument("--tsa-ca")
    command.add_argument("unsigned")
    command.add_argument("signature")
    command.add_argument("output")
    command = commands.add_parser("verify")
    command.add_argument("--ca")
    command.add_argument("--tsa-ca")
    command.add_argument("--time", type=int)
    command.add_argument("exe")
    command = commands.add_parser("thumbprint")
    command.add_argument("certificate")
    command = commands.add_parser("remove")
    command.add_argument("signed")
    command.add_argument("unsigned")
    commands.add_parser("version")
    options = parser.parse_args(arguments)
    program = options.osslsigncode
    try:
        if options.command == "pad":
            pad(options.exe)
        elif options.command == "sign":
            passphrase = None
            if options.passphrase_file:
                passphrase = Path(options.passphrase_file).read_text(encoding="utf-8").rstrip("\n")
            elif options.passphrase_env:
                if options.passphrase_env not in os.environ:
                    raise Refused(f"the passphrase's variable {options.passphrase_env} is not set")
                passphrase = os.environ[options.passphrase_env]
            sign(options.unsigned, options.signed, when=options.time, name=options.name,
                 url=options.url, timestamp=options.timestamp, chain=options.chain,
                 key=options.key, pkcs12=options.pkcs12, passphrase=passphrase, program=program)
        elif options.command == "extract":
            extract(options.signed, options.signature)
        elif options.command == "attach":
            print("\n".join(attach(options.unsigned, options.signature, options.output,
                                   ca=options.ca, tsa_ca=options.tsa_ca)))
        elif options.command == "verify":
            print("\n".join(verify(options.exe, ca=options.ca, tsa_ca=options.tsa_ca, at=options.time)))
        elif options.command == "thumbprint":
            print(signer_line(read_chain(options.certificate)[0]))
        elif options.command == "remove":
            remove(options.signed, options.unsigned, program)
        elif options.command == "version":
            print(require_version("sign", program))
    except (Refused, ValueError) as refusal:
        print(f"authenticode: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
