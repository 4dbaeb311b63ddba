# labels: real
"""The client over IPv6 against real servers on ::1: get, put, ls and mget in passive and
active mode with the bytes compared, the data commands seen in the debug trace (EPSV and
EPRT on IPv6, never PASV or PORT), a literal address with and without brackets, and a
server-to-server transfer between two IPv6 servers."""

import os
import re

import pytest

from lib.harness import run_client
from lib.servers import (ProftpdServer, PureftpdServer, PyftpdlibServer, VsftpdServer,
                         skip_without_ipv6)

pytestmark = skip_without_ipv6()

# No authentication attempt, no automatic login, no per-file questions; the debug trace
# shows every command sent.
OPTIONS = ["-u", "-n", "-i", "-d", "-v"]

SERVERS = {"vsftpd": VsftpdServer, "proftpd": ProftpdServer, "pure-ftpd": PureftpdServer,
           "pyftpdlib": PyftpdlibServer}


@pytest.fixture(params=sorted(SERVERS))
def server6(request):
    with SERVERS[request.param](host="::1") as srv:
        yield srv


def payload(seed, size):
    """Bytes that a text-mode or truncating transfer would change."""
    return bytes((seed * 7 + i * 13) % 256 for i in range(size)) + b"\r\n\n\r\x00\xff"


def sent_commands(out):
    return re.findall(r"---> (\S+)", out)


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_get_put_ls_mget_over_ipv6(server6, tmp_path, passive):
    srv = server6
    files = {"one.bin": payload(1, 300000), "two.bin": payload(2, 70000)}
    for name, data in files.items():
        (srv.root / name).write_bytes(data)
    up = payload(3, 200000)
    (tmp_path / "local.up").write_bytes(up)
    mget_dir = tmp_path / "m"
    mget_dir.mkdir()
    host = "[::1]" if passive else "::1"      # both spellings of the literal
    # pure-ftpd answers 550 to NLST of a file name (over IPv4 as well), so mget cannot ask
    # it which files there are; the other three servers take the mget.
    mget = srv.name != "pure-ftpd"
    lines = ["open %s %d" % (host, srv.port), "user %s %s" % (srv.user, srv.password),
             "binary"] + (["passive"] if passive else []) + [
             "get one.bin got.bin", "put local.up stored.up", "ls . listing"] + (
             ["lcd m", "mget one.bin two.bin"] if mget else []) + ["quit"]
    res = run_client(OPTIONS, input="".join(l + "\n" for l in lines), cwd=tmp_path,
                     timeout=90)
    assert res.returncode == 0, res
    assert "Connected to ::1.\n" in res.out, res
    assert (tmp_path / "got.bin").read_bytes() == files["one.bin"], res
    assert (srv.root / "stored.up").read_bytes() == up, res
    listing = (tmp_path / "listing").read_text()
    assert "one.bin" in listing and "two.bin" in listing, res
    for name, data in files.items() if mget else ():
        assert (mget_dir / name).exists() and (mget_dir / name).read_bytes() == data, (name, res)
    verbs = sent_commands(res.out)
    want = "EPSV" if passive else "EPRT"
    # get, put, ls, the mget's two listings and its two files.
    assert verbs.count(want) == (7 if mget else 3), (verbs, res)
    assert not {"PASV", "PORT", "EPSV" if not passive else "EPRT"} & set(verbs), verbs
    if not passive:
        for arg in re.findall(r"---> EPRT (\S+)", res.out):
            m = re.match(r"\|2\|::1\|(\d+)\|$", arg)
            assert m and 0 < int(m.group(1)) < 65536, arg


def test_third_party_transfer_between_two_ipv6_servers(tmp_path):
    data = payload(4, 250000)
    with VsftpdServer(host="::1", promiscuous=True) as first, \
            VsftpdServer(host="::1", promiscuous=True) as second:
        (first.root / "src.bin").write_bytes(data)
        (second.root / "there.bin").write_bytes(data[::-1])
        lines = ["open ::1 %d" % first.port, "user %s %s" % (first.user, first.password),
                 "binary", "proxy open ::1 %d" % second.port,
                 "proxy user %s %s" % (second.user, second.password), "proxy binary",
                 "proxy get src.bin dst.bin", "proxy put there.bin here.bin", "quit"]
        res = run_client(OPTIONS, input="".join(l + "\n" for l in lines), cwd=tmp_path,
                         timeout=60)
        assert res.returncode == 0, res
        assert (second.root / "dst.bin").read_bytes() == data, res
        assert (first.root / "here.bin").read_bytes() == data[::-1], res
        # EPSV goes to the second server, EPRT with the second server's address and the
        # port it announced to the primary.
        epsv_ports = re.findall(r"\(\|\|\|(\d+)\|\)", res.out)
        eprt = re.findall(r"---> EPRT (\S+)", res.out)
        assert len(epsv_ports) == 2 and eprt == ["|2|::1|%s|" % p for p in epsv_ports], res
        assert not {"PASV", "PORT"} & set(sent_commands(res.out)), res
