# labels: real
"""Multiple-file commands and server-to-server transfers against real vsftpd servers."""

import os

import pytest

from lib.harness import run_client
from lib.servers import VsftpdServer

# No authentication attempt, no automatic login, no per-file questions.
OPTIONS = ["-u", "-n", "-i"]


def session(srv, *lines, cwd=None, proxy=None):
    """Log in to `srv` (and to `proxy` as the second connection), binary type, run `lines`."""
    text = ["open 127.0.0.1 %d" % srv.port, "user %s %s" % (srv.user, srv.password), "binary"]
    if proxy is not None:
        text += ["proxy open 127.0.0.1 %d" % proxy.port,
                 "proxy user %s %s" % (proxy.user, proxy.password), "proxy binary"]
    res = run_client(OPTIONS, input="".join(l + "\n" for l in text + list(lines)), cwd=cwd,
                     timeout=60)
    assert res.returncode == 0, res
    return res


def payload(seed, size):
    """Bytes that every line-end conversion would change."""
    return bytes((seed * 7 + i * 13) % 256 for i in range(size)) + b"\r\n\n\r"


def test_mget_with_a_wildcard_fetches_only_the_matches(vsftpd_server, tmp_path):
    files = {"a.dat": payload(1, 5000), "b.dat": payload(2, 70000), "c.txt": b"other\n"}
    for name, data in files.items():
        (vsftpd_server.root / name).write_bytes(data)
    res = session(vsftpd_server, "mget *.dat", cwd=tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.dat", "b.dat"], res
    for name in ("a.dat", "b.dat"):
        assert (tmp_path / name).read_bytes() == files[name], name


def test_mget_of_several_patterns_and_a_subdirectory(vsftpd_server, tmp_path):
    (vsftpd_server.root / "sub").mkdir()
    (vsftpd_server.root / "sub" / "x.bin").write_bytes(payload(3, 100))
    (vsftpd_server.root / "y.bin").write_bytes(payload(4, 100))
    (tmp_path / "sub").mkdir()
    res = session(vsftpd_server, "mget sub/*.bin y*", cwd=tmp_path)
    assert (tmp_path / "sub" / "x.bin").read_bytes() == payload(3, 100), res
    assert (tmp_path / "y.bin").read_bytes() == payload(4, 100), res


def test_mput_with_a_wildcard_stores_only_the_matches(vsftpd_server, tmp_path):
    files = {"one.up": payload(5, 3000), "two.up": payload(6, 40000), "skip.no": b"no"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    res = session(vsftpd_server, "mput *.up", cwd=tmp_path)
    assert sorted(p.name for p in vsftpd_server.root.iterdir()) == ["one.up", "two.up"], res
    for name in ("one.up", "two.up"):
        assert (vsftpd_server.root / name).read_bytes() == files[name], name


def test_mput_with_sunique_keeps_the_existing_file(vsftpd_server, tmp_path):
    (vsftpd_server.root / "f.up").write_bytes(b"old")
    (tmp_path / "f.up").write_bytes(b"new")
    res = session(vsftpd_server, "sunique", "mput f.up", cwd=tmp_path)
    assert (vsftpd_server.root / "f.up").read_bytes() == b"old", res
    others = [p for p in vsftpd_server.root.iterdir() if p.name != "f.up"]
    assert len(others) == 1 and others[0].read_bytes() == b"new", res


def test_mdelete_with_a_wildcard_deletes_only_the_matches(vsftpd_server):
    for name in ("a.tmp", "b.tmp", "keep.txt"):
        (vsftpd_server.root / name).write_bytes(b"x")
    res = session(vsftpd_server, "mdelete *.tmp")
    assert sorted(p.name for p in vsftpd_server.root.iterdir()) == ["keep.txt"], res


def test_mls_collects_several_listings_in_one_file(vsftpd_server, tmp_path):
    for d, names in (("d1", ["p", "q"]), ("d2", ["r"])):
        (vsftpd_server.root / d).mkdir()
        for n in names:
            (vsftpd_server.root / d / n).write_bytes(b"x")
    res = session(vsftpd_server, "mls d1 d2 out", cwd=tmp_path)
    lines = sorted((tmp_path / "out").read_text().split())
    assert lines == ["d1/p", "d1/q", "d2/r"], res


@pytest.fixture
def two_servers():
    with VsftpdServer(promiscuous=True) as first, VsftpdServer(promiscuous=True) as second:
        yield first, second


def test_proxy_get_moves_a_file_from_the_primary_to_the_second(two_servers):
    first, second = two_servers
    data = payload(7, 300000)
    (first.root / "src.bin").write_bytes(data)
    res = session(first, "proxy get src.bin dst.bin", proxy=second)
    assert "local: dst.bin remote: src.bin\n" in res.out, res
    assert (second.root / "dst.bin").read_bytes() == data, res
    assert not (first.root / "dst.bin").exists()


def test_proxy_put_moves_a_file_from_the_second_to_the_primary(two_servers):
    first, second = two_servers
    data = payload(8, 200000)
    (second.root / "there.bin").write_bytes(data)
    res = session(first, "proxy put there.bin here.bin", proxy=second)
    assert "local: there.bin remote: here.bin\n" in res.out, res
    assert (first.root / "here.bin").read_bytes() == data, res


def test_proxy_mget_takes_the_names_from_the_primary(two_servers):
    first, second = two_servers
    files = {"m1.bin": payload(9, 1000), "m2.bin": payload(10, 2000)}
    for name, data in files.items():
        (first.root / name).write_bytes(data)
    (second.root / "decoy.bin").write_bytes(b"not listed")
    res = session(first, "proxy mget *.bin", proxy=second)
    for name, data in files.items():
        assert (second.root / name).read_bytes() == data, res
