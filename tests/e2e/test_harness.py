# labels: scripted real
"""Self-tests of the e2e helpers, using Python's ftplib, raw sockets and small stand-in
programs instead of the client."""

import ftplib
import os
import re
import socket
import sys
import textwrap
import time

import pytest

from lib import harness
from lib.scripted_server import (BUILTIN, CLOSE, Delay, ScriptedServer, Sequence, Steps,
                                 Stream)

PY = "/usr/bin/python3"


def stand_in(tmp_path, name, body):
    """Write a Python stand-in program and return its argv prefix."""
    path = tmp_path / name
    path.write_text(textwrap.dedent(body))
    return [PY, str(path)]


class RawControl:
    """A minimal control-connection client over a raw socket."""

    def __init__(self, srv):
        self.sock = socket.create_connection(srv.address, timeout=5)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def reply(self):
        first = self.line()
        if first[3:4] == b"-":
            while True:
                ln = self.line()
                if ln[:3] == first[:3] and ln[3:4] == b" ":
                    break
        return first

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply()

    def close(self):
        self.sock.close()


@pytest.fixture
def raw(scripted_server):
    conns = []

    def connect():
        c = RawControl(scripted_server)
        conns.append(c)
        return c
    yield connect
    for c in conns:
        c.close()


# -- harness --------------------------------------------------------------------------

ECHO_ENV = """
    import os, sys
    data = sys.stdin.buffer.read()
    home = os.environ.get("HOME", "")
    print("args=%r" % sys.argv[1:])
    print("stdin=%r tty=%r" % (data, os.isatty(0)))
    print("home_exists=%r empty=%r" % (os.path.isdir(home), os.path.isdir(home) and not os.listdir(home)))
    print("home=" + home)
    print("user=%s/%s extra=%s" % (os.environ.get("LOGNAME"), os.environ.get("USER"),
                                   os.environ.get("EXTRA")))
    sys.stderr.write("to stderr\\n")
    sys.exit(7)
"""


def test_run_client_pipes_args_env_and_fresh_home(tmp_path):
    prog = stand_in(tmp_path, "echo_env.py", ECHO_ENV)
    res = harness.run_client(["-v", "host"], input="open x\n", program=prog,
                             env={"EXTRA": "1", "USER": None})
    assert res.returncode == 7
    assert "args=['-v', 'host']" in res.out
    assert "stdin=b'open x\\n' tty=False" in res.out
    assert "home_exists=True empty=True" in res.out
    assert "user=tester/None extra=1" in res.out
    assert res.stderr == b"to stderr\n"
    home = re.search(r"home=(.*)", res.out).group(1)
    assert not os.path.exists(home), "temporary HOME must be removed"


def test_run_client_uses_given_home(tmp_path, tmp_home):
    prog = stand_in(tmp_path, "echo_env.py", ECHO_ENV)
    res = harness.run_client(program=prog, env={"HOME": tmp_home})
    assert "home=%s\n" % tmp_home in res.out
    assert tmp_home.is_dir()


def test_run_client_timeout_kills_and_fails(tmp_path):
    pidfile = tmp_path / "pid"
    prog = stand_in(tmp_path, "hang.py", """
        import os, sys, time
        open(sys.argv[1], "w").write(str(os.getpid()))
        print("started", flush=True)
        time.sleep(60)
    """)
    t0 = time.monotonic()
    with pytest.raises(pytest.fail.Exception) as info:
        harness.run_client([pidfile], program=prog, timeout=1)
    assert time.monotonic() - t0 < 15
    assert "did not finish within 1s" in str(info.value)
    assert "started" in str(info.value)
    pid = int(pidfile.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_ftp_bin_reports_unusable_value(monkeypatch):
    monkeypatch.setenv("FTP_BIN", "/nonexistent/ftp")
    with pytest.raises(pytest.fail.Exception, match="not an executable"):
        harness.ftp_bin()
    monkeypatch.delenv("FTP_BIN")
    with pytest.raises(pytest.fail.Exception, match="FTP_BIN is not set"):
        harness.ftp_bin()


PTY_PROG = """
    import os, signal, sys, termios
    print("tty=%r" % os.isatty(0), flush=True)
    tty = os.open("/dev/tty", os.O_RDWR)
    old = termios.tcgetattr(tty)
    new = termios.tcgetattr(tty)
    new[3] &= ~termios.ECHO
    os.write(tty, b"Password:")
    termios.tcsetattr(tty, termios.TCSANOW, new)
    pw = b""
    while not pw.endswith(b"\\n"):
        pw += os.read(tty, 100)
    termios.tcsetattr(tty, termios.TCSANOW, old)
    print("\\ngot %d" % len(pw.strip()), flush=True)
    signal.signal(signal.SIGINT, lambda *a: print("interrupted", flush=True))
    print("ftp> ", end="", flush=True)
    line = sys.stdin.readline()
    print("line=%r" % line, flush=True)
    sys.exit(3)
"""


def test_pty_session_no_echo_password_interrupt_and_exit(tmp_path):
    prog = stand_in(tmp_path, "pty_prog.py", PTY_PROG)
    with harness.PtySession(program=prog) as s:
        s.expect("tty=True")
        s.expect("Password:")
        s.wait_echo(False)
        s.sendline("secret")
        s.expect("got 6\n")
        s.wait_echo(True)
        s.expect(re.compile(r"ftp> $"))
        s.send_intr()
        s.expect("interrupted")
        s.sendline("quit")
        s.expect("line='quit\\n'")
        assert s.wait_exit(10) == 3
        assert "secret" not in s.transcript
        assert "\r" not in s.transcript


def test_pty_session_expect_timeout_and_close_kills(tmp_path):
    prog = stand_in(tmp_path, "sleep.py", """
        import time
        print("waiting", flush=True)
        time.sleep(60)
    """)
    s = harness.PtySession(program=prog)
    try:
        s.expect("waiting")
        with pytest.raises(pytest.fail.Exception, match="timeout"):
            s.expect("never", timeout=0.5)
        assert s.alive()
    finally:
        s.close()
    assert not s.alive()


def test_pty_session_expect_fails_at_end_of_output(tmp_path):
    prog = stand_in(tmp_path, "short.py", "print('bye')\n")
    with harness.PtySession(program=prog) as s:
        with pytest.raises(pytest.fail.Exception, match="end of output"):
            s.expect("never", timeout=10)
        assert "bye" in s.transcript


# -- scripted server: control connection ----------------------------------------------

def test_greeting_login_multiline_and_default(scripted_server):
    srv = scripted_server
    srv.greeting = b"220-Welcome\r\n continued\r\n220 ready\r\n"
    srv.replies["SYST"] = b"215-one\r\n215-two\r\n215 end\r\n"
    ftp = ftplib.FTP()
    ftp.connect(*srv.address, timeout=5)
    assert ftp.getwelcome().startswith("220-Welcome")
    ftp.login("joe", "pw")
    assert ftp.sendcmd("SYST") == "215-one\n215-two\n215 end"
    with pytest.raises(ftplib.error_perm, match="502"):
        ftp.sendcmd("XYZZY a b")
    ftp.quit()
    srv.wait_closed()
    assert srv.lines == ["USER joe", "PASS pw", "SYST", "XYZZY a b", "QUIT"]
    assert srv.session.received.startswith(b"USER joe\r\nPASS pw\r\n")


def test_sequences_callables_delays_steps(scripted_server, raw):
    srv = scripted_server
    srv.replies["NOOP"] = [b"200 first\r\n", b"421 second\r\n"]
    srv.replies["CWD"] = lambda ctx, cmd: b"250 now in %s\r\n" % cmd.arg.encode()
    srv.replies["STAT"] = Delay(0.5, b"211 late\r\n")
    srv.replies["HELP"] = Steps(b"214 help\r\n", b"junk line\r\n")
    srv.replies["MDTM"] = Sequence([BUILTIN, b"213 x\r\n"])
    c = raw()
    assert c.reply() == b"220 ready\r\n"
    assert c.cmd("NOOP") == b"200 first\r\n"
    assert c.cmd("NOOP") == b"421 second\r\n"
    assert c.cmd("NOOP") == b"200 NOOP ok.\r\n"       # sequence used up: built-in
    assert c.cmd("CWD /tmp") == b"250 now in /tmp\r\n"
    t0 = time.monotonic()
    assert c.cmd("STAT") == b"211 late\r\n"
    assert time.monotonic() - t0 >= 0.4
    assert c.cmd("HELP") == b"214 help\r\n"
    assert c.line() == b"junk line\r\n"
    assert c.cmd("MDTM f") == b"502 Command not implemented.\r\n"
    assert c.cmd("MDTM f") == b"213 x\r\n"
    srv.send_unsolicited(b"421 going away\r\n")
    assert c.line() == b"421 going away\r\n"


def test_close_at_greeting_and_after_command(scripted_server, raw):
    srv = scripted_server
    srv.greeting = [CLOSE, Delay(0.2, b"220 second\r\n")]
    srv.replies["USER"] = CLOSE
    c = raw()
    with pytest.raises(EOFError):
        c.reply()
    c2 = raw()
    assert c2.reply() == b"220 second\r\n"
    c2.sock.sendall(b"USER x\r\n")
    with pytest.raises(EOFError):
        c2.reply()
    srv.wait_closed(1)
    c3 = raw()
    assert c3.reply() == b"220 ready\r\n"


def test_builtins_off_uses_default_reply(raw):
    with ScriptedServer(builtins=False, default_reply=b"500 no\r\n") as srv:
        c = RawControl(srv)
        try:
            assert c.reply() == b"220 ready\r\n"
            assert c.cmd("USER a") == b"500 no\r\n"
            assert c.cmd("PASV") == b"500 no\r\n"
        finally:
            c.close()


def test_telnet_answers_recorded_exactly(scripted_server, raw):
    srv = scripted_server
    srv.greeting = b"220 hi\xff\xfb\x01 there\r\n"
    c = raw()
    assert c.reply() == b"220 hi\xff\xfb\x01 there\r\n"
    # A client refusing the option, then a command with an escaped 255 and an IAC NOP.
    c.sock.sendall(b"\xff\xfe\x01\xff\xfc\x18MKD a\xff\xffb\xff\xf1c\r\n")
    assert c.reply().startswith(b"257")
    s = srv.session
    assert s.telnet == [b"\xff\xfe\x01", b"\xff\xfc\x18", b"\xff\xf1"]
    assert srv.commands[-1].raw == b"MKD a\xffbc"
    assert bytes(s.received) == b"\xff\xfe\x01\xff\xfc\x18MKD a\xff\xffb\xff\xf1c\r\n"


def test_urgent_abort_sequence_recorded(scripted_server, raw):
    srv = scripted_server
    c = raw()
    c.reply()
    assert c.cmd("NOOP").startswith(b"200")
    c.sock.send(b"\xff\xf4\xff", socket.MSG_OOB)
    time.sleep(0.2)          # let the urgent segment arrive on its own
    c.sock.sendall(b"\xf2")
    assert c.cmd("ABOR") == b"226 No transfer to abort.\r\n"
    s = srv.session
    assert s.segments() == [(False, b"NOOP\r\n\xff\xf4"), (True, b"\xff"),
                            (False, b"\xf2ABOR\r\n")]
    assert s.telnet == [b"\xff\xf4", b"\xff\xf2"]
    assert srv.verbs == ["NOOP", "ABOR"]


def test_urgent_recorded_in_one_burst(scripted_server, raw):
    srv = scripted_server
    c = raw()
    c.reply()
    c.sock.send(b"\xff\xf4\xff", socket.MSG_OOB)
    c.sock.sendall(b"\xf2ABOR\r\n")
    assert c.reply().startswith(b"226")
    assert srv.session.segments() == [(False, b"\xff\xf4"), (True, b"\xff"),
                                      (False, b"\xf2ABOR\r\n")]


# -- scripted server: data channel ----------------------------------------------------

def ftp_client(srv, passive=True):
    ftp = ftplib.FTP()
    ftp.connect(*srv.address, timeout=5)
    ftp.login()
    ftp.set_pasv(passive)
    return ftp


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_transfers(scripted_server, passive):
    srv = scripted_server
    srv.files["a.bin"] = bytes(range(256)) * 1000
    srv.list_data = b"-rw-r--r-- 1 u g 3 Jan 1 00:00 a.bin\r\n"
    srv.nlst_data = lambda arg: b"a.bin\r\nb\r\n" if arg == "*" else None
    ftp = ftp_client(srv, passive)
    got = bytearray()
    ftp.retrbinary("RETR a.bin", got.extend)
    assert bytes(got) == srv.files["a.bin"]
    lines = []
    ftp.retrlines("LIST", lines.append)
    assert lines == ["-rw-r--r-- 1 u g 3 Jan 1 00:00 a.bin"]
    assert ftp.nlst("*") == ["a.bin", "b"]
    with pytest.raises(ftplib.error_perm, match="550"):
        ftp.nlst("zzz")
    with pytest.raises(ftplib.error_perm, match="550"):
        ftp.retrbinary("RETR missing", got.extend)
    import io
    ftp.storbinary("STOR up", io.BytesIO(b"hello"))
    ftp.storbinary("APPE up", io.BytesIO(b" world"))
    assert srv.files["up"] == b"hello world"
    got = bytearray()
    ftp.retrbinary("RETR up", got.extend, rest=6)
    assert bytes(got) == b"world"
    ftp.quit()
    assert [(u.verb, u.name, u.data) for u in srv.uploads] == \
        [("STOR", "up", b"hello"), ("APPE", "up", b" world")]
    assert srv.rest_offsets == [6]
    mode = "passive" if passive else "active"
    assert [m for m, _ in srv.data_connections] == [mode] * 6
    assert ("PASV" in srv.verbs) == passive and ("PORT" in srv.verbs) != passive


def test_pasv_announce_override_and_refused_prelim(scripted_server):
    srv = scripted_server
    srv.pasv_announce_host = "10.0.0.1"
    srv.pasv_announce_port = 1025
    ftp = ftp_client(srv)
    assert ftp.sendcmd("PASV") == "227 Entering Passive Mode (10,0,0,1,4,1)."
    srv.pasv_reply_format = "227 =({addr}\r\n"
    assert ftp.sendcmd("PASV") == "227 =(10,0,0,1,4,1"
    srv.pasv_announce_host = srv.pasv_announce_port = None
    srv.prelim_reply = b"450 Not now.\r\n"
    srv.files["f"] = b"x"
    with pytest.raises(ftplib.error_temp, match="450"):
        ftp.retrbinary("RETR f", print)
    assert srv.data_connections == []


def test_active_connect_from_configured_source(scripted_server):
    srv = scripted_server
    srv.port_source = "127.0.0.2"
    srv.files["f"] = b"data"
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    lst.settimeout(5)
    port = lst.getsockname()[1]
    c = RawControl(srv)
    try:
        c.reply()
        assert c.cmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255)).startswith(b"200")
        c.sock.sendall(b"RETR f\r\n")
        assert c.reply().startswith(b"150")
        d, peer = lst.accept()
        assert peer[0] == "127.0.0.2"
        assert d.recv(100) == b"data"
        d.close()
        assert c.reply() == b"226 Transfer complete.\r\n"
    finally:
        c.close()
        lst.close()


def start_stream(srv):
    """A raw client that starts an endless RETR over PASV and reads some of it."""
    srv.files["endless"] = Stream(b"y" * 1024, interval=0.005)
    c = RawControl(srv)
    c.reply()
    pasv = c.cmd("PASV").decode()
    nums = [int(x) for x in re.search(r"\((.*)\)", pasv).group(1).split(",")]
    d = socket.create_connection(("127.0.0.1", nums[4] * 256 + nums[5]), timeout=5)
    c.sock.sendall(b"RETR endless\r\n")
    assert c.reply().startswith(b"150")
    got = b""
    while len(got) < 5000:
        got += d.recv(4096)
    assert set(got) == {ord("y")}
    return c, d


def send_abort(c):
    c.sock.send(b"\xff\xf4\xff", socket.MSG_OOB)
    c.sock.sendall(b"\xf2ABOR\r\n")


def drain(d):
    d.settimeout(5)
    while d.recv(65536):
        pass


@pytest.mark.parametrize("replies", [
    None,
    [b"552 Aborted.\r\n", b"426 Broken.\r\n", b"226 Done.\r\n"],
])
def test_abort_streaming_transfer(scripted_server, replies):
    srv = scripted_server
    if replies:
        srv.abort_replies = replies
    expected = [r.replace(b"\r\n", b"") for r in srv.abort_replies]
    c, d = start_stream(srv)
    try:
        send_abort(c)
        drain(d)             # the server closes the data connection
        assert [c.reply().rstrip() for _ in expected] == expected
        assert c.cmd("NOOP").startswith(b"200")
    finally:
        c.close()
        d.close()


def test_abort_ignored_or_stalled(scripted_server):
    srv = scripted_server
    srv.abort_mode = "ignore"
    c, d = start_stream(srv)
    try:
        send_abort(c)
        srv.wait_command("ABOR")
        d.settimeout(5)
        assert d.recv(4096)           # still streaming
        c.sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            c.line()
    finally:
        c.close()
        d.close()
    srv.abort_mode = "stall"
    c, d = start_stream(srv)
    try:
        send_abort(c)
        srv.wait_command("ABOR", count=2)
        d.settimeout(0.5)
        with pytest.raises(socket.timeout):
            while True:               # what was already buffered, then silence
                assert d.recv(65536)
        c.sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            c.line()
    finally:
        c.close()
        d.close()


def test_stop_is_bounded_and_frees_port():
    srv = ScriptedServer().start()
    c = RawControl(srv)
    c.reply()
    t0 = time.monotonic()
    srv.stop()
    assert time.monotonic() - t0 < 5
    with pytest.raises(EOFError):
        c.reply()
    c.close()
    with pytest.raises(OSError):
        socket.create_connection(srv.address, timeout=2)


# -- real servers ---------------------------------------------------------------------

from lib.servers import PyftpdlibServer, VsftpdServer  # noqa: E402


def raw_retr(ftp, cmd):
    """Bytes of a transfer exactly as they come over the data connection."""
    conn = ftp.transfercmd(cmd)
    data = b""
    with conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    ftp.voidresp()
    return data


REAL_SERVERS = {
    "vsftpd-anon": (lambda: VsftpdServer(), "anonymous", "guest@"),
    "vsftpd-local": (lambda: VsftpdServer(local_user=True), None, None),
    "pyftpdlib-user": (lambda: PyftpdlibServer(), None, None),
    "pyftpdlib-anon": (lambda: PyftpdlibServer(), "anonymous", "guest@"),
}


@pytest.mark.parametrize("kind", sorted(REAL_SERVERS))
def test_real_server_transfers(kind):
    import io
    make, user, password = REAL_SERVERS[kind]
    with make() as srv:
        user = user or srv.user
        password = password or srv.password
        (srv.root / "text.txt").write_bytes(b"one\ntwo\n")
        for passive in (True, False):
            ftp = ftplib.FTP()
            ftp.connect(srv.host, srv.port, timeout=10)
            try:
                assert ftp.login(user, password).startswith("230")
                ftp.set_pasv(passive)
                name = "up-%s.bin" % ("pasv" if passive else "port")
                payload = bytes(range(256)) * 100
                ftp.storbinary("STOR " + name, io.BytesIO(payload))
                assert (srv.root / name).read_bytes() == payload
                assert set(ftp.nlst()) >= {"text.txt", name}
                listing = []
                ftp.retrlines("LIST", listing.append)
                assert any(line.endswith(" text.txt") for line in listing)
                ftp.voidcmd("TYPE I")
                assert raw_retr(ftp, "RETR " + name) == payload
                assert raw_retr(ftp, "RETR text.txt") == b"one\ntwo\n"
                ftp.voidcmd("TYPE A")
                assert raw_retr(ftp, "RETR text.txt") == b"one\r\ntwo\r\n"
            finally:
                ftp.close()
    assert not srv.root.exists()         # the root was in the removed work dir
    with pytest.raises(OSError):
        socket.create_connection((srv.host, srv.port), timeout=2)


@pytest.mark.parametrize("server_class", [VsftpdServer, PyftpdlibServer])
def test_real_server_promiscuous_port(server_class):
    """Without the option a PORT naming another address is refused; with it, accepted."""
    for promiscuous in (False, True):
        with server_class(promiscuous=promiscuous) as srv:
            ftp = ftplib.FTP()
            ftp.connect(srv.host, srv.port, timeout=10)
            try:
                ftp.login("anonymous", "guest@")
                lst = socket.socket()
                lst.bind(("127.0.0.2", 0))
                lst.listen(1)
                port = lst.getsockname()[1]
                try:
                    reply = ftp.sendcmd("PORT 127,0,0,2,%d,%d" % (port >> 8, port & 255))
                    ok = True
                except ftplib.error_perm:
                    ok = False
                finally:
                    lst.close()
                assert ok == promiscuous
            finally:
                ftp.close()


def test_server_to_server_transfer_between_vsftpds():
    with VsftpdServer(promiscuous=True) as a, VsftpdServer(promiscuous=True) as b:
        (a.root / "src.bin").write_bytes(b"z" * 100000)
        fa, fb = ftplib.FTP(), ftplib.FTP()
        fa.connect(a.host, a.port, timeout=10)
        fb.connect(b.host, b.port, timeout=10)
        try:
            fa.login("anonymous", "x@")
            fb.login("anonymous", "x@")
            fa.voidcmd("TYPE I")
            fb.voidcmd("TYPE I")
            addr = re.search(r"\((.*)\)", fb.sendcmd("PASV")).group(1)
            fa.voidcmd("PORT " + addr)
            fb.putcmd("STOR dst.bin")        # B answers only once A has connected
            assert fa.sendcmd("RETR src.bin").startswith("150")
            assert fb.getresp().startswith("150")
            assert fa.voidresp().startswith("226")
            assert fb.voidresp().startswith("226")
            assert (b.root / "dst.bin").read_bytes() == b"z" * 100000
        finally:
            fa.close()
            fb.close()


def test_real_server_stop_ends_session_processes(vsftpd_server):
    srv = vsftpd_server
    ftp = ftplib.FTP()
    ftp.connect(srv.host, srv.port, timeout=10)
    ftp.login("anonymous", "x@")
    from lib.servers import _descendants, _running
    tree = _descendants(srv.proc.pid) + [srv.proc.pid]
    assert len(tree) >= 2            # the session runs in processes of its own
    srv.stop()
    assert [pid for pid in tree if _running(pid)] == []
    with pytest.raises((EOFError, OSError)):
        ftp.voidcmd("NOOP")
    ftp.close()


def test_pyftpdlib_fixture_logins(pyftpdlib_server):
    srv = pyftpdlib_server
    ftp = ftplib.FTP()
    ftp.connect(srv.host, srv.port, timeout=10)
    try:
        with pytest.raises(ftplib.error_perm, match="530"):
            ftp.login(srv.user, "wrong")
        assert ftp.login(srv.user, srv.password).startswith("230")
    finally:
        ftp.close()


def test_background_client_timed_input(tmp_path, tmp_home):
    prog = stand_in(tmp_path, "lines.py", """
        import os, sys
        mode = os.stat(os.path.join(os.environ["HOME"], ".netrc")).st_mode & 0o777
        print("netrc=%o" % mode, flush=True)
        for line in sys.stdin:
            print("got " + line.strip(), flush=True)
            sys.stderr.write("e:" + line)
            sys.stderr.flush()
        print("eof")
    """)
    harness.write_netrc(tmp_home, "machine h login u password p\n")
    with harness.BackgroundClient(program=prog, env={"HOME": tmp_home}) as c:
        c.wait_output("netrc=600", stream="out")
        c.send("one\n")
        c.wait_output("got one")
        c.wait_output("e:one", stream="err")
        assert "two" not in c.out
        with pytest.raises(pytest.fail.Exception, match="no 'never'"):
            c.wait_output("never", timeout=0.3)
        res = c.finish("two\n", timeout=10)
    assert res.returncode == 0
    assert res.out == "netrc=600\ngot one\ngot two\neof\n"
    assert res.err == "e:one\ne:two\n"
