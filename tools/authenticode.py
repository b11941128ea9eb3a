#!/usr/bin/env python3
"""Authenticode signatures of the Windows program, made and checked with osslsigncode.

    authenticode.py pad EXE                 pad an unsigned exe to a multiple of 8, checksum fixed
    authenticode.py sign (--chain PEM --key PEM | --pkcs12 FILE [--passphrase-file F |
                         --passphrase-env VAR]) --time EPOCH --name NAME [--url URL]
                         [--timestamp URL] UNSIGNED SIGNED
    authenticode.py extract SIGNED SIGNATURE       the signature alone, in PEM
    authenticode.py attach UNSIGNED SIGNATURE OUT [--ca PEM] [--tsa-ca PEM]
    authenticode.py verify EXE [--ca PEM] [--tsa-ca PEM] [--time EPOCH]
    authenticode.py remove SIGNED UNSIGNED
    authenticode.py version                        the osslsigncode version, or why it is refused

The signature is SHA-256, its signing time the one given (the commit's, so
that the same commit, key and osslsigncode give the same bytes), with an
RFC 3161 timestamp only when asked for: a timestamp holds the server's time,
serial and nonce, and is never the same twice.

An exe whose size is a multiple of 8 and whose checksum is right is what
remove-signature gives back from its signed form, byte for byte: the build
pads the program so (pad). osslsigncode is run from /usr/bin unless
--osslsigncode names another. Its version is checked before each use, and
only the versions whose bytes are known here are taken: Debian bookworm's
2.5 and bookworm-backports' (and trixie's) 2.9. Each signs with the same
bytes every time, but not with the other's: 2.5 writes the image flags'
BIT STRING as 03 01 00, 2.9 as 03 02 07 80, and every signed byte after
them changes. The version is a build dependency, pinned by the buildinfo
that names it. Extracting a PEM signature, attaching it and removing it give
the same bytes with either.
"""

import argparse
import calendar
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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


def _security_directory(data):
    """(offset, size) of the certificate table, (0, 0) when unsigned."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    return struct.unpack_from("<II", data, directories + 4 * 8)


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
    certificate and key are a PEM chain (signer first) and an unencrypted
    PEM key, or a PKCS#12 file with its passphrase."""
    version = require_version("sign", program)
    _fresh(signed)
    arguments = ["sign", "-h", "sha256", "-n", name, "-time", str(int(when))]
    if url:
        arguments += ["-i", url]
    if timestamp:
        arguments += ["-ts", timestamp]
    with tempfile.TemporaryDirectory() as private:
        if pkcs12:
            arguments += ["-pkcs12", str(pkcs12)]
            if passphrase is not None:
                # Through a file of the caller's own: a command line is seen by all.
                secret = Path(private, "passphrase")
                secret.touch(mode=0o600)
                secret.write_text(passphrase, encoding="utf-8")
                arguments += ["-readpass", str(secret)]
        elif chain and key:
            arguments += ["-certs", str(chain), "-key", str(key)]
        else:
            raise Refused("signing needs a PEM chain and key, or a PKCS#12 file")
        status, printed = _run(program, [*arguments, "-in", str(unsigned), "-out", str(signed)])
    _written(signed, status, printed, "sign " + str(unsigned))
    return version


def extract(signed, signature, program=OSSLSIGNCODE):
    """Writes the signature of the signed exe, in PEM, to signature."""
    require_version("transplant", program)
    _fresh(signature)
    status, printed = _run(program, ["extract-signature", "-pem", "-in", str(signed),
                                     "-out", str(signature)])
    _written(signature, status, printed, "extract the signature of " + str(signed))
    if not Path(signature).read_bytes().startswith(b"-----BEGIN PKCS7-----"):
        Path(signature).unlink()
        raise Refused(f"osslsigncode wrote no PEM signature for {signed}")


def certificates(signature):
    """The PEM certificates a PEM signature carries."""
    done = subprocess.run(["openssl", "pkcs7", "-print_certs", "-in", str(signature)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    if done.returncode != 0:
        raise Refused(f"openssl cannot read the signature {signature}:\n{done.stdout.rstrip()}")
    return "".join(re.findall(r"-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----\n",
                              done.stdout, re.S))


def signing_time(signature):
    """The signer's signingTime attribute in a PEM signature, in seconds since
    the epoch: the first in the file, as the signer's authenticated attributes
    come before any timestamp's."""
    done = subprocess.run(["openssl", "asn1parse", "-in", str(signature)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False)
    found = re.search(r":signingTime\n.*\n.*(UTC|GENERALIZED)TIME +:(\d+)Z\n", done.stdout)
    if done.returncode != 0 or not found:
        raise Refused(f"no signing time in the signature {signature}")
    stamp = found.group(2)
    if found.group(1) == "UTC":
        stamp = ("19" if int(stamp[:2]) >= 50 else "20") + stamp
    return calendar.timegm(time.strptime(stamp, "%Y%m%d%H%M%S"))


def attach(unsigned, signature, output, *, ca=None, tsa_ca=None, program=OSSLSIGNCODE):
    """Attaches a PEM signature to an unsigned exe, into output, and refuses
    (output deleted) unless osslsigncode finds that the signature is that
    exe's. The chain is checked at the signature's signing time, so that a
    signature without timestamp still attaches when its certificate has
    expired, against ca or, without one, the certificates the signature
    carries: the step proves the signature belongs to these bytes, not who
    made it."""
    require_version("transplant", program)
    _fresh(output)
    with tempfile.TemporaryDirectory() as private:
        if ca is None:
            ca = Path(private, "carried.pem")
            ca.write_text(certificates(signature), encoding="ascii")
        arguments = ["attach-signature", "-sigin", str(signature), "-CAfile", str(ca),
                     "-time", str(signing_time(signature))]
        if tsa_ca:
            arguments += ["-TSA-CAfile", str(tsa_ca)]
        status, printed = _run(program, [*arguments, "-in", str(unsigned), "-out", str(output)])
    _written(output, status, printed, f"attach {signature} to {unsigned}")
    return printed


def remove(signed, unsigned, program=OSSLSIGNCODE):
    """Writes the signed exe without its signature to unsigned."""
    require_version("transplant", program)
    _fresh(unsigned)
    status, printed = _run(program, ["remove-signature", "-in", str(signed),
                                     "-out", str(unsigned)])
    _written(unsigned, status, printed, "remove the signature of " + str(signed))


def verify(exe, *, ca=None, tsa_ca=None, when=None, program=OSSLSIGNCODE):
    """Verifies the exe's signature and its timestamp, if it has one, and
    returns what osslsigncode printed. Refuses unless every verification it
    reports is ok: osslsigncode can exit 0 and print "Succeeded" after a
    failed timestamp verification."""
    require_version("transplant", program)
    arguments = ["verify", "-in", str(exe), "-ignore-cdp"]
    if ca:
        arguments += ["-CAfile", str(ca)]
    if tsa_ca:
        arguments += ["-TSA-CAfile", str(tsa_ca)]
    if when is not None:
        arguments += ["-time", str(int(when))]
    status, printed = _run(program, arguments)
    lines = printed.splitlines()
    failed = [line for line in lines if re.search(r"(?i)\bfailed\b|\berror\b|mismatch", line)]
    results = [line for line in lines if re.search(r"verification: ", line)]
    timestamped = "Timestamp is not available" not in printed
    if timestamped:
        needed = ["Timestamp Server Signature verification: ok", "Signature verification: ok"]
    else:
        needed = ["Signature verification: ok"]
    missing = [line for line in needed if line not in lines]
    if (status != 0 or failed or missing or any(not line.endswith(": ok") for line in results)
            or lines[-1:] != ["Succeeded"]):
        reason = "; ".join(failed + [f"no \"{line}\"" for line in missing]) or "see its output"
        raise Refused(f"the signature of {exe} does not verify (exit status {status}: "
                      f"{reason}):\n{printed.rstrip()}")
    return printed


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
            extract(options.signed, options.signature, program)
        elif options.command == "attach":
            attach(options.unsigned, options.signature, options.output, ca=options.ca,
                   tsa_ca=options.tsa_ca, program=program)
        elif options.command == "verify":
            print(verify(options.exe, ca=options.ca, tsa_ca=options.tsa_ca, when=options.time,
                         program=program), end="")
        elif options.command == "remove":
            remove(options.signed, options.unsigned, program)
        elif options.command == "version":
            print(require_version("sign", program))
    except Refused as refusal:
        print(f"authenticode: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
