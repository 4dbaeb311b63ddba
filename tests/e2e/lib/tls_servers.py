"""Real FTP servers with TLS (AUTH TLS) for end-to-end tests, on 127.0.0.1 and a free port.

    pki = session_pki()                                  # lib.tls_ca: the throwaway CA
    with TlsVsftpdServer(pki.good) as srv:               # TLS offered, not required
        ... client with SSL_CERT_FILE=pki.ca_file connects to srv.host, srv.port ...

    TlsVsftpdServer(cert, force_tls=False, root=None, extra=None, host=None)
    TlsProftpdServer(cert, force_tls=False, root=None, session_reuse=True, host=None)
    TlsPureftpdServer(cert=None, tls_mode=1, root=None, host=None)

`cert` is a lib.tls_ca.CertKey (pki.good, pki.expired, pki.wrong_host, pki.unknown_ca).
force_tls=True: a login without AUTH TLS is refused (and so is a clear data channel).
.user/.password: a login that works; .host, .port, .root, .log(), start()/stop() and the
context manager as in lib.servers. Uploads, mkdir, delete and rename are allowed; passive
ports come from a free range; active mode works. host="::1" listens on IPv6 loopback (as
in lib.servers; the good certificate names ::1 too).

Pytest fixtures (import them into a test module):
    tls_pki             session scope: a TestPki (see lib.tls_ca), removed at the end
    tls_env             function scope: {"SSL_CERT_FILE": pki.ca_file} for the client's env
    tls_server_factory  function scope: make(kind, cert=None, **options), kind "vsftpd",
                        "proftpd" or "pure-ftpd"; all stopped after the test

    from lib.tls_servers import tls_pki, tls_env, tls_server_factory  # noqa: F401
"""

import grp
import os
import pwd
import subprocess
import textwrap

import pytest

from lib.servers import ProftpdServer, VsftpdServer, _ServerProcess
from lib.tls_ca import session_pki
import lib.tls_ca as _tls_ca

__all__ = ["TlsVsftpdServer", "TlsProftpdServer", "TlsPureftpdServer", "TLS_SERVER_CLASSES",
           "tls_pki", "tls_env", "tls_server_factory", "PUREFTPD_USER", "PUREFTPD_PASSWORD"]


class TlsVsftpdServer(VsftpdServer):
    """VsftpdServer (guest logins, any password; .user is "ftps") with ssl_enable=YES
    and `cert`.

    vsftpd's own defaults are kept where they matter to a client: require_ssl_reuse=YES (a
    data connection must resume the control connection's TLS session, or it gets 522),
    ssl_request_cert=YES (a client certificate is asked for, not required). force_tls=False
    sets force_local_logins_ssl and force_local_data_ssl to NO (vsftpd's default is YES for
    both); force_tls=True keeps them YES: USER before AUTH TLS gets 530, and a data command
    under PROT C gets 521. extra: further settings, e.g. {"require_ssl_reuse": "NO"}.
    """

    name = "vsftpd-tls"

    def __init__(self, cert, force_tls=False, root=None, extra=None, **kw):
        settings = {
            "ssl_enable": "YES",
            "rsa_cert_file": cert.cert,
            "rsa_private_key_file": cert.key,
            "force_local_logins_ssl": "YES" if force_tls else "NO",
            "force_local_data_ssl": "YES" if force_tls else "NO",
        }
        settings.update(extra or {})
        super().__init__(root=root, extra=settings, **kw)
        if not self.local_user:
            # vsftpd refuses TLS to the names "anonymous" and "ftp" unless allow_anon_ssl
            # (530 "Anonymous sessions may not use encryption."), even with anonymous
            # logins off; any other name is a guest login here.
            self.user, self.password = "ftps", "ftps-guest"
        self.cert = cert
        self.force_tls = force_tls


PROFTPD_MODULES = "/opt/ftp-e2e/proftpd/usr/lib/proftpd"   # mod_tls.so, unpacked too


class TlsProftpdServer(ProftpdServer):
    """ProftpdServer (anonymous, writable) with mod_tls loaded and `cert`.

    TLS 1.2 and 1.3 are offered. mod_tls by default requires a data connection to resume
    the control connection's TLS session (it fails the transfer with 450/522 otherwise);
    session_reuse=False sets TLSOptions NoSessionReuseRequired. force_tls=True sets
    TLSRequired on (control and data: a clear login or data channel is refused).
    """

    name = "proftpd-tls"

    def __init__(self, cert, force_tls=False, root=None, session_reuse=True, host=None):
        super().__init__(root, host)
        self.cert = cert
        self.force_tls = force_tls
        self.session_reuse = session_reuse

    def _config(self):
        options = [] if self.session_reuse else ["NoSessionReuseRequired"]
        tls = textwrap.dedent("""\
            ModulePath {modules}
            LoadModule mod_tls.c
            <IfModule mod_tls.c>
              TLSEngine on
              TLSLog {w}/tls.log
              TLSProtocol TLSv1.2 TLSv1.3
              TLSRSACertificateFile {cert}
              TLSRSACertificateKeyFile {key}
              TLSVerifyClient off
              TLSRenegotiate none
              TLSRequired {required}
              {options}
            </IfModule>
            """).format(modules=PROFTPD_MODULES, w=self._workdir, cert=self.cert.cert,
                        key=self.cert.key, required="on" if self.force_tls else "off",
                        options=("TLSOptions " + " ".join(options)) if options else "")
        return super()._config() + tls

    def log(self):
        text = super().log()
        try:
            text += (self._workdir / "tls.log").read_text(errors="replace")
        except OSError:
            pass
        return text

    def start(self):
        if not os.path.isfile(os.path.join(PROFTPD_MODULES, "mod_tls.so")):
            raise RuntimeError("proftpd's mod_tls.so missing: run scripts/install-deps.sh")
        return super().start()


PUREFTPD_USER = "pureftptest"
PUREFTPD_PASSWORD = "pureftptest-pw"


class TlsPureftpdServer(_ServerProcess):
    """Debian's pure-ftpd (unpacked, as for lib.servers.PureftpdServer) with TLS, in the
    foreground (needs root).

    Unlike PureftpdServer (anonymous only, no overwrite or delete) there is one virtual
    user PUREFTPD_USER/PUREFTPD_PASSWORD (from a PureDB file of this instance)
    works as the "ftp" account chrooted in `root`, which is writable; anonymous logins are
    off. tls_mode is pure-ftpd's --tls: 0 no TLS, 1 TLS offered, 2 a login needs TLS (the
    data channel may stay clear), 3 clear control and data connections are refused. `cert`
    (a CertKey) is needed for modes 1-3. .user/.password: the login.
    """

    name = "pure-ftpd"
    base = "/opt/ftp-e2e/pure-ftpd"                # unpacked by install-deps.sh
    binary = base + "/usr/sbin/pure-ftpd"
    pure_pw = base + "/usr/bin/pure-pw"
    user, password = PUREFTPD_USER, PUREFTPD_PASSWORD

    def __init__(self, cert=None, tls_mode=1, root=None, host=None):
        if tls_mode and cert is None:
            raise ValueError("pure-ftpd with TLS needs a certificate")
        super().__init__(root, host)
        self.cert = cert
        self.tls_mode = tls_mode
        self.pasv_range = None

    def _make_userdb(self):
        """The PureDB file of the one virtual user. Written directly rather than with
        `pure-pw useradd`, whose argon2 hash takes seconds at creation and at every login;
        pure-ftpd checks a SHA-512 crypt hash with crypt(3) just as well."""
        passwd = self._workdir / "pureftpd.passwd"
        pdb = self._workdir / "pureftpd.pdb"
        hashed = subprocess.run([_tls_ca.OPENSSL, "passwd", "-6", "-stdin"],
                                input=self.password.encode(), capture_output=True,
                                timeout=30, check=True).stdout.decode().strip()
        uid, gid = pwd.getpwnam("ftp").pw_uid, grp.getgrnam("nogroup").gr_gid
        # account:hash:uid:gid:gecos:home (/./ chroots there), then 12 empty limits
        passwd.write_text("%s:%s:%d:%d::%s/./%s\n"
                          % (self.user, hashed, uid, gid, self.root, ":" * 12))
        r = subprocess.run([self.pure_pw, "mkdb", str(pdb), "-f", str(passwd)],
                           capture_output=True, timeout=30)
        if r.returncode or not pdb.exists():
            raise RuntimeError("pure-pw mkdb failed: %s" % r.stderr.decode(errors="replace"))
        return pdb

    def start(self):
        if os.geteuid() != 0:
            raise RuntimeError("pure-ftpd tests must run as root")
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError("%s missing: run scripts/install-deps.sh" % self.binary)
        os.chmod(self._workdir, 0o755)
        os.chmod(self.root, 0o777)
        self._pdb = self._make_userdb()
        return self._start_configured(None, self._argv)

    def _argv(self):
        argv = [self.binary, "--bind", "%s,%d" % (self.host, self.port),
                "--passiveportrange", "%d:%d" % self.pasv_range,
                "--login", "puredb:%s" % self._pdb, "--noanonymous", "--chrooteveryone",
                "--minuid", "1", "--dontresolve", "--syslogfacility", "none",
                "--pidfile", str(self._workdir / "pure-ftpd.pid"),
                "--maxclientsperip", "50", "--maxclientsnumber", "50",
                "--maxidletime", "60", "--tls", str(self.tls_mode)]
        if self.tls_mode:
            argv += ["--certfile", "%s,%s" % (self.cert.cert, self.cert.key)]
        return argv


@pytest.fixture(scope="session")
def tls_pki():
    pki = session_pki()
    try:
        yield pki
    finally:
        pki.remove()
        _tls_ca._session = None


@pytest.fixture
def tls_env(tls_pki):
    return {"SSL_CERT_FILE": str(tls_pki.ca_file)}


TLS_SERVER_CLASSES = {"vsftpd": TlsVsftpdServer, "proftpd": TlsProftpdServer,
                      "pure-ftpd": TlsPureftpdServer}


@pytest.fixture
def tls_server_factory(tls_pki):
    """make(kind, cert=None, **options) starts a TLS server of `kind` ("vsftpd",
    "proftpd" or "pure-ftpd") with `cert` (default tls_pki.good) and the class's options;
    every server made is stopped after the test."""
    servers = []

    def make(kind, cert=None, **options):
        srv = TLS_SERVER_CLASSES[kind](cert or tls_pki.good, **options)
        srv.start()
        servers.append(srv)
        return srv

    try:
        yield make
    finally:
        for srv in servers:
            srv.stop()
