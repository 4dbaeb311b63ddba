"""A throwaway certificate authority for the TLS tests, made with the openssl command.

    pki = TestPki(directory).create()      # or session_pki() for one per test process
    pki.ca_file                 # PEM of the trusted CA: SSL_CERT_FILE for the client
    pki.good                    # server cert for localhost, 127.0.0.1 and ::1, valid now
    pki.expired                 # same names, validity ended in the past
    pki.wrong_host              # valid, signed by the CA, but only for wrong.invalid
    pki.unknown_ca              # valid names, signed by a CA that ca_file does not hold
    pki.unknown_ca_file         # that other CA's certificate (not trusted by anything)

Each server certificate is a CertKey with .cert (PEM file of the certificate), .key (PEM
file of its unencrypted private key), .combined (certificate followed by key, as some
servers want one file) and .name (the case name above). All files live in `directory` and
are readable by every user, since servers read them after dropping privileges; the keys
protect nothing outside a test.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
import threading

OPENSSL = "/usr/bin/openssl"
GOOD_SANS = "DNS:localhost,IP:127.0.0.1,IP:::1"
WRONG_HOST = "wrong.invalid"


_SERVER_EXT = """[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = %s
"""


class CertKey:
    def __init__(self, name, cert, key, combined):
        self.name, self.cert, self.key, self.combined = name, cert, key, combined

    def __repr__(self):
        return "CertKey(%s, %s)" % (self.name, self.cert)


def _run(argv, cwd):
    r = subprocess.run(argv, cwd=str(cwd), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    if r.returncode:
        raise RuntimeError("%s failed:\n%s%s" % (" ".join(map(str, argv)),
                                                 r.stdout.decode(errors="replace"),
                                                 r.stderr.decode(errors="replace")))
    return r.stdout


class _Authority:
    """One CA directory that `openssl ca` signs from (it alone allows dates in the past)."""

    def __init__(self, directory, subject):
        self.dir = pathlib.Path(directory)
        self.subject = subject
        self.cert = self.dir / "ca.pem"
        self.key = self.dir / "ca.key"
        self.conf = self.dir / "ca.cnf"

    def create(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "issued").mkdir(exist_ok=True)
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("1000\n")
        self.conf.write_text(textwrap.dedent("""\
            [ca]
            default_ca = test_ca
            [test_ca]
            dir = {d}
            database = $dir/index.txt
            serial = $dir/serial
            new_certs_dir = $dir/issued
            certificate = {cert}
            private_key = {key}
            default_md = sha256
            policy = any_policy
            unique_subject = no
            copy_extensions = none
            [any_policy]
            commonName = supplied
            """).format(d=self.dir, cert=self.cert, key=self.key))
        _run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
              "-days", "30", "-subj", self.subject, "-keyout", self.key, "-out", self.cert,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], self.dir)
        return self

    def issue(self, out_dir, name, cn, sans, start=None, end=None):
        """Sign a new RSA server certificate; start/end are openssl dates (YYMMDDHHMMSSZ)."""
        key = out_dir / ("%s.key" % name)
        csr = out_dir / ("%s.csr" % name)
        cert = out_dir / ("%s.pem" % name)
        _run([OPENSSL, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn,
              "-keyout", key, "-out", csr], out_dir)
        ext = out_dir / ("%s.ext" % name)
        ext.write_text(_SERVER_EXT % sans)
        argv = [OPENSSL, "ca", "-batch", "-notext", "-config", self.conf,
                "-extfile", ext, "-extensions", "server_ext", "-in", csr, "-out", cert]
        if start and end:
            argv += ["-startdate", start, "-enddate", end]
        else:
            argv += ["-days", "30"]
        _run(argv, out_dir)
        combined = out_dir / ("%s-combined.pem" % name)
        combined.write_bytes(cert.read_bytes() + key.read_bytes())
        for f in (key, cert, combined):
            os.chmod(f, 0o644)
        csr.unlink()
        ext.unlink()
        return CertKey(name, cert, key, combined)


class TestPki:
    """The trusted CA, an untrusted CA and the server certificates of every case."""

    __test__ = False         # not a pytest class

    def __init__(self, directory=None):
        self._owns_dir = directory is None
        self.dir = pathlib.Path(directory or tempfile.mkdtemp(prefix="ftp-e2e-pki-"))

    def create(self):
        os.chmod(self.dir, 0o755)
        ca = _Authority(self.dir / "ca", "/CN=FTP e2e test CA").create()
        other = _Authority(self.dir / "other-ca", "/CN=FTP e2e unknown CA").create()
        out = self.dir / "certs"
        out.mkdir(exist_ok=True)
        os.chmod(out, 0o755)
        for d in (ca.dir, other.dir):
            os.chmod(d, 0o755)
        self.ca_file = ca.cert
        self.unknown_ca_file = other.cert
        os.chmod(self.ca_file, 0o644)
        self.good = ca.issue(out, "good", "localhost", GOOD_SANS)
        self.expired = ca.issue(out, "expired", "localhost", GOOD_SANS,
                                start="200101000000Z", end="200201000000Z")
        self.wrong_host = ca.issue(out, "wrong-host", WRONG_HOST, "DNS:" + WRONG_HOST)
        self.unknown_ca = other.issue(out, "unknown-ca", "localhost", GOOD_SANS)
        return self

    def cases(self):
        """(name, CertKey) for every server certificate."""
        return [(c.name, c) for c in (self.good, self.expired, self.wrong_host,
                                      self.unknown_ca)]

    def remove(self):
        if self._owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


_session = None
_session_lock = threading.Lock()


def session_pki():
    """One TestPki per test process, made on first use (removed by the pytest fixture
    `tls_pki` in lib.tls_servers, or left in /tmp when used without it)."""
    global _session
    with _session_lock:
        if _session is None:
            _session = TestPki().create()
        return _session
