# labels: scripted
"""The client over IPv6 against the scripted server on ::1: the exact data commands (EPSV,
EPRT), malformed EPSV replies refused without a connection, an EPSV port field after other
parentheses, the fall-backs on EPSV and EPRT refusals, a data connection from a foreign
address, a third party transfer refused between an IPv4 and an IPv6 server, and keep-alive
on the control connection."""

import os
import re
import socket
import time

import pytest

from lib.harness import BackgroundClient, run_client
from lib.scripted_server import EPSV_MALFORMED, ScriptedServer, Sequence
from lib.servers import skip_without_ipv6

needs_ipv6 = skip_without_ipv6()

# No authentication attempt and no automatic login: every script logs in with "user u p".
OPTIONS = ["-u", "-n"]
EPRT_RE = re.compile(r"EPRT \|2\|::1\|(\d+)\|$")


@pytest.fixture
def server6():
    srv = ScriptedServer(host="::1").start()
    try:
        yield srv
    finally:
        srv.stop()
    assert not srv.errors, "scripted server faults: %r" % srv.errors


def run_script(srv, *lines, cwd=None, host=None, timeout=30, env=None):
    text = "open %s %d\nuser u p\n" % (host or srv.host, srv.port) + "".join(l + "\n" for l in lines)
    return run_client(OPTIONS, input=text, cwd=cwd, timeout=timeout, env=env)


def sent(srv):
    """The command lines after the login, EPRT addresses of ::1 as "EPRT", without QUIT."""
    lines = srv.lines
    rest = lines[lines.index("PASS p") + 1:]
    if rest and rest[-1] == "QUIT":
        rest = rest[:-1]
    return ["EPRT" if EPRT_RE.match(l) else l for l in rest]


@needs_ipv6
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_ipv6_data_commands_and_bytes(server6, tmp_path, passive):
    data = os.urandom(200000)
    server6.files["f"] = data
    (tmp_path / "up").write_bytes(data[::-1])
    mode = ["passive"] if passive else []
    res = run_script(server6, *mode, "get f", "put up", "ls", cwd=tmp_path)
    verb = "EPSV" if passive else "EPRT"
    assert sent(server6) == ["TYPE I", verb, "RETR f", verb, "STOR up", "TYPE A", verb,
                             "LIST"], res
    assert (tmp_path / "f").read_bytes() == data
    assert [u.data for u in server6.uploads] == [data[::-1]]
    assert all(peer[0] == "::1" for _, peer in server6.data_connections)
    assert len(server6.data_connections) == 3


@needs_ipv6
@pytest.mark.parametrize("kind", sorted(EPSV_MALFORMED))
def test_malformed_epsv_reply_makes_no_connection(server6, tmp_path, kind):
    server6.files["f"] = b"data"
    server6.epsv_reply_format = EPSV_MALFORMED[kind]
    res = run_script(server6, "passive", "get f", "pwd", cwd=tmp_path)
    assert "ftp: bad EPSV reply (" in res.err and "no data connection made" in res.err, res
    # Nothing connected to the listener behind the bad reply, and no transfer was asked for.
    assert server6.data_connections == []
    assert sent(server6) == ["TYPE I", "EPSV", "PWD"], res
    assert '257 "/"' in res.out
    assert not (tmp_path / "f").exists()


@needs_ipv6
@pytest.mark.parametrize("reply", [
    "229 Entering Extended Passive Mode (see RFC 2428) (|||{port}|)\r\n",
    "229 Entering Extended Passive Mode ((!!!{port}!))\r\n",
], ids=["text in parentheses first", "double parentheses"])
def test_epsv_port_after_other_parentheses(server6, tmp_path, reply):
    server6.files["f"] = b"data"
    server6.epsv_reply_format = reply
    res = run_script(server6, "passive", "get f", cwd=tmp_path)
    assert sent(server6) == ["TYPE I", "EPSV", "RETR f"], res
    assert (tmp_path / "f").read_bytes() == b"data"
    assert [peer[0] for _, peer in server6.data_connections] == ["::1"]


@needs_ipv6
@pytest.mark.parametrize("reply", [b"500 EPSV not understood.\r\n",
                                   b"522 Network protocol not supported, use (1)\r\n"])
def test_refused_epsv_turns_passive_off_and_uses_eprt(server6, tmp_path, reply):
    server6.files["f"] = b"data"
    server6.replies["EPSV"] = reply
    res = run_script(server6, "passive", "get f", "get f g", cwd=tmp_path)
    assert res.out.count("Passive mode refused.  Turning off passive mode.\n") == 1, res
    assert sent(server6) == ["TYPE I", "EPSV", "EPRT", "RETR f", "EPRT", "RETR f"], res
    assert (tmp_path / "f").read_bytes() == b"data"
    assert (tmp_path / "g").read_bytes() == b"data"


def connect_to_default_port(data):
    """A RETR that connects to the client's control address (the default data port)."""
    def retr(ctx, cmd):
        try:
            s = socket.create_connection(ctx.peer[:2], timeout=10)
        except ConnectionRefusedError:
            return b"425 Can't open data connection.\r\n"
        ctx.send(b"150 Opening.\r\n")
        with s:
            s.sendall(data)
        return b"226 Done.\r\n"
    return retr


@needs_ipv6
def test_refused_eprt_falls_back_to_the_default_port_once(server6, tmp_path):
    server6.files["f"] = b"second"
    for attempt in range(3):
        # Another connection of the machine may hold the control connection's local port;
        # then the bind fails through no fault of the client's, and the run is tried again.
        server6.commands.clear()
        server6.replies["EPRT"] = Sequence([b"522 Network protocol not supported, use (1)\r\n"])
        server6.replies["RETR"] = Sequence([connect_to_default_port(b"first")])
        res = run_script(server6, "get f a", "get f b", cwd=tmp_path)
        if "ftp: bind: Address already in use" not in res.err:
            break
    assert sent(server6) == ["TYPE I", "EPRT", "RETR f", "EPRT", "RETR f"], res
    assert (tmp_path / "a").read_bytes() == b"first"
    assert (tmp_path / "b").read_bytes() == b"second"


@needs_ipv6
def test_eprt_refused_with_class_4_fails_without_retry(server6, tmp_path):
    server6.replies["EPRT"] = b"421 Not now.\r\n"
    res = run_script(server6, "get f", cwd=tmp_path)
    assert sent(server6)[:2] == ["TYPE I", "EPRT"], res
    assert "RETR f" not in sent(server6)
    assert server6.data_connections == []


@needs_ipv6
def test_data_connection_from_a_foreign_address_is_not_taken(server6, tmp_path):
    """The server connects to the EPRT port over IPv4 (127.0.0.1): the client listens on
    its ::1 control address alone, so the connection is refused, the server answers 425,
    no data lands in the file, and the session goes on. (The wait for the server's
    connection ends by the batch time-out, or by the 425 where the accept watches the
    control connection as well.)"""
    server6.files["f"] = b"FORGED DATA"
    server6.port_connect_host = "127.0.0.1"
    res = run_script(server6, "get f", "pwd", cwd=tmp_path, env={"FTP_TIMEOUT": "3"})
    assert sent(server6)[:3] == ["TYPE I", "EPRT", "RETR f"] and "PWD" in sent(server6), res
    assert server6.data_connections == []
    assert not (tmp_path / "f").exists() or (tmp_path / "f").read_bytes() == b""
    assert '257 "/"' in res.out


@needs_ipv6
def test_foreign_connection_to_the_listener_is_dropped_before_the_servers(server6, tmp_path):
    """A connection from another source that reaches the listener first is dropped
    unread; the server's own connection then brings the data."""
    data = os.urandom(50000)
    seen = {}

    def retr(ctx, cmd):
        host, port = ctx.port_address
        ctx.send(b"150 Opening.\r\n")
        # ::1 is loopback's only IPv6 address: an IPv4-mapped source is the foreign peer
        # a dual-stack listener would see; a listener on ::1 alone refuses it outright.
        try:
            intruder = socket.create_connection(("127.0.0.1", port), timeout=10)
        except ConnectionRefusedError:
            seen["intruder"] = "refused"
        else:
            with intruder:
                try:
                    intruder.sendall(b"FORGED DATA")
                    seen["intruder"] = intruder.recv(100)
                except ConnectionResetError:
                    seen["intruder"] = b""
        with socket.create_connection((host, port), timeout=10) as s:
            s.sendall(data)
        return b"226 Done.\r\n"

    server6.replies["RETR"] = retr
    res = run_script(server6, "get f", cwd=tmp_path, timeout=20)
    assert seen.get("intruder") in ("refused", b""), res
    assert (tmp_path / "f").read_bytes() == data, res


@needs_ipv6
def test_third_party_between_ipv4_and_ipv6_is_refused_before_anything_is_sent(
        scripted_server, tmp_path):
    six = ScriptedServer(host="::1").start()
    try:
        for primary, second in ((scripted_server, six), (six, scripted_server)):
            primary.commands.clear()
            second.commands.clear()
            lines = ["open %s %d" % (primary.host, primary.port), "user u p",
                     "proxy open %s %d" % (second.host, second.port), "proxy user u p",
                     "proxy get f g", "proxy put f g", "pwd"]
            res = run_client(OPTIONS, input="".join(l + "\n" for l in lines), cwd=tmp_path,
                             timeout=30)
            assert res.err.count("ftp: no third party transfer between an IPv4 and an IPv6 "
                                 "server.\n") == 2, res
            for srv in (primary, second):
                after = srv.lines[srv.lines.index("PASS p") + 1:]
                assert [l for l in after if l not in ("PWD", "QUIT")] == [], (srv.lines, res)
            assert '257 "/"' in res.out
    finally:
        six.stop()
    assert not six.errors, six.errors


@needs_ipv6
@pytest.mark.parametrize("command", ["proxy get f g", "proxy put f g"])
def test_refused_third_party_transfer_fails_the_run(scripted_server, command, tmp_path):
    """The refusal is the script's only failure: the run ends with status 1."""
    six = ScriptedServer(host="::1").start()
    try:
        lines = ["open %s %d" % (scripted_server.host, scripted_server.port), "user u p",
                 "proxy open %s %d" % (six.host, six.port), "proxy user u p", command, "pwd"]
        res = run_client(OPTIONS, input="".join(l + "\n" for l in lines), cwd=tmp_path,
                         timeout=30)
        assert "ftp: no third party transfer between an IPv4 and an IPv6 server.\n" in res.err
        assert '257 "/"' in res.out, res
        assert res.returncode == 1, res
    finally:
        six.stop()
    assert not six.errors, six.errors


def _tcp_timer(port, v6):
    """(timer kind, remaining centiseconds) of the socket on local `port`, from /proc."""
    with open("/proc/net/tcp6" if v6 else "/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, timer = fields[1], fields[3], fields[5]
            if int(local.rsplit(":", 1)[1], 16) == port and state == "01":
                kind, when = timer.split(":")
                return int(kind, 16), int(when, 16)
    return None


@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("::1", marks=needs_ipv6)])
def test_control_connection_has_keepalive_after_about_a_minute(host, tmp_path):
    srv = ScriptedServer(host=host).start()
    client = None
    try:
        client = BackgroundClient(OPTIONS, cwd=tmp_path)
        client.send("open %s %d\nuser u p\n" % (host, srv.port))
        srv.wait_command("PASS")
        srv.wait_session(0)
        client_port = srv.sessions[0].sock.getpeername()[1]
        server_port = srv.sessions[0].sock.getsockname()[1]
        # Kind 2 is the keep-alive timer of an idle established socket; it fires after the
        # idle time (at most 60 s from now). Kind 1 (retransmission) may show until the last
        # segment is acknowledged. The server's own socket has no keep-alive timer.
        deadline = time.monotonic() + 10
        while True:
            timer = _tcp_timer(client_port, ":" in host)
            if (timer and timer[0] == 2) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert timer is not None and timer[0] == 2 and 0 < timer[1] <= 6000, timer
        assert _tcp_timer(server_port, ":" in host)[0] != 2
        client.send("quit\n")
        res = client.finish()
        assert res.returncode == 0, res
    finally:
        if client is not None:
            client.close()
        srv.stop()
