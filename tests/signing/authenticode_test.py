"""The Windows program signed, verified, transplanted and unsigned with
tools/authenticode.py, against a throwaway CA made here.

MATRIX_REPORT names the exe, MATRIX_REPORT_EMULATOR the command that runs it
(wine, its words separated by "|"), MATRIX_REPORT_RESOURCES_TEST the program
that reads its version block and manifest and MATRIX_REPORT_VERSION the
version it must show. MATRIX_REPORT_OTHER_OSSLSIGNCODE, when set, names a
second osslsigncode (another version) whose transplant is compared with the
installed one's. Exits 77, which CTest reports as skipped, when osslsigncode
is not installed (under CI=true, 1: tools/skips.py).
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
import authenticode  # noqa: E402
import skips  # noqa: E402
import throwaway  # noqa: E402

PROGRAM = Path(os.environ.get("MATRIX_REPORT", "matrix-report.exe"))
EMULATOR = [part for part in os.environ.get("MATRIX_REPORT_EMULATOR", "").split("|") if part]
RESOURCES_TEST = os.environ.get("MATRIX_REPORT_RESOURCES_TEST")
VERSION = os.environ.get("MATRIX_REPORT_VERSION")
OTHER_OSSLSIGNCODE = os.environ.get("MATRIX_REPORT_OTHER_OSSLSIGNCODE")
TRANSCRIPT = (HERE.parent / "fixtures" / "transcript.txt").read_bytes()
TIME = 1766620800  # 2025-12-25 00:00:00 UTC, as a commit's time
SKIPPED = 77


def sign(unsigned, signed, folder, **options):
    """Signs as a release does."""
    options.setdefault("chain", folder / "chain.pem")
    options.setdefault("key", folder / "signer.key")
    authenticode.sign(unsigned, signed, when=TIME, name="matrix-report",
                      url="https://matrix-report.example/", **options)


def changed(data, offset):
    data = bytearray(data)
    data[offset] ^= 0x01
    return bytes(data)


def text_offset(data):
    """The file offset of the first section, the code."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    return struct.unpack_from("<I", data, pe + 24 + optional_size + 20)[0]


def signature_value_offset(data):
    """An offset inside the RSA signature value, the last field of the
    PKCS#7 in the certificate table when there is no timestamp."""
    table, _ = authenticode._security_directory(data)
    der = table + 8
    assert data[der] == 0x30 and data[der + 1] == 0x82
    end = der + 4 + struct.unpack_from(">H", data, der + 2)[0]
    return end - 10


def run(command, stdin=b"\r\n"):
    env = dict(os.environ, WINEDEBUG="-all")
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=300, check=False)


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory()
        cls.work = Path(cls.temporary.name)
        cls.pki = cls.work / "pki"
        cls.pki.mkdir()
        cls.authority = throwaway.Authority(cls.pki)
        cls.unsigned = PROGRAM.read_bytes()
        cls.signed_path = cls.work / "signed.exe"
        sign(PROGRAM, cls.signed_path, cls.pki)
        cls.signed = cls.signed_path.read_bytes()
        cls.signature = cls.work / "signed.exe.sig"
        authenticode.extract(cls.signed_path, cls.signature)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def file(self, name, data):
        path = self.work / name
        path.write_bytes(data)
        return path

    def test_the_program_is_padded_with_its_checksum(self):
        self.assertEqual(len(self.unsigned) % 8, 0)
        self.assertEqual(authenticode.padded(self.unsigned), self.unsigned)

    def test_the_signature_verifies_against_the_ca_at_the_signing_time(self):
        printed = authenticode.verify(self.signed_path, ca=self.pki / "ca.pem")
        self.assertIn("no timestamp", printed)
        self.assertRegex(printed[0], "^signed by Throwaway signer ")
        self.assertEqual(authenticode.signing_time(self.signature), TIME)
        self.assertTrue(self.signature.read_bytes().startswith(b"-----BEGIN PKCS7-----\n"))

    def test_a_changed_byte_fails_verification(self):
        signing_time = self.signed.index(b"\x17\x0d251225000000Z")
        for what, offset in (("code", text_offset(self.signed) + 0x10),
                             ("signature value", signature_value_offset(self.signed)),
                             ("signing time", signing_time + 8)):
            with self.subTest(what):
                broken = self.file("broken.exe", changed(self.signed, offset))
                with self.assertRaises(authenticode.Refused):
                    authenticode.verify(broken, ca=self.pki / "ca.pem")

    def test_a_stranger_ca_fails_verification(self):
        with self.assertRaises(authenticode.Refused):
            authenticode.verify(self.signed_path, ca=self.pki / "tsa.pem")

    def test_two_signings_are_identical_and_pkcs12_signs_the_same(self):
        again = self.work / "again.exe"
        sign(PROGRAM, again, self.pki)
        self.assertEqual(again.read_bytes(), self.signed)
        bundle = self.work / "signer.p12"
        subprocess.run(["openssl", "pkcs12", "-export", "-in", self.pki / "chain.pem",
                        "-inkey", self.pki / "signer.key", "-out", bundle,
                        "-passout", "pass:throwaway"], check=True)
        from_bundle = self.work / "from-bundle.exe"
        sign(PROGRAM, from_bundle, self.pki, chain=None, key=None, pkcs12=bundle,
             passphrase="throwaway")
        self.assertEqual(from_bundle.read_bytes(), self.signed)

    def test_the_transplanted_signature_gives_the_signed_exe(self):
        rebuilt = self.file("rebuilt.exe", self.unsigned)
        output = self.work / "transplanted.exe"
        authenticode.attach(rebuilt, self.signature, output)
        self.assertEqual(output.read_bytes(), self.signed)

    def test_a_transplant_onto_a_changed_exe_is_refused(self):
        rebuilt = self.file("changed.exe", changed(self.unsigned, text_offset(self.unsigned) + 0x10))
        output = self.work / "transplanted-changed.exe"
        # osslsigncode itself fails, yet writes its output.
        raw = subprocess.run([authenticode.OSSLSIGNCODE, "attach-signature", "-sigin",
                              self.signature, "-CAfile", self.pki / "ca.pem", "-in", rebuilt,
                              "-out", output], capture_output=True, check=False)
        self.assertNotEqual(raw.returncode, 0)
        self.assertTrue(output.exists())
        with self.assertRaisesRegex(authenticode.Refused, "the signature of another exe"):
            authenticode.attach(rebuilt, self.signature, output)
        self.assertFalse(output.exists())

    def test_removing_the_signature_gives_the_unsigned_exe(self):
        output = self.work / "removed.exe"
        authenticode.remove(self.signed_path, output)
        self.assertEqual(output.read_bytes(), self.unsigned)

    def test_an_exe_of_another_size_is_padded_so_that_removal_round_trips(self):
        # Three bytes past the last section, as a COFF string table leaves.
        grown = self.unsigned + b"\x03\x00\x00"
        padded = authenticode.padded(grown)
        self.assertEqual(len(padded), len(grown) + 5)
        self.assertEqual(authenticode.pe_checksum(padded),
                         struct.unpack_from("<I", padded, authenticode._checksum_offset(padded))[0])
        for name, data, round_trips in (("unpadded", grown, False), ("padded", padded, True)):
            with self.subTest(name):
                signed, removed = self.work / f"{name}-signed.exe", self.work / f"{name}-removed.exe"
                sign(self.file(f"{name}.exe", data), signed, self.pki)
                authenticode.remove(signed, removed)
                self.assertEqual(removed.read_bytes() == data, round_trips)

    @unittest.skipUnless(EMULATOR and RESOURCES_TEST, "needs the exe's emulator and resources test")
    def test_the_signed_exe_runs_with_its_transcript_version_block_and_manifest(self):
        done = run([*EMULATOR, str(self.signed_path)])
        self.assertEqual((done.returncode, done.stdout), (0, TRANSCRIPT))
        done = run([*EMULATOR, RESOURCES_TEST, str(self.signed_path), VERSION], stdin=b"")
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())

    def test_the_version_is_checked_before_use(self):
        fake = self.work / "osslsigncode"
        for reported, signs, transplants in (("2.9", True, True), ("2.5", True, True),
                                             ("2.7", False, False), ("2.10", False, False)):
            with self.subTest(reported):
                fake.write_text(f"#!/bin/sh\necho 'osslsigncode {reported}, using:'\n")
                fake.chmod(0o755)
                for purpose, accepted in (("sign", signs), ("transplant", transplants)):
                    if accepted:
                        self.assertEqual(authenticode.require_version(purpose, fake), reported)
                    else:
                        with self.assertRaisesRegex(authenticode.Refused, f"osslsigncode {reported}"):
                            authenticode.require_version(purpose, fake)
        with self.assertRaisesRegex(authenticode.Refused, "osslsigncode is missing"):
            authenticode.require_version("sign", self.work / "absent")

    @unittest.skipUnless(OTHER_OSSLSIGNCODE, "MATRIX_REPORT_OTHER_OSSLSIGNCODE not set")
    def test_another_version_signs_attaches_and_removes_alike(self):
        other = Path(OTHER_OSSLSIGNCODE)
        signed, signature = self.work / "other-signed.exe", self.work / "other.sig"
        sign(PROGRAM, signed, self.pki, program=other)
        authenticode.extract(signed, signature)
        for step, output in (("attach", self.work / "other-attached.exe"),
                             ("remove", self.work / "other-removed.exe")):
            with self.subTest(step):
                if step == "attach":
                    authenticode.attach(self.file("other.exe", self.unsigned), signature, output)
                    self.assertEqual(output.read_bytes(), signed.read_bytes())
                else:
                    authenticode.remove(signed, output, other)
                    self.assertEqual(output.read_bytes(), self.unsigned)


class Timestamps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory()
        cls.work = Path(cls.temporary.name)
        cls.authority = throwaway.Authority(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def timestamped(self, tsa):
        signed = self.work / f"{tsa}.exe"
        with throwaway.TimestampServer(self.authority, tsa) as server:
            sign(PROGRAM, signed, self.work, timestamp=server.url)
        return signed

    def test_a_timestamped_signature_verifies_and_transplants(self):
        signed = self.timestamped("tsa")
        ca = self.work / "ca.pem"
        printed = authenticode.verify(signed, ca=ca, tsa_ca=ca)
        self.assertRegex(printed[1], "^timestamp of .* verifies against ")
        signature, output = self.work / "tsa.sig", self.work / "tsa-transplanted.exe"
        authenticode.extract(signed, signature)
        self.assertEqual(authenticode.signing_time(signature), TIME)
        authenticode.attach(PROGRAM, signature, output, tsa_ca=ca)
        self.assertEqual(output.read_bytes(), signed.read_bytes())

    def test_a_timestamp_that_fails_verification_is_caught_though_osslsigncode_succeeds(self):
        signed = self.timestamped("late-tsa")  # its certificate is valid only from 2090
        ca = self.work / "ca.pem"
        raw = subprocess.run([authenticode.OSSLSIGNCODE, "verify", "-in", signed, "-CAfile", ca,
                              "-TSA-CAfile", ca], capture_output=True, text=True, check=False)
        self.assertIn("Timestamp Server Signature verification: failed", raw.stdout)
        self.assertEqual((raw.returncode, raw.stdout.splitlines()[-1]), (0, "Succeeded"))
        with self.assertRaisesRegex(authenticode.Refused, "timestamp does not verify.*not yet valid"):
            authenticode.verify(signed, ca=ca, tsa_ca=ca)


if __name__ == "__main__":
    if not Path(authenticode.OSSLSIGNCODE).exists():
        sys.exit(skips.skipped("authenticode", f"needs {authenticode.OSSLSIGNCODE} "
                               "(the Debian package osslsigncode)", SKIPPED))
    unittest.main(verbosity=2)
