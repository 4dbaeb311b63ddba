"""Checks of the IPv6 test fixtures, driven by Python's ftplib and raw sockets.

No program under test runs here: these tests prove that the real servers on ::1, the
scripted server and the RFC 2228 test server speak EPSV/EPRT (RFC 2428) and check what the
client's IPv6 tests will rely on. ftplib sends EPSV and EPRT on an IPv6 connection, PASV
and PORT on IPv4.
"""

import ftplib
import io
import os
import re
import socket

import pytest

from lib.gss_ftp_client import GssFtpClient
from lib.krb_fixtures import gss_ftp_server_factory, krb5_realm  # noqa: F401
from lib.scripted_server import EPSV_MALFORMED, ScriptedServer
from lib.servers import (IPV6_SKIP_REASON, ProftpdServer, PureftpdServer, PyftpdlibServer,
                         VsftpdServer, ipv6_available, skip_without_ipv6)

needs_ipv6 = skip_without_ipv6()
TIMEOUT = 10


class RecordingFTP(ftplib.FTP):
    """ftplib.FTP that keeps every command line it sends."""

    def __init__(self):
        super().__init__(timeout=TIMEOUT)
        self.sent = []

    def putline(self, line):
        self.sent.append(line)
        super().putline(line)

    def verbs(self):
        return [line.split(" ", 1)[0].upper() for line in self.sent]


def ftp_login(host, port, user, password):
    ftp = RecordingFTP()
    ftp.connect(host, port)
    ftp.login(user, password)
    return ftp


def retr(ftp, name):
    out = io.BytesIO()
    ftp.retrbinary("RETR " + name, out.write)
    return out.getvalue()


def test_ipv6_available_agrees_with_the_socket_layer():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        expected = True
    except OSError:
        expected = False
    assert ipv6_available() is expected
    assert "IPv6" in IPV6_SKIP_REASON


# -- real servers -----------------------------------------------------------------------

REAL_SERVERS = [
    pytest.param(VsftpdServer, "::1", id="vsftpd-ipv6", marks=needs_ipv6),
    pytest.param(ProftpdServer, "::1", id="proftpd-ipv6", marks=needs_ipv6),
    pytest.param(PyftpdlibServer, "::1", id="pyftpdlib-ipv6", marks=needs_ipv6),
    pytest.param(PureftpdServer, "::1", id="pure-ftpd-ipv6", marks=needs_ipv6),
    pytest.param(PureftpdServer, "127.0.0.1", id="pure-ftpd-ipv4"),
]


@pytest.mark.parametrize("cls,host", REAL_SERVERS)
def test_real_server_get_put_list_passive_and_active(cls, host):
    # Bytes that a text-mode or truncating transfer would change.
    payload = os.urandom(150000) + b"\r\n\n\r\x00\xff" * 100
    with cls(host=host) as srv:
        assert srv.host == host and (srv.url_host == "[::1]") == (host == "::1")
        (srv.root / "down.bin").write_bytes(payload)
        for passive in (True, False):
            mode = "pasv" if passive else "active"
            ftp = ftp_login(srv.host, srv.port, srv.user, srv.password)
            try:
                assert ftp.sock.family == (socket.AF_INET6 if ":" in host else socket.AF_INET)
                ftp.set_pasv(passive)
                assert retr(ftp, "down.bin") == payload
                ftp.storbinary("STOR up-%s.bin" % mode, io.BytesIO(payload[::-1]))
                names = [n.rsplit("/", 1)[-1] for n in ftp.nlst()]
                assert "down.bin" in names and "up-%s.bin" % mode in names
                lines = []
                ftp.retrlines("LIST", lines.append)
                assert any(line.endswith("down.bin") for line in lines), lines
                ftp.quit()
            finally:
                ftp.close()
            assert (srv.root / ("up-%s.bin" % mode)).read_bytes() == payload[::-1]
            verbs = ftp.verbs()
            if ":" in host:
                want, never = ("EPSV" if passive else "EPRT"), {"PASV", "PORT"}
            else:
                want, never = ("PASV" if passive else "PORT"), {"EPSV", "EPRT"}
            assert verbs.count(want) == 4, (srv.name, verbs)   # RETR STOR NLST LIST
            assert not never & set(verbs), verbs
            if not passive and ":" in host:
                assert all(line.startswith("EPRT |2|::1|") for line in ftp.sent
                           if line.startswith("EPRT")), ftp.sent


def test_pure_ftpd_anonymous_only_and_its_own_root():
    """Two servers at once each serve their own directory; every login is anonymous."""
    with PureftpdServer() as a, PureftpdServer() as b:
        (a.root / "only-a").write_bytes(b"a")
        (b.root / "only-b").write_bytes(b"b")
        for srv, mine, other in ((a, "only-a", "only-b"), (b, "only-b", "only-a")):
            ftp = ftp_login(srv.host, srv.port, "ftp", "x@")
            try:
                names = ftp.nlst()
                assert mine in names and other not in names
            finally:
                ftp.close()
        # Any name is an anonymous login, chrooted in the served directory.
        ftp = RecordingFTP()
        ftp.connect(a.host, a.port)
        try:
            assert ftp.sendcmd("USER root").startswith("230 Anonymous")
            assert ftp.pwd() == "/" and "only-a" in ftp.nlst()
            ftp.storbinary("STOR new", io.BytesIO(b"1"))
            with pytest.raises(ftplib.error_perm, match="^550"):
                ftp.storbinary("STOR new", io.BytesIO(b"2"))
        finally:
            ftp.close()
        assert (a.root / "new").read_bytes() == b"1"
    # The bind mount lived in the servers' own mount namespace only.
    import pwd
    home = pwd.getpwnam("ftp").pw_dir
    assert not os.path.exists(os.path.join(home, "only-a"))


# -- scripted server --------------------------------------------------------------------

class Raw:
    """A bare control connection to a server: cmd() sends a line and returns the reply."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=TIMEOUT)
        self.f = self.sock.makefile("rb")
        self.reply()

    def reply(self):
        line = self.f.readline()
        text = line
        if line[3:4] == b"-":
            while text and not text.startswith(line[:3] + b" "):
                text = self.f.readline()
                line += text
        return line

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def close(self):
        self.f.close()
        self.sock.close()


@pytest.fixture
def scripted6():
    srv = ScriptedServer(host="::1").start()
    try:
        yield srv
    finally:
        srv.stop()
    assert not srv.errors, srv.errors


@needs_ipv6
def test_scripted_ipv6_builtin_epsv_and_eprt(scripted6):
    srv = scripted6
    srv.files["f.bin"] = bytes(range(256)) * 300
    srv.list_data = b"-rw-r--r-- 1 u g 76800 Jan 1 00:00 f.bin\r\n"
    for passive in (True, False):
        ftp = ftp_login("::1", srv.port, "u", "p")
        try:
            ftp.set_pasv(passive)
            assert retr(ftp, "f.bin") == srv.files["f.bin"]
            ftp.storbinary("STOR up", io.BytesIO(b"up%d" % passive))
            lines = []
            ftp.retrlines("LIST", lines.append)
            assert lines == ["-rw-r--r-- 1 u g 76800 Jan 1 00:00 f.bin"]
            ftp.quit()
        finally:
            ftp.close()
    assert [m for m, _ in srv.data_connections] == ["passive"] * 3 + ["active"] * 3
    assert all(peer[0] == "::1" for _, peer in srv.data_connections)
    assert [u.data for u in srv.uploads] == [b"up1", b"up0"]
    assert srv.verbs.count("EPSV") == 3 and srv.verbs.count("EPRT") == 3
    assert "PASV" not in srv.verbs and "PORT" not in srv.verbs


@needs_ipv6
def test_scripted_ipv6_pasv_is_refused(scripted6):
    c = Raw("::1", scripted6.port)
    try:
        assert c.cmd("PASV").startswith(b"522 ")
    finally:
        c.close()


@needs_ipv6
@pytest.mark.parametrize("kind", sorted(EPSV_MALFORMED))
def test_scripted_malformed_epsv_replies_keep_a_real_listener(scripted6, kind):
    scripted6.epsv_reply_format = EPSV_MALFORMED[kind]
    c = Raw("::1", scripted6.port)
    try:
        reply = c.cmd("EPSV")
        listener = scripted6.session.pasv_listener.getsockname()[1]
        assert reply == EPSV_MALFORMED[kind].format(port=listener).encode()
        # The listener behind the bad reply is real: a client that connected anyway
        # would be seen.
        with socket.create_connection(("::1", listener), timeout=TIMEOUT):
            pass
    finally:
        c.close()


@needs_ipv6
@pytest.mark.parametrize("announced,text", [(0, b"(|||0|)"), (65536, b"(|||65536|)"),
                                            ("12ab", b"(|||12ab|)")])
def test_scripted_epsv_announced_port(scripted6, announced, text):
    scripted6.epsv_announce_port = announced
    c = Raw("::1", scripted6.port)
    try:
        assert c.cmd("EPSV") == b"229 Entering Extended Passive Mode %s\r\n" % text
    finally:
        c.close()


@needs_ipv6
def test_scripted_eprt_refusal_makes_no_connection(scripted6):
    scripted6.replies["EPRT"] = b"522 Network protocol not supported, use (1)\r\n"
    scripted6.files["f"] = b"x"
    ftp = ftp_login("::1", scripted6.port, "u", "p")
    try:
        ftp.set_pasv(False)
        with pytest.raises(ftplib.error_perm, match="^522"):
            retr(ftp, "f")
    finally:
        ftp.close()
    assert scripted6.data_connections == []


@needs_ipv6
def test_scripted_eprt_syntax_is_checked(scripted6):
    c = Raw("::1", scripted6.port)
    try:
        for bad in ("|2|::1|0|", "|2|::1|65536|", "|3|::1|2000|", "|2|::1|x|",
                    "|2|127.0.0.1|2000|", "|2|::1|2000", "!2!::1!2000|"):
            assert c.cmd("EPRT " + bad).startswith(b"501"), bad
        assert c.cmd("EPRT |1|127.0.0.1|2000|").startswith(b"200")
        assert c.cmd("EPRT !2!::1!2000!").startswith(b"200")
    finally:
        c.close()


def _foreign_active(srv, listen_host, v6only):
    """EPRT to our own listener and RETR; returns (peer of the data connection or None,
    final reply)."""
    lst = socket.socket(socket.AF_INET6)
    lst.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
    lst.bind((listen_host, 0))
    lst.listen(1)
    lst.settimeout(TIMEOUT)
    c = Raw("::1", srv.port)
    try:
        assert c.cmd("EPRT |2|::1|%d|" % lst.getsockname()[1]).startswith(b"200")
        assert c.cmd("RETR f").startswith(b"150")
        if listen_host == "::1":
            return None, c.reply()
        d, peer = lst.accept()
        with d:
            assert d.recv(100) == b"data"
        return peer[0], c.reply()
    finally:
        c.close()
        lst.close()


@needs_ipv6
def test_scripted_ipv6_foreign_active_connection(scripted6):
    """port_connect_host="127.0.0.1": a dual-stack listener sees a foreign IPv4-mapped
    peer; a listener on ::1 alone cannot be reached, and the server answers 425."""
    scripted6.files["f"] = b"data"
    scripted6.port_connect_host = "127.0.0.1"
    peer, final = _foreign_active(scripted6, "::", v6only=False)
    assert peer == "::ffff:127.0.0.1" and final.startswith(b"226")
    peer, final = _foreign_active(scripted6, "::1", v6only=True)
    assert peer is None and final.startswith(b"425")


@needs_ipv6
def test_scripted_ipv6_port_source_is_used(scripted6):
    """Without port_connect_host the data connection comes from ::1 (port_source)."""
    scripted6.files["f"] = b"data"
    scripted6.port_source = "::1"
    peer, final = _foreign_active(scripted6, "::", v6only=False)
    assert peer == "::1" and final.startswith(b"226")


def test_scripted_ipv4_eprt_and_epsv_with_foreign_source(scripted_server):
    """EPRT |1| and EPSV work on IPv4 too; port_source 127.0.0.2 is a foreign peer."""
    scripted_server.files["f"] = b"data"
    scripted_server.port_source = "127.0.0.2"
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    lst.settimeout(TIMEOUT)
    c = Raw("127.0.0.1", scripted_server.port)
    try:
        assert c.cmd("EPRT |1|127.0.0.1|%d|" % lst.getsockname()[1]).startswith(b"200")
        assert c.cmd("RETR f").startswith(b"150")
        d, peer = lst.accept()
        with d:
            assert peer[0] == "127.0.0.2" and d.recv(100) == b"data"
        assert c.reply().startswith(b"226")
        reply = c.cmd("EPSV")
        port = int(re.search(rb"\(\|\|\|(\d+)\|\)", reply).group(1))
        c.sock.sendall(b"RETR f\r\n")
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as d:
            assert c.reply().startswith(b"150")
            assert d.recv(100) == b"data"
        assert c.reply().startswith(b"226")
    finally:
        c.close()
        lst.close()


# -- RFC 2228 server --------------------------------------------------------------------

@pytest.fixture
def client_environment(krb5_realm, monkeypatch):
    """The Python initiator runs in this process: give it the realm's client settings."""
    for key, value in krb5_realm.client_env().items():
        monkeypatch.setenv(key, value)
    monkeypatch.delenv("KRB5_KTNAME", raising=False)


@needs_ipv6
@pytest.mark.parametrize("level", ["C", "S", "P"])
def test_gss_server_ipv6_bindings_and_protected_data(gss_ftp_server_factory,
                                                     client_environment, level):
    srv = gss_ftp_server_factory(host="::1")
    payload = os.urandom(100000)
    with GssFtpClient("::1", srv.port, timeout=15) as c:
        assert c.auth().code == 235
        c.level = "P"
        assert c.command("USER tester").code == 232
        assert c.command("TYPE I").code == 200
        assert c.pbsz(65536).code == 200
        assert c.set_prot(level).code == 200
        c.stor("up.bin", payload)
        assert c.retr("up.bin") == payload
    with open(os.path.join(srv.root, "up.bin"), "rb") as f:
        assert f.read() == payload
    auth = srv.events("auth")
    assert [a["result"] for a in auth] == ["ok"] and auth[0]["channel_bound"]
    assert srv.events("connect")[0]["peer"].startswith("[::1]:")
    verbs = [text.split()[0] for _, text in srv.commands()]
    assert verbs.count("EPSV") == 2 and "PASV" not in verbs
    assert [(t["level"], t["status"]) for t in srv.transfers()] == [(level, "ok")] * 2


@needs_ipv6
@pytest.mark.parametrize("service", ["ftp", "host"])
def test_gss_realm_has_services_named_by_the_ipv6_address(gss_ftp_server_factory,
                                                          client_environment, service):
    """A client that opened ::1 asks for ftp@::1 (or host@::1): the realm knows both."""
    srv = gss_ftp_server_factory(host="::1")
    with GssFtpClient("::1", srv.port, timeout=15) as c:
        assert c.auth(service=service, hostname="::1").code == 235
    assert srv.events("auth")[-1]["target"] == "%s/::1@E2E.TEST" % service


@needs_ipv6
@pytest.mark.parametrize("bindings", ["ipv4 form", "other address"])
def test_gss_server_ipv6_rejects_wrong_bindings(gss_ftp_server_factory, client_environment,
                                                bindings):
    srv = gss_ftp_server_factory(host="::1")
    with GssFtpClient("::1", srv.port, timeout=15) as c:
        if bindings == "ipv4 form":
            cb = c.channel_bindings("127.0.0.1", "127.0.0.1", family=socket.AF_INET)
        else:
            cb = c.channel_bindings("::1", "::2")
        reply = c.auth(bindings=cb)
        assert reply.code == 535, reply
    assert [a["result"] for a in srv.events("auth")] == ["fail"]


def test_gss_server_ipv4_bindings_unchanged(gss_ftp_server_factory, client_environment):
    srv = gss_ftp_server_factory()
    with GssFtpClient("127.0.0.1", srv.port, timeout=15) as c:
        six = c.channel_bindings("::ffff:127.0.0.1", "::ffff:127.0.0.1",
                                 family=socket.AF_INET6)
        assert c.auth(bindings=six).code == 535
    with GssFtpClient("127.0.0.1", srv.port, timeout=15) as c:
        assert c.auth().code == 235
    assert [a["result"] for a in srv.events("auth")] == ["fail", "ok"]


@needs_ipv6
def test_gss_server_ipv6_clear_ftplib_passive_and_active(gss_ftp_server_factory):
    srv = gss_ftp_server_factory(host="::1")
    payload = os.urandom(70000)
    with open(os.path.join(srv.root, "f.bin"), "wb") as f:
        f.write(payload)
    for passive in (True, False):
        ftp = ftp_login("::1", srv.port, "anyone", "pw")
        try:
            ftp.set_pasv(passive)
            assert retr(ftp, "f.bin") == payload
            ftp.storbinary("STOR back%d" % passive, io.BytesIO(payload))
            assert "back%d" % passive in ftp.nlst()
            ftp.quit()
        finally:
            ftp.close()
        assert ftp.verbs().count("EPSV" if passive else "EPRT") == 3
    for passive in (0, 1):
        with open(os.path.join(srv.root, "back%d" % passive), "rb") as f:
            assert f.read() == payload


@needs_ipv6
def test_gss_server_ipv6_data_commands_checked(gss_ftp_server_factory):
    srv = gss_ftp_server_factory(host="::1")
    c = Raw("::1", srv.port)
    try:
        assert c.cmd("USER anyone").startswith(b"331")
        assert c.cmd("PASS pw").startswith(b"230")
        cases = [("PASV", b"522"), ("PORT 127,0,0,1,8,0", b"500"),
                 ("EPRT |1|127.0.0.1|2048|", b"500"),   # not the control peer
                 ("EPRT |2|::2|2048|", b"500"), ("EPRT |2|::1|80|", b"500"),
                 ("EPRT |2|::1|0|", b"501"), ("EPRT |2|::1|65536|", b"501"),
                 ("EPRT |2|::1|x|", b"501"), ("EPRT |2|::1|2048", b"501"),
                 ("EPRT |2|1.2.3.4|2048|", b"501"), ("EPRT |3|::1|2048|", b"522"),
                 ("EPSV 1", b"522"), ("EPRT |2|::1|2048|", b"200"),
                 ("EPRT #2#::1#2048#", b"200"), ("EPSV 2", b"229"), ("EPSV", b"229"),
                 ("EPSV ALL", b"200"), ("EPRT |2|::1|2048|", b"503"), ("PORT 1,2,3,4,5,6",
                                                                      b"503"),
                 ("EPSV", b"229")]
        for line, code in cases:
            assert c.cmd(line)[:3] == code, line
    finally:
        c.close()


def test_gss_server_ipv4_eprt_and_epsv(gss_ftp_server_factory):
    srv = gss_ftp_server_factory()
    with open(os.path.join(srv.root, "f"), "wb") as f:
        f.write(b"four")
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    lst.settimeout(TIMEOUT)
    c = Raw("127.0.0.1", srv.port)
    try:
        assert c.cmd("USER anyone").startswith(b"331")
        assert c.cmd("PASS pw").startswith(b"230")
        assert c.cmd("EPRT |2|::1|2048|")[:3] == b"500"
        assert c.cmd("EPRT |1|127.0.0.2|2048|")[:3] == b"500"
        assert c.cmd("EPRT |1|127.0.0.1|%d|" % lst.getsockname()[1])[:3] == b"200"
        assert c.cmd("RETR f")[:3] == b"150"
        d, _ = lst.accept()
        with d:
            assert d.recv(100) == b"four"
        assert c.reply()[:3] == b"226"
        assert re.match(rb"229 Entering Extended Passive Mode \(\|\|\|\d+\|\)\r\n$",
                        c.cmd("EPSV"))
        assert c.cmd("PASV")[:3] == b"227"      # PASV on IPv4 as before
    finally:
        c.close()
        lst.close()
