"""RenewixPublish.exe as a vendor uses it on a release folder."""

import base64
import hashlib
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib
from pathlib import Path

from renewix_e2e import BIN, describe, file_entry, openssl_key, update_document, windows_path, wine

# DER SubjectPublicKeyInfo of an Ed25519 key (RFC 8410) before its 32 raw bytes.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")
SIGNATURE_LINE = re.compile(rb"<!-- RenewixSignature Ed25519 key=([0-9a-f]{16}) sig=([A-Za-z0-9+/=]{88}) -->\r\n$")

TOOL = BIN / "RenewixPublish.exe"

DOCUMENT = update_document(update_type=None, files=(file_entry("viewer.exe", "bin/"), file_entry("notes.txt", None)))


class PublishToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="renewix-publish-"))
        (self.folder / "release" / "bin").mkdir(parents=True)
        shutil.copy(BIN / "Renewix.exe", self.folder / "release" / "bin" / "viewer.exe")
        (self.folder / "release" / "notes.txt").write_bytes(b"123456789")
        (self.folder / "update.xml").write_text(DOCUMENT)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def publish(self, base="1A2B", *extra):
        return wine(TOOL, windows_path(self.folder / "update.xml"), windows_path(self.folder / "release"), base,
                    windows_path(self.folder / "out.xml"), *extra)

    def test_sizes_crcs_versions_and_code(self):
        result = self.publish("1A2B", "--versions")
        self.assertEqual(result.returncode, 0, describe(result))
        text = (self.folder / "out.xml").read_text(encoding="utf-8", errors="replace")
        exe = (self.folder / "release" / "bin" / "viewer.exe").read_bytes()
        self.assertRegex(text, r'Name="viewer.exe" Src="bin/" Size="%d" CRC="%08X" SHA256="[0-9a-f]{64}" '
                         r'ByVersion="1\.0\.0\.1"' % (len(exe), zlib.crc32(exe)))
        self.assertIn('Name="notes.txt" Size="9" CRC="CBF43926" SHA256="', text)
        codes = re.findall(r"<SecureCode>([0-9A-F]{8})</SecureCode>", text)
        self.assertEqual(len(codes), 1)
        self.assertIn(b"SecureCode: " + codes[0].encode(), result.stdout)

    def test_utf16_for_ftp_servers(self):
        result = self.publish("1A2B", "--utf16", "--versions")
        self.assertEqual(result.returncode, 0, describe(result))
        data = (self.folder / "out.xml").read_bytes()
        self.assertEqual(data[:2], b"\xff\xfe")
        text = data[2:].decode("utf-16-le")
        self.assertTrue(text.startswith('<?xml version="1.0" encoding="UTF-16"?>\r\n<Renewix>'), text[:80])
        self.assertIn('Name="notes.txt" Size="9" CRC="CBF43926"', text)
        self.assertRegex(text, r"<SecureCode>[0-9A-F]{8}</SecureCode>")
        self.assertEqual(self.publish("1A2B", "--utf8").returncode, 2)

    def test_hashes_agree_with_sha256sum(self):
        self.assertEqual(self.publish().returncode, 0)
        text = (self.folder / "out.xml").read_text(encoding="utf-8", errors="replace")
        for name, path in (("viewer.exe", "bin/viewer.exe"), ("notes.txt", "notes.txt")):
            listed = subprocess.run(["sha256sum", str(self.folder / "release" / path)], capture_output=True,
                                    check=True).stdout.split()[0].decode()
            self.assertRegex(text, f'Name="{name}"[^>]* SHA256="{listed}"')

    def keygen(self, name):
        result = wine(TOOL, "keygen", windows_path(self.folder / name))
        self.assertEqual(result.returncode, 0, describe(result))
        out = result.stdout.decode()
        public = re.search(r"^public key: (\S+)\r$", out, re.M).group(1)
        self.assertIn(f"[Security]\r\nTrustedKeys={public}\r\n", out)
        return public

    def openssl_verifies(self, document, public):
        """OpenSSL's own Ed25519 over the bytes before the signature line."""
        data = document.read_bytes()
        line = SIGNATURE_LINE.search(data)
        self.assertIsNotNone(line, data[-200:])
        (self.folder / "signed.bin").write_bytes(data[:line.start()])
        (self.folder / "sig.bin").write_bytes(base64.b64decode(line.group(2)))
        key = ED25519_SPKI_PREFIX + public
        (self.folder / "pub.pem").write_text("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(key).decode() +
                                             "\n-----END PUBLIC KEY-----\n")
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-rawin",
                                 "-in", "signed.bin", "-sigfile", "sig.bin"], cwd=self.folder, capture_output=True)
        return result.returncode == 0

    def test_keygen_sign_and_verify_with_the_tool_and_with_openssl(self):
        public = self.keygen("vendor.key")
        self.assertIn(b"-----BEGIN PRIVATE KEY-----", (self.folder / "vendor.key").read_bytes())
        again = wine(TOOL, "keygen", windows_path(self.folder / "vendor.key"))
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"already exists", again.stderr)

        result = self.publish("1A2B", "--key", windows_path(self.folder / "vendor.key"), "--expires", "30d")
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertIn(b"Signed with key ", result.stdout)
        text = (self.folder / "out.xml").read_text(encoding="utf-8", errors="replace")
        self.assertRegex(text, r"<Expires>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</Expires>\s*<SecureCode>")
        self.assertTrue(self.openssl_verifies(self.folder / "out.xml", base64.b64decode(public)))
        # The line names the key by the start of its SHA-256.
        self.assertEqual(SIGNATURE_LINE.search((self.folder / "out.xml").read_bytes()).group(1).decode(),
                         hashlib.sha256(base64.b64decode(public)).hexdigest()[:16])

        verified = wine(TOOL, "verify", windows_path(self.folder / "out.xml"), "--public-key", public)
        self.assertEqual(verified.returncode, 0, describe(verified))
        self.assertIn(b"signature: valid", verified.stdout)
        stranger = self.keygen("stranger.key")
        refused = wine(TOOL, "verify", windows_path(self.folder / "out.xml"), "--public-key", stranger)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"it is signed by a key that this client does not trust", refused.stderr)
        self.assertFalse(self.openssl_verifies(self.folder / "out.xml", base64.b64decode(stranger)))

        # One byte changed after signing: OpenSSL and the tool both say no.
        data = (self.folder / "out.xml").read_bytes()
        (self.folder / "out.xml").write_bytes(data.replace(b"2.0", b"2.1", 1))
        self.assertFalse(self.openssl_verifies(self.folder / "out.xml", base64.b64decode(public)))
        refused = wine(TOOL, "verify", windows_path(self.folder / "out.xml"), "--public-key", public)
        self.assertIn(b"its signature does not match its content", refused.stderr)

    def test_a_key_made_by_openssl_signs_too(self):
        pem, public = openssl_key(self.folder, "openssl")
        result = self.publish("0", "--key", windows_path(pem), "--expires", "2099-01-01T00:00:00Z")
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertTrue(self.openssl_verifies(self.folder / "out.xml", public))
        (self.folder / "other.pem").write_text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        result = self.publish("0", "--key", windows_path(self.folder / "other.pem"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"is not an Ed25519 private key", result.stderr)

    def test_refusals_write_no_document(self):
        (self.folder / "release" / "notes.txt").unlink()
        result = self.publish()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"notes.txt' does not exist; no document was written", result.stderr)
        self.assertFalse((self.folder / "out.xml").exists())
        self.assertEqual(self.publish("not-hex").returncode, 1)
        self.assertFalse((self.folder / "out.xml").exists())
        self.assertEqual(wine(TOOL).returncode, 2)

    def test_a_failure_keeps_the_earlier_output_and_the_input(self):
        (self.folder / "out.xml").write_text("published yesterday")
        (self.folder / "update.xml").write_text("<Renewix><FileList>")
        result = self.publish()
        self.assertEqual(result.returncode, 1, describe(result))
        self.assertEqual((self.folder / "out.xml").read_text(), "published yesterday")
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["out.xml", "release", "update.xml"])

        (self.folder / "update.xml").write_text(DOCUMENT)
        result = wine(TOOL, windows_path(self.folder / "update.xml"), windows_path(self.folder / "release"), "1",
                      windows_path(self.folder / "update.xml"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"is the input document", result.stderr)
        self.assertEqual((self.folder / "update.xml").read_bytes(), DOCUMENT.encode())

    def test_warnings_do_not_fail_the_run(self):
        (self.folder / "release" / "notes.txt").write_bytes(b"")
        result = self.publish()
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertIn(b"RenewixPublish: warning: notes.txt is empty: clients never fetch a file of size 0", result.stderr)
        self.assertIn('Name="notes.txt" Size="0"', (self.folder / "out.xml").read_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
