# labels: scripted
"""Server text on a terminal arrives with its control characters escaped (\\xHH), valid
UTF-8 as it is; the same text into a pipe or a file stays byte for byte."""

import os

from lib.harness import PtySession, run_client
from lib.scripted_server import ScriptedServer
from lib.servers import skip_without_ipv6

OSC52 = b"\x1b]52;c;ZWNobyBvd25lZA==\x07"
CLEAR = b"\x1b[2J\x1b[H"
HOSTILE_GREETING = b"220-Welcome " + OSC52 + b"\r\n220 ready " + CLEAR + b"caf\xc3\xa9\r\n"


def log_in(s):
    s.expect("ftp> ")
    s.sendline("user bob pw")
    s.expect("230 Logged in.\nftp> ")


def test_greeting_with_clipboard_and_clear_screen_arrives_escaped(scripted_server):
    srv = scripted_server
    srv.greeting = HOSTILE_GREETING
    srv.replies["SYST"] = b"215 UNIX \x9b2J \x1b]0;title\x07\r\n"
    with PtySession(["-u", srv.host, srv.port]) as s:
        s.expect("220-Welcome \\x1b]52;c;ZWNobyBvd25lZA==\\x07\n")
        s.expect("220 ready \\x1b[2J\\x1b[Hcaf\u00e9\n")
        log_in(s)
        s.sendline("system")
        s.expect("215 UNIX \\x9b2J \\x1b]0;title\\x07\n")
        s.expect("ftp> ")
        s.sendline("quit")
        assert s.wait_exit() == 0
    for sequence in (b"\x1b]52", b"\x1b[2J", b"\x1b]0;", b"\x9b"):
        assert sequence not in s.raw
    assert b"caf\xc3\xa9" in s.raw


def test_listing_and_mget_names_on_the_terminal_are_escaped(scripted_server, tmp_path):
    srv = scripted_server
    name = b"evil\x1b[2Jname"
    srv.list_data = b"-rw-r--r-- 1 u g 4 Jan 1 00:00 " + name + b"\r\n" + \
        b"-rw-r--r-- 1 u g 4 Jan 1 00:00 r\xc3\xa9sum\xc3\xa9\r\n"
    srv.nlst_data = name + b"\r\n"
    srv.files[name.decode("latin-1")] = b"data"
    with PtySession(["-u", srv.host, srv.port], cwd=str(tmp_path)) as s:
        log_in(s)
        s.sendline("dir")
        s.expect("evil\\x1b[2Jname\n")
        s.expect("r\u00e9sum\u00e9\n")
        s.expect("ftp> ")
        s.sendline("mget *")
        s.expect("mget evil\\x1b[2Jname? ")
        s.sendline("y")
        s.expect("226 Transfer complete.")
        s.expect("ftp> ")
        s.sendline("prompt")
        s.expect("Interactive mode off.\nftp> ")
        s.sendline("mget *")
        s.expect("local: evil\\x1b[2Jname remote: evil\\x1b[2Jname\n")
        s.expect("ftp> ")
        s.sendline("quit")
        assert s.wait_exit() == 0
    assert b"\x1b[2J" not in s.raw
    # The file itself has the name the server gave, byte for byte.
    assert os.listdir(tmp_path.as_posix().encode()) == [name]
    assert (tmp_path / name.decode("latin-1")).read_bytes() == b"data"


def test_piped_output_and_listing_files_keep_every_byte(scripted_server, tmp_path):
    srv = scripted_server
    srv.greeting = HOSTILE_GREETING
    listing = b"a\x1b]52;c;eA==\x07\r\nb\x9b\xff\r\n"
    srv.list_data = listing
    out = tmp_path / "listing.txt"
    r = run_client(["-v", "-n", "-i"], input=("open 127.0.0.1 %d\nuser u p\nbinary\ndir . %s\ndir\n"
                                        % (srv.port, out)).encode())
    assert r.returncode == 0
    assert HOSTILE_GREETING.replace(b"\r\n", b"\n") in r.stdout
    # Listings come in ASCII mode: only the line ends change.
    assert listing.replace(b"\r\n", b"\n") in r.stdout
    assert out.read_bytes() == listing.replace(b"\r\n", b"\n")


def test_system_type_failed_transfer_and_completion_lists_are_escaped(scripted_server, tmp_path):
    """Server text shown outside the reply printer: the system type named at open, a failed
    transfer's final reply at verbose 0, and remote names listed by a Tab."""
    srv = scripted_server
    srv.replies["SYST"] = b"215 \x1b]0;owned\x07 Type: L8\r\n"
    srv.files["f"] = b"data"
    srv.complete_reply = b"451 \x1b[2Jcut short\r\n"
    srv.nlst_data = b"eva\x1b[2J\r\nevb\x1b]52;c;eA==\x07\r\n"
    with PtySession(["-u", srv.host, srv.port], env={"TERM": "xterm"}, cwd=str(tmp_path)) as s:
        s.expect("Remote system type is \\x1b]0;owned\\x07.\n")
        log_in(s)
        s.sendline("verbose")
        s.expect("Verbose mode off.\nftp> ")
        s.sendline("get f")
        s.expect("451 \\x1b[2Jcut short\n")
        s.expect("ftp> ")
        srv.complete_reply = b"226 Transfer complete.\r\n"
        s.send("size ev\t")
        s.expect("eva\\x1b[2J  evb\\x1b]52;c;eA==\\x07\n")
        s.sendline("\x15quit")
        assert s.wait_exit() is not None
    for sequence in (b"\x1b]0;", b"\x1b[2J", b"\x1b]52"):
        assert sequence not in s.raw, sequence


@skip_without_ipv6()
def test_bad_extended_passive_reply_is_escaped(tmp_path):
    with ScriptedServer(host="::1") as srv:
        srv.epsv_reply_format = "229 \x1b]0;owned\x07 (|||x|)\r\n"
        with PtySession(["-u", srv.host, srv.port], cwd=str(tmp_path)) as s:
            log_in(s)
            s.sendline("passive")
            s.expect("ftp> ")
            s.sendline("ls")
            s.expect("bad EPSV reply")
            s.expect("\\x1b]0;owned\\x07")
            s.expect("ftp> ")
            s.sendline("quit")
            s.wait_exit()
    assert b"\x1b]0;" not in s.raw
