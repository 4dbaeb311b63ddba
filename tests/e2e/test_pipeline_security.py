# labels: kerberos
"""The send-ahead mode of mget at the protected levels, against the RFC 2228 test server:
commands sent ahead go out sealed like every other, and the files arrive byte for byte."""

import os

import pytest

from lib.harness import run_client
from lib.krb_fixtures import gss_ftp_server_factory, krb5_realm  # noqa: F401

NAMES = ["p%d.bin" % i for i in range(6)]


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("level", ["clear", "safe", "private"])
def test_mget_sent_ahead_at_each_level(krb5_realm, gss_ftp_server_factory, tmp_path, level,
                                       passive):
    server = gss_ftp_server_factory()
    data = {n: os.urandom(50 + 3000 * i) for i, n in enumerate(NAMES)}
    data["big.bin"] = os.urandom(2500000)        # several protected blocks
    for name, body in data.items():
        with open(os.path.join(server.root, name), "wb") as f:
            f.write(body)
    # At private the commands are sealed with ENC too.
    lines = ["tester", "binary", "pipeline"] + (["passive"] if passive else [])
    if level != "clear":
        lines.append(level)
    if level == "private":
        lines.append("cprotect private")
    lines += ["debug", "mget *.bin", "pwd", "quit"]
    env = dict(krb5_realm.client_env())
    r = run_client(["-v", "-i", "localhost", str(server.port)], input="\n".join(lines) + "\n",
                   env=env, timeout=180, cwd=tmp_path)
    assert r.returncode == 0, r
    got = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert got == data, r
    # The next file's set-up went out before the current file's 226 was read.
    setup = "---> " + ("PASV" if passive else "PORT")
    first_retr = r.out.index("---> RETR ")
    assert r.out.index(setup, first_retr) < r.out.index("226 ", first_retr), r
    # Every command of the run came sealed, those sent ahead included.
    want = "ENC" if level == "private" else "MIC"
    run = [c for c in server.commands() if c[1].split(" ")[0] in ("PASV", "PORT", "RETR", "NLST")]
    assert len(run) == 2 * (len(data) + 1), run        # a set-up and a RETR each, and the NLST
    assert all(how == want for how, _ in run), run
    retrs = [t for t in server.transfers() if t["verb"] == "RETR"]
    letter = {"clear": "C", "safe": "S", "private": "P"}[level]
    assert len(retrs) == len(data) and all(t["status"] == "ok" and t["level"] == letter
                                           for t in retrs), retrs
