# labels: real
"""The send-ahead mode against every real server, passive and active: mget (sent ahead) and
mput (never sent ahead) move every file byte for byte as in lock-step, with the same
commands on the wire."""

import os

import pytest

from lib.harness import run_client
from lib.servers import ProftpdServer, PureftpdServer, PyftpdlibServer, VsftpdServer

OPTIONS = ["-u", "-n", "-i", "-v", "-d"]
SERVERS = [VsftpdServer, ProftpdServer, PyftpdlibServer, PureftpdServer]


def files():
    """Small files (the case the mode is for), one empty, one larger than a buffer."""
    out = {"f%02d.bin" % i: os.urandom(100 + 397 * i) + b"\r\n\n\r\x00\xff" for i in range(12)}
    out["empty.bin"] = b""
    out["large.bin"] = os.urandom(300000)
    return out


def run(srv, lines, cwd):
    text = ["open 127.0.0.1 %d" % srv.port, "user %s %s" % (srv.user, srv.password), "binary"]
    res = run_client(OPTIONS, input="".join(l + "\n" for l in text + lines + ["pwd"]),
                     cwd=cwd, timeout=120)
    assert res.returncode == 0, res
    return res


def sent_verbs(res):
    return [l[5:].split(" ")[0] for l in res.out.splitlines() if l.startswith("---> ")]


def replies(res):
    return [l[:3] for l in res.out.splitlines() if len(l) > 3 and l[:3].isdigit() and l[3] == " "]


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("cls", SERVERS, ids=lambda c: c.__name__.replace("Server", "").lower())
def test_mget_and_mput_in_both_modes_match_lockstep(cls, passive, tmp_path):
    data = files()
    outcomes = {}
    with cls() as srv:
        for name, body in data.items():
            (srv.root / name).write_bytes(body)
        for pipeline in (False, True):
            down = tmp_path / ("down-%d" % pipeline)
            down.mkdir()
            up = tmp_path / ("up-%d" % pipeline)
            up.mkdir()
            for name, body in data.items():
                (up / (name + ".up%d" % pipeline)).write_bytes(body[::-1])
            mode = (["pipeline"] if pipeline else []) + (["passive"] if passive else [])
            # pyftpdlib lists no wildcards, and pure-ftpd here answers a wildcard NLST with
            # "Can't check for file existence": there the names are given (globbing off).
            if cls in (PyftpdlibServer, PureftpdServer):
                get = ["glob", "mget " + " ".join(sorted(data)), "glob"]
            else:
                get = ["mget *.bin"]
            res = run(srv, mode + get, down)
            got = {p.name: p.read_bytes() for p in down.iterdir()}
            assert got == data, (srv.name, pipeline, res)
            res_up = run(srv, mode + ["mput *.up%d" % pipeline], up)
            for name, body in data.items():
                stored = srv.root / (name + ".up%d" % pipeline)
                assert stored.read_bytes() == body[::-1], (srv.name, pipeline, name, res_up)
            for r in (res, res_up):
                assert r.err == "", (srv.name, r)
                # The last reply read is the PWD's: none was left behind or taken for another.
                assert replies(r)[-2:] == ["257", "221"], r
            outcomes[pipeline] = (sent_verbs(res), sent_verbs(res_up))
    # The same commands in the same order whether sent ahead or not. pyftpdlib, in active
    # mode, may answer the RETR sent behind a PORT before the PORT itself: that transfer goes
    # on as asked and the rest of the command in lock-step, with the same commands.
    on, off = outcomes[True], outcomes[False]
    assert on == off, outcomes
