"""An Authenticode signature: the PKCS#7 SignedData that carries the exe's
image hash, read with der.py, and the checks made of it without the
network: its form (nothing in it but what signing puts there), its
integrity (the signer's key signed this image hash), its signer's chain
(openssl verify, against a root given) and its RFC 3161 timestamp (openssl
ts -verify, against the timestamp server's root)."""
import hashlib
import subprocess
import tempfile
from pathlib import Path

import der
from certificate import Certificate, pem, pem_blocks

SIGNED_DATA = "1.2.840.113549.1.7.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SHA256 = "2.16.840.1.101.3.4.2.1"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 timestamp token, as Authenticode carries it
TST_INFO = "1.2.840.113549.1.9.16.1.4"
SYSTEM_STORE = Path("/etc/ssl/certs/ca-certificates.crt")  # Debian's ca-certificates
# The algorithms a signature or timestamp may name: SHA-2 digests, and RSA
# or ECDSA signatures with them.
ALGORITHMS = {SHA256, "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.1",
              "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",
              "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"}
NULL = bytes([0x05, 0x00])


class Rejected(Exception):
    """A signature that is not what it must be: why."""


def read_pem(text):
    """The DER of a PEM signature that is exactly one PKCS7 block, as
    written by the release, and nothing before or after it."""
    blocks = pem_blocks(text)
    if len(blocks) != 1 or blocks[0][0] != "PKCS7":
        raise Rejected(f"it holds {len(blocks)} PEM blocks, not one PKCS7 block")
    if pem("PKCS7", blocks[0][1]) != text:
        raise Rejected("it holds text beside its PKCS7 block, or the block is not in openssl's form")
    return blocks[0][1]


def algorithm(item):
    """The name of an AlgorithmIdentifier that names one of ALGORITHMS, its
    parameters absent or NULL: nothing beside the name."""
    name, *parameters = item.expect(der.SEQUENCE).children()
    name = der.oid(name)
    if name not in ALGORITHMS or [one.encoded for one in parameters] not in ([], [NULL]):
        raise Rejected(f"the algorithm {name} is not one of a signature's, or has parameters")
    return name


def version(item, *allowed):
    """Refuses a version field that is not one of allowed."""
    if item.expect(der.INTEGER).value not in [bytes([one]) for one in allowed]:
        raise Rejected(f"the version {item.value.hex()}, not one of {allowed}")


class Attributes:
    """A SET OF Attribute: {type: [value element, ...]}, each type once."""

    def __init__(self, item):
        self.element, self.values = item, {}
        for attribute in item.children():
            kind, values = attribute.expect(der.SEQUENCE).children()
            name = der.oid(kind)
            if name in self.values:
                raise Rejected(f"the attribute {name} twice")
            self.values[name] = values.expect(der.SET).children()

    def one(self, name):
        found = self.values.get(name, [])
        if len(found) != 1:
            raise Rejected(f"{len(found)} values of the attribute {name}, not one")
        return found[0]


class SignerInfo:
    """The one signer of a SignedData."""

    def __init__(self, item):
        parts = item.expect(der.SEQUENCE).children()
        if len(parts) not in (6, 7) or parts[3].tag != der.context(0):
            raise Rejected("a signer without authenticated attributes")
        version(parts[0], 1)
        issuer, serial = parts[1].expect(der.SEQUENCE).children()
        self.issuer, self.serial = issuer.encoded, serial.expect(der.INTEGER).value
        self.digest, self.digest_algorithm = algorithm(parts[2]), parts[2].encoded
        algorithm(parts[4])
        self.attributes = Attributes(parts[3])
        self.signed_bytes = bytes([der.SET]) + parts[3].encoded[1:]  # as signed: a SET, not [0]
        self.signature = parts[5].expect(der.OCTET_STRING).value
        self.unsigned = Attributes(parts[6].expect(der.context(1))) if len(parts) == 7 else None


class SignedData:
    """A PKCS#7 ContentInfo holding SignedData: its content (type and
    element), certificates and signer."""

    def __init__(self, data):
        try:
            self.read(data)
        except (der.Malformed, ValueError, IndexError) as error:
            raise Rejected(f"not a PKCS#7 signature in DER: {error}") from error

    def read(self, data):
        kind, wrapped = der.parse(data).expect(der.SEQUENCE).children()
        if der.oid(kind) != SIGNED_DATA:
            raise Rejected("not PKCS#7 SignedData")
        [signed] = wrapped.expect(der.context(0)).children()
        fields = signed.expect(der.SEQUENCE).children()
        version(fields[0], 1, 3)
        content_type, content = fields[2].expect(der.SEQUENCE).children()
        self.content_type = der.oid(content_type)
        [self.content] = content.expect(der.context(0)).children()
        rest = fields[3:-1]
        if der.context(1) in [item.tag for item in rest]:
            raise Rejected("it carries CRLs")
        if [item.tag for item in rest] not in ([], [der.context(0)]) or rest and not rest[0].children():
            raise Rejected("its certificates are not one field of one or more")
        self.certificates = [Certificate(one.encoded) for one in rest[0].children()] if rest else []
        signers = fields[-1].expect(der.SET).children()
        if len(signers) != 1:
            raise Rejected(f"{len(signers)} signers, not one")
        self.signer = SignerInfo(signers[0])
        if fields[1].expect(der.SET).value != self.signer.digest_algorithm:
            raise Rejected("its digest algorithms are not its signer's alone")

    def signer_certificate(self):
        """The certificate of the signer, which the signature must carry."""
        found = [one for one in self.certificates
                 if one.issuer == self.signer.issuer and one.serial == self.signer.serial]
        if len(found) != 1:
            raise Rejected("the signature does not carry its signer's certificate")
        return found[0]

    def check_chain_only(self):
        """Refuses certificates beside the signer's chain (the signer, its
        issuer, its issuer's, ...: each once)."""
        chain, left = [self.signer_certificate()], list(self.certificates)
        left.remove(chain[0])
        while left:
            issuers = [one for one in left if chain[-1].issued_by(one) and one is not chain[-1]]
            if not issuers or chain[-1].issuer == chain[-1].subject:
                names = ", ".join(one.name() for one in left)
                raise Rejected(f"it carries certificates that are not its signer's chain: {names}")
            chain.append(issuers[0])
            left.remove(issuers[0])
        return chain

    def check_content_digest(self):
        """The messageDigest attribute is the hash of the content the
        signature holds (for Authenticode, the SpcIndirectDataContent's value
        without its tag and length), and the content type is the one named."""
        signer = self.signer
        if signer.digest != SHA256:
            raise Rejected(f"its digest is {signer.digest}, not SHA-256")
        if der.oid(signer.attributes.one(CONTENT_TYPE)) != self.content_type:
            raise Rejected("its contentType attribute is not its content's type")
        digest = signer.attributes.one(MESSAGE_DIGEST).expect(der.OCTET_STRING).value
        if digest != hashlib.sha256(self.content.value).digest():
            raise Rejected("its messageDigest is not the hash of its content")

    def check_signature(self, certificate):
        """The signer's signature over its authenticated attributes verifies
        with the certificate's public key (openssl dgst)."""
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "signer.pem").write_text(certificate.pem(), encoding="ascii")
            (folder / "signed").write_bytes(self.signer.signed_bytes)
            (folder / "signature").write_bytes(self.signer.signature)
            key = openssl(["x509", "-pubkey", "-noout", "-in", folder / "signer.pem"])
            (folder / "key.pem").write_text(key, encoding="ascii")
            done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", folder / "key.pem", "-signature",
                                   folder / "signature", folder / "signed"], capture_output=True, text=True)
        if done.returncode != 0 or done.stdout.strip() != "Verified OK":
            raise Rejected(f"its signature does not verify with the key of {certificate.name()}")

    def image_digest(self):
        """The exe's image hash that an Authenticode signature signs."""
        if self.content_type != SPC_INDIRECT_DATA:
            raise Rejected("it is no Authenticode signature (no SpcIndirectDataContent)")
        _, digest_info = self.content.expect(der.SEQUENCE).children()
        algorithm, digest = digest_info.expect(der.SEQUENCE).children()
        if der.oid(algorithm.children()[0]) != SHA256:
            raise Rejected("its image hash is not SHA-256")
        return digest.expect(der.OCTET_STRING).value

    def signing_time(self):
        return der.time_of(self.signer.attributes.one(SIGNING_TIME))

    def timestamp(self):
        """The DER of its RFC 3161 timestamp token, None without one;
        refuses any other unauthenticated attribute."""
        unsigned = self.signer.unsigned
        if unsigned is None:
            return None
        others = [name for name in unsigned.values if name != TIMESTAMP]
        if others:
            raise Rejected(f"it carries unauthenticated attributes beside a timestamp: {', '.join(others)}")
        return unsigned.one(TIMESTAMP).encoded


def openssl(arguments):
    done = subprocess.run(["openssl", *map(str, arguments)], capture_output=True, text=True)
    if done.returncode != 0:
        raise Rejected(f"openssl {arguments[0]}: {done.stderr.strip()}")
    return done.stdout


def openssl_error(line):
    """The reason in one of openssl's error lines (PID:error:CODE:LIBRARY:
    FUNCTION:REASON:FILE:LINE:DATA), with its data."""
    parts = line.split(":")
    return ": ".join(filter(None, [parts[5].strip(), ":".join(parts[8:]).strip()])) if len(parts) > 5 else line


def verify_chain(chain, root, when):
    """openssl verify of the signer (chain[0]) through the rest of chain to
    the certificates of root, at the time when: no CRL, no network."""
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "leaf.pem").write_text(chain[0].pem(), encoding="ascii")
        (folder / "untrusted.pem").write_text("".join(one.pem() for one in chain), encoding="ascii")
        done = subprocess.run(["openssl", "verify", "-attime", str(int(when)), "-CAfile", str(root),
                               "-untrusted", folder / "untrusted.pem", folder / "leaf.pem"],
                              capture_output=True, text=True)
    if done.returncode != 0:
        said = (done.stdout + done.stderr).strip().splitlines()
        raise Rejected(f"its signer's chain does not verify to {root}: {'; '.join(said[-2:])}")


def timestamp_time(token):
    """The genTime of a timestamp token."""
    timestamp = SignedData(token)
    if timestamp.content_type != TST_INFO:
        raise Rejected("its timestamp holds no TSTInfo")
    try:
        return der.time_of(der.parse(timestamp.content.expect(der.OCTET_STRING).value).children()[4])
    except (ValueError, IndexError) as error:
        raise Rejected(f"its timestamp's TSTInfo is not DER with a time: {error}") from error


def verify_timestamp(token, signature, root):
    """openssl ts -verify: the token is a timestamp of this signature value,
    signed by a timestamp server whose chain verifies to root at the time it
    gives; its certificates are its signer's chain alone and it carries no
    unauthenticated attribute. Returns that time."""
    stamp = SignedData(token)
    stamp.check_chain_only()
    if stamp.signer.unsigned is not None:
        raise Rejected("its timestamp carries unauthenticated attributes")
    when = timestamp_time(token)
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "token").write_bytes(token)
        (folder / "data").write_bytes(signature)
        done = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", folder / "token",
                               "-data", folder / "data", "-CAfile", str(root), "-attime", str(when)],
                              capture_output=True, text=True)
    if done.returncode != 0 or "Verification: OK" not in done.stdout:
        said = [openssl_error(line) for line in done.stderr.splitlines() if ":error:" in line]
        raise Rejected(f"its timestamp does not verify against {root}: {'; '.join(said) or done.stdout.strip()}")
    return when
