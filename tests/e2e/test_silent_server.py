# labels: scripted
"""Ctrl-C gets the user out of a wait on a server that went silent."""

from lib.harness import PtySession
from lib.scripted_server import BUILTIN, NO_REPLY, Sequence


def logged_in(s):
    s.expect("Name (127.0.0.1:tester): ")
    s.sendline("bob")
    s.expect("Password:")
    s.sendline("pw")
    s.expect("ftp> ")


def test_repeated_interrupts_abandon_a_silent_server(scripted_server):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([BUILTIN, NO_REPLY])
    with PtySession([srv.host, srv.port]) as s:
        logged_in(s)
        s.sendline("system")
        srv.wait_command("SYST", count=2)
        # The first interrupts only print a newline: the reply is still awaited. (Two
        # interrupts in quick succession may arrive as one, so each newline is awaited.)
        for _ in range(2):
            s.send_intr()
            s.expect("^C\n")
        assert "ftp> " not in s.read_for(0.3)
        s.send_intr()
        s.expect("no reply from the server; connection closed.")
        s.expect("ftp> ")
        s.sendline("pwd")
        s.expect("Not connected.")
        s.sendline("quit")
        assert s.wait_exit() == 0


def test_interrupt_during_the_greeting_of_a_silent_server(scripted_server):
    srv = scripted_server
    srv.greeting = b""
    with PtySession([srv.host, srv.port]) as s:
        s.expect("Connected to 127.0.0.1.")
        for _ in range(2):
            s.send_intr()
            s.expect("^C\n")
        s.send_intr()
        # An interrupt during the first connection from the command line ends the program.
        assert s.wait_exit() == 0


def test_server_given_up_before_the_transfer_began_gets_no_abort(scripted_server):
    srv = scripted_server
    srv.replies["LIST"] = NO_REPLY
    with PtySession([srv.host, srv.port]) as s:
        logged_in(s)
        s.sendline("passive")
        s.expect("Passive mode on.\nftp> ")
        s.sendline("dir")
        srv.wait_command("LIST")
        for _ in range(2):
            s.send_intr()
            s.expect("^C\n")
        s.send_intr()
        s.expect("no reply from the server; connection closed.")
        # The connection is gone: no abort is tried on it and nothing more is awaited.
        s.expect("ftp> ")
        assert "abort:" not in s.transcript
        assert not any(c.verb == "ABOR" for c in srv.commands)
        s.sendline("quit")
        assert s.wait_exit() == 0
