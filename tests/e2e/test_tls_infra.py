# labels: scripted real
"""Checks of the TLS test fixtures, driven by Python's ftplib and ssl as the client.

These tests need no program under test: they prove that the throwaway CA, the TLS servers
and the scripted server's TLS switches behave as the client's TLS tests will rely on.
"""

import ftplib
import io
import socket
import ssl

import pytest

from lib.servers import skip_without_ipv6
from lib.payload import pattern
from lib.scripted_server import CLOSE, ScriptedServer, Stream, Steps, TlsFault
from lib.tls_servers import (TlsVsftpdServer, tls_pki,  # noqa: F401
                             tls_server_factory)

TIMEOUT = 10


class ReusingFtpTls(ftplib.FTP_TLS):
    """ftplib's FTPS client whose data connections resume the control connection's TLS
    session, as vsftpd and proftpd require by default (ftplib's own do not).
    strict_eof: a data connection that ends without a TLS close raises ssl.SSLError."""

    reuse = True
    strict_eof = False

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            session = self.sock.session if self.reuse else None
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=session,
                                            suppress_ragged_eofs=not self.strict_eof)
        return conn, size


def client_context(pki):
    ctx = ssl.create_default_context(cafile=str(pki.ca_file))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    # Python sets this by default; strict_eof needs a cut data connection to be an error
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return ctx


def tls_login(srv, pki, passive=True, cls=ReusingFtpTls, host=None):
    f = cls(context=client_context(pki), timeout=TIMEOUT)
    f.connect(host or srv.host, srv.port)
    f.auth()
    f.login(getattr(srv, "user", "tester"), getattr(srv, "password", "pw"))
    f.prot_p()
    f.set_pasv(passive)
    return f


def get(f, name):
    out = io.BytesIO()
    f.retrbinary("RETR " + name, out.write)
    return out.getvalue()


# -- the throwaway CA -------------------------------------------------------------------

VERIFY_CASES = [
    # certificate, host the client asks for, expected verify_code (None: verified)
    ("good", "localhost", None),
    ("good", "127.0.0.1", None),
    ("expired", "localhost", 10),        # X509_V_ERR_CERT_HAS_EXPIRED
    ("wrong_host", "localhost", 62),     # X509_V_ERR_HOSTNAME_MISMATCH
    ("wrong_host", "127.0.0.1", 64),     # X509_V_ERR_IP_ADDRESS_MISMATCH
    ("unknown_ca", "localhost", 20),     # X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
]


@pytest.mark.parametrize("case, host, code", VERIFY_CASES)
def test_ca_verification_over_auth_tls(tls_pki, case, host, code):
    """Each certificate behind AUTH TLS of the scripted server: the good one verifies by
    name and by address, each bad one fails for its own reason; no USER is sent."""
    with ScriptedServer() as srv:
        srv.enable_tls(getattr(tls_pki, case))
        ctx = client_context(tls_pki)
        with socket.create_connection(srv.address, timeout=TIMEOUT) as raw:
            f = raw.makefile("rb")
            assert f.readline().startswith(b"220")
            raw.sendall(b"AUTH TLS\r\n")
            assert f.readline().startswith(b"234")
            if code is None:
                with ctx.wrap_socket(raw, server_hostname=host) as tls:
                    assert tls.version() in ("TLSv1.2", "TLSv1.3")
                    tls.sendall(b"USER x\r\n")
                    assert tls.recv(100).startswith(b"331")
                    tls.unwrap()                 # a TLS close: no error recorded
            else:
                with pytest.raises(ssl.SSLCertVerificationError) as err:
                    ctx.wrap_socket(raw, server_hostname=host)
                assert err.value.verify_code == code, err.value.verify_message
        srv.wait_closed()
        session = srv.session
        assert (session.tls_error is None) == (code is None), session.tls_error
        assert srv.verbs == (["AUTH", "USER"] if code is None else ["AUTH"])
        assert not srv.errors


def test_ca_bad_certificates_from_a_real_server(tls_pki):
    """The same failures from vsftpd serving each bad certificate (vsftpd sends the chain
    it was given; the client must not be helped by the server)."""
    for case, code in [("expired", 10), ("wrong_host", 62), ("unknown_ca", 20)]:
        with TlsVsftpdServer(getattr(tls_pki, case)) as srv:
            f = ftplib.FTP_TLS(context=client_context(tls_pki), timeout=TIMEOUT)
            f.connect("localhost", srv.port)
            with pytest.raises(ssl.SSLCertVerificationError) as err:
                f.auth()
            assert err.value.verify_code == code, (case, err.value.verify_message)
            f.close()


# -- real servers with TLS --------------------------------------------------------------

@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("server", ["vsftpd", "proftpd", "pure-ftpd"])
def test_real_server_private_transfers(tls_pki, tls_server_factory, server, passive):
    """Login over TLS, PROT P, put, get and list byte for byte; every data connection is
    TLS (ftplib would fail the transfer otherwise)."""
    data = pattern(300000, seed=len(server))
    srv = tls_server_factory(server)
    (srv.root / "down.bin").write_bytes(data[::-1])
    f = tls_login(srv, tls_pki, passive=passive, host="localhost")
    try:
        assert f.sock.version() in ("TLSv1.2", "TLSv1.3")
        assert f.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
        assert (srv.root / "up.bin").read_bytes() == data
        assert get(f, "up.bin") == data
        assert get(f, "down.bin") == data[::-1]
        names = [n for n in f.nlst() if n not in (".", "..")]
        assert sorted(names) == ["down.bin", "up.bin"]
        lines = []
        f.retrlines("LIST", lines.append)
        assert any(line.endswith(" up.bin") for line in lines), lines
        f.quit()
    finally:
        f.close()


@skip_without_ipv6()
@pytest.mark.parametrize("server", ["vsftpd", "proftpd", "pure-ftpd"])
def test_real_server_tls_on_ipv6(tls_pki, tls_server_factory, server):
    """The same servers on ::1: the good certificate verifies by that address, and the
    private data connections (EPSV, EPRT) work."""
    data = pattern(70000, seed=6)
    srv = tls_server_factory(server, host="::1")
    for passive in (True, False):
        f = tls_login(srv, tls_pki, passive=passive)
        try:
            assert f.sock.getpeername()[0] == "::1"
            f.storbinary("STOR six", io.BytesIO(data))
            assert get(f, "six") == data
        finally:
            f.close()


# A data connection that does not resume the control connection's session: vsftpd and
# proftpd refuse it by default; pure-ftpd accepts it; each refusal can be switched off.
REUSE_CASES = [
    ("vsftpd", {}, "522 SSL connection failed: session reuse required"),
    ("vsftpd", {"extra": {"require_ssl_reuse": "NO"}}, None),
    ("proftpd", {}, "425 Unable to build data connection: Operation not permitted"),
    ("proftpd", {"session_reuse": False}, None),
    ("pure-ftpd", {}, None),
]


@pytest.mark.parametrize("server, options, refusal", REUSE_CASES)
def test_real_server_session_reuse_requirement(tls_pki, tls_server_factory, server, options,
                                               refusal):
    srv = tls_server_factory(server, **options)
    (srv.root / "f").write_bytes(b"payload")
    for cls in (ReusingFtpTls, ftplib.FTP_TLS):
        f = tls_login(srv, tls_pki, cls=cls)
        try:
            if refusal and cls is ftplib.FTP_TLS:
                with pytest.raises(ftplib.Error) as err:
                    get(f, "f")
                assert str(err.value) == refusal
            else:
                assert get(f, "f") == b"payload"
        finally:
            f.close()


# The variant that requires TLS: (fixture options, reply to a clear USER, reply to a data
# command under PROT C after a TLS login; None where PROT C itself is refused).
FORCED_CASES = [
    ("vsftpd", {"force_tls": True}, "530 Non-anonymous sessions must use encryption.",
     "522 Data connections must be encrypted.", "200"),
    ("proftpd", {"force_tls": True}, "550 SSL/TLS required on the control channel",
     None, "534 Unwilling to accept security parameters"),
    ("pure-ftpd", {"tls_mode": 3}, "421-Sorry, cleartext sessions and weak ciphers are not "
     "accepted on this server.\n421 Please reconnect using TLS security mechanisms.",
     "521 Data connection cannot be opened with this PROT setting.", "200"),
]


@pytest.mark.parametrize("server, options, clear_login, clear_data, prot_c", FORCED_CASES)
def test_real_server_requiring_tls(tls_pki, tls_server_factory, server, options,
                                   clear_login, clear_data, prot_c):
    srv = tls_server_factory(server, **options)
    (srv.root / "f").write_bytes(b"secret")
    f = ftplib.FTP(timeout=TIMEOUT)
    f.connect(srv.host, srv.port)
    with pytest.raises(ftplib.Error) as err:
        f.sendcmd("USER " + srv.user)
    assert str(err.value) == clear_login
    f.close()

    f = tls_login(srv, tls_pki)
    try:
        assert get(f, "f") == b"secret"
        try:
            reply = f.prot_c()            # on success ftplib's data connections are clear
        except ftplib.Error as e:
            reply = str(e)
        assert reply.startswith(prot_c), reply
        if clear_data:
            with pytest.raises(ftplib.Error) as err:
                f.nlst()
            assert str(err.value) == clear_data
    finally:
        f.close()


def test_pure_ftpd_tls_for_login_only(tls_pki, tls_server_factory):
    """pure-ftpd --tls 2: the login needs TLS, a clear data channel is allowed."""
    srv = tls_server_factory("pure-ftpd", tls_mode=2)
    (srv.root / "f").write_bytes(b"clear data")
    f = ftplib.FTP(timeout=TIMEOUT)
    f.connect(srv.host, srv.port)
    with pytest.raises(ftplib.error_temp):
        f.sendcmd("USER " + srv.user)
    f.close()
    f = tls_login(srv, tls_pki)
    try:
        f.prot_c()
        assert get(f, "f") == b"clear data"
    finally:
        f.close()


# -- the scripted server ----------------------------------------------------------------

@pytest.mark.parametrize("reply", [b"500 AUTH not understood.\r\n",
                                   b"502 Command not implemented.\r\n",
                                   b"534 Request denied for policy reasons.\r\n"])
def test_scripted_auth_tls_refused(tls_pki, reply):
    with ScriptedServer() as srv:
        srv.enable_tls(tls_pki.good)          # refused although TLS would be possible
        srv.replies["AUTH"] = reply
        f = ftplib.FTP_TLS(context=client_context(tls_pki), timeout=TIMEOUT)
        f.connect(srv.host, srv.port)
        with pytest.raises(ftplib.error_perm) as err:
            f.auth()
        assert str(err.value) == reply.decode().strip()
        assert f.sendcmd("NOOP").startswith("200")     # still a plain session
        f.close()
        assert srv.lines == ["AUTH TLS", "NOOP"]
        assert srv.session.tls_version is None


@pytest.mark.parametrize("mode", TlsFault.MODES)
def test_scripted_handshake_cut_off(tls_pki, mode):
    """234, then no handshake: the client's handshake fails (or times out when the server
    is silent); what the client sent after AUTH is recorded raw, never as commands."""
    with ScriptedServer() as srv:
        srv.replies["AUTH"] = TlsFault(mode)
        f = ftplib.FTP_TLS(context=client_context(tls_pki),
                           timeout=2 if mode == "silent" else TIMEOUT)
        f.connect(srv.host, srv.port)
        with pytest.raises((ssl.SSLError, OSError)) as err:
            f.auth()
        if mode == "silent":
            assert isinstance(err.value, socket.timeout), err.value
        elif mode == "garbage":
            assert isinstance(err.value, ssl.SSLError), err.value
        f.close()
        srv.wait_closed()
        assert srv.lines == ["AUTH TLS"]
        hello = bytes(srv.session.handshake_bytes)
        if mode == "close_at_once":
            assert hello == b""
        else:
            assert hello[:1] == b"\x16", hello[:16]      # a TLS handshake record
        assert not srv.errors


def scripted_tls(pki, **kw):
    srv = ScriptedServer()
    srv.enable_tls(pki.good, **kw)
    return srv


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_scripted_tls_session(tls_pki, passive):
    """A whole session: USER/PASS inside TLS, PBSZ, PROT P, get, put and list over TLS data
    connections that resume the session; uploads end with a TLS close."""
    data = pattern(200000, seed=3)
    with scripted_tls(tls_pki, require_reuse=True) as srv:
        srv.files["f"] = data
        srv.nlst_data = b"f\r\n"
        f = tls_login(srv, tls_pki, passive=passive)
        try:
            assert get(f, "f") == data
            f.storbinary("STOR up", io.BytesIO(data[:777]))
            assert f.nlst() == ["f"]
        finally:
            f.close()
        srv.wait_closed()
        session = srv.session
        assert session.tls_version in ("TLSv1.2", "TLSv1.3")
        assert [(c.verb, c.tls) for c in srv.commands][:5] == [
            ("AUTH", False), ("USER", True), ("PASS", True), ("PBSZ", True), ("PROT", True)]
        assert srv.uploads[0].data == data[:777] and srv.uploads[0].tls_clean_close is True
        mode = "passive" if passive else "active"
        assert [(d["mode"], d["reused"]) for d in srv.data_tls] == [(mode, True)] * 3


def test_scripted_tls_reuse_required(tls_pki):
    with scripted_tls(tls_pki, require_reuse=True) as srv:
        srv.files["f"] = b"x"
        f = tls_login(srv, tls_pki, cls=ftplib.FTP_TLS)
        try:
            with pytest.raises(ftplib.error_perm) as err:
                get(f, "f")
            assert str(err.value) == "522 SSL connection failed: session reuse required"
            assert f.voidcmd("NOOP").startswith("200")
        finally:
            f.close()
        assert srv.data_tls[0]["reused"] is False


def test_scripted_tls_data_end_with_and_without_close(tls_pki):
    """tls_data_close "cut" ends a download without the TLS close: a client that insists on
    it sees the difference. An upload cut short is recorded as such."""
    data = pattern(50000, seed=9)
    with scripted_tls(tls_pki) as srv:
        srv.files["f"] = data
        f = tls_login(srv, tls_pki)
        f.strict_eof = True
        try:
            assert get(f, "f") == data
            srv.tls_data_close = "cut"
            got = bytearray()
            with pytest.raises(ssl.SSLError, match="EOF|eof"):
                conn = f.transfercmd("RETR f")
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            conn.close()
            assert bytes(got) == data               # all bytes, but no close
            assert f.voidresp().startswith("226")

            conn = f.transfercmd("STOR cut")
            conn.sendall(b"partial")
            socket.socket.shutdown(conn, socket.SHUT_RDWR)      # no TLS close
            conn.close()
            assert f.voidresp().startswith("226")
        finally:
            f.close()
        assert srv.uploads[0].data == b"partial"
        assert srv.uploads[0].tls_clean_close is False


def test_scripted_tls_abort_and_ccc(tls_pki):
    """ABOR sent inside TLS during a private download is answered 426 then 226; CCC ends
    TLS on the control connection and the session goes on in plain text."""
    with scripted_tls(tls_pki) as srv:
        srv.files["endless"] = Stream(b"y" * 4096, interval=0.01)
        f = tls_login(srv, tls_pki)
        try:
            conn = f.transfercmd("RETR endless")
            assert conn.recv(4096)
            f.putcmd("ABOR")
            assert f.getline().startswith("426")
            assert f.getline().startswith("226")
            conn.close()
            f.ccc()
            assert f.voidcmd("NOOP").startswith("200")
        finally:
            f.close()
        srv.wait_closed()
        tls_of = {c.verb: c.tls for c in srv.commands}
        assert tls_of["ABOR"] is True and tls_of["CCC"] is True and tls_of["NOOP"] is False
        assert not srv.session.urgent_offsets


def test_scripted_without_tls_is_unchanged():
    """Without enable_tls, AUTH TLS, PBSZ and PROT get the default reply as before."""
    with ScriptedServer() as srv:
        srv.replies["QUIT"] = Steps(b"221 Bye.\r\n", CLOSE)
        f = ftplib.FTP(timeout=TIMEOUT)
        f.connect(srv.host, srv.port)
        for cmd in ("AUTH TLS", "PBSZ 0", "PROT P"):
            with pytest.raises(ftplib.error_perm) as err:
                f.sendcmd(cmd)
            assert str(err.value).startswith("502")
        f.quit()
