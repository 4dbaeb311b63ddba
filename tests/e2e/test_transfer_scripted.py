# labels: scripted
"""Transfers against the scripted server: the exact commands sent (TYPE, PASV/PORT, REST,
RETR/STOR/APPE/STOU), the bytes written, the fall-backs of the data connection set-up,
hostile PASV replies and foreign data connections, the abort sequence as the server sees
it, and the single-file commands' name and restart rules."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from lib.harness import BackgroundClient, client_env, ftp_bin, run_client, wait_for
from lib.scripted_server import Stream

# No authentication attempt and no automatic login: every script logs in with "user u p".
OPTIONS = ["-u", "-n"]
PORT_RE = re.compile(r"PORT 127,0,0,1,\d+,\d+$")


def run_script(srv, *lines, cwd=None, options=(), timeout=30):
    text = "open 127.0.0.1 %d\nuser u p\n" % srv.port + "".join(l + "\n" for l in lines)
    return run_client(OPTIONS + list(options), input=text, cwd=cwd, timeout=timeout)


def run_on_default_port(srv, *lines, cwd):
    """run_script for a transfer on the control connection's own port. Another connection of
    the machine may hold that local port (to another peer) without address reuse; then the
    bind fails through no fault of the client's, and the run is tried again."""
    for attempt in range(3):
        srv.commands.clear()
        res = run_script(srv, *lines, cwd=cwd)
        if "ftp: bind: Address already in use" not in res.err:
            break
    return res


def sent(srv):
    """The command lines after the login, PORT addresses as "PORT", without the QUIT."""
    lines = srv.lines
    rest = lines[lines.index("PASS p") + 1:]
    if rest and rest[-1] == "QUIT":
        rest = rest[:-1]
    return ["PORT" if PORT_RE.match(l) else l for l in rest]


def start_session(srv, tmp_path, *lines):
    """A client in the background, logged in, verbose, with `lines` sent."""
    client = BackgroundClient(OPTIONS, cwd=tmp_path)
    client.send("open 127.0.0.1 %d\nuser u p\nverbose\n" % srv.port + "".join(l + "\n" for l in lines))
    return client


# -- command sequences ---------------------------------------------------------------

@pytest.mark.parametrize("lines,expect", [
    (["get f"], ["TYPE I", "PORT", "RETR f"]),
    (["get f", "get f g"], ["TYPE I", "PORT", "RETR f", "PORT", "RETR f"]),
    (["passive", "get f"], ["TYPE I", "PASV", "RETR f"]),
    (["ascii", "get f"], ["TYPE A", "PORT", "RETR f"]),
    (["tenex", "get f"], ["TYPE L 8", "PORT", "RETR f"]),
    (["type image", "recv f"], ["TYPE I", "PORT", "RETR f"]),
    (["put f"], ["TYPE I", "PORT", "STOR f"]),
    (["send f g"], ["TYPE I", "PORT", "STOR g"]),
    (["sunique", "put f"], ["TYPE I", "PORT", "STOU f"]),
    (["append f"], ["TYPE I", "PORT", "APPE f"]),
    (["sunique", "append f"], ["TYPE I", "PORT", "APPE f"]),
    (["sendport", "get f"], ["TYPE I", "RETR f"]),
    (["type Binary", "mode stream", "form x", "struct file", "get f"], ["TYPE I", "PORT", "RETR f"]),
])
def test_command_sequences(scripted_server, tmp_path, lines, expect):
    scripted_server.files["f"] = b"content"
    (tmp_path / "f").write_bytes(b"local")
    if expect[1:2] == ["RETR f"]:
        # Without PORT the server connects to the control connection's own port.
        scripted_server.replies["RETR"] = connect_to_default_port(b"content")
        res = run_on_default_port(scripted_server, *lines, cwd=tmp_path)
    else:
        res = run_script(scripted_server, *lines, cwd=tmp_path)
    # "type Binary" is an unknown mode: that command failed.
    assert res.returncode == (1 if "type Binary" in lines else 0), res
    assert sent(scripted_server) == expect, res


def connect_to_default_port(data):
    """A RETR that connects to the client's control address (the default data port)."""
    def retr(ctx, cmd):
        try:
            s = socket.create_connection(ctx.peer, timeout=10)
        except ConnectionRefusedError:
            # Nobody listens there (the client could not bind it, see run_on_default_port,
            # or it listens on a PORT address instead): answer as a server does.
            return b"425 Can't open data connection.\r\n"
        ctx.send(b"150 Opening.\r\n")
        with s:
            s.sendall(data)
        return b"226 Done.\r\n"
    return retr


def test_parameter_messages(scripted_server):
    res = run_script(scripted_server, "type", "type Binary", "type a b", "mode stream",
                     "form x", "struct", "image", "type")
    assert res.returncode == 1, res
    assert res.out == ("Using binary mode to transfer files.\n"
                       "Binary: unknown mode\n"
                       "usage: type [ ascii | binary | image | ebcdic | tenex ]\n"
                       "We only support stream mode, sorry.\n"
                       "We only support non-print format, sorry.\n"
                       "We only support file structure, sorry.\n"
                       "Using binary mode to transfer files.\n"), res
    assert sent(scripted_server) == ["TYPE I"]


# -- the bytes -------------------------------------------------------------------------

WIRE = b"a\r\nb\r\x00c\nd\r\n\r\re\r"


@pytest.mark.parametrize("lines,local", [
    (["ascii", "get t"], b"a\nb\rc\nd\n\r\re\r"),
    (["ascii", "cr", "get t"], b"a\r\nb\rc\nd\r\n\r\re\r"),
    (["binary", "get t"], WIRE),
])
def test_get_writes_the_converted_bytes(scripted_server, tmp_path, lines, local):
    scripted_server.files["t"] = WIRE
    res = run_script(scripted_server, *lines, cwd=tmp_path)
    assert (tmp_path / "t").read_bytes() == local, res
    warning = ("WARNING! 1 bare linefeeds received in ASCII mode\n"
               "File may not have transferred correctly.\n")
    assert (warning in res.out) == ("ascii" in lines), res


def test_ascii_put_sends_cr_lf_and_counts_the_wire_bytes(scripted_server, tmp_path):
    (tmp_path / "two").write_bytes(b"ab\nc\n")
    res = run_script(scripted_server, "verbose", "ascii", "put two", cwd=tmp_path)
    assert scripted_server.files["two"] == b"ab\r\nc\r\n", res
    assert re.search(r"^7 bytes sent in \S+ seconds \(\S+ Kbytes/s\)$", res.out, re.M), res


def test_large_binary_round_trip_with_hash_marks(scripted_server, tmp_path):
    data = os.urandom(3 * 1024 * 1024 + 5)
    scripted_server.files["big"] = data
    res = run_script(scripted_server, "verbose", "hash", "get big", "put big back", cwd=tmp_path)
    assert (tmp_path / "big").read_bytes() == data, res
    assert scripted_server.files["back"] == data
    marks = (len(data)) // 1024
    assert res.out.count("#" * marks + "\n") == 2, res
    assert "#" * (marks + 1) not in res.out
    assert "%d bytes received in" % len(data) in res.out
    assert "%d bytes sent in" % len(data) in res.out


def test_hash_marks_of_empty_and_small_transfers(scripted_server, tmp_path):
    scripted_server.files["empty"] = b""
    scripted_server.files["small"] = b"x" * 10
    res = run_script(scripted_server, "hash", "get empty", "get small", "ascii", "get empty e2",
                     cwd=tmp_path)
    # Binary: nothing for 0 bytes, one mark for 1..1023; ascii: a mark and a line end for 0.
    assert res.out.endswith("#\n#\n"), res
    assert res.out.count("#") == 2, res


def test_ebcdic_opens_the_file_and_reads_nothing(scripted_server, tmp_path):
    scripted_server.files["f"] = b"data"
    (tmp_path / "f").write_bytes(b"old contents")
    res = run_script(scripted_server, "type ebcdic", "get f", "pwd", cwd=tmp_path, timeout=20)
    assert (tmp_path / "f").read_bytes() == b"", res
    assert sent(scripted_server) == ["TYPE E", "PORT", "RETR f", "PWD"]


# -- restart ---------------------------------------------------------------------------

def test_restart_and_reget_position_the_local_file(scripted_server, tmp_path):
    data = bytes(range(256)) * 40
    scripted_server.files["f"] = data
    (tmp_path / "f").write_bytes(data[:1000])
    (tmp_path / "g").write_bytes(data[:3000])
    res = run_script(scripted_server, "restart 1000", "get f", "reget f g", "get f h", cwd=tmp_path)
    assert (tmp_path / "f").read_bytes() == data, res
    assert (tmp_path / "g").read_bytes() == data
    assert (tmp_path / "h").read_bytes() == data
    assert sent(scripted_server) == ["TYPE I", "PORT", "REST 1000", "RETR f", "PORT", "REST 3000",
                                     "RETR f", "PORT", "RETR f"]


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB file system of its own (tmpfs, needs root), unmounted afterwards; a function
    that remounts it with another size is given with it."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs could be mounted")
    try:
        yield disk, lambda size: subprocess.run(
            ["mount", "-o", "remount,size=%s" % size, str(disk)], check=True)
    finally:
        subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize("mode", ["binary", "ascii"])
def test_full_disk_names_the_file_and_keeps_the_part_for_reget(scripted_server, small_disk,
                                                                tmp_path, mode):
    disk, resize = small_disk
    data = bytes(b"abcdefghijklmnopqrstuvwxyz"[i % 26] for i in range(300000))
    scripted_server.files["f"] = data
    res = run_script(scripted_server, mode, "get f disk/f", "pwd", cwd=tmp_path)
    assert "local: disk/f: No space left on device\n" in res.err, res
    assert "short write" not in res.err, res
    assert '257 "/"' in res.out, res
    assert res.returncode == 1, res
    # What was written stays, a true beginning of the file, for reget to go on from.
    part = (disk / "f").read_bytes()
    assert 0 < len(part) < len(data) and part == data[:len(part)], len(part)
    resize("1m")
    scripted_server.commands.clear()
    res = run_script(scripted_server, mode, "reget f disk/f", cwd=tmp_path)
    assert "REST %d" % len(part) in scripted_server.lines, res
    assert (disk / "f").read_bytes() == data, res
    assert res.returncode == 0, res


def test_ascii_restart_counts_a_line_end_as_two_bytes(scripted_server, tmp_path):
    scripted_server.files["t"] = b"ab\r\nc\r\nde\r\n"
    (tmp_path / "t").write_bytes(b"ab\nc\n")
    res = run_script(scripted_server, "ascii", "reget t", cwd=tmp_path)
    assert "REST 7" in sent(scripted_server), res
    assert (tmp_path / "t").read_bytes() == b"ab\nc\nde\n"


def test_ascii_restart_of_a_put_starts_at_the_wire_offset(scripted_server, tmp_path):
    (tmp_path / "t").write_bytes(b"ab\nc\nde\n")
    res = run_script(scripted_server, "ascii", "restart 7", "put t", cwd=tmp_path)
    assert [(u.rest, u.data) for u in scripted_server.uploads] == [(7, b"de\r\n")], res


def test_restart_messages_and_missing_local_file(scripted_server, tmp_path):
    res = run_script(scripted_server, "restart", "restart 1 2", "restart abc", "reget nothere",
                     cwd=tmp_path)
    assert res.out == ("restart: offset not specified\n" * 2 +
                       "restarting at 0. execute get, put or append to initiate transfer\n"), res
    assert res.err == "local: nothere: No such file or directory\n", res
    assert sent(scripted_server) == []


def test_restart_of_a_put_and_of_a_unique_store(scripted_server, tmp_path):
    data = b"0123456789" * 100
    (tmp_path / "f").write_bytes(data)
    res = run_script(scripted_server, "restart 600", "put f", "put f again",
                     "sunique", "restart 5", "put f u", "sunique", "put f v", cwd=tmp_path)
    ups = scripted_server.uploads
    assert [(u.verb, u.name, u.data, u.rest) for u in ups] == [
        ("STOR", "f", data[600:], 600), ("STOR", "again", data, None),
        ("STOU", "u.1", data, None), ("STOR", "v", data[5:], 5)], res


def test_newer_compares_modification_times_in_utc(scripted_server, tmp_path):
    scripted_server.files["f"] = b"remote"
    scripted_server.files["g"] = b"remote"
    scripted_server.replies["MDTM"] = lambda ctx, cmd: (
        b"550 No such file.\r\n" if cmd.arg == "h" else b"213 20200101120000\r\n")
    stamp = 1577880000          # 2020-01-01 12:00:00 UTC
    for name, mtime in (("f", stamp + 1), ("g", stamp), ("h", stamp)):
        (tmp_path / name).write_bytes(b"local")
        os.utime(tmp_path / name, (mtime, mtime))
    res = run_script(scripted_server, "newer f", "newer g", "newer h", "newer n", cwd=tmp_path)
    assert 'Local file "f" is newer than remote file "f"\n' in res.out, res
    assert "550 No such file." in res.out
    assert (tmp_path / "f").read_bytes() == b"local"
    assert (tmp_path / "g").read_bytes() == b"remote"
    assert (tmp_path / "h").read_bytes() == b"local"
    assert [l for l in sent(scripted_server) if not l.startswith(("PORT", "TYPE"))] == [
        "MDTM f", "MDTM g", "RETR g", "MDTM h", "RETR n"]


# -- local names -----------------------------------------------------------------------

def test_runique_and_the_names_shown(scripted_server, tmp_path):
    scripted_server.files["x"] = b"new"
    (tmp_path / "x").write_bytes(b"old")
    (tmp_path / "x.1").write_bytes(b"older")
    res = run_script(scripted_server, "verbose", "runique", "get x", cwd=tmp_path)
    assert (tmp_path / "x").read_bytes() == b"old", res
    assert (tmp_path / "x.2").read_bytes() == b"new"
    assert "local: x remote: x\n" in res.out


def test_names_are_shown_only_when_changed(scripted_server, tmp_path):
    scripted_server.files["f"] = b"x"
    (tmp_path / "f").write_bytes(b"x")
    res = run_script(scripted_server, "verbose", "glob", "get f", "put f", cwd=tmp_path)
    assert "local:" not in res.out, res
    res = run_script(scripted_server, "verbose", "get f", cwd=tmp_path)
    assert "local: f remote: f\n" in res.out, res


def test_a_read_only_local_file_is_made_writable(scripted_server, tmp_path):
    scripted_server.files["ro"] = b"fresh"
    path = tmp_path / "ro"
    path.write_bytes(b"stale")
    path.chmod(0o444)
    res = run_script(scripted_server, "get ro", cwd=tmp_path)
    assert path.read_bytes() == b"fresh", res
    if os.geteuid() != 0:           # root may write it without a change of mode
        assert path.stat().st_mode & 0o200


@pytest.mark.parametrize("line,local_files,stored", [
    ("get README", [], "readme"),
    ("get ReadMe", [], "ReadMe"),
    ("get README x", [], "x"),
    # The test is on the remote name: a local name that the expansion replaced is lowered
    # even when it holds lowercase letters.
    ("get R*", ["Readme"], "readme"),
])
def test_case_mapping_of_the_derived_local_name(scripted_server, tmp_path, line, local_files, stored):
    remote = line.split()[1]
    scripted_server.files[remote] = b"fetched"
    for name in local_files:
        (tmp_path / name).write_bytes(b"old")
    res = run_script(scripted_server, "case", line, cwd=tmp_path)
    assert res.returncode == 0, res
    assert "RETR %s" % remote in scripted_server.lines, res
    assert (tmp_path / stored).read_bytes() == b"fetched", (res, os.listdir(tmp_path))


def test_case_mapping_of_long_names_is_refused(scripted_server, tmp_path):
    # Only an expansion can make a local name longer than the input line allows.
    (tmp_path / ("D" * 200)).mkdir()
    (tmp_path / ("D" * 200) / ("A" * 100)).write_bytes(b"")
    name = "D" * 200 + "/" + "A" * 100
    res = run_script(scripted_server, "case", "get D*/A*", cwd=tmp_path)
    assert res.err == "local: %s: File name too long\n" % name, res
    assert "RETR" not in " ".join(scripted_server.lines)


def test_local_problems_send_nothing(scripted_server, tmp_path):
    (tmp_path / "d").mkdir()
    res = run_script(scripted_server, "put /dev/null x", "put |ls x", "put missing x",
                     "get f nodir/f", "put d", cwd=tmp_path)
    assert "/dev/null: not a plain file.\n" in res.out, res
    assert "d: not a plain file.\n" in res.out
    assert "Pipes not supported.\n" in res.err
    assert "local: missing: No such file or directory\n" in res.err
    assert "local: nodir/f: No such file or directory\n" in res.err
    assert sent(scripted_server) == ["TYPE I"]


def test_get_to_standard_output(scripted_server, tmp_path):
    scripted_server.files["f"] = b"on the screen\r\n"
    res = run_script(scripted_server, "verbose", "ascii", "get f -", "pwd", cwd=tmp_path)
    assert "150 Opening data connection.\non the screen\n226 Transfer complete.\n" in res.out, res
    assert "local:" not in res.out
    assert '257 "/"' in res.out   # standard output still open


# -- local "|command" destinations ----------------------------------------------------

# Longer than a pipe holds, so that a reader that stops early makes the writes fail.
LONG_LISTING = b"".join(b"-rw-r--r-- 1 u g 0 Jan 1 00:00 name%06d\r\n" % i for i in range(20000))
PWD_SHOWN = '257 "/" is the current directory.\n'


@pytest.mark.parametrize("line,listing,out", [
    ('dir . "|wc -l"', b"a\r\nb\r\nc\r\n", "3\n"),
    ("ls . |sort", b"b\r\na\r\n", "a\nb\n"),
    ('mdir a b "|wc -l"', b"x\r\ny\r\n", "2\n2\n"),
    # The reader ends after one line: the rest of the listing is taken and dropped.
    ('ls . "|head -1"', LONG_LISTING, "-rw-r--r-- 1 u g 0 Jan 1 00:00 name000000\n"),
    ('mls a b "|head -c 3"', LONG_LISTING, "-rw-rw"),
], ids=["dir", "ls", "mdir", "ls-early-exit", "mls-early-exit"])
def test_listing_through_a_local_command(scripted_server, tmp_path, line, listing, out):
    srv = scripted_server
    srv.list_data = listing
    srv.nlst_data = listing
    res = run_script(srv, line, "pwd", cwd=tmp_path)
    assert (res.returncode, res.err) == (0, ""), res
    assert res.out == out + PWD_SHOWN, res
    assert "ABOR" not in srv.verbs and "PWD" in srv.verbs, res


def test_get_through_a_local_command(scripted_server, tmp_path):
    srv = scripted_server
    srv.files["f"] = b"one\ntwo\n"
    srv.files["endless"] = Stream()
    res = run_script(srv, 'get f "|cat > whole"', 'get endless "|head -c 5 > part"', "pwd",
                     cwd=tmp_path)
    assert (res.returncode, res.err) == (0, ""), res
    assert (tmp_path / "whole").read_bytes() == b"one\ntwo\n"
    # The reader had what it wanted: the data connection is closed, and the server's 426 for
    # it is no failure.
    assert (tmp_path / "part").read_bytes() == b"xxxxx"
    assert "PWD" in srv.verbs and "ABOR" not in srv.verbs, res


def test_the_local_command_starts_before_the_listing_is_asked_for(scripted_server, tmp_path):
    srv = scripted_server
    srv.replies["LIST"] = b"550 No such directory.\r\n"
    res = run_script(srv, 'dir nosuch "|cat > made"', cwd=tmp_path)
    assert res.returncode == 1, res
    assert (tmp_path / "made").read_bytes() == b""
    assert "LIST nosuch" in srv.lines, res


# -- data connection set-up ------------------------------------------------------------

def test_refused_pasv_turns_passive_off(scripted_server, tmp_path):
    scripted_server.files["f"] = b"data"
    scripted_server.replies["PASV"] = b"502 No passive here.\r\n"
    res = run_script(scripted_server, "passive", "get f", "get f g", cwd=tmp_path)
    assert res.out.count("Passive mode refused.  Turning off passive mode.\n") == 1, res
    assert sent(scripted_server) == ["TYPE I", "PASV", "PORT", "RETR f", "PORT", "RETR f"]
    assert (tmp_path / "g").read_bytes() == b"data"


@pytest.mark.parametrize("reply", [
    b"227 Entering Passive Mode (127,0,0,1,300,1).\r\n",
    b"227 Entering Passive Mode (127,0,0,1,-1,1).\r\n",
    b"227 Entering Passive Mode (127,0,0,1,4).\r\n",
    b"227 Entering Passive Mode (1,2,3,4,99999999999,1).\r\n",
    b"200 Nothing of the kind.\r\n",
])
def test_hostile_or_broken_pasv_replies_give_up_the_transfer(scripted_server, tmp_path, reply):
    scripted_server.files["f"] = b"data"
    scripted_server.replies["PASV"] = reply
    res = run_script(scripted_server, "passive", "get f", "pwd", cwd=tmp_path)
    assert "Passive mode address scan failure. Shouldn't happen!\n" in res.out, res
    assert sent(scripted_server) == ["TYPE I", "PASV", "PWD"]
    assert not (tmp_path / "f").exists()


def test_pasv_to_another_host_connects_to_the_server_instead(scripted_server, tmp_path):
    data = os.urandom(100000)
    scripted_server.files["f"] = data
    scripted_server.pasv_announce_host = "192.0.2.99"
    res = run_script(scripted_server, "passive", "get f", cwd=tmp_path, timeout=20)
    assert (tmp_path / "f").read_bytes() == data, res
    assert scripted_server.data_connections == [("passive", scripted_server.data_connections[0][1])]
    assert scripted_server.data_connections[0][1][0] == "127.0.0.1"


def test_refused_port_falls_back_to_the_default_port_once(scripted_server, tmp_path):
    from lib.scripted_server import Sequence
    scripted_server.files["f"] = b"second"
    for attempt in range(3):      # see run_on_default_port
        scripted_server.commands.clear()
        scripted_server.replies["PORT"] = Sequence([b"500 PORT not understood.\r\n"])
        scripted_server.replies["RETR"] = Sequence([connect_to_default_port(b"first")])
        res = run_script(scripted_server, "get f a", "get f b", cwd=tmp_path)
        if "ftp: bind: Address already in use" not in res.err:
            break
    assert sent(scripted_server) == ["TYPE I", "PORT", "RETR f", "PORT", "RETR f"], res
    assert (tmp_path / "a").read_bytes() == b"first"
    assert (tmp_path / "b").read_bytes() == b"second"


def test_port_refused_with_class_4_fails_without_retry(scripted_server, tmp_path):
    scripted_server.replies["PORT"] = b"421 Not now.\r\n"
    res = run_script(scripted_server, "get f", cwd=tmp_path)
    assert sent(scripted_server)[:2] == ["TYPE I", "PORT"], res
    assert "RETR f" not in sent(scripted_server)


def test_foreign_data_connection_in_active_mode_is_refused(scripted_server, tmp_path):
    data = os.urandom(50000)
    seen = {}

    def retr(ctx, cmd):
        addr = ctx.port_address
        ctx.send(b"150 Opening.\r\n")
        intruder = socket.socket()
        intruder.settimeout(10)
        intruder.bind(("127.0.0.2", 0))
        intruder.connect(addr)
        try:
            intruder.sendall(b"FORGED DATA")
            seen["intruder"] = intruder.recv(100)      # the client closes it unread
        except ConnectionResetError:
            seen["intruder"] = b""
        intruder.close()
        with socket.create_connection(addr, timeout=10) as s:
            s.sendall(data)
        return b"226 Done.\r\n"

    scripted_server.replies["RETR"] = retr
    res = run_script(scripted_server, "get f", cwd=tmp_path, timeout=20)
    assert seen.get("intruder") == b"", res
    assert (tmp_path / "f").read_bytes() == data, res


# -- aborts ----------------------------------------------------------------------------

def interrupt_get(srv, tmp_path, *after):
    """Start an endless get, interrupt it once data flows; returns (client, time of ^C)."""
    srv.files["big"] = Stream(b"x" * 4096, interval=0.005)
    client = start_session(srv, tmp_path, "get big")
    assert wait_for(lambda: srv.data_connections, timeout=10), client.out
    assert wait_for(lambda: (tmp_path / "big").exists() and (tmp_path / "big").stat().st_size > 8192, timeout=10)
    client.proc.send_signal(signal.SIGINT)
    at = time.monotonic()
    client.wait_output("waiting for remote to finish abort\n")
    for line in after:
        client.send(line + "\n")
    return client, at


def test_abort_of_a_receive_as_the_server_sees_it(scripted_server, tmp_path):
    client, _ = interrupt_get(scripted_server, tmp_path, "pwd")
    try:
        res = client.finish(timeout=20)
    finally:
        client.close()
    session = scripted_server.session
    segs = session.segments()
    # IAC IP IAC as urgent data (its last byte is the urgent one), then DM and ABOR in line.
    urgent = [i for i, (u, _) in enumerate(segs) if u]
    assert len(urgent) == 1, segs
    i = urgent[0]
    assert segs[i] == (True, b"\xff") and segs[i - 1][1].endswith(b"\xff\xf4"), segs
    assert segs[i + 1][1].startswith(b"\xf2ABOR\r\n"), segs
    assert "\nreceive aborted\nwaiting for remote to finish abort\n" in res.out, res
    assert re.search(r"426 .*\n226 .*\n(\d+) bytes received in", res.out), res
    assert res.out.index("226 ") < res.out.index('257 "/"'), res
    assert scripted_server.verbs[-3:] == ["ABOR", "PWD", "QUIT"]


def test_552_during_an_abort_reads_one_reply_more(scripted_server, tmp_path):
    scripted_server.abort_replies = [b"552 Exceeded storage allocation.\r\n",
                                     b"426 Connection closed.\r\n", b"226 Abort successful.\r\n"]
    client, _ = interrupt_get(scripted_server, tmp_path, "pwd")
    try:
        res = client.finish(timeout=20)
    finally:
        client.close()
    # All three are read by the abort, before its statistics; the next reply is PWD's.
    assert re.search(r"552 .*\n426 .*\n226 Abort successful\.\n\d+ bytes received in .*\n257 ", res.out), res


def test_a_server_that_ignores_the_abort_is_given_up_after_10_seconds(scripted_server, tmp_path):
    scripted_server.abort_mode = "stall"
    client, at = interrupt_get(scripted_server, tmp_path)
    try:
        scripted_server.wait_closed(timeout=25)
        waited = time.monotonic() - at
        client.send("pwd\n")
        res = client.finish(timeout=20)
    finally:
        client.close()
    assert 9 <= waited < 20, waited
    assert "Not connected.\n" in res.out, res


def test_a_second_interrupt_during_the_abort_gives_the_server_up(scripted_server, tmp_path):
    scripted_server.abort_mode = "stall"
    client, at = interrupt_get(scripted_server, tmp_path)
    try:
        time.sleep(0.3)
        client.proc.send_signal(signal.SIGINT)
        scripted_server.wait_closed(timeout=8)
        waited = time.monotonic() - at
        client.send("pwd\n")
        res = client.finish(timeout=20)
    finally:
        client.close()
    assert waited < 5, waited
    assert "Not connected.\n" in res.out, res


def test_a_server_that_reads_the_abort_only_after_sending_is_cut_off_after_the_grace(
        scripted_server, tmp_path):
    # As many servers do: ABOR waits until the send is over, which for this endless file
    # is never; closing the data connection fails the send (426), then ABOR gets its 225.
    scripted_server.abort_mode = "late"
    scripted_server.abort_idle_reply = b"225 No transfer to ABOR.\r\n"
    client, at = interrupt_get(scripted_server, tmp_path)
    try:
        client.wait_output("225 No transfer to ABOR.", timeout=10)
        waited = time.monotonic() - at
        client.send("pwd\n")
        res = client.finish(timeout=20)
    finally:
        client.close()
    # The data were drained for the 2 second grace before the connection was closed.
    assert 1.8 <= waited < 5, waited
    assert re.search(r"426 .*\n225 No transfer to ABOR\.\n\d+ bytes received in .*\n257 ", res.out), res
    assert scripted_server.verbs[-3:] == ["ABOR", "PWD", "QUIT"]


def test_interrupted_send_closes_the_data_connection_without_abor(scripted_server, tmp_path):
    client = start_session(scripted_server, tmp_path, "put - up")
    try:
        assert wait_for(lambda: scripted_server.data_connections, timeout=10), client.out
        client.send(b"u" * 5000)
        time.sleep(0.5)
        client.proc.send_signal(signal.SIGINT)
        client.wait_output("waiting for remote to finish abort\n")
        client.send("pwd\n")
        res = client.finish(timeout=20)
    finally:
        client.close()
    assert "\nsend aborted\nwaiting for remote to finish abort\n" in res.out, res
    assert "ABOR" not in scripted_server.verbs
    assert all(not urgent for urgent, _ in scripted_server.session.segments())
    assert scripted_server.uploads[0].data == b"u" * 5000
    assert re.search(r"226 .*\n5000 bytes sent in", res.out), res


def test_interrupted_send_of_a_file_to_a_server_that_stopped_reading(scripted_server, tmp_path):
    # The client is blocked handing a plain file to a full data connection; Ctrl-C must get
    # it out, close the data connection and read the server's reply.
    aborted = threading.Event()
    held = []

    def stor(ctx, cmd):
        ctx.send(b"150 Go ahead.\r\n")
        held.append(ctx.open_data())          # never read: the client's sends fill it up
        aborted.wait(20)
        return b"426 Transfer aborted.\r\n"

    scripted_server.replies["STOR"] = stor
    (tmp_path / "big").write_bytes(b"b" * (64 * 1024 * 1024))
    client = start_session(scripted_server, tmp_path, "binary", "put big")
    try:
        assert wait_for(lambda: held, timeout=10), client.out
        time.sleep(0.5)
        client.proc.send_signal(signal.SIGINT)
        client.wait_output("waiting for remote to finish abort\n")
        aborted.set()
        client.wait_output("426 Transfer aborted.")
        client.send("pwd\n")
        res = client.finish(timeout=20)
    finally:
        aborted.set()
        client.close()
        for sock in held:
            if sock is not None:
                sock.close()
    assert "\nsend aborted\nwaiting for remote to finish abort\n" in res.out, res
    assert "ABOR" not in scripted_server.verbs
    assert re.search(r"426 Transfer aborted.\n\d+ bytes sent in", res.out), res
    assert "257 " in res.out, res


def test_a_full_local_disk_does_not_leave_the_client_waiting(scripted_server, tmp_path):
    scripted_server.files["big"] = b"z" * (16 * 1024 * 1024)
    res = run_script(scripted_server, "verbose", "get big /dev/full", "ascii", "get big /dev/full",
                     "pwd", cwd=tmp_path, timeout=30)
    assert res.err.count("local: /dev/full: No space left on device\n") == 2, res
    assert res.out.count("426 ") == 2, res
    assert '257 "/"' in res.out


@pytest.mark.parametrize("kind", ["ascii", "binary"])
def test_a_failing_send_is_no_success(scripted_server, tmp_path, kind):
    def stor(ctx, cmd):
        ctx.send(b"150 Go.\r\n")
        sock = ctx.open_data()
        sock.recv(10)
        sock.close()
        ctx.data_sock = None
        return b"426 Gave up.\r\n"

    scripted_server.replies["STOR"] = stor
    (tmp_path / "lines").write_bytes(b"0123456789abcdef\n" * 1000000)
    res = run_script(scripted_server, "verbose", kind, "put lines", "pwd", cwd=tmp_path)
    assert res.returncode == 1, res
    assert "426 Gave up." in res.out, res
    assert "bytes sent in" not in res.out, res
    assert '257 "/"' in res.out


def test_reset_reads_the_waiting_replies(scripted_server):
    scripted_server.replies["NOOP"] = b"200 one.\r\n200 two.\r\n200 three.\r\n"
    res = run_script(scripted_server, "verbose", "quote noop", "reset", "reset", "pwd")
    assert re.search(r"200 one\.\n200 two\.\n200 three\.\n257 ", res.out), res


def test_put_from_standard_input_takes_the_lines_after_the_command(scripted_server):
    # The command reader reads standard input ahead; what follows "put -" must still be sent.
    data = "".join("line %d of the piped input\n" % i for i in range(200))
    res = run_script(scripted_server, "put - up", data.rstrip("\n"))
    assert res.returncode == 0, res
    assert scripted_server.uploads[-1].data == data.rstrip("\n").encode() + b"\n", res


def test_a_reader_of_standard_output_that_goes_away_does_not_end_the_client(scripted_server):
    scripted_server.files["big"] = b"y" * (4 << 20)
    script = ("open 127.0.0.1 %d\nuser u p\nget big -\npwd\nquit\n" % scripted_server.port).encode()
    proc = subprocess.Popen([ftp_bin()] + OPTIONS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=client_env())
    try:
        proc.stdin.write(script)
        proc.stdin.close()
        proc.stdout.read(1000)
        proc.stdout.close()          # the reader goes away in the middle of the file
        err = proc.stderr.read()
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert status == 1, (status, err)   # the cut-short get; no death by a signal
    assert "PWD" in scripted_server.verbs, err
