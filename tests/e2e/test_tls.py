# labels: scripted real
"""FTPS (AUTH TLS, --tls) end to end.

Against vsftpd, proftpd and pure-ftpd with TLS: transfers at private byte for byte in both
modes, reget after an interrupted get, aborts, CCC, a server that requires TLS. Against the
scripted server (which records every command and whether it came inside TLS): verification
refused for each reason with no USER sent, the insecure way, AUTH TLS refused and
handshakes cut with no password sent, a data connection cut without the TLS close, ABOR
inside TLS with no urgent bytes, CCC, the second connection and the refused
server-to-server transfer.
"""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from lib.harness import BackgroundClient, PtySession, ftp_bin, run_client, wait_for, write_netrc
from lib.payload import pattern
from lib.scripted_server import ScriptedServer, Stream, TlsFault
from lib.servers import ipv6_available, skip_without_ipv6
from lib.tls_servers import tls_env, tls_pki, tls_server_factory  # noqa: F401

PASSWORD = "s3cret-pw"


def login_of(srv):
    return getattr(srv, "user", "anonymous"), getattr(srv, "password", PASSWORD)


def home_with_netrc(tmp_path, host, user, password):
    """A HOME whose .netrc logs in to `host` at once after open (so a client that went on
    after a failed TLS start would send USER and PASS)."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    write_netrc(home, "machine %s login %s password %s\n" % (host, user, password))
    return home


def env_for(tls_env, home, **more):
    env = dict(tls_env)
    env["HOME"] = str(home)
    env.update(more)
    return env


def run_tls(lines, env, cwd, options=("--tls",), timeout=60):
    return run_client(list(options), input="\n".join(lines) + "\n", env=env, cwd=cwd,
                      timeout=timeout)


def scripted(cert, **kw):
    srv = ScriptedServer()
    srv.enable_tls(cert, **kw)
    return srv


def assert_no_login(srv, res):
    """Nothing of a login reached the server, in any form."""
    assert "USER" not in srv.verbs and "PASS" not in srv.verbs, (srv.lines, res)
    assert PASSWORD.encode() not in bytes(srv.received), res


# -- real servers --------------------------------------------------------------------------

@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("kind", ["vsftpd", "proftpd", "pure-ftpd"])
def test_real_server_transfers_at_private(tls_pki, tls_env, tls_server_factory, tmp_path,
                                          kind, passive):
    """Automatic login inside TLS, then put, mput, get, ls and mget at private, byte for byte;
    debug shows the commands with the password hidden; status names TLS and the levels."""
    srv = tls_server_factory(kind)
    down, up = pattern(700001, seed=1), pattern(500003, seed=2)
    (srv.root / "down.bin").write_bytes(down)
    (srv.root / "two.bin").write_bytes(down[::-1])
    work = tmp_path / "work"
    (work / "m").mkdir(parents=True)
    (work / "up.bin").write_bytes(up)
    more = {"more1.dat": pattern(1, seed=3), "more2.dat": pattern(99999, seed=4)}
    for name, data in more.items():
        (work / name).write_bytes(data)
    user, password = login_of(srv)
    home = home_with_netrc(tmp_path, "localhost", user, password)
    # pure-ftpd as set up here answers NLST with any argument "550 Can't check for file
    # existence" (with or without TLS), so mget has no name list there.
    multi = ["lcd m", "mget *.bin"] if kind != "pure-ftpd" else []
    lines = ["open localhost %d" % srv.port] + (["passive"] if passive else []) + [
        "binary", "put up.bin", "mput more*.dat", "get down.bin", "ls"] + multi + ["status"]
    res = run_tls(lines, env_for(tls_env, home), work, options=("--tls", "-v", "-d", "-i"))
    assert (srv.root / "up.bin").read_bytes() == up, res
    for name, data in more.items():
        assert (srv.root / name).read_bytes() == data, (name, res)
    assert (work / "down.bin").read_bytes() == down, res
    for name, data in [("down.bin", down), ("two.bin", down[::-1]), ("up.bin", up)] if multi else []:
        assert (work / "m" / name).read_bytes() == data, (name, res)
    assert re.search(r"^-.* two\.bin$", res.out, re.M), res
    assert "---> PASS XXXX" in res.out, res
    assert password not in res.out + res.err, res
    assert "Authentication type: TLS" in res.out, res
    assert re.search(r"TLS session: TLSv1\.[23], cipher \S+", res.out), res
    assert "Server certificate: verified for localhost" in res.out, res
    assert "Data Channel Protection Level: private" in res.out, res
    assert "Control Channel Protection Level: private" in res.out, res
    assert "ftp: " not in res.err, res
    assert res.returncode == 0, res


@skip_without_ipv6()
def test_real_server_on_ipv6(tls_pki, tls_env, tls_server_factory, tmp_path):
    """vsftpd on ::1: the certificate is checked against that address, and the private data
    connections (EPSV and EPRT) are TLS in both modes."""
    srv = tls_server_factory("vsftpd", host="::1")
    data = pattern(200003, seed=12)
    (srv.root / "six").write_bytes(data)
    home = home_with_netrc(tmp_path, "::1", *login_of(srv))
    res = run_tls(["open ::1 %d" % srv.port, "binary", "get six a", "passive", "get six b",
                   "status"], env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
    assert (tmp_path / "a").read_bytes() == data and (tmp_path / "b").read_bytes() == data, res
    assert "Server certificate: verified for ::1" in res.out, res


def test_real_server_reget_after_interrupted_get(tls_pki, tls_env, tls_server_factory,
                                                 tmp_path):
    """Ctrl-C in a private get ends it (ABOR inside TLS); reget fetches the rest over a new
    TLS data connection and the file is whole."""
    data = pattern(6 * 1024 * 1024, seed=5)
    srv = tls_server_factory("vsftpd", extra={"local_max_rate": "2000000",
                                              "anon_max_rate": "2000000"})
    (srv.root / "slow").write_bytes(data)
    home = home_with_netrc(tmp_path, "localhost", *login_of(srv))
    local = tmp_path / "slow"
    with BackgroundClient(["--tls", "-v"], env=env_for(tls_env, home), cwd=tmp_path) as client:
        client.send("open localhost %d\npassive\nbinary\nget slow\n" % srv.port)
        assert wait_for(lambda: local.exists() and local.stat().st_size > 1024 * 1024, timeout=20), client.out
        client.proc.send_signal(signal.SIGINT)
        client.wait_output("waiting for remote to finish abort\n")
        client.send("pwd\n")
        client.wait_output("257 ")
        partial = local.stat().st_size
        client.send("reget slow\n")
        res = client.finish(timeout=60)
    assert 0 < partial < len(data), res
    assert local.read_bytes() == data, res
    assert re.search(r"%d bytes received in" % (len(data) - partial), res.out), res


@pytest.mark.parametrize("direction", ["get", "put"])
def test_real_server_abort_keeps_the_session(tls_pki, tls_env, tls_server_factory, tmp_path,
                                             direction):
    """Ctrl-C in the middle of a private get or put: back to commands with the TLS control
    connection usable, and the next transfer is byte for byte."""
    big, small = pattern(8 * 1024 * 1024, seed=7), pattern(65537, seed=8)
    srv = tls_server_factory("vsftpd", extra={"local_max_rate": "2000000",
                                              "anon_max_rate": "2000000"})
    (srv.root / "big").write_bytes(big)
    (srv.root / "small").write_bytes(small)
    work = tmp_path / "work"
    work.mkdir()
    (work / "big").write_bytes(big)
    home = home_with_netrc(tmp_path, "localhost", *login_of(srv))
    with BackgroundClient(["--tls", "-v"], env=env_for(tls_env, home), cwd=work) as client:
        if direction == "get":
            client.send("open localhost %d\nbinary\nget big got\n" % srv.port)
            target = work / "got"
        else:
            client.send("open localhost %d\nbinary\nput big stored\n" % srv.port)
            target = srv.root / "stored"
        assert wait_for(lambda: target.exists() and target.stat().st_size > 1024 * 1024, timeout=20), client.out
        client.proc.send_signal(signal.SIGINT)
        client.wait_output("%s aborted" % ("receive" if direction == "get" else "send"))
        client.send("pwd\nget small\n")
        res = client.finish(timeout=60)
    assert target.stat().st_size < len(big), res
    assert "257 " in res.out, res
    assert (work / "small").read_bytes() == small, res


@pytest.mark.parametrize("kind", ["proftpd", "pure-ftpd"])
def test_real_server_ccc_after_login(tls_pki, tls_env, tls_server_factory, tmp_path, kind):
    """CCC ends TLS on the control connection (a TLS close, then plain text); listings and
    files still travel over private data connections."""
    srv = tls_server_factory(kind)
    data = pattern(300007, seed=11)
    (srv.root / "f").write_bytes(data)
    home = home_with_netrc(tmp_path, "localhost", *login_of(srv))
    res = run_tls(["open localhost %d" % srv.port, "passive", "binary", "ccc", "status", "ls",
                   "get f", "pwd"], env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
    assert "Control Channel Protection Level: clear" in res.out, res
    assert "Data Channel Protection Level: private" in res.out, res
    assert "TLS ended on the control connection (CCC)" in res.out, res
    assert (tmp_path / "f").read_bytes() == data, res
    assert "257 " in res.out, res


def test_vsftpd_refuses_ccc_and_the_session_goes_on(tls_pki, tls_env, tls_server_factory,
                                                    tmp_path):
    srv = tls_server_factory("vsftpd")
    (srv.root / "f").write_bytes(b"still private")
    home = home_with_netrc(tmp_path, "localhost", *login_of(srv))
    res = run_tls(["open localhost %d" % srv.port, "ccc", "status", "get f"],
                  env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
    assert "Control Channel Protection Level: private" in res.out, res
    assert (tmp_path / "f").read_bytes() == b"still private", res


# (server, options, the refusal of a clear login)
REQUIRING = [
    ("vsftpd", {"force_tls": True}, "530 Non-anonymous sessions must use encryption."),
    ("proftpd", {"force_tls": True}, "550 SSL/TLS required on the control channel"),
]


@pytest.mark.parametrize("kind, options, refusal", REQUIRING)
def test_server_requiring_tls(tls_pki, tls_env, tls_server_factory, tmp_path, kind, options,
                              refusal):
    """A server that requires TLS refuses the clear login; with --tls the same login works."""
    srv = tls_server_factory(kind, **options)
    (srv.root / "f").write_bytes(b"needs tls")
    home = home_with_netrc(tmp_path, "localhost", *login_of(srv))
    env = env_for(tls_env, home)
    clear = run_tls(["open localhost %d" % srv.port, "get f"], env, tmp_path, options=("-v",))
    assert refusal in clear.out, clear
    assert "Login failed." in clear.err + clear.out, clear
    assert not (tmp_path / "f").exists(), clear
    res = run_tls(["open localhost %d" % srv.port, "get f"], env, tmp_path, options=("--tls", "-v"))
    assert (tmp_path / "f").read_bytes() == b"needs tls", res


# -- verification (scripted server: it records what came after AUTH) ------------------------

VERIFY_CASES = [
    # certificate, host opened, the reason named
    ("expired", "localhost", "the server's certificate has expired"),
    ("unknown_ca", "localhost", "unknown issuer"),
    ("wrong_host", "localhost", "name mismatch: the server's certificate is not for localhost"),
    ("wrong_host", "127.0.0.1", "address mismatch: the server's certificate is not for 127.0.0.1"),
]


@pytest.mark.parametrize("case, host, reason", VERIFY_CASES)
def test_verification_failures_are_refused(tls_pki, tls_env, tmp_path, case, host, reason):
    home = home_with_netrc(tmp_path, host, "tester", PASSWORD)
    with scripted(getattr(tls_pki, case)) as srv:
        res = run_tls(["open %s %d" % (host, srv.port), "status"], env_for(tls_env, home), tmp_path)
        srv.wait_closed()
    assert reason in res.err, res
    assert "TLS handshake with %s failed" % host in res.err, res
    assert "no clear-text login was attempted (--tls asks for TLS); connection closed" in res.err, res
    assert "Not connected." in res.out, res
    assert srv.verbs[:1] == ["AUTH"] and srv.lines[0] == "AUTH TLS", srv.lines
    assert_no_login(srv, res)


@pytest.mark.parametrize("typed, bind", [("[::1]", "::1"), ("127.1", "127.0.0.1")],
                         ids=["bracketed-ipv6", "short-ipv4"])
def test_address_literals_are_verified_as_the_address_connected_to(tls_pki, tls_env, tmp_path,
                                                                     typed, bind):
    """An address typed in a form the connection takes (IPv6 in brackets, a short IPv4) is
    checked against the certificate's addresses, not as a host name."""
    if ":" in bind and not ipv6_available():
        pytest.skip("::1 is not usable here")
    home = home_with_netrc(tmp_path, typed, "tester", PASSWORD)
    with ScriptedServer(host=bind) as srv:
        srv.enable_tls(tls_pki.good)
        res = run_tls(["open %s %d" % (typed, srv.port), "status"], env_for(tls_env, home),
                      tmp_path)
    assert "Server certificate: verified for %s" % typed in res.out, res
    assert ("PASS", True) in [(c.verb, c.tls) for c in srv.commands], srv.lines


def test_wrong_host_with_short_address_is_still_refused(tls_pki, tls_env, tmp_path):
    home = home_with_netrc(tmp_path, "127.1", "tester", PASSWORD)
    with scripted(tls_pki.wrong_host) as srv:
        res = run_tls(["open 127.1 %d" % srv.port], env_for(tls_env, home), tmp_path)
        srv.wait_closed()
    assert "address mismatch: the server's certificate is not for 127.1" in res.err, res
    assert_no_login(srv, res)


def test_verification_against_a_real_server(tls_pki, tls_env, tls_server_factory, tmp_path):
    """vsftpd serving a certificate of an unknown CA: refused for that reason."""
    srv = tls_server_factory("vsftpd", cert=tls_pki.unknown_ca)
    home = home_with_netrc(tmp_path, "localhost", *login_of(srv))
    res = run_tls(["open localhost %d" % srv.port, "status"], env_for(tls_env, home), tmp_path)
    assert "unknown issuer" in res.err and "Not connected." in res.out, res


def test_insecure_accepts_an_unverified_server_and_says_so(tls_pki, tls_env, tmp_path):
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.expired) as srv:
        srv.files["f"] = b"unverified but encrypted"
        res = run_tls(["open localhost %d" % srv.port, "status", "get f"],
                      env_for(tls_env, home), tmp_path, options=("--tls-insecure",))
        srv.wait_closed()
    assert "WARNING: the server is NOT verified (--tls-insecure)" in res.err, res
    assert ("Server certificate: NOT VERIFIED (--tls-insecure is in effect): the server's "
            "certificate has expired") in res.out, res
    assert (tmp_path / "f").read_bytes() == b"unverified but encrypted", res
    tls_of = [(c.verb, c.tls) for c in srv.commands]
    assert ("USER", True) in tls_of and ("PASS", True) in tls_of, tls_of
    assert srv.data_tls and all(d["reused"] for d in srv.data_tls), srv.data_tls


def test_open_asks_for_tls_for_one_connection(tls_pki, tls_env, tmp_path):
    """"open --tls" without the option: TLS for that connection, verified (the insecure
    way is off by default); the next open without it is the plain trial as before."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        res = run_tls(["open --tls localhost %d" % srv.port, "status", "close",
                       "open localhost %d" % srv.port, "status"],
                      env_for(tls_env, home), tmp_path, options=("-v",))
    first, second = srv.sessions[0], srv.sessions[1]
    assert first.commands[0].line == "AUTH TLS" and first.commands[1].tls, srv.lines
    assert "AUTH TLS" not in [c.line for c in second.commands], srv.lines
    assert res.out.count("Authentication type: TLS") == 1, res
    assert "Server certificate: verified for localhost" in res.out, res
    assert "NOT VERIFIED" not in res.out + res.err, res


# -- TLS refused or cut short ----------------------------------------------------------------

@pytest.mark.parametrize("reply", [b"500 AUTH not understood.\r\n",
                                   b"502 Command not implemented.\r\n",
                                   b"534 Request denied for policy reasons.\r\n"])
def test_auth_tls_refused(tls_pki, tls_env, tmp_path, reply):
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        srv.replies["AUTH"] = reply
        res = run_tls(["open localhost %d" % srv.port, "status"], env_for(tls_env, home), tmp_path)
        srv.wait_closed()
    assert "ftp: the server refused TLS: %s" % reply.decode().strip() in res.err, res
    assert "no clear-text login was attempted" in res.err, res
    assert "Not connected." in res.out, res
    assert_no_login(srv, res)


def test_refusal_text_reaches_a_terminal_escaped(tls_pki, tls_env, tmp_path):
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with ScriptedServer() as srv:
        srv.replies["AUTH"] = b"534 \x1b]0;owned\x07 no TLS\r\n"
        with PtySession(["--tls"], env=env_for(tls_env, home), cwd=tmp_path) as pty:
            pty.expect("ftp> ")
            pty.sendline("open localhost %d" % srv.port)
            pty.expect("the server refused TLS: 534 \\x1b]0;owned\\x07 no TLS")
            pty.expect("ftp> ")
            pty.sendline("quit")
            pty.wait_exit()
    assert b"\x1b]0;" not in pty.raw


@pytest.mark.parametrize("mode, reason", [("close", "the server closed the connection"),
                                          ("close_at_once", "the server closed the connection"),
                                          ("garbage", "wrong version number")])
def test_handshake_cut_off(tls_pki, tls_env, tmp_path, mode, reason):
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with ScriptedServer() as srv:
        srv.replies["AUTH"] = TlsFault(mode)
        res = run_tls(["open localhost %d" % srv.port, "status"], env_for(tls_env, home),
                      tmp_path, timeout=40)
        srv.wait_closed()
    assert "TLS handshake with localhost failed: %s" % reason in res.err, res
    assert "no clear-text login was attempted" in res.err, res
    assert_no_login(srv, res)


def test_handshake_that_trickles_in_times_out(tls_pki, tls_env, tmp_path):
    """A record header that promises a long handshake message, then one byte a second: the
    bytes keep coming, but the handshake as a whole is given up at its time limit."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    record = b"\x16\x03\x03\x40\x00" + b"\x02" * 60
    with ScriptedServer() as srv:
        srv.replies["AUTH"] = TlsFault("trickle", data=record)
        res = run_tls(["open localhost %d" % srv.port, "status"], env_for(tls_env, home),
                      tmp_path, timeout=55)
        srv.wait_closed()
    assert "TLS handshake with localhost failed: the server did not answer in time" in res.err, res
    assert "no clear-text login was attempted" in res.err, res
    assert_no_login(srv, res)


def test_silent_handshake_ends_with_ctrl_c(tls_pki, tls_env, tmp_path):
    """A server that accepts AUTH TLS and then says nothing: Ctrl-C gives the handshake up,
    the connection is closed, no login goes out and the prompt works."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with ScriptedServer() as srv:
        srv.replies["AUTH"] = TlsFault("silent")
        with PtySession(["--tls"], env=env_for(tls_env, home), cwd=tmp_path) as pty:
            pty.expect("ftp> ")
            pty.sendline("open localhost %d" % srv.port)
            pty.expect("234 ")
            time.sleep(0.5)
            pty.send_intr()
            pty.expect("failed: interrupted")
            pty.expect("ftp> ")
            pty.sendline("status")
            pty.expect("Not connected.")
            pty.sendline("quit")
            pty.wait_exit()
        srv.wait_closed()
    assert_no_login(srv, pty.transcript)


# -- the scripted server over TLS ------------------------------------------------------------

def test_data_connection_cut_without_tls_close_is_a_failed_transfer(tls_pki, tls_env, tmp_path):
    data = pattern(50000, seed=9)
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        srv.files["f"] = data
        srv.tls_data_close = "cut"
        res = run_tls(["open localhost %d" % srv.port, "binary", "get f", "pwd"],
                      env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
    assert "the data connection ended without a TLS close: the transfer is incomplete" in res.err, res
    assert res.returncode == 1, res          # a failed command, whatever the server's 226 says
    assert "bytes received in" not in res.out, res
    assert "257 " in res.out, res


def test_uploads_end_with_a_tls_close(tls_pki, tls_env, tmp_path):
    """Both a file and an empty file: each data connection resumes the session and ends
    with the TLS close, in passive and active mode."""
    data = pattern(123457, seed=4)
    (tmp_path / "up").write_bytes(data)
    (tmp_path / "empty").write_bytes(b"")
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good, require_reuse=True) as srv:
        res = run_tls(["open localhost %d" % srv.port, "binary", "put up", "passive", "put empty"],
                      env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
        srv.wait_closed()
    assert [(u.data, u.tls_clean_close) for u in srv.uploads] == [(data, True), (b"", True)], res
    assert [(d["mode"], d["reused"]) for d in srv.data_tls] == [("active", True),
                                                                ("passive", True)], srv.data_tls
    tls_of = [(c.verb, c.tls) for c in srv.commands]
    assert tls_of[:5] == [("AUTH", False), ("PBSZ", True), ("PROT", True), ("USER", True),
                          ("PASS", True)], tls_of
    assert srv.commands[1].arg == "0" and srv.commands[2].arg == "P", srv.lines


def test_quit_is_followed_by_a_tls_close(tls_pki, tls_env, tmp_path):
    """After QUIT's reply the control connection ends with our TLS close, not a bare TCP end;
    after CCC there is no TLS left to close and plain text ends it."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        srv.tls_quit_wait = 5
        started = time.monotonic()
        res = run_tls(["open localhost %d" % srv.port, "pwd", "close"], env_for(tls_env, home),
                      tmp_path)
        srv.wait_closed()
        assert time.monotonic() - started < 5, res      # nothing waits for the server's close
    assert res.returncode == 0, res
    assert srv.sessions[0].quit_tls_close is True, (srv.sessions[0].tls_error, res)


def test_abort_inside_tls_and_ccc(tls_pki, tls_env, tmp_path):
    """Ctrl-C in an endless private get: ABOR goes inside TLS with no urgent bytes, both
    replies are read, then CCC ends TLS and the session goes on in plain text."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        srv.files["endless"] = Stream(b"y" * 4096, interval=0.005)
        local = tmp_path / "endless"
        with BackgroundClient(["--tls", "-v"], env=env_for(tls_env, home), cwd=tmp_path) as client:
            client.send("open localhost %d\nbinary\nget endless\n" % srv.port)
            assert wait_for(lambda: local.exists() and local.stat().st_size > 100000, timeout=20), client.out
            client.proc.send_signal(signal.SIGINT)
            client.wait_output("waiting for remote to finish abort\n")
            client.send("pwd\nccc\npwd\nstatus\n")
            res = client.finish(timeout=30)
        srv.wait_closed()
    tls_of = [(c.verb, c.tls) for c in srv.commands]
    assert ("ABOR", True) in tls_of and ("CCC", True) in tls_of, tls_of
    after = tls_of[[v for v, _ in tls_of].index("CCC") + 1:]
    assert after and all(not t for _, t in after), tls_of
    assert not srv.session.urgent_offsets, srv.session.urgent_offsets
    assert res.out.count("257 ") == 2, res
    assert "Control Channel Protection Level: clear" in res.out, res


def test_second_connection_and_refused_server_to_server(tls_pki, tls_env, tmp_path):
    """proxy open makes a TLS session of its own; a listing on it works at private; a
    server-to-server transfer between the two is refused before either is asked."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as first, scripted(tls_pki.good) as second:
        first.files["f"] = b"first"
        second.list_data = b"-rw-r--r-- 1 u g 6 Jan 1 00:00 on-second\r\n"
        res = run_tls(["open localhost %d" % first.port, "proxy open localhost %d" % second.port,
                       "proxy dir", "proxy get f g", "get f"],
                      env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
        first.wait_closed()
        second.wait_closed()
    assert "on-second" in res.out, res
    assert "A server-to-server transfer cannot be protected by TLS" in res.out, res
    for srv in (first, second):
        assert [c.verb for c in srv.commands][:1] == ["AUTH"], srv.lines
        assert all(c.tls for c in srv.commands[1:]), srv.lines
    assert "STOR" not in second.verbs and "RETR" not in second.verbs, second.lines
    assert (tmp_path / "f").read_bytes() == b"first", res


def test_refused_server_to_server_transfer_fails_the_run(tls_pki, tls_env, tmp_path):
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as first, scripted(tls_pki.good) as second:
        res = run_tls(["open localhost %d" % first.port, "proxy open localhost %d" % second.port,
                       "proxy get f g", "pwd"], env_for(tls_env, home), tmp_path)
        first.wait_closed()
        second.wait_closed()
    assert "A server-to-server transfer cannot be protected by TLS" in res.out, res
    assert '257 "/"' in res.out, res
    assert res.returncode == 1, res


def test_without_tls_nothing_changes_on_the_wire(tmp_path):
    """No --tls: the session never mentions TLS (the GSSAPI trial is as before)."""
    with ScriptedServer() as srv:
        res = run_client(["-n"], input="open localhost %d\nuser u p\nquit\n" % srv.port,
                         cwd=tmp_path, timeout=30)
        srv.wait_closed()
    assert "AUTH TLS" not in srv.lines and "PBSZ 0" not in srv.lines, srv.lines
    assert srv.lines[0] == "AUTH GSSAPI", srv.lines


# -- the TLS module, loaded on first use ---------------------------------------------------

def mapped_files(proc):
    """The files mapped into the running client."""
    with open("/proc/%d/maps" % proc.pid) as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def test_openssl_is_loaded_only_when_tls_is_used(tls_pki, tls_env, tmp_path):
    """A plain session never maps OpenSSL (it costs most of the resident memory of a get);
    the first TLS open loads the module and OpenSSL with it."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    openssl = re.compile(r"/lib(ssl|crypto)\.so")
    with scripted(tls_pki.good) as srv, \
            BackgroundClient(["-v"], env=env_for(tls_env, home), cwd=tmp_path) as client:
        client.send("open localhost %d\npwd\n" % srv.port)
        client.wait_output('257 "/"')
        plain = mapped_files(client.proc)
        client.send("close\nopen --tls localhost %d\nstatus\n" % srv.port)
        client.wait_output("Authentication type: TLS")
        with_tls = mapped_files(client.proc)
        res = client.finish("quit\n")
    assert not [f for f in plain if openssl.search(f) or f.endswith("/ftp_tls.so")], plain
    assert [f for f in with_tls if f.endswith("/ftp_tls.so")], with_tls
    assert [f for f in with_tls if openssl.search(f)], with_tls
    assert ("PASS", True) in [(c.verb, c.tls) for c in srv.sessions[1].commands], (srv.lines, res)


def test_tls_without_its_module_fails_with_no_login(tls_pki, tls_env, tmp_path):
    """The program copied where no module is: --tls says why TLS is missing, sends nothing
    (not even AUTH) and logs in neither in TLS nor in clear text."""
    alone = tmp_path / "alone"
    alone.mkdir()
    program = alone / "ftp"
    shutil.copy(ftp_bin(), program)
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        res = run_client(["--tls"], input="open localhost %d\nstatus\n" % srv.port,
                         env=env_for(tls_env, home), cwd=tmp_path, program=program, timeout=60)
        srv.wait_closed()
    assert re.search(r"^ftp: TLS is not available: %s/\.\./\S*/ftp_tls\.so: cannot open shared "
                     r"object file" % re.escape(str(alone)), res.err, re.M), res
    assert "no clear-text login was attempted" in res.err, res
    assert "Not connected." in res.out, res
    assert "AUTH TLS" not in srv.lines, srv.lines
    assert_no_login(srv, res)


def test_installed_program_finds_its_module(tls_pki, tls_env, tmp_path):
    """cmake --install puts the module where the installed program loads it."""
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", os.path.dirname(ftp_bin()), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        res = run_client(["--tls", "-v"], input="open localhost %d\npwd\n" % srv.port,
                         env=env_for(tls_env, home), cwd=tmp_path,
                         program=prefix / "bin" / "ftp", timeout=60)
    assert "TLS is not available" not in res.err, res
    assert '257 "/"' in res.out, res
    assert ("PASS", True) in [(c.verb, c.tls) for c in srv.sessions[-1].commands], (srv.lines, res)


def test_levels_under_tls(tls_pki, tls_env, tmp_path):
    """clear and private switch the data channel (PROT C, PBSZ 0 and PROT P); safe has no
    TLS form and is refused before anything is sent."""
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        srv.files["f"] = b"levels"
        res = run_tls(["open localhost %d" % srv.port, "binary", "clear", "get f a", "safe",
                       "private", "get f b", "protect"],
                      env_for(tls_env, home), tmp_path, options=("--tls", "-v"))
        srv.wait_closed()
    assert "Cannot set protection level to safe\nTLS has no safe level.\n" in res.out, res
    assert "Using private protection level to transfer files." in res.out, res
    assert (tmp_path / "a").read_bytes() == b"levels" == (tmp_path / "b").read_bytes(), res
    prots = [c.line for c in srv.commands if c.verb in ("PBSZ", "PROT")]
    assert prots == ["PBSZ 0", "PROT P", "PROT C", "PBSZ 0", "PROT P"], srv.lines
    assert len(srv.data_tls) == 1, srv.data_tls      # the clear get used a plain connection


def test_ctrl_c_in_a_tls_get_returns_to_the_prompt(tls_pki, tls_env, tmp_path):
    home = home_with_netrc(tmp_path, "localhost", "tester", PASSWORD)
    with scripted(tls_pki.good) as srv:
        srv.files["endless"] = Stream(b"z" * 4096, interval=0.005)
        srv.files["f"] = b"after the abort"
        with PtySession(["--tls"], env=env_for(tls_env, home), cwd=tmp_path) as pty:
            pty.expect("ftp> ")
            pty.sendline("open localhost %d" % srv.port)
            pty.expect("ftp> ")
            pty.sendline("get endless")
            pty.expect("150 ")
            time.sleep(0.5)
            pty.send_intr()
            pty.expect("receive aborted")
            pty.expect("ftp> ")
            pty.sendline("get f")
            pty.expect("226 ")
            pty.expect("ftp> ")
            pty.sendline("quit")
            pty.wait_exit()
    assert (tmp_path / "f").read_bytes() == b"after the abort", pty.transcript
    assert not srv.session.urgent_offsets
