"""X.509 certificates and their PEM files, read with der.py: the fields a
code signer's certificate is judged by (names, validity, extended key
usage, public key) and the thumbprints Windows shows."""
import base64
import hashlib
import re
import subprocess
import tempfile
from pathlib import Path

import der

CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
EXTENDED_KEY_USAGE = "2.5.29.37"
COMMON_NAME = "2.5.4.3"

PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z0-9 ]+)-----\n(.*?)-----END \1-----\n", re.S)


def pem(label, data):
    """data in PEM, 64 characters a line, as openssl writes it."""
    text = base64.b64encode(data).decode("ascii")
    lines = "".join(text[index:index + 64] + "\n" for index in range(0, len(text), 64))
    return f"-----BEGIN {label}-----\n{lines}-----END {label}-----\n"


def pem_blocks(text):
    """The (label, bytes) of each PEM block in text; text between blocks is ignored."""
    return [(label, base64.b64decode(body)) for label, body in PEM_BLOCK.findall(text.replace("\r\n", "\n"))]


class Certificate:
    """One X.509 certificate, from its DER bytes."""

    def __init__(self, data):
        self.der = bytes(data)
        fields = der.parse(self.der).expect(der.SEQUENCE).children()[0].expect(der.SEQUENCE).children()
        if fields[0].tag == der.context(0):
            fields = fields[1:]
        self.serial = fields[0].expect(der.INTEGER).value
        self.issuer, self.subject = fields[2].encoded, fields[4].encoded
        self.not_before, self.not_after = map(der.time_of, fields[3].expect(der.SEQUENCE).children())
        self.public_key = fields[5].expect(der.SEQUENCE).encoded
        self.extensions = {}
        for item in fields[6:]:
            if item.tag == der.context(3):
                for extension in item.children()[0].expect(der.SEQUENCE).children():
                    parts = extension.children()
                    self.extensions[der.oid(parts[0])] = parts[-1].expect(der.OCTET_STRING).value
        # Read now, so that a malformed certificate is refused as it is read.
        self._usages, self._name = self.read_usages(), common_name(self.subject)

    @property
    def sha256(self):
        """The SHA-256 thumbprint, in upper-case hexadecimal as Windows shows it."""
        return hashlib.sha256(self.der).hexdigest().upper()

    @property
    def sha1(self):
        """The SHA-1 thumbprint, PowerShell's SignerCertificate.Thumbprint."""
        return hashlib.sha1(self.der).hexdigest().upper()

    def usages(self):
        """The extended key usages it names, None where it names none."""
        return self._usages

    def read_usages(self):
        value = self.extensions.get(EXTENDED_KEY_USAGE)
        if value is None:
            return None
        return [der.oid(item) for item in der.parse(value).expect(der.SEQUENCE).children()]

    def name(self):
        """Its subject's common name, for messages."""
        return self._name

    def issued_by(self, issuer):
        """Whether issuer, a CA, signed this certificate (openssl verify of
        the one link, at any time): a name alone may be anyone's. An issuer
        that names itself its issuer must have signed itself too: a root's
        name and key put in another certificate are no root."""
        if self.issuer != issuer.subject:
            return False
        with tempfile.TemporaryDirectory() as folder:
            Path(folder, "issuer.pem").write_text(issuer.pem(), encoding="ascii")
            Path(folder, "certificate.pem").write_text(self.pem(), encoding="ascii")
            done = subprocess.run(["openssl", "verify", "-partial_chain", "-check_ss_sig", "-no_check_time",
                                   "-trusted", Path(folder, "issuer.pem"), Path(folder, "certificate.pem")],
                                  capture_output=True)
        return done.returncode == 0

    def pem(self):
        return pem("CERTIFICATE", self.der)


def common_name(name):
    """The common name in a DER Name, else its hexadecimal."""
    for relative in der.parse(name).children():
        for pair in relative.children():
            kind, value = pair.children()
            if der.oid(kind) == COMMON_NAME:
                return value.value.decode("utf-8", "replace")
    return name.hex()


def read_chain(path):
    """The certificates of a PEM file, in order; ValueError when it holds a
    block of another kind or none."""
    blocks = pem_blocks(Path(path).read_text(encoding="ascii", errors="replace"))
    if not blocks or any(label != "CERTIFICATE" for label, _ in blocks):
        raise ValueError(f"{path} holds no PEM certificates, or other blocks beside them")
    try:
        return [Certificate(data) for _, data in blocks]
    except (ValueError, IndexError) as error:
        raise ValueError(f"{path} holds a block that is not an X.509 certificate ({error})") from error
