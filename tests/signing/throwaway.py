"""A throwaway certificate authority for the signing tests, made with openssl:
a CA, a code-signing certificate (EKU codeSigning), timestamping
certificates (EKU timeStamping), and a local RFC 3161 server on 127.0.0.1
that answers with `openssl ts -reply`."""

import http.server
import subprocess
import tempfile
import threading
from pathlib import Path

CONFIG = """\
[req]
distinguished_name = name
prompt = no
[name]
CN = unused
[ca]
dir = {folder}
database = {folder}/index.txt
serial = {folder}/serial
new_certs_dir = {folder}
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[timestamping]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
default_tsa = server
[server]
serial = {folder}/tsa-serial
crypto_device = builtin
signer_cert = {folder}/{tsa}.pem
certs = {folder}/ca.pem
signer_key = {folder}/{tsa}.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class Authority:
    """The CA in folder: ca.pem; signer.pem, signer.key and chain.pem (the
    signer, then the CA); tsa.pem and tsa.key, valid from 2000; late-tsa.pem
    and late-tsa.key, valid only from 2090, so that a timestamp made now
    precedes its certificate."""

    def __init__(self, folder):
        self.folder = Path(folder)
        (self.folder / "index.txt").write_text("")
        (self.folder / "serial").write_text("01\n")
        (self.folder / "tsa-serial").write_text("01\n")
        self.write_config("tsa")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("ca.key"),
                "-out", self.path("ca.csr"), "-subj", "/CN=Throwaway CA",
                "-config", self.path("openssl.cnf"))
        openssl("ca", "-batch", "-selfsign", "-config", self.path("openssl.cnf"), "-name", "ca",
                "-keyfile", self.path("ca.key"), "-in", self.path("ca.csr"),
                "-out", self.path("ca.pem"), "-startdate", "20000101000000Z",
                "-enddate", "20991231000000Z", "-extensions", "root", "-notext")
        self.issue("signer", "code_signing", "20000101000000Z", "20991231000000Z")
        self.issue("tsa", "timestamping", "20000101000000Z", "20991231000000Z")
        self.issue("late-tsa", "timestamping", "20900101000000Z", "20991231000000Z")
        (self.folder / "chain.pem").write_text(
            (self.folder / "signer.pem").read_text() + (self.folder / "ca.pem").read_text())

    def path(self, name):
        return str(self.folder / name)

    def write_config(self, tsa):
        (self.folder / "openssl.cnf").write_text(CONFIG.format(folder=self.folder, tsa=tsa))

    def issue(self, name, extensions, start, end):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path(name + ".key"),
                "-out", self.path(name + ".csr"), "-subj", "/CN=Throwaway " + name,
                "-config", self.path("openssl.cnf"))
        openssl("ca", "-batch", "-config", self.path("openssl.cnf"), "-name", "ca",
                "-cert", self.path("ca.pem"), "-keyfile", self.path("ca.key"),
                "-in", self.path(name + ".csr"), "-out", self.path(name + ".pem"),
                "-startdate", start, "-enddate", end, "-extensions", extensions, "-notext")


class TimestampServer:
    """An RFC 3161 server on 127.0.0.1 that signs with the authority's
    certificate tsa (tsa or late-tsa); url is where it answers."""

    def __init__(self, authority, tsa="tsa"):
        authority.write_config(tsa)
        config = authority.path("openssl.cnf")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the name http.server calls)
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with tempfile.TemporaryDirectory() as work:
                    Path(work, "query").write_bytes(query)
                    openssl("ts", "-reply", "-config", config, "-queryfile", f"{work}/query",
                            "-out", f"{work}/reply")
                    reply = Path(work, "reply").read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.server.shutdown()
        self.server.server_close()
