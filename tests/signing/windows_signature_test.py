"""tools/release's Windows signing (tools/releasing/windows_signature.py) on
the built exe, as --sign-windows and --windows-signature run it, against
throwaway CAs made here and a WINDOWS-SIGNERS of the test's own: a table of
signing inputs, a table of timestamp servers and a table of published
signatures, each row with its outcome; and the release's X-Build-Command
and its lock, a table each. The signing rows run with the
installed osslsigncode and, where MATRIX_REPORT_OTHER_OSSLSIGNCODE names
one, with that one too. Nothing is fetched: the CRL distribution point of
one row's certificate is an address where nothing listens.

MATRIX_REPORT names the exe. Exits 77, which CTest reports as skipped,
when osslsigncode is not installed.
"""

import argparse
import contextlib
import fcntl
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE.parent.parent / "tools"))
import authenticode  # noqa: E402
import der  # noqa: E402
import throwaway  # noqa: E402
from releasing import windows_signature  # noqa: E402
from releasing import main  # noqa: E402
from releasing.main import command_as_run  # noqa: E402
from releasing.common import Refused  # noqa: E402
from throwaway import ALWAYS, from_now  # noqa: E402

PROGRAM = Path(os.environ.get("MATRIX_REPORT", "matrix-report.exe"))
PROGRAMS = [authenticode.OSSLSIGNCODE] + [path for path in [os.environ.get("MATRIX_REPORT_OTHER_OSSLSIGNCODE")]
                                          if path]
TIME = 1766620800  # 2025-12-25 00:00:00 UTC, as a commit's time
SKIPPED = 77


def tlv(tag, value):
    """One DER element."""
    if len(value) < 0x80:
        return bytes([tag, len(value)]) + value
    size = len(value).to_bytes((len(value).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + value


def altered(signature, change):
    """A DER signature after change(fields, signer) on the encoded fields of
    its SignedData and of its one SignerInfo, its other bytes as they were."""
    kind, wrapped = der.parse(signature).children()
    parts = wrapped.children()[0].children()
    fields = [item.encoded for item in parts]
    signer = [item.encoded for item in parts[-1].children()[0].children()]
    change(fields, signer)
    fields[-1] = tlv(der.SET, tlv(der.SEQUENCE, b"".join(signer)))
    return tlv(der.SEQUENCE, kind.encoded + tlv(der.context(0), tlv(der.SEQUENCE, b"".join(fields))))


def field(index, value):
    """A change for altered: the SignedData's field at index is value."""
    return lambda fields, signer: fields.__setitem__(index, value)


def signer_field(index, value):
    """A change for altered: the SignerInfo's field at index is value."""
    return lambda fields, signer: signer.__setitem__(index, value)


def with_certificate(certificate):
    """A change for altered: one more certificate."""
    def change(fields, signer):
        fields[3] = tlv(der.context(0), der.parse(fields[3]).value + certificate)
    return change


def with_content(change_image_hash):
    """A change for altered: the SpcIndirectDataContent made again with
    change_image_hash(encoded DigestInfo fields)."""
    def change(fields, signer):
        content_type, wrapped = der.parse(fields[2]).children()
        data, digest_info = wrapped.children()[0].children()
        digest = [item.encoded for item in digest_info.children()]
        change_image_hash(digest)
        content = tlv(der.SEQUENCE, data.encoded + tlv(der.SEQUENCE, b"".join(digest)))
        fields[2] = tlv(der.SEQUENCE, content_type.encoded + tlv(der.context(0), content))
    return change


def forged(certificate):
    """A certificate with the name and key of certificate but another serial
    number, its signature as it was: one its key never signed."""
    body, *signed = der.parse(certificate).children()
    fields = [item.encoded for item in body.children()]
    fields[1] = tlv(der.INTEGER, b"\x7fany bytes")
    return tlv(der.SEQUENCE, tlv(der.SEQUENCE, b"".join(fields)) + b"".join(item.encoded for item in signed))


def rsa_with(parameters):
    """An rsaEncryption AlgorithmIdentifier whose parameters are an OCTET STRING."""
    return tlv(der.SEQUENCE, tlv(der.OBJECT_IDENTIFIER, bytes.fromhex("2a864886f70d010101"))
               + tlv(der.OCTET_STRING, parameters))


def run_release_step(work, program=authenticode.OSSLSIGNCODE, **options):
    """What the release does with these options: the check before anything
    is built, then the signing of a copy of the exe. Returns ("signed",
    what it said), or ("refused", the reason) from the check, or ("refused
    once signed", the reason)."""
    exe, signature = work / "matrix-report.exe", work / "signature.pem"
    shutil.copyfile(PROGRAM, exe)
    signature.unlink(missing_ok=True)
    said = io.StringIO()
    step = windows_signature.WindowsSignature(url="https://matrix-report.example/", program=program, **options)
    with contextlib.redirect_stdout(said):
        for outcome, action in (("refused", step.check), ("refused at the exe", lambda: step.apply(
                exe, signature, TIME))):
            try:
                action()
            except Refused as refusal:
                return outcome, str(refusal)
    return "signed", said.getvalue()


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory()
        cls.work = Path(cls.temporary.name)
        cls.pki = cls.work / "pki"
        cls.pki.mkdir()
        ca = cls.authority = throwaway.Authority(cls.pki)
        ca.issue("inter", "intermediate")
        for name, start, end, kind, crl in (
                ("leaf", *ALWAYS, "code_signing", None),
                ("recent", from_now(-1 / 24), ALWAYS[1], "code_signing", None),
                ("offline", *ALWAYS, "code_signing", throwaway.dead_url()),
                ("expired", ALWAYS[0], from_now(-1), "code_signing", None),
                ("ending", ALWAYS[0], from_now(10), "code_signing", None),
                ("server", *ALWAYS, "server", None)):
            ca.issue(name, kind, start, end, issuer="inter", crl=crl)
            ca.concatenate(f"{name}-chain.pem", name, "inter")
        ca.concatenate("leaf-alone.pem", "leaf")
        ca.concatenate("leaf-whole.pem", "leaf", "inter", "ca")
        ca.concatenate("out-of-order.pem", "inter", "leaf")
        (cls.work / "stranger").mkdir()
        throwaway.Authority(cls.work / "stranger")
        subprocess.run(["openssl", "pkey", "-in", cls.pki / "leaf.key", "-aes256", "-passout", "pass:secret",
                        "-out", cls.pki / "encrypted.key"], check=True)
        (cls.pki / "passphrase").write_text("secret\n")
        (cls.pki / "wrong-passphrase").write_text("guess\n")
        signers = cls.work / "WINDOWS-SIGNERS"
        signers.write_text("# the test's signers\n" + "".join(
            authenticode.signer_line(authenticode.read_chain(cls.pki / f"{name}.pem")[0]) + "\n"
            for name in ("leaf", "recent", "offline", "expired", "ending", "server", "inter")))
        windows_signature.SIGNERS = signers

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def inputs(self, chain, key, **options):
        return dict(chain=self.pki / chain, key=self.pki / key, **options)

    def check_table(self, rows, programs):
        for name, options, outcome, said in rows:
            for program in programs if outcome == "signed" else programs[:1]:
                with self.subTest(name, osslsigncode=program):
                    found, text = run_release_step(self.work, program, **options)
                    self.assertEqual(found, outcome, text)
                    self.assertRegex(text, said)

    def test_signing_inputs(self):
        root = self.pki / "ca.pem"
        unchecked = "the signer's chain was not checked: no root given"
        rows = [
            ("leaf and intermediate, no root given", self.inputs("leaf-chain.pem", "leaf.key"),
             "signed", re.escape(unchecked)),
            ("leaf and intermediate, the root given", self.inputs("leaf-chain.pem", "leaf.key", root=root),
             "signed", "the signer's chain verifies to .*ca.pem"),
            ("the leaf alone", self.inputs("leaf-alone.pem", "leaf.key"), "signed", "signed by Throwaway leaf"),
            ("the whole chain, its root too", self.inputs("leaf-whole.pem", "leaf.key", root=root), "signed",
             "verifies to"),
            ("a certificate issued after the commit", self.inputs("recent-chain.pem", "recent.key", root=root),
             "signed", "valid at"),
            ("a CRL distribution point where nothing listens",
             self.inputs("offline-chain.pem", "offline.key", root=root), "signed", "verifies to"),
            ("expired", self.inputs("expired-chain.pem", "expired.key"), "refused", "is valid from .*, not now"),
            ("ending in 10 days", self.inputs("ending-chain.pem", "ending.key"), "refused",
             r"within 30 days.*--accept-expiring-certificate"),
            ("ending in 10 days, accepted", self.inputs("ending-chain.pem", "ending.key", accept_expiring=True),
             "signed", "warning: the certificate Throwaway ending ends on"),
            ("a key that is not the certificate's", self.inputs("leaf-chain.pem", "recent.key"), "refused",
             "the key recent.key is not the key of the certificate Throwaway leaf"),
            ("a certificate not for code signing", self.inputs("server-chain.pem", "server.key"), "refused",
             "is not for code signing"),
            ("an encrypted key without its passphrase", self.inputs("leaf-chain.pem", "encrypted.key"),
             "refused", "is encrypted: give its passphrase with --windows-passphrase-file"),
            ("an encrypted key and its passphrase",
             self.inputs("leaf-chain.pem", "encrypted.key", passphrase_file=self.pki / "passphrase"),
             "signed", "signed by Throwaway leaf"),
            ("an encrypted key and a wrong passphrase",
             self.inputs("leaf-chain.pem", "encrypted.key", passphrase_file=self.pki / "wrong-passphrase"),
             "refused", "cannot read the key encrypted.key with the passphrase given"),
            ("a root that did not issue the chain",
             self.inputs("leaf-chain.pem", "leaf.key", root=self.work / "stranger/ca.pem"), "refused",
             "chain does not verify to .*stranger/ca.pem"),
            ("a chain out of order", self.inputs("out-of-order.pem", "leaf.key"), "refused", "is not a chain"),
            ("a signer not in WINDOWS-SIGNERS", dict(chain=self.work / "stranger/chain.pem",
                                                     key=self.work / "stranger/signer.key"),
             "refused", "is not in WINDOWS-SIGNERS"),
        ]
        self.check_table(rows, PROGRAMS)

    def test_timestamps(self):
        rows = [("a timestamp verified against its server's root", "tsa", None, self.pki / "ca.pem",
                 "signed", "timestamp of .* verifies against .*ca.pem"),
                ("a server that replays a token of other data", "tsa", b"other data", self.pki / "ca.pem",
                 "refused at the exe", "timestamp does not verify .*imprint"),
                ("a server whose certificate is not valid at its time", "late-tsa", None, self.pki / "ca.pem",
                 "refused at the exe", "timestamp does not verify .*not yet valid"),
                ("a server whose root is not the one given", "tsa", None, self.work / "stranger/ca.pem",
                 "refused at the exe", "timestamp does not verify")]
        for name, tsa, replay, root, outcome, said in rows:
            for program in PROGRAMS:
                with self.subTest(name, osslsigncode=program):
                    with throwaway.TimestampServer(self.authority, tsa, replay) as server:
                        found, text = run_release_step(
                            self.work, program, **self.inputs("leaf-chain.pem", "leaf.key", timestamp=server.url,
                                                             timestamp_root=root))
                    self.assertEqual(found, outcome, text)
                    self.assertRegex(text, said)

    def published(self, name, text):
        path = self.work / name
        path.write_text(text, encoding="ascii")
        return path

    def test_published_signatures(self):
        found, said = run_release_step(self.work, **self.inputs("offline-chain.pem", "offline.key"))
        self.assertEqual(found, "signed", said)
        signed, text = (self.work / "matrix-report.exe").read_bytes(), (self.work / "signature.pem").read_text()
        signature = der.parse(authenticode.read_pem(text)).encoded
        extra = authenticode.read_chain(self.work / "stranger/ca.pem")[0].der
        blob = tlv(der.SEQUENCE, tlv(der.OBJECT_IDENTIFIER, bytes.fromhex("2b0601040182371e0101"))
                   + tlv(der.SET, tlv(der.OCTET_STRING, b"any bytes at all")))
        other = self.work / "other.exe"
        other.write_bytes(PROGRAM.read_bytes() + bytes(8))
        authenticode.pad(other)
        authenticode.sign(other, self.work / "other-signed.exe", when=TIME, name="matrix-report",
                          chain=self.pki / "offline-chain.pem", key=self.pki / "offline.key")
        authenticode.extract(self.work / "other-signed.exe", self.work / "other.sig")
        authenticode.sign(PROGRAM, self.work / "stranger.exe", when=TIME, name="matrix-report",
                          chain=self.work / "stranger/chain.pem", key=self.work / "stranger/signer.key")
        authenticode.extract(self.work / "stranger.exe", self.work / "stranger.sig")
        authenticode.sign(PROGRAM, self.work / "whole.exe", when=TIME, name="matrix-report",
                          chain=self.pki / "leaf-whole.pem", key=self.pki / "leaf.key")
        whole = authenticode.signature_of((self.work / "whole.exe").read_bytes())
        root = authenticode.read_chain(self.pki / "ca.pem")[0].der
        forged_root = altered(whole, lambda fields, signer: fields.__setitem__(3, tlv(der.context(0), b"".join(
            forged(item.encoded) if item.encoded == root else item.encoded
            for item in der.parse(fields[3]).children()))))
        parts = der.parse(signature).children()[1].children()[0].children()
        malformed = "refused at the exe", "^the signature does not verify: a field of it is not DER"
        rows = [("as the release wrote it", text, "attached", "signed by Throwaway offline"),
                ("an extra certificate", with_certificate(extra), "refused",
                 "certificates that are not its signer's chain: Throwaway CA"),
                ("an unauthenticated attribute", lambda fields, signer: signer.append(tlv(der.context(1), blob)),
                 "refused", "unauthenticated attributes beside a timestamp: 1.3.6.1.4.1.311.30.1.1"),
                ("no content", field(2, tlv(der.SEQUENCE, parts[2].children()[0].encoded)),
                 "refused", "^not a PKCS#7 signature in DER"),
                ("bytes after the content", field(2, tlv(der.SEQUENCE, parts[2].value + blob)),
                 "refused", "^not a PKCS#7 signature in DER"),
                ("an image hash without its algorithm",
                 with_content(lambda digest: digest.__setitem__(0, tlv(der.SEQUENCE, b""))), *malformed),
                ("an image hash alone", with_content(lambda digest: digest.pop(0)), *malformed),
                ("a second digest algorithm", field(1, tlv(der.SET, parts[1].value + blob)),
                 "refused", "its digest algorithms are not its signer's alone"),
                ("a version of many bytes", field(0, tlv(der.INTEGER, b"\x01any bytes")),
                 "refused", "the version 01.*, not one of"),
                ("its signer's version of many bytes", signer_field(0, tlv(der.INTEGER, b"\x01any bytes")),
                 "refused", "the version 01.*, not one of"),
                ("parameters of its signature algorithm", signer_field(4, rsa_with(b"any bytes")),
                 "refused", "the algorithm 1.2.840.113549.1.1.1 .* has parameters"),
                ("a root in its chain that its key did not sign", authenticode.pem("PKCS7", forged_root), "refused",
                 "certificates that are not its signer's chain: Throwaway CA"),
                ("an empty certificates field first", lambda fields, signer: fields.insert(3, tlv(der.context(0), b"")),
                 "refused", "its certificates are not one field"),
                ("text after the block", text + "more\n", "refused", "text beside its PKCS7 block"),
                ("text before the block", "Signature:\n" + text, "refused", "text beside its PKCS7 block"),
                ("a second block", text + text, "refused", "2 PEM blocks, not one"),
                ("the signature of another exe", (self.work / "other.sig").read_text(), "refused at the exe",
                 "the signature of another exe"),
                ("a signer not in WINDOWS-SIGNERS", (self.work / "stranger.sig").read_text(), "refused",
                 "is not in WINDOWS-SIGNERS")]
        for name, given, outcome, said in rows:
            with self.subTest(name):
                if callable(given):  # a change of the release's own signature
                    given = authenticode.pem("PKCS7", altered(signature, given))
                found, printed = run_release_step(self.work, published=self.published("given.sig", given))
                self.assertEqual(found, "signed" if outcome == "attached" else outcome, printed)
                self.assertRegex(printed, said)
                if outcome == "attached":
                    self.assertEqual((self.work / "matrix-report.exe").read_bytes(), signed)

    def test_a_published_timestamp_is_verified_at_its_own_time(self):
        rows = [("a good server", "tsa", None, "signed"), ("a token of other data", "tsa", b"other data", "refused"),
                ("a server whose certificate has ended since", "brief-tsa", None, "signed")]
        for name, tsa, replay, outcome in rows:
            with self.subTest(name):
                ends = time.time() + 4  # time enough to sign, and little to wait
                if tsa == "brief-tsa":
                    self.authority.issue(tsa, "timestamping", ALWAYS[0], throwaway.stamp(ends))
                with throwaway.TimestampServer(self.authority, tsa, replay) as server:
                    authenticode.sign(PROGRAM, self.work / "stamped.exe", when=TIME, name="matrix-report",
                                      chain=self.pki / "leaf-chain.pem", key=self.pki / "leaf.key",
                                      timestamp=server.url)
                authenticode.extract(self.work / "stamped.exe", self.work / "stamped.sig")
                if tsa == "brief-tsa":
                    time.sleep(max(0.0, ends + 1 - time.time()))
                found, said = run_release_step(self.work, published=self.work / "stamped.sig",
                                               timestamp_root=self.pki / "ca.pem")
                self.assertEqual(found, outcome, said)

class Release(unittest.TestCase):
    def test_the_command_as_run(self):
        """The buildinfo's X-Build-Command: names alone, no secret of the URL, no line break."""
        given = dict(output=None, sign=None, sign_windows=None, timestamp=None, timestamp_root=None,
                     windows_root=None, windows_passphrase_file=None, windows_signature=None, previous=None,
                     accept_expiring_certificate=False)
        signing = "tools/release --sign-windows chain.pem leaf.key"
        rows = [(dict(output="/home/someone/signed/", sign_windows=["/keys/chain.pem", "../leaf.key"],
                      windows_passphrase_file="/keys/passphrase"),
                 "tools/release --output signed --sign-windows chain.pem leaf.key --windows-passphrase-file "
                 "passphrase"),
                (dict(sign_windows=["chain.pem", "leaf.key"], timestamp="http://user:pw@tsa.example:8080/ts?key=k#a"),
                 f"{signing} --timestamp http://tsa.example:8080/ts"),
                (dict(sign_windows=["chain.pem", "leaf.key"], timestamp="http://[::1]:99999/"),
                 f"{signing} --timestamp 'http://[::1]:99999/'"),
                (dict(sign_windows=["chain\nX-Windows-Signature: any.pem", "leaf.key"]), Refused),
                (dict(sign="someone\r"), Refused)]
        for options, expected in rows:
            with self.subTest(options):
                arguments = argparse.Namespace(**(given | options))
                if expected is Refused:
                    self.assertRaisesRegex(Refused, "line break", command_as_run, arguments)
                else:
                    self.assertEqual(command_as_run(arguments), expected)

    def test_the_lock_is_a_plain_file_of_its_own(self):
        """A second release in a checkout is refused in a line, and so is a lock it cannot take."""
        held = []
        rows = [("a release holds it", lambda build: held.append(os.open(build / "release.lock", os.O_CREAT))
                 or fcntl.flock(held[-1], fcntl.LOCK_EX), "another release is running in"),
                ("a link", lambda build: (build / "release.lock").symlink_to(build / "elsewhere"), "lock .*: "),
                ("a named pipe", lambda build: os.mkfifo(build / "release.lock"), "not a plain file"),
                ("build is a file", lambda build: build.rmdir() or build.touch(), "lock .*: ")]
        for name, make, said in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                (Path(folder) / "build").mkdir()
                make(Path(folder) / "build")
                with unittest.mock.patch.object(main, "SOURCE", Path(folder)):
                    with self.assertRaisesRegex(Refused, said):
                        with main.checkout_lock():
                            pass
                    self.assertEqual(list(Path(folder).glob("build/elsewhere")), [])
        for descriptor in held:
            os.close(descriptor)


if __name__ == "__main__":
    if not Path(authenticode.OSSLSIGNCODE).exists():
        print(f"skipped: {authenticode.OSSLSIGNCODE} is not installed (the Debian package osslsigncode)")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
