# labels: real
"""Transfers against real servers (vsftpd, pyftpdlib, proftpd), passive and active, binary and ascii:
get, put, append, reget, restart, newer, runique, sunique, with the bytes compared by
checksum; an interrupted get resumed with reget; a sparse file over 4 GiB."""

import hashlib
import os
import re
import signal
import time

import pytest

from lib.harness import BackgroundClient, PtySession, run_client, wait_for
from lib.servers import ProftpdServer, PyftpdlibServer, VsftpdServer

OPTIONS = ["-u", "-n"]


SERVERS = {"vsftpd": VsftpdServer, "pyftpdlib": PyftpdlibServer, "proftpd": ProftpdServer}


@pytest.fixture(params=sorted(SERVERS))
def server(request):
    with SERVERS[request.param]() as srv:
        yield srv


def login_lines(srv, passive):
    return ["open %s %d" % (srv.host, srv.port), "user %s %s" % (srv.user, srv.password)] + \
        (["passive"] if passive else [])


def run(srv, *lines, cwd, passive=False, timeout=60):
    text = "\n".join(login_lines(srv, passive) + list(lines)) + "\n"
    return run_client(OPTIONS, input=text, cwd=cwd, timeout=timeout)


def digest(path):
    if not os.path.exists(path):
        return "missing"
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_binary_get_put_append(server, tmp_path, passive):
    data = os.urandom(5 * 1024 * 1024 + 77)
    (server.root / "blob").write_bytes(data)
    (tmp_path / "tail").write_bytes(b"tail end")
    res = run(server, "binary", "verbose", "get blob", "put blob copy", "append tail copy",
              cwd=tmp_path, passive=passive)
    assert digest(tmp_path / "blob") == digest(server.root / "blob"), res
    assert (server.root / "copy").read_bytes() == data + b"tail end", res
    assert "%d bytes received in" % len(data) in res.out
    assert "%d bytes sent in" % len(data) in res.out


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_ascii_get_and_put(server, tmp_path, passive):
    text = b"".join(b"line %d of the text\n" % i for i in range(20000))
    (server.root / "text").write_bytes(text)
    (tmp_path / "mine").write_bytes(text)
    res = run(server, "ascii", "verbose", "get text", "put mine theirs", cwd=tmp_path, passive=passive)
    # The server sends CR LF and stores LF; the client converts both ways.
    assert (tmp_path / "text").read_bytes() == text, res
    assert (server.root / "theirs").read_bytes() == text, res
    assert "WARNING" not in res.out
    assert "%d bytes received in" % (len(text) + 20000) in res.out
    assert "%d bytes sent in" % (len(text) + 20000) in res.out


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_reget_and_restart(server, tmp_path, passive):
    data = os.urandom(2 * 1024 * 1024)
    (server.root / "r").write_bytes(data)
    (tmp_path / "r").write_bytes(data[:700000])
    (tmp_path / "s").write_bytes(data[:12345])
    (tmp_path / "up").write_bytes(data)
    (server.root / "up").write_bytes(data[:1000])
    (server.root / "up").chmod(0o666)         # the server's account must write it
    res = run(server, "binary", "reget r", "restart 12345", "get r s", "restart 1000", "put up",
              cwd=tmp_path, passive=passive)
    assert digest(tmp_path / "r") == digest(server.root / "r"), res
    assert digest(tmp_path / "s") == digest(server.root / "r"), res
    assert digest(server.root / "up") == digest(tmp_path / "up"), res


def test_newer_runique_sunique(server, tmp_path):
    (server.root / "n").write_bytes(b"remote copy")
    (server.root / "o").write_bytes(b"remote copy")
    remote_mtime = int((server.root / "n").stat().st_mtime)
    for name, delta in (("n", -3600), ("o", 3600)):
        (tmp_path / name).write_bytes(b"local copy")
        os.utime(tmp_path / name, (remote_mtime + delta, remote_mtime + delta))
    (tmp_path / "u").write_bytes(b"unique")
    res = run(server, "binary", "newer n", "newer o", "runique", "get n", "sunique", "put u", "put u",
              cwd=tmp_path)
    assert (tmp_path / "n").read_bytes() == b"remote copy", res
    assert (tmp_path / "o").read_bytes() == b"local copy", res
    assert 'Local file "o" is newer than remote file "o"\n' in res.out, res
    assert (tmp_path / "n.1").read_bytes() == b"remote copy", res
    stored = [p for p in server.root.iterdir() if p.read_bytes() == b"unique"]
    assert len(stored) == 2, (res, list(server.root.iterdir()))


def test_interrupted_get_resumed_with_reget(tmp_path):
    data = os.urandom(6 * 1024 * 1024)
    # A slow server, so that the interrupt lands in the middle of the file.
    with VsftpdServer(extra={"local_max_rate": 2000000, "anon_max_rate": 2000000}) as srv:
        (srv.root / "slow").write_bytes(data)
        with BackgroundClient(OPTIONS, cwd=tmp_path) as client:
            client.send("\n".join(login_lines(srv, True) + ["binary", "verbose", "get slow"]) + "\n")
            local = tmp_path / "slow"
            assert wait_for(lambda: local.exists() and local.stat().st_size > 1024 * 1024, timeout=20), client.out
            client.proc.send_signal(signal.SIGINT)
            client.wait_output("waiting for remote to finish abort\n")
            client.wait_output("bytes received in")
            partial = local.stat().st_size
            client.send("reget slow\n")
            res = client.finish(timeout=60)
        assert 0 < partial < len(data), res
        assert digest(local) == digest(srv.root / "slow"), res
        assert re.search(r"%d bytes received in" % (len(data) - partial), res.out), res


@pytest.mark.parametrize("passive, interrupts", [(True, 1), (False, 1), (True, 2)],
                         ids=["passive", "active", "passive-twice"])
def test_interrupted_slow_get_is_back_at_the_prompt_at_once(tmp_path, passive, interrupts):
    # vsftpd reads ABOR only once its send is over: the whole file would take 40 seconds.
    with VsftpdServer(extra={"local_max_rate": 2000000, "anon_max_rate": 2000000}) as srv:
        with open(srv.root / "big", "wb") as f:
            f.truncate(80 * 1000 * 1000)
        with PtySession(OPTIONS, cwd=tmp_path) as s:
            s.expect("ftp> ")
            for line in login_lines(srv, passive) + ["binary"]:
                s.sendline(line)
                s.expect("ftp> ")
            s.sendline("get big")
            local = tmp_path / "big"
            assert wait_for(lambda: local.exists() and local.stat().st_size > 1000000, timeout=20), \
                s.transcript
            s.send_intr()
            at = time.monotonic()
            s.expect("waiting for remote to finish abort\n")
            if interrupts == 2:
                time.sleep(0.5)
                s.send_intr()
                s.expect("ftp: interrupted again; closing the connection to the server.\n")
            s.expect("ftp> ", timeout=60)
            waited = time.monotonic() - at
            s.sendline("pwd")
            s.expect('257 "/"' if interrupts == 1 else "Not connected.")
            s.expect("ftp> ")
            s.sendline("quit")
            s.wait_exit()
    # About 2 seconds of grace, then the server's answer to the closed data connection;
    # the bound leaves room for a busy machine.
    assert waited < 5, (waited, s.transcript)
    if interrupts == 1:
        assert re.search(r"\n426 .*\n225 .*\n", s.transcript), s.transcript


def test_sparse_file_over_4_gib_to_dev_null(tmp_path):
    size = 4 * 1024 ** 3 + 12345
    with VsftpdServer() as srv:
        with open(srv.root / "sparse", "wb") as f:
            f.truncate(size)
        res = run(srv, "binary", "verbose", "get sparse /dev/null", cwd=tmp_path, passive=True,
                  timeout=240)
    assert "%d bytes received in" % size in res.out, res
