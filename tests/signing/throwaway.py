"""Throwaway certificate authorities for the signing tests, made with openssl:
a root CA, intermediates, code-signing certificates (EKU codeSigning) of any
validity, with or without a CRL distribution point, timestamping
certificates (EKU timeStamping), and a local RFC 3161 server on 127.0.0.1
that answers with `openssl ts -reply` (or replays one answer for any query)."""

import http.server
import socket
import subprocess
import tempfile
import threading
import time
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

# The extensions of each kind of certificate, as openssl's config lines.
EXTENSIONS = {
    "root": ["basicConstraints = critical, CA:TRUE", "keyUsage = critical, keyCertSign, cRLSign",
             "subjectKeyIdentifier = hash"],
    "intermediate": ["basicConstraints = critical, CA:TRUE, pathlen:0",
                     "keyUsage = critical, keyCertSign, cRLSign", "subjectKeyIdentifier = hash",
                     "authorityKeyIdentifier = keyid"],
    "code_signing": ["basicConstraints = critical, CA:FALSE", "keyUsage = critical, digitalSignature",
                     "extendedKeyUsage = critical, codeSigning", "subjectKeyIdentifier = hash",
                     "authorityKeyIdentifier = keyid"],
    "server": ["basicConstraints = critical, CA:FALSE", "keyUsage = critical, digitalSignature",
               "extendedKeyUsage = serverAuth", "subjectKeyIdentifier = hash",
               "authorityKeyIdentifier = keyid"],
    "timestamping": ["basicConstraints = critical, CA:FALSE", "keyUsage = critical, digitalSignature",
                     "extendedKeyUsage = critical, timeStamping", "subjectKeyIdentifier = hash",
                     "authorityKeyIdentifier = keyid"],
}

ALWAYS = ("20000101000000Z", "20991231000000Z")
DAY = 86400


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def stamp(seconds):
    """A time as openssl ca's -startdate and -enddate take it."""
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds))


def from_now(days):
    return stamp(time.time() + days * DAY)


def dead_url():
    """An http URL on 127.0.0.1 where nothing listens: a port the system gave
    and took back."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/ca.crl"


class Authority:
    """The CA in folder: ca.pem; signer.pem, signer.key and chain.pem (the
    signer, then the CA); tsa.pem and tsa.key, valid from 2000; late-tsa.pem
    and late-tsa.key, valid only from 2090, so that a timestamp made now
    precedes its certificate. issue() makes more."""

    def __init__(self, folder):
        self.folder = Path(folder)
        (self.folder / "index.txt").write_text("")
        (self.folder / "serial").write_text("01\n")
        (self.folder / "tsa-serial").write_text("01\n")
        self.write_config("tsa")
        self.request("ca", "/CN=Throwaway CA")
        self.sign("ca", "root", *ALWAYS, issuer=None)
        self.issue("signer")
        self.issue("tsa", "timestamping")
        self.issue("late-tsa", "timestamping", "20900101000000Z", "20991231000000Z")
        self.concatenate("chain.pem", "signer", "ca")

    def path(self, name):
        return str(self.folder / name)

    def write_config(self, tsa):
        (self.folder / "openssl.cnf").write_text(CONFIG.format(folder=self.folder, tsa=tsa))

    def request(self, name, subject):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path(name + ".key"),
                "-out", self.path(name + ".csr"), "-subj", subject, "-config", self.path("openssl.cnf"))

    def sign(self, name, kind, start, end, issuer="ca", extra=()):
        """name.csr signed into name.pem by issuer (None: by itself), with the
        extensions of kind and the extra lines."""
        extensions = Path(self.path(name + ".ext"))
        extensions.write_text("\n".join(["[extensions]", *EXTENSIONS[kind], *extra]) + "\n")
        by = ["-selfsign", "-keyfile", self.path(name + ".key")] if issuer is None else \
            ["-cert", self.path(issuer + ".pem"), "-keyfile", self.path(issuer + ".key")]
        openssl("ca", "-batch", "-config", self.path("openssl.cnf"), "-name", "ca", *by,
                "-in", self.path(name + ".csr"), "-out", self.path(name + ".pem"),
                "-startdate", start, "-enddate", end, "-extfile", str(extensions),
                "-extensions", "extensions", "-notext")

    def issue(self, name, kind="code_signing", start=ALWAYS[0], end=ALWAYS[1], issuer="ca", crl=None):
        """name.pem and name.key, issued by issuer; with a CRL distribution
        point at the URL crl if given."""
        self.request(name, "/CN=Throwaway " + name)
        extra = [f"crlDistributionPoints = URI:{crl}"] if crl else []
        self.sign(name, kind, start, end, issuer, extra)
        return self.folder / (name + ".pem")

    def concatenate(self, output, *names):
        """The PEM certificates of names, in that order, in one file."""
        path = self.folder / output
        path.write_text("".join((self.folder / f"{name}.pem").read_text() for name in names))
        return path


class TimestampServer:
    """An RFC 3161 server on 127.0.0.1 that signs with the authority's
    certificate tsa (tsa or late-tsa); url is where it answers. With replay
    (bytes), every query gets the one answer made for those bytes: a token
    of other data."""

    def __init__(self, authority, tsa="tsa", replay=None):
        authority.write_config(tsa)
        config = authority.path("openssl.cnf")

        def answer(query):
            with tempfile.TemporaryDirectory() as work:
                Path(work, "query").write_bytes(query)
                openssl("ts", "-reply", "-config", config, "-queryfile", f"{work}/query",
                        "-out", f"{work}/reply")
                return Path(work, "reply").read_bytes()

        replayed = None
        if replay is not None:
            with tempfile.TemporaryDirectory() as work:
                Path(work, "data").write_bytes(replay)
                openssl("ts", "-query", "-data", f"{work}/data", "-sha256", "-cert",
                        "-out", f"{work}/query")
                replayed = answer(Path(work, "query").read_bytes())

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the name http.server calls)
                query = self.rfile.read(int(self.headers["Content-Length"]))
                reply = replayed or answer(query)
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
